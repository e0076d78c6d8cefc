// The object table of a stripe cache: lookup and creation of cached objects, their memory
// charge, and dropping clean objects so that the table can empty again.
#include <memory>
#include <optional>
#include <utility>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

CachedObject* ObjectCacheIO::GetOrCreateObject(int64_t object_no, int64_t begin, int64_t size,
                                               bool no_eviction, bool small_first_io,
                                               bool apply_backpressure,
                                               std::optional<int64_t> commit_id,
                                               AccessPattern pattern) {
  TraceScope trace("ObjectCacheIO::GetOrCreateObject::begin",
                   "ObjectCacheIO::GetOrCreateObject::end");
  CachedObject* object = nullptr;
  const int64_t now = Clock::Get()->SteadyNow();
  {
    // A cached object is touched and referenced under the same hold of the table's lock.
    CacheLock lock(this);
    if (cache_.contains(object_no)) {
      object = GetOrCreateUnmutexed(object_no, no_eviction, small_first_io, commit_id, pattern,
                                    now);
    } else if (apply_backpressure) {
      ApplyDirtyObjectBackpressure();
    }
  }
  if (object == nullptr) {
    // Room is made without the table's lock; eviction takes it per object.
    if (!no_eviction) EvictForObjectAllocation(/*objects=*/1, /*wait=*/true);
    CacheLock lock(this);
    object = GetOrCreateUnmutexed(object_no, no_eviction, small_first_io, commit_id, pattern);
  }
  // Charged outside the table's lock; the caller's reference keeps the object in the table.
  current_cache_size_allocated_bytes_.fetch_add(object->ChargeMemoryForRange(begin, size));
  return object;
}

CachedObject* ObjectCacheIO::GetOrCreateEcObject(int64_t object_no, bool block_level_hint,
                                                 int64_t bytes, bool memory_reserved, bool pin,
                                                 bool second_hint,
                                                 std::optional<int64_t> commit_id,
                                                 AccessPattern pattern) {
  bool absent;
  {
    CacheLock lock(this);
    absent = !cache_.contains(object_no);
  }
  // A caller that reserved its memory has checked the budget itself.
  if (absent && !memory_reserved) EvictForObjectAllocation(/*wait=*/true);
  CachedObject* object;
  {
    CacheLock lock(this);
    object = GetOrCreateUnmutexed(object_no, block_level_hint, second_hint, commit_id, pattern);
    // Pinned before the table's lock is given up, so no eviction can slip in between.
    if (pin) object->Pin();
  }
  current_cache_size_allocated_bytes_.fetch_add(object->AllocateMemory(bytes, memory_reserved));
  return object;
}

CachedObject* ObjectCacheIO::GetOrCreateUnmutexed(int64_t object_no, bool hint1, bool hint2,
                                                  std::optional<int64_t> commit_id,
                                                  AccessPattern pattern, int64_t now_ns) {
  TraceScope trace("ObjectCacheIO::GetOrCreateUnmutexed::begin",
                   "ObjectCacheIO::GetOrCreateUnmutexed::end");
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  const bool block_level = config_->UseBlockLevelCaching(pattern, hint1, hint2);

  CachedObject* object;
  auto position = cache_.find(object_no);
  if (position != cache_.end()) {
    // An existing object keeps its kind.
    object = position->second;
    const bool per_block = object->HasPerBlockBuffers();
    if (per_block && !block_level) {
      metrics.cache_blocked_object_instead_of_full.Increment();
    } else if (!per_block && block_level) {
      metrics.cache_full_object_instead_of_blocked.Increment();
    }
    if (commit_id.has_value()) object->SetExpectedTruncateEpoch(commit_id);
  } else {
    // Throws std::bad_weak_ptr when no shared pointer owns this cache; nothing changed yet.
    CachedObjectParameters parameters{
        .owner = shared_from_this(),
        .storage_service = service_,
        .file_id = &file_id_,
        .object_no = object_no,
        .object_size = object_size_,
        .block_size = block_size_,
        .segment_offset = segment_offset_,
        .is_ec_file = is_ec_file_,
        .config = config_,
        .file_size_holder = &file_size_holder_,
        .block_checksummer = block_checksummer_,
        .block_metadata_builder = block_metadata_builder_,
        .expected_truncate_epoch = commit_id,
        .prepare_request_cb = prepare_request_cb_,
        .finish_request_cb = finish_request_cb_,
        .allocator = allocator_,
    };
    std::unique_ptr<CachedObject> created;
    if (block_level) {
      created = std::make_unique<CachedBlockedObject>(parameters);
      metrics.cache_cached_as_blocks.Increment();
    } else {
      created = std::make_unique<CachedFullObject>(parameters, pagecache_store_cb_);
      metrics.cache_cached_as_full_object.Increment();
    }
    const bool first_object = cache_.empty();
    cache_.emplace(object_no, created.get());
    object = created.release();
    object->refcount()->Increase();  // the table's reference
    if (first_object) {
      allocator_->RegisterActiveCache();
      StartEvictionTimer();
    }
    cached_object_count_.fetch_add(1);
    metrics.cache_current_cache_size_objects.IncrementBy(1);
  }

  // Touch: the dirty set is ordered by last access. The dirty flag is recomputed (under the
  // object's lock) only for an object that was listed or flagged dirty: a clean one whose
  // blocks a writer is just marking gets listed by that writer's own recomputation, which
  // follows under this lock.
  const int64_t now = now_ns >= 0 ? now_ns : Clock::Get()->SteadyNow();
  const int64_t previous_access = object->ExchangeLastAccessNs(now);
  // The listed entry's node moves to its new place: a write's touch allocates nothing.
  auto listed = annex_->dirty_objects.extract({previous_access, object_no});
  if ((!listed.empty() || object->is_dirty()) && object->UpdateDirtyFlag()) {
    if (listed.empty()) {
      annex_->dirty_objects.emplace(now, object_no);
    } else {
      listed.value().first = now;
      annex_->dirty_objects.insert(std::move(listed));
    }
  }

  object->refcount()->Increase();  // the caller's reference
  return object;
}

bool ObjectCacheIO::DropIfClean(CacheTable::iterator* object, bool ignore_pin, bool wait,
                                bool holding_reference) {
  TraceScope trace("ObjectCacheIO::DropObject::begin", "ObjectCacheIO::DropObject::end");
  KCHECK(*object != cache_.end()) << file_id_;
  CachedObject* const to_evict = (*object)->second;
  if (!ignore_pin && to_evict->IsPinned()) {
    ++*object;
    return false;
  }
  bool removable;
  try {
    removable = to_evict->TryRemove(wait, holding_reference);
  } catch (const MutexNotAcquiredException&) {
    // The object is busy right now: a refusal like any other.
    removable = false;
  }
  if (!removable) {
    ++*object;
    return false;
  }

  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  annex_->dirty_objects.erase({to_evict->last_access_ns(), to_evict->object_no()});
  *object = cache_.erase(*object);
  cached_object_count_.fetch_sub(1);
  metrics.cache_current_cache_size_objects.DecrementBy(1);
  const int64_t released = to_evict->ReleaseMemory();
  current_cache_size_allocated_bytes_.fetch_sub(released);
  KCHECK(current_cache_size_allocated_bytes_ >= 0)
      << file_id_ << " object " << to_evict->object_no() << " left "
      << current_cache_size_allocated_bytes_.load() << " bytes";
  if (cache_.empty()) allocator_->UnregisterActiveCache();
  KCHECK(!to_evict->is_dirty()) << file_id_ << " object " << to_evict->object_no();
  delete to_evict;
  prefetch_kick_pending_.store(true);
  return true;
}

bool ObjectCacheIO::DropObjectIfClean(int64_t object_no) {
  CacheLock lock(this);
  auto position = cache_.find(object_no);
  if (position == cache_.end()) return false;
  return DropIfClean(&position, /*ignore_pin=*/false, /*wait=*/false,
                     /*holding_reference=*/false);
}

void ObjectCacheIO::ReleaseObject(CachedObjectReference* object) {
  if (object->get() == nullptr) return;
  // The object's own number is its key in the table.
  const int64_t key = object->get()->object_no();
  object->Release();
  std::optional<CacheLock> lock;
  try {
    lock.emplace(this, /*try_lock=*/true);
  } catch (const MutexNotAcquiredException&) {
    return;
  }
  auto position = cache_.find(key);
  if (position == cache_.end() || !position->second->HandedOver()) return;
  DropIfClean(&position, /*ignore_pin=*/false, /*wait=*/false, /*holding_reference=*/false);
}

}  // namespace kelvane
