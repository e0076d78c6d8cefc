// Eviction of a stripe cache's objects: making room within the stripe's share of the
// process-wide budget, the periodic pass that drops idle objects, and the paths that take
// objects out of the table by force (discard, coding rows, bypass preparation).
//
// The segment layer's eviction callback runs after cache_mutex_ was given up.
#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/time_units.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/object_cache_options.h"
#include "base/range.h"
#include "metrics/latency_histogram_metric.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr int64_t kAllocationWaitMs = 100;

// The period of the cleanup pass in ms; 0 when the option turns it off. The option comes
// from the user, so a period the timer would refuse is held at the longest it accepts.
int64_t CleanupIntervalMs() {
  const int64_t seconds = kCacheCleanupIntervalS.Get();
  if (seconds <= 0) return 0;
  return std::min(SaturatingMultiply(seconds, kMillisPerSecond), kMaxTimerDelayMs);
}

}  // namespace

void ObjectCacheIO::EvictForObjectAllocation(int64_t objects, bool wait) {
  TraceScope trace("ObjectCacheIO::EvictForObjectAllocation::begin",
                   "ObjectCacheIO::EvictForObjectAllocation::end");
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.cache_evict_for_object_allocation);
  const int64_t share = allocator_->GetCurrentMaxCacheSizeBytes();
  int64_t usage = current_cache_size_allocated_bytes_.load();
  while (usage > 0 && share < usage + objects * object_size_) {
    if (!EvictOneObject(wait)) {
      SleepMillis(kAllocationWaitMs);
      metrics.cache_allocation_wait.Increment();
    }
    usage = current_cache_size_allocated_bytes_.load();
  }
}

void ObjectCacheIO::EvictForObjectAllocation(bool wait) {
  const int64_t share = std::max<int64_t>(allocator_->GetCurrentMaxCacheSizeBytes(), 0);
  while (share < current_cache_size_allocated_bytes_.load()) {
    if (!EvictOneObject(wait)) return;
  }
}

bool ObjectCacheIO::EvictOneObject(bool wait) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  metrics.cache_evict_object.Increment();
  while (true) {
    int64_t evicted;
    {
      // Without `wait` a busy table throws MutexNotAcquiredException to the caller.
      CacheLock lock(this, /*try_lock=*/!wait);
      const int64_t now = Clock::Get()->SteadyNow();
      auto chosen = std::find_if(cache_.begin(), cache_.end(), [now](const auto& entry) {
        return !entry.second->is_dirty() && !entry.second->IsProtectedFromEviction(now);
      });
      if (chosen == cache_.end()) {
        const int64_t object_no = ChooseObjectToEvict(/*no_wait=*/!wait);
        if (object_no == -1) {
          metrics.cache_evict_nothing_found.Increment();
          return false;
        }
        chosen = cache_.find(object_no);
      }
      CachedObject* const object = chosen->second;
      if (object->IsPinned()) return false;
      evicted = object->object_no();
      WriteBackBeforeEviction(object);
      if (!DropIfClean(&chosen, /*ignore_pin=*/false, wait, /*holding_reference=*/false)) {
        metrics.cache_eviction_failed.Increment();
        // A refused object stays; its flag now tells whether dirty data kept it.
        object->UpdateDirtyFlag();
        continue;
      }
    }
    if (object_evicted_cb_) object_evicted_cb_(evicted);
    return true;
  }
}

int64_t ObjectCacheIO::ChooseObjectToEvict(bool no_wait) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  struct Candidate {
    int64_t object_no = -1;
    int64_t last_access_ns = 0;

    void Offer(const CachedObject& object) {
      if (object_no == -1 || object.last_access_ns() < last_access_ns) {
        object_no = object.object_no();
        last_access_ns = object.last_access_ns();
      }
    }
  };
  Candidate clean;
  Candidate dirty;
  for (const auto& [object_no, object] : cache_) {
    if (object->last_access_ns() == 0 || object->IsPinned()) continue;
    const int32_t references = object->refcount()->GetReferences();
    if (references < 2) {
      if (object->AllPrefetchHandlesExpired()) {
        metrics.cache_evict_chose_prefetched_discarded_object.Increment();
        return object_no;
      }
      (object->is_dirty() ? dirty : clean).Offer(*object);
    } else if (!no_wait && references == 2 && object->write_to_osd_in_progress()) {
      // The only other user is its own write-back, which eviction can wait for.
      dirty.Offer(*object);
    }
  }
  if (clean.object_no != -1) {
    metrics.cache_evict_chose_clean_object.Increment();
    return clean.object_no;
  }
  if (!no_wait && dirty.object_no != -1) {
    metrics.cache_evict_chose_dirty_object.Increment();
    return dirty.object_no;
  }
  return -1;
}

void ObjectCacheIO::WriteBackBeforeEviction(CachedObject* object) {
  if (is_ec_file_) return;  // coding rows are written back by their rows
  ObjectLock object_lock(object->mutex());
  if (object->WriteBackUnmutexed(&object_lock, /*sync=*/false,
                                 config_->enable_direct_writebacks(),
                                 /*notify_close=*/false)) {
    GetObjectCacheMetrics().cache_evict_dirty_object.Increment();
  }
}

bool ObjectCacheIO::EvictForPrefetch() {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  const int64_t share = allocator_->GetCurrentMaxCacheSizeBytes();
  while (true) {
    const int64_t usage = current_cache_size_allocated_bytes_.load();
    if (usage <= 0 || share >= usage + object_size_) return true;
    metrics.cache_evict_object.Increment();
    int64_t evicted;
    {
      // Runs on prefetch threads, which only try the table's lock.
      CacheLock lock(this, /*try_lock=*/true);
      const int64_t now = Clock::Get()->SteadyNow();
      auto chosen = std::find_if(cache_.begin(), cache_.end(), [now](const auto& entry) {
        return !entry.second->is_dirty() && !entry.second->IsProtectedFromEviction(now);
      });
      if (chosen == cache_.end()) {
        metrics.cache_evict_nothing_found.Increment();
        return false;
      }
      CachedObject* const object = chosen->second;
      if (object->IsPinned()) return false;
      evicted = object->object_no();
      WriteBackBeforeEviction(object);
      if (!DropIfClean(&chosen, /*ignore_pin=*/false, /*wait=*/true,
                       /*holding_reference=*/false)) {
        metrics.cache_eviction_failed.Increment();
        continue;
      }
    }
    if (object_evicted_cb_) object_evicted_cb_(evicted);
  }
}

void ObjectCacheIO::StartEvictionTimer() {
  if (!config_->caching_allowed() || config_->IsDirectIo()) return;
  const int64_t interval_ms = CleanupIntervalMs();
  if (interval_ms == 0) return;
  MutexLock lock(&annex_->eviction_timer_mutex);
  if (annex_->eviction_timer == nullptr) {
    // The timer may fire while the stripe lets go of its cache: it reaches the cache only
    // while that is still owned.
    annex_->eviction_timer = std::make_shared<RegisteredTimer>(
        "ObjectCacheIO::PerformPeriodicEviction", [weak = weak_from_this()] {
          if (std::shared_ptr<ObjectCacheIO> self = weak.lock()) self->PerformPeriodicEviction();
        });
  }
  GetDefaultTimer()->ScheduleWithDefaultJitter(annex_->eviction_timer, interval_ms);
}

void ObjectCacheIO::PerformPeriodicEviction() {
  try {
    RemoveUnusedBypassSwitchers();
    EvictUnusedObjects();
    if (!config_->IsDirectIo()) EvictForObjectAllocation(/*wait=*/false);
    CacheLock lock(this, /*try_lock=*/true);
    if (cache_.empty()) {
      // Held with cache_mutex_, so that the next first object starts a timer of its own.
      MutexLock timer_lock(&annex_->eviction_timer_mutex);
      if (annex_->eviction_timer != nullptr) annex_->eviction_timer->Cancel();
      annex_->eviction_timer.reset();
      return;
    }
  } catch (const MutexNotAcquiredException&) {
    // Somebody works with the table: this round is over.
  } catch (const KelvaneException& e) {
    KLOG_ERROR << "Unexpected error during cache clean up of file " << file_id_ << ": "
               << e.what();
  } catch (const std::exception& e) {
    // A fault of ours, but the process belongs to the JVM: log it and keep the cache going.
    KLOG_ERROR << "Unexpected error during cache clean up of file " << file_id_ << ": "
               << e.what();
  } catch (...) {
    KLOG_ERROR << "Unexpected error during cache clean up of file " << file_id_
               << ": unknown exception";
  }

  MutexLock timer_lock(&annex_->eviction_timer_mutex);
  // A close during the pass took the timer.
  if (annex_->eviction_timer == nullptr) return;
  const int64_t interval_ms = CleanupIntervalMs();
  if (interval_ms == 0) {
    // The option was turned off meanwhile; the next first object asks again.
    annex_->eviction_timer->Cancel();
    annex_->eviction_timer.reset();
    return;
  }
  annex_->eviction_timer->RescheduleWithDefaultJitter(interval_ms);
}

void ObjectCacheIO::EvictUnusedObjects() {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  std::vector<int64_t> evicted;
  {
    CacheLock lock(this, /*try_lock=*/true);
    const int64_t now = Clock::Get()->SteadyNow();
    const int64_t dirty_timeout_ns =
        SaturatingMultiply(kCacheCleanupDirtyDataTimeoutS.Get(), kNanosPerSecond);
    auto position = cache_.begin();
    while (position != cache_.end()) {
      CachedObject* const object = position->second;
      if (object->refcount()->GetReferences() >= 2 || object->IsPinned() ||
          object->IsProtectedFromEviction(now)) {
        ++position;
        continue;
      }
      metrics.cache_evict_unused_object.Increment();
      const int64_t idle_ns = now - object->last_access_ns();
      if (idle_ns > dirty_timeout_ns && config_->deferred_writeback_allowed() &&
          object->is_dirty() && object->refcount()->GetReferences() < 2) {
        object->MaybeStartAsyncWriteBack();
        ++position;
        continue;
      }
      const int64_t object_no = object->object_no();
      if (DropIfClean(&position, /*ignore_pin=*/false, /*wait=*/false,
                      /*holding_reference=*/false)) {
        evicted.push_back(object_no);
      }
    }
  }
  if (object_evicted_cb_) {
    for (const int64_t object_no : evicted) object_evicted_cb_(object_no);
  }
}

void ObjectCacheIO::EvictObject(int64_t object_no) {
  KCHECK(!is_ec_file_) << file_id_ << " object " << object_no;
  {
    CacheLock lock(this);
    auto position = cache_.find(object_no);
    if (position == cache_.end()) return;
    CachedObject* const object = position->second;
    {
      ObjectLock object_lock(object->mutex());
      object->WriteBackUnmutexed(&object_lock, /*sync=*/false,
                                 config_->enable_direct_writebacks(), /*notify_close=*/false);
    }
    const bool dropped = DropIfClean(&position, /*ignore_pin=*/false, /*wait=*/true,
                                     /*holding_reference=*/false);
    KCHECK_AS(dropped == true, "dropped == true") << file_id_ << " object " << object_no;
  }
  if (object_evicted_cb_) object_evicted_cb_(object_no);
}

bool ObjectCacheIO::DropForce(CacheTable::iterator* object) {
  KCHECK(*object != cache_.end()) << file_id_;
  CachedObject* const to_drop = (*object)->second;
  {
    ObjectLock object_lock(to_drop->mutex());
    to_drop->WaitForAsyncWrite(&object_lock);
  }
  const bool clean = !to_drop->UpdateDirtyFlag();

  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  annex_->dirty_objects.erase({to_drop->last_access_ns(), to_drop->object_no()});
  *object = cache_.erase(*object);
  cached_object_count_.fetch_sub(1);
  metrics.cache_current_cache_size_objects.DecrementBy(1);
  current_cache_size_allocated_bytes_.fetch_sub(to_drop->ReleaseMemory());
  KCHECK(current_cache_size_allocated_bytes_ >= 0)
      << file_id_ << " object " << to_drop->object_no() << " left "
      << current_cache_size_allocated_bytes_.load() << " bytes";
  if (cache_.empty()) allocator_->UnregisterActiveCache();
  // Gives back the table's reference and waits for the last user: a write-back completion
  // may still hold one for a moment after it woke WaitForAsyncWrite.
  to_drop->refcount()->DecreaseAndWaitForNoReferences();
  delete to_drop;
  return clean;
}

void ObjectCacheIO::DiscardAllObjects() {
  OperationsWriterLock operations(this);
  CacheLock lock(this);
  DiscardAllObjectsUnmutexed();
}

void ObjectCacheIO::DiscardAllObjectsUnmutexed() {
  while (!cache_.empty()) {
    auto position = cache_.begin();
    if (!DropForce(&position)) KLOG_ERROR << "Discarding unwritten data of file " << file_id_;
  }
}

int64_t ObjectCacheIO::ReadDirtyAndDiscard(int64_t object_no, const Range& range,
                                           ReadResultView* destination,
                                           BlockMarkerView* blocks, bool discard) {
  object_no = MapObjectNumber(object_no);
  KCHECK(range.End() <= object_size_) << file_id_ << " object " << object_no << " " << range;
  OperationsWriterLock operations(this);
  {
    CacheLock lock(this);
    auto position = cache_.find(object_no);
    if (position != cache_.end()) {
      position->second->ReadDirtyAndDiscard(range, destination, blocks, discard);
    }
  }
  const int64_t bytes_in_object = file_size_holder_.BytesInObject(object_no);
  return std::max<int64_t>(0, std::min(bytes_in_object, range.End()) - range.Begin());
}

void ObjectCacheIO::ReleaseEcObject(int64_t object_no, CachedObject* object, int32_t kind) {
  // The object's own number is its key in the table.
  const int64_t key = object->object_no();
  if (kind == 2 || object->UpdateDirtyFlag()) {
    CacheLock lock(this);
    object->refcount()->Decrease();  // the caller's reference
    auto position = cache_.find(key);
    KCHECK(position != cache_.end()) << file_id_ << " object " << object_no;
    DropForce(&position);
  } else {
    object->Unpin();
    object->refcount()->Decrease();  // the caller's reference
    if (kind == 1) DropObjectIfClean(key);
  }
  try {
    EvictForObjectAllocation(/*wait=*/false);
  } catch (const MutexNotAcquiredException&) {
    // Another thread works with the table; its own allocation evicts when needed.
  }
}

void ObjectCacheIO::PruneDirtyObjects() {
  for (auto entry = annex_->dirty_objects.begin(); entry != annex_->dirty_objects.end();) {
    auto position = cache_.find(entry->second);
    if (position == cache_.end() || !position->second->UpdateDirtyFlag()) {
      entry = annex_->dirty_objects.erase(entry);
    } else {
      ++entry;
    }
  }
}

void ObjectCacheIO::RemoveUnusedBypassSwitchers() {
  const int64_t now_s = Clock::Get()->GetSteadyCoarseSeconds();
  const int64_t timeout_s = kCacheCleanupBypassSwitcherTimeoutS.Get();
  ForEachSwitcherShard([now_s, timeout_s](BypassSwitcherShard& shard) {
    if (!shard.mutex.try_lock()) return;
    MutexGuard guard(&shard.mutex, nullptr);
    std::erase_if(shard.switchers, [now_s, timeout_s](const auto& entry) {
      const BypassSwitcher& switcher = entry.second;
      return switcher.bypass_operations == 0 && switcher.cached_operations == 0 &&
             now_s - switcher.last_use_s > timeout_s;
    });
  });
}

}  // namespace kelvane
