// Prefetching into a stripe cache: the object read on the caller's thread, and the stripe's
// queue of object handles worked off by handler tasks on the "prefetch" pool.
//
// The prefetch queue's mutex is a leaf. A handler takes its entry out under it and works without
// it: admitting the cached operation may wait for a bypass, and a bypass's drop restarts the
// queue, which takes the queue's mutex. A handle moved out of the queue keeps its
// sub-operation queued; when no room can be had it goes back to the front, still queued.
// Handler threads reach cache_mutex_ only by try-lock; a busy table is tried again after a
// short pause, and when it stays busy the entry goes back and the holder's release of the
// table starts a handler again (no room, instead, waits for a drop).
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "base/range.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr char kHandlerTaskName[] =
    "ObjectCacheIO::HandlePrefetchQueue (from StartAsyncPrefetch)";
// How long handlers leave the queue alone after one found no room.
constexpr int64_t kNoRoomBackoffNs = 5'000'000;

}  // namespace

int64_t ObjectCacheIO::Prefetch(int64_t object_no) {
  object_no = MapObjectNumber(object_no);
  TraceScope trace("ObjectCacheIO::Prefetch::begin", "ObjectCacheIO::Prefetch::end");
  // operations_lock_ before the admission, in the order of the stripe's other entry points.
  ReaderLock operations(&operations_lock_);
  CachedOperationScope cached_operation(this, object_no);

  CachedObject* object;
  if (is_ec_file_) {
    object = GetOrCreateEcObject(object_no, /*block_level_hint=*/false, object_size_,
                                 /*memory_reserved=*/false, /*pin=*/false,
                                 /*second_hint=*/false, std::nullopt,
                                 AccessPattern::kSequential);
  } else {
    object = GetOrCreateObject(object_no, 0, object_size_, /*no_eviction=*/false,
                               /*small_first_io=*/false, /*apply_backpressure=*/true,
                               std::nullopt, AccessPattern::kSequential);
    KCHECK(object->allocated_memory() == object_size_)
        << file_id_ << " object " << object_no << " has " << object->allocated_memory()
        << " bytes";
  }
  CachedObjectReference release(object);
  return PrefetchObject(object, PrefetchOperation::Range());
}

void ObjectCacheIO::PrefetchAsync(int64_t object_no, CachedObject::PrefetchReadCallback done) {
  if (is_ec_file_) {
    int64_t bytes = -1;
    std::exception_ptr error;
    try {
      bytes = Prefetch(object_no);
    } catch (...) {
      error = std::current_exception();
    }
    done(bytes, error);
    return;
  }
  object_no = MapObjectNumber(object_no);
  TraceScope trace("ObjectCacheIO::PrefetchAsync::begin", "ObjectCacheIO::PrefetchAsync::end");
  // What the completion gives back: the object's reference, the cached operation and the
  // count the writers wait for, before it answers.
  struct InFlight {
    std::shared_ptr<ObjectCacheIO> cache;
    CachedObject* object = nullptr;
    int64_t object_no = 0;
    CachedObject::PrefetchReadCallback done;
    void Finish() {
      object->refcount()->Decrease();
      cache->EndCachedOperation(object_no);
      cache->async_prefetch_reads_.Decrease();
    }
  };
  auto in_flight = std::make_shared<InFlight>();
  in_flight->object_no = object_no;
  in_flight->done = std::move(done);
  bool sent = false;
  int64_t bytes = -1;
  std::exception_ptr error;
  {
    // operations_lock_ before the admission, in the order of the stripe's other entry points.
    ReaderLock operations(&operations_lock_);
    // Ended here unless the read was sent; then its completion ends it.
    StartCachedOperation(object_no);
    CachedObject* object = nullptr;
    try {
      object = GetOrCreateObject(object_no, 0, object_size_, /*no_eviction=*/false,
                                 /*small_first_io=*/false, /*apply_backpressure=*/true,
                                 std::nullopt, AccessPattern::kSequential);
    } catch (...) {
      error = std::current_exception();
    }
    if (object != nullptr) {
      KCHECK(object->allocated_memory() == object_size_)
          << file_id_ << " object " << object_no << " has " << object->allocated_memory()
          << " bytes";
      GetObjectCacheMetrics().cache_prefetch_operations.Increment();
      in_flight->cache = shared_from_this();
      in_flight->object = object;
      // Counted before the send: the completion may give it back before the send returns.
      async_prefetch_reads_.Increase();
      try {
        sent = object->StartPrefetchRead(
            [in_flight](int64_t read_bytes, std::exception_ptr read_error) {
              in_flight->Finish();
              // Let go before the answer, while the sender's segment still holds the cache: a
              // last reference's destructor joins tasks, which a completion on an RPC
              // client's I/O thread must never do.
              in_flight->cache.reset();
              const CachedObject::PrefetchReadCallback answer = std::move(in_flight->done);
              answer(read_bytes, read_error);
            },
            &bytes);
      } catch (...) {
        error = std::current_exception();
      }
      // Once sent, the completion gives the reference back.
      if (!sent) {
        object->refcount()->Decrease();
        async_prefetch_reads_.Decrease();
      }
    }
    if (!sent) EndCachedOperation(object_no);
  }
  if (!sent) in_flight->done(bytes, error);
}

void ObjectCacheIO::PrefetchObjectsOfRange(const PrefetchOperation::Range& handle) {
  const Range& relative = handle.GetRelativeRange();
  for (int64_t offset = relative.Begin(); offset < relative.End(); offset += object_size_) {
    std::expected<PrefetchOperation::Range, std::string> object_handle =
        handle.CreateSubRange(Range(offset, object_size_));
    if (!object_handle.has_value()) {
      handle.MarkFailed(object_handle.error());
      return;
    }
    StartAsyncPrefetch(std::move(*object_handle));
  }
}

void ObjectCacheIO::StartAsyncPrefetch(PrefetchOperation::Range handle) {
  // The operation's mutex is a leaf too: marked before the queue's mutex is taken.
  if (handle.IsValid()) {
    if (std::shared_ptr<PrefetchOperation> operation = handle.operation()) {
      operation->MarkQueued(handle.id());
    }
  }
  {
    MutexLock queue_lock(&annex_->prefetch_queue_mutex);
    annex_->PrefetchQueue().push_back(std::move(handle));
  }
  prefetch_handlers_scheduled_.fetch_add(1);
  prefetch_tasks_.Add(kHandlerTaskName, [this] { HandlePrefetchQueue(); });
}

void ObjectCacheIO::AnalyseAndMaybeStartHandlePrefetchQueue() {
  // Read before the queue's mutex: the allocator has a lock of its own.
  const int64_t share = allocator_->GetCurrentMaxCacheSizeBytes();
  {
    MutexLock queue_lock(&annex_->prefetch_queue_mutex);
    if (annex_->PrefetchQueueEmpty()) return;
    const int64_t allocated = current_cache_size_allocated_bytes_.load();
    if (allocated > 0 && share < allocated + object_size_) return;
    if (prefetch_handlers_scheduled_.load() >=
        static_cast<int64_t>(annex_->prefetch_queue->size())) {
      return;
    }
    prefetch_handlers_scheduled_.fetch_add(1);
  }
  prefetch_tasks_.Add(kHandlerTaskName, [this] { HandlePrefetchQueue(); });
}

void ObjectCacheIO::HandlePrefetchQueue() {
  // Queued prefetches are not worth a retry; only redirects are followed.
  ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect);
  bool first_round = true;
  // Once per run, in its first round, however that round ends.
  const auto end_first_round = [this, &first_round] {
    if (!first_round) return;
    first_round = false;
    prefetch_handlers_scheduled_.fetch_sub(1);
  };

  while (true) {
    ReaderLock operations(&operations_lock_);
    PrefetchOperation::Range handle;
    bool taken = false;
    // Released after the queue's mutex: a release takes the operation's mutex.
    std::vector<PrefetchOperation::Range> expired;
    {
      MutexLock queue_lock(&annex_->prefetch_queue_mutex);
      // A clock set back behind the recorded time (a test's clock) ends the pause too.
      const int64_t since_no_room =
          Clock::Get()->SteadyCoarseNow() - annex_->prefetch_no_room_time;
      const bool backing_off = since_no_room >= 0 && since_no_room < kNoRoomBackoffNs;
      while (!backing_off && !taken && !annex_->PrefetchQueueEmpty()) {
        PrefetchOperation::Range first = std::move(annex_->prefetch_queue->front());
        annex_->prefetch_queue->pop_front();
        if (first.IsExpired()) {
          expired.push_back(std::move(first));
        } else {
          handle = std::move(first);
          taken = true;
        }
      }
    }
    end_first_round();
    expired.clear();
    if (!taken) return;
    // Its operation went away just now: nothing to do for it.
    if (handle.IsExpired()) continue;

    const int64_t object_no =
        handle.GetRelativeRange().Begin() / object_size_ + (has_object_offset_ ? 1 : 0);
    CachedOperationScope cached_operation(this, object_no);

    CachedObject* object = nullptr;
    bool table_busy = false;
    try {
      object = GetOrCreateObjectForPrefetch(object_no, &table_busy);
    } catch (const std::exception& e) {
      // Making room wrote an object back and failed, or the cache is being destroyed: this
      // entry is given up, the others may still work.
      KLOG_WARNING << "Exception caught during prefetch: " << e.what();
      handle.MarkFailed(e.what());
      continue;
    }
    if (object == nullptr) {
      {
        MutexLock queue_lock(&annex_->prefetch_queue_mutex);
        annex_->PrefetchQueue().push_front(std::move(handle));
        if (!table_busy) annex_->prefetch_no_room_time = Clock::Get()->SteadyCoarseNow();
      }
      if (table_busy) {
        // No drop may ever come for it: the holder's release of the table restarts the queue,
        // or this try does when the holder is gone already.
        prefetch_kick_pending_.store(true);
        try {
          CacheLock lock(this, /*try_lock=*/true);
        } catch (const MutexNotAcquiredException&) {
        }
      }
      return;
    }
    CachedObjectReference release(object);
    // Its operation went away while room was made: nobody waits for the data.
    if (handle.IsExpired()) continue;
    KCHECK(object_no == handle.GetRelativeRange().Begin() / object_size_ +
                            static_cast<int>(has_object_offset_))
        << file_id_ << " " << handle;
    try {
      PrefetchObject(object, std::move(handle));
    } catch (const std::exception& e) {
      KLOG_WARNING << "Exception caught during prefetch: " << e.what();
    }
    // The read may have handed the object to the page cache; the injection's drop is
    // refused while this reference is held.
    ReleaseObject(&release);
  }
}

int64_t ObjectCacheIO::PrefetchObject(CachedObject* object, PrefetchOperation::Range handle) {
  GetObjectCacheMetrics().cache_prefetch_operations.Increment();
  const bool valid = handle.IsValid();
  if (valid) {
    if (std::shared_ptr<PrefetchOperation> operation = handle.operation()) {
      operation->MarkSent(handle.id());
    }
  }
  int64_t bytes;
  try {
    bytes = object->Read(Range(0, object_size_), /*result=*/nullptr, /*is_prefetch=*/true,
                         /*already_read=*/nullptr);
  } catch (const KelvaneException& e) {
    if (valid) handle.MarkFailed(e.what());
    throw;
  }
  if (!valid) return bytes;
  if (std::shared_ptr<PrefetchOperation> operation = handle.operation()) {
    operation->MarkDone(handle.id());
  }
  // Kept with the object until it leaves the cache; its release then marks it evicted.
  object->AddPrefetchRange(std::move(handle));
  return bytes;
}

CachedObject* ObjectCacheIO::GetOrCreateObjectForPrefetch(int64_t object_no, bool* table_busy) {
  // Handlers run side by side: room is checked again where the object is created and
  // charged, under the table's lock, so that two of them never fill the same room.
  constexpr int kAttempts = 3;
  // The table is held only for short steps: a handler tries again a little later before it
  // gives its entry back for the holder's release to restart.
  constexpr int kBusyRetries = 200;
  constexpr auto kBusyPause = std::chrono::microseconds(50);
  int busy = 0;
  for (int attempt = 0; attempt < kAttempts;) {
    try {
      {
        CacheLock lock(this, /*try_lock=*/true);
        const int64_t usage = current_cache_size_allocated_bytes_.load();
        if (cache_.contains(object_no) || usage <= 0 ||
            allocator_->GetCurrentMaxCacheSizeBytes() >= usage + object_size_) {
          CachedObject* const object =
              GetOrCreateUnmutexed(object_no, /*hint1=*/false, /*hint2=*/false, std::nullopt,
                                   AccessPattern::kSequential);
          current_cache_size_allocated_bytes_.fetch_add(
              object->ChargeMemoryForRange(0, object_size_));
          return object;
        }
      }
      if (!EvictForPrefetch()) return nullptr;
      ++attempt;
    } catch (const MutexNotAcquiredException&) {
      if (++busy > kBusyRetries) {
        *table_busy = true;
        return nullptr;
      }
      std::this_thread::sleep_for(kBusyPause);
    }
  }
  // Other handlers took the room as fast as it was made.
  return nullptr;
}

}  // namespace kelvane
