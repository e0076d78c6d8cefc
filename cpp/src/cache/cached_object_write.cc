// Writing, truncating and deallocating a cached object.
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "util/logging.h"

namespace kelvane {

void CachedObject::Write(int64_t, int64_t, const char*, bool) {
  KCHECK_AS(false, "unbuilt") << "Write";
}
void CachedFullObject::WriteUnmutexed(MutexLock*, const Range&, const char*, bool, bool) {
  KCHECK_AS(false, "unbuilt");
}
void CachedBlockedObject::WriteUnmutexed(MutexLock*, const Range&, const char*, bool, bool) {
  KCHECK_AS(false, "unbuilt");
}
void CachedFullObject::Truncate(int64_t, int64_t, bool) { KCHECK_AS(false, "unbuilt"); }
void CachedBlockedObject::Truncate(int64_t, int64_t, bool) { KCHECK_AS(false, "unbuilt"); }

}  // namespace kelvane
