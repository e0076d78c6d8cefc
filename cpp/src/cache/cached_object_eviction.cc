// The keep test that eviction applies to a cached object.
#include <algorithm>
#include <mutex>

#include "base/time_units.h"
#include "cache/cached_object.h"
#include "cache/object_cache_options.h"
#include "time/clock.h"

namespace kelvane {

namespace {


}  // namespace

bool CachedObject::IsProtectedFromEviction(int64_t now_ns) {
  if (refcount_.GetReferences() > 1 || pinned_.load()) return true;
  // Its drop after the injection was refused (still in use, or the table busy): it goes now.
  if (handed_over_.load()) return false;
  if (AllPrefetchHandlesExpired()) return false;
  const int64_t age_ns = std::max<int64_t>(0, now_ns - last_access_ns_.load());
  // Prefetched data wait longer for their reader than data somebody has used already.
  const int64_t limit_s = prefetched_unused_.load() ? kEvictPrefetchedDataTimeoutS.Get()
                                                    : kCacheCleanupIntervalS.Get();
  return age_ns <= SaturatingMultiply(limit_s, kNanosPerSecond);
}

bool CachedObject::AllPrefetchHandlesExpired() {
  if (!has_prefetch_ranges_.load()) return false;
  // Callers hold cache_mutex_; a write-back may hold this mutex across a request, and then
  // the age decides.
  if (!mutex_.try_lock()) return false;
  std::unique_lock<ObjectMutex> guard(mutex_, std::adopt_lock);
  return std::all_of(prefetch_ranges_.begin(), prefetch_ranges_.end(),
                     [](const PrefetchOperation::Range& handle) { return handle.IsExpired(); });
}

void CachedObject::AddPrefetchRange(PrefetchOperation::Range handle) {
  ObjectLock lock(&mutex_);
  prefetch_ranges_.push_back(std::move(handle));
  has_prefetch_ranges_.store(true);
}

}  // namespace kelvane
