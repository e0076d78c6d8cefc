// Placeholder bodies until the real ones land.
#include <cstdlib>
#include "io/base_segment.h"
#include "io/delete_file_limiter.h"
#include "threads/executor.h"

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()
void BaseSegment::DeleteOnStorage(OsdClientFactory*, DeleteFileLimiter*) { KELVANE_PLACEHOLDER; }
void BaseSegment::Prefetch(PrefetchOperation::Range) { KELVANE_PLACEHOLDER; }
void BaseSegment::DropCachedObjects() { KELVANE_PLACEHOLDER; }
void BaseSegment::GetChangedObjects(int64_t, const int64_t*, int64_t*, uint8_t*, int64_t) { KELVANE_PLACEHOLDER; }
void BaseSegment::QueueAsyncPrefetch(int32_t, int64_t, IoCallback) { KELVANE_PLACEHOLDER; }
void BaseSegment::AsyncPrefetch(int32_t, int64_t, IoCallback) { KELVANE_PLACEHOLDER; }
int64_t BaseSegment::GetBytesAvailable(int64_t, int64_t, int64_t) { KELVANE_PLACEHOLDER; }
}  // namespace kelvane
