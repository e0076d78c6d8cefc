#include "cache/prefetch_operation.h"

#include "util/logging.h"

namespace kelvane {

// Placeholders until the prefetch bookkeeping lands; no handle exists before then.
PrefetchOperation::Range::~Range() { KCHECK(id_ < 0) << "prefetch handles are not built"; }
PrefetchOperation::Range::Range(const Range& other) { *this = other; }
PrefetchOperation::Range& PrefetchOperation::Range::operator=(const Range& other) {
  KCHECK(other.id_ < 0) << "prefetch handles are not built";
  return *this;
}
PrefetchOperation::Range::Range(Range&& other) noexcept { *this = std::move(other); }
PrefetchOperation::Range& PrefetchOperation::Range::operator=(Range&& other) noexcept {
  KCHECK(other.id_ < 0) << "prefetch handles are not built";
  return *this;
}

bool PrefetchOperation::Range::IsExpired() const { return operation_.expired(); }

}  // namespace kelvane
