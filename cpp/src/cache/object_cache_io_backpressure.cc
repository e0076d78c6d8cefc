// The dirty-object back-pressure of a stripe cache: an adaptive limit on the number of dirty
// objects, enforced by writing the oldest one back while a new object is created, and the
// non-blocking drop that write-back completions use.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/object_cache_options.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

bool ObjectCacheIO::TryDropIfClean(int64_t object_no, bool holding_reference) {
  // Called from write-back completions and code under an object's mutex: never wait here.
  CacheLock lock(this, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  auto position = cache_.find(object_no);
  if (position == cache_.end()) return false;
  return DropIfClean(&position, /*ignore_pin=*/false, /*wait=*/false, holding_reference);
}

void ObjectCacheIO::ApplyDirtyObjectBackpressure() {
  const int64_t now = Clock::Get()->SteadyNow();
  const int64_t max_delay_ns = kCacheMaxWritebackDelayMs.Get() * 1000000;

  // The limit grows by one step at most once per delay, and only after three checks since
  // the last step; a step after a forced write-back only lifts the freeze.
  if (now - dirty_limit_adjusted_at_ > max_delay_ns && dirty_limit_rounds_ >= 3) {
    if (dirty_limit_frozen_.load()) {
      dirty_limit_frozen_.store(false);
    } else {
      dirty_object_limit_ += dirty_object_limit_ < 5 ? 2 : (dirty_object_limit_ + 1) / 2;
      dirty_object_limit_ =
          std::min<int64_t>(dirty_object_limit_, kCacheMaxDirtyObjects.Get());
    }
    dirty_limit_adjusted_at_ = now;
    dirty_limit_rounds_ = 1;
  } else {
    ++dirty_limit_rounds_;
  }

  if (static_cast<int64_t>(annex_->dirty_objects.size()) >= dirty_object_limit_)
    PruneDirtyObjects();

  auto entry = annex_->dirty_objects.begin();
  CacheTable::iterator chosen = cache_.end();
  int64_t chosen_age = 0;
  while (entry != annex_->dirty_objects.end()) {
    auto cached = cache_.find(entry->second);
    if (cached == cache_.end()) {
      entry = annex_->dirty_objects.erase(entry);
      continue;
    }
    const int64_t age = now - entry->first;
    if (age <= max_delay_ns &&
        static_cast<int64_t>(annex_->dirty_objects.size()) < dirty_object_limit_) {
      return;
    }
    CachedObject* const object = cached->second;
    if (!object->UpdateDirtyFlag()) {
      entry = annex_->dirty_objects.erase(entry);
      continue;
    }
    bool busy = object->refcount()->GetReferences() >= 3;
    if (!busy) {
      // The table's reference, plus one while its own write-back is in flight.
      const int32_t expected = 1 + (object->write_to_osd_in_progress() ? 1 : 0);
      busy = object->refcount()->GetReferences() != expected;
    }
    if (busy) {
      // Somebody besides the table and its own write-back uses it: send it early instead.
      object->MaybeStartAsyncWriteBack();
      ++entry;
      continue;
    }
    chosen = cached;
    chosen_age = age;
    break;
  }
  if (chosen == cache_.end()) return;

  if (chosen_age > max_delay_ns && !dirty_limit_frozen_.load()) {
    dirty_limit_frozen_.store(true);
    dirty_object_limit_ = std::max<int64_t>(
        3,
        std::min<int64_t>(static_cast<int64_t>(annex_->dirty_objects.size()), dirty_object_limit_) -
            1);
  }

  const auto removed = *entry;
  annex_->dirty_objects.erase(entry);
  CachedObject* const object = chosen->second;
  try {
    ObjectLock lock(object->mutex());
    if (object->WriteBackUnmutexed(&lock, false, config_->enable_direct_writebacks(), false)) {
      GetObjectCacheMetrics().cache_evict_dirty_object.Increment();
    }
  } catch (...) {
    // Still dirty: keep it in the order so that a later check finds it again.
    annex_->dirty_objects.insert(removed);
    throw;
  }
  DropIfClean(&chosen, /*ignore_pin=*/false, /*wait=*/true, /*holding_reference=*/false);
}

}  // namespace kelvane
