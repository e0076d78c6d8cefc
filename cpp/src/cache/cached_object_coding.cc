// Cached objects for coding rows (raw, parity and volatile blocks, snapshots, preloading)
// and page-cache injection of fully read objects.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/cache_configuration.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/object_cache_options.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The process-wide pool whose threads push object data into the page cache. Never destroyed:
// injections may still run at exit.
ThreadPoolExecutor* PagecacheExecutor() {
  // The pool is created on the first call and reused afterwards, so the thread option is read
  // once. The lower bound keeps an option of 0 from giving a pool without threads: max(1, 0) is 1.
  static ThreadPoolExecutor* const executor =
      new ThreadPoolExecutor("pagecache", std::max(1, kThreadsPagecache.Get()));
  return executor;
}

// Nothing is charged to the allocator here. Parity and snapshot buffers rely on memory charged
// beforehand, while the copy made for a page-cache injection lives briefly and stays uncharged.
BufferView AllocatePlainBuffer(int64_t size) {
  return ScopedGlobalBufferPool::GetBufferPool()->AllocateView(size);
}

// The five types that say the stored object cannot be read back intact collapse into one "damaged"
// status. A type not listed here falls through to 1.
int32_t LoadStatusOfErrorType(int32_t error_type) {
  switch (error_type) {
    case pbrpc::OBJECT_CHECKSUM_MISMATCH:
    case pbrpc::UNGRACEFULLY_CLOSED:
    case pbrpc::ENTITY_UNREADABLE:
    case pbrpc::MAJORITY_INACCESSIBLE:
    case pbrpc::DEVICE_IO_ERROR:
      return 3;
    case pbrpc::ENTITY_NOT_FOUND:
      return 7;
    default:
      return 1;
  }
}

}  // namespace

// The null result makes Read fill the cache without delivering anything, so its byte count feeds
// just the metrics. The range check stands outside the try block: a range past the object's end is
// fatal and not turned into a status.
void CachedObject::LoadToCache(const Range& range, bool for_read_modify_write, int32_t* status) {
  KCHECK_AS(range.End() <= object_size_, "range_in_object.End() <= object_size_")
      << range << ", objects_size: " << object_size_;
  // Handlers are tried in order, so the specific exceptions must stay ahead of KelvaneException,
  // or their own status codes would be lost.
  try {
    const int64_t bytes = Read(range, /*result=*/nullptr, /*is_prefetch=*/true,
                               /*already_read=*/nullptr);
    ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
    // Read clamps to the file size instead of failing, so a range wholly behind it adds 0 bytes
    // here and still ends with status 2.
    if (for_read_modify_write) {
      metrics.erasure_coding_rmw_preloaded_bytes.IncrementBy(bytes);
    } else {
      metrics.erasure_coding_recovery_preloaded_bytes.IncrementBy(bytes);
    }
    *status = 2;
  } catch (const ErrorResponseException& e) {
    *status = LoadStatusOfErrorType(e.error_type());
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == pbrpc::POSIX_ERROR_ENOENT) {
      *status = 8;
    } else {
      KLOG_WARNING << "Unexpected posix error on read " << e;
      *status = 1;
    }
  } catch (const KelvaneException&) {
    *status = 1;
  } catch (const std::exception& e) {
    KLOG_WARNING << "Unexpected error on read of object " << object_no_ << " of " << *file_id_
                 << ": " << e.what();
    *status = 1;
  }
}

// ReadUnmutexed runs with a null result and serves to bring the block into the cache. The bytes
// reach the caller through the view that GetDataOfBlock returns.
BufferView CachedObject::ReadRaw(const Range& to_read, int64_t* read_bytes,
                                 bool* is_padding_block) {
  // Together the two checks admit exactly one whole block: with 4096-byte blocks, [4096, 8192)
  // passes and becomes block 1 in the return statement, while [4096, 6144) is fatal.
  KCHECK(to_read.IsAligned(block_size_)) << to_read << " blocksize: " << block_size_;
  KCHECK(to_read.size() == block_size_);
  KCHECK(read_bytes != nullptr);
  KCHECK(is_padding_block != nullptr);
  // Taken before the lock, so the latency includes the wait for the mutex.
  const int64_t start_ns = Clock::Get()->SteadyNow();
  // Raised before the mutex is taken, so that an injection task already sees a reader that is
  // still waiting and leaves the object alone. The cleanup also runs when the read throws, and
  // after the lock is released because it is declared earlier.
  pending_operations_.fetch_add(1);
  ScopedCleanup pending([this] { pending_operations_.fetch_sub(1); });

  ObjectLock lock(&mutex_);
  bool read_from_cache = false;
  *read_bytes = ReadUnmutexed(to_read.Begin(), to_read.size(), /*result=*/nullptr,
                              /*is_prefetch=*/false, &read_from_cache, /*already_read=*/nullptr);
  // Reads that went to the storage service are left out, so the metric describes cache hits.
  if (read_from_cache) {
    GetObjectCacheMetrics().cache_cache_read_latency.Add(Clock::Get()->SteadyNow() - start_ns,
                                                         1);
  }
  KCHECK(*read_bytes >= 0);
  *is_padding_block = padding_blocks_.IsRangeMarked(to_read);
  return GetDataOfBlock(static_cast<int32_t>(to_read.Begin() / block_size_));
}

void CachedFullObject::WriteRaw(int32_t block_no, const char* data, int64_t size,
                                bool is_volatile, bool is_padding) {
  KCHECK(is_ec_file_);
  if (size == 0) return;
  const Range block_range(static_cast<int64_t>(block_no) * block_size_, block_size_);
  ObjectLock lock(&mutex_);
  // Paired with the CommitWrite in the cleanup below, which runs on an exception too and while the
  // mutex is still held, as it is declared after the lock. It commits the file bytes, not the
  // whole block: 1000 bytes in block 2 of 4096-byte blocks commit an end of 8192 + 1000 = 9192.
  const int64_t valid_bytes = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  ScopedCleanup commit([this, &block_range, size] {
    file_size_holder_->CommitWrite(object_no_, Range(block_range.Begin(), size));
  });

  // Prepares the whole block rather than `size` bytes, because the copy below also stores what
  // follows the file data in the block.
  if (!data_.HasBuffer()) PrepareForWrite(block_range.Begin(), block_size_, valid_bytes);
  BufferView block = GetDataOfBlock(block_no);
  // A coding-row object may end inside its last block. The bytes are stored as they come
  // (ciphertext for an encrypted object): a decoded block is never encrypted twice.
  block.CopyRpcIn(Range(0, std::min<int64_t>(block.size(), block_size_)), data);

  if (is_padding) {
    padding_blocks_.SetMarkerForRange(block_range);
  } else {
    padding_blocks_.ClearMarkerForRange(block_range);
  }
  if (!is_volatile) {
    // The metric counts objects, not blocks, so it rises with the first dirty mark alone. The test
    // has to come before the mark is set.
    if (!dirty_blocks_.IsAnyBlockMarked()) {
      GetObjectCacheMetrics().cache_current_dirty_objects.IncrementBy(1);
    }
    dirty_blocks_.SetMarkerForRange(Range(block_range.Begin(), size));
  }
}

void CachedBlockedObject::WriteRaw(int32_t block_no, const char* data, int64_t size,
                                   bool is_volatile, bool is_padding) {
  // An empty block is let through for objects of any kind and changes nothing; real data is
  // accepted for coding-row objects only.
  if (size > 0) KCHECK(is_ec_file_);
  if (size == 0) return;
  const Range block_range(static_cast<int64_t>(block_no) * block_size_, block_size_);
  ObjectLock lock(&mutex_);
  file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  ScopedCleanup commit([this, &block_range, size] {
    file_size_holder_->CommitWrite(object_no_, Range(block_range.Begin(), size));
  });

  prefetched_unused_.store(false);
  auto it = data_.find(block_no);
  // An existing buffer is overwritten in place; a new one is needed just when the block has no
  // entry or an entry without a buffer.
  if (it == data_.end() || !it->second.HasBuffer()) AllocateDataBuffer(block_size_, block_no);
  // Copies a full block whatever `size` says, so `data` must hold block_size_ bytes even when
  // fewer of them are file data.
  data_[block_no].CopyRpcIn(Range(0, block_size_), data);

  if (is_padding) {
    padding_blocks_.SetMarkerForRange(block_range);
  } else {
    padding_blocks_.ClearMarkerForRange(block_range);
  }
  // A volatile block gets no dirty mark here, which keeps this write out of the next write-back.
  // The mark covers `size` bytes, whereas the padding mark covers the whole block.
  if (!is_volatile) dirty_blocks_.SetMarkerForRange(Range(block_range.Begin(), size));
}

void CachedObject::WriteVolatile(int64_t begin, int64_t size, const char* buffer,
                                 const BlockMarker& padding) {
  KCHECK(buffer != nullptr);
  ObjectLock lock(&mutex_);
  prefetched_unused_.store(false);
  WriteUnmutexed(&lock, Range(begin, size), buffer, /*deallocate=*/false, /*is_volatile=*/true);
  // Assigned after the write, so the caller's marks stand whatever the write did to them. They
  // replace the marks of the whole object, not just those of the written range.
  padding_blocks_ = padding;
}

char* CachedFullObject::PrepareParityBlock(int32_t block_no) {
  ObjectLock lock(&mutex_);
  // Readers of is_dirty() take no mutex, so the flag goes up before the marks and the buffer
  // change.
  is_dirty_.store(true);
  const int64_t block_end = (static_cast<int64_t>(block_no) + 1) * block_size_;
  if (data_.HasBuffer()) {
    // A coding-row object's buffer may end inside its last block.
    const int64_t end = std::min(block_end, allocated_memory_.load());
    // initialized_offset_ is one boundary for the whole buffer, so a gap in front of the block has
    // to be zeroed as well. With 4096-byte blocks, block 2 and a buffer of 10000 bytes, `end` is
    // min(12288, 10000) = 10000.
    if (initialized_offset_ < end) MaybeInitializeDataToZero(0, end);
  } else {
    // Without a buffer no mark may exist: it would claim data that the fresh zeroed buffer does
    // not hold.
    KCHECK(!present_blocks_.IsAnyBlockMarked());
    KCHECK(!dirty_blocks_.IsAnyBlockMarked());
    // Parity is computed over plain bytes, never through an encrypting buffer.
    data_ = AllocatePlainBuffer(allocated_memory_.load());
    MaybeInitializeDataToZero(0, allocated_memory_.load());
  }
  if (!dirty_blocks_.IsAnyBlockMarked()) {
    GetObjectCacheMetrics().cache_current_dirty_objects.IncrementBy(1);
  }
  const Range block_range(block_end - block_size_, block_size_);
  // The marks are set before the caller has written any parity through the returned pointer, so
  // the block must be filled before a write-back is started.
  dirty_blocks_.SetMarkerForRange(block_range);
  present_blocks_.SetMarkerForRange(block_range);
  padding_blocks_.ClearMarkerForRange(block_range);
  return reinterpret_cast<char*>(GetBlockData(block_no).data());
}

char* CachedBlockedObject::PrepareParityBlock(int32_t block_no) {
  ObjectLock lock(&mutex_);
  is_dirty_.store(true);
  // The buffer below is taken without charging, so the block must have been charged earlier.
  KCHECK(allocated_blocks_.IsBlockMarked(block_no)) << block_no;
  // Replaces any earlier buffer of the block. Unlike the full kind, nothing is zeroed here, so the
  // caller has to write all block_size_ bytes.
  data_[block_no] = AllocatePlainBuffer(block_size_);
  if (!dirty_blocks_.IsAnyBlockMarked()) {
    GetObjectCacheMetrics().cache_current_dirty_objects.IncrementBy(1);
  }
  const Range block_range(static_cast<int64_t>(block_no) * block_size_, block_size_);
  dirty_blocks_.SetMarkerForRange(block_range);
  padding_blocks_.ClearMarkerForRange(block_range);
  return reinterpret_cast<char*>(data_[block_no].data());
}

void CachedFullObject::PrepareVolatileBlock(int32_t block_no) {
  ObjectLock lock(&mutex_);
  prefetched_unused_.store(false);
  const int64_t block_end = (static_cast<int64_t>(block_no) + 1) * block_size_;
  if (data_.HasBuffer()) {
    // Stops at the end of the buffer, which can lie inside the last block.
    MaybeInitializeDataToZero(0, std::min(block_end, allocated_memory_.load()));
  } else {
    KCHECK(!present_blocks_.IsAnyBlockMarked());
    KCHECK(!dirty_blocks_.IsAnyBlockMarked());
    AllocateDataBuffer(allocated_memory_.load());
    MaybeInitializeDataToZero(0, allocated_memory_.load());
  }
  BufferView block = GetBlockData(block_no);
  // Needed even after the initialisation above, which leaves bytes below initialized_offset_ as
  // they are: a reused buffer can still hold old data in this block.
  block.ZeroRange(Range(0, block.size()));
  present_blocks_.SetMarkerForRange(Range(block_end - block_size_, block_size_));
}

void CachedBlockedObject::PrepareVolatileBlock(int32_t block_no) {
  ObjectLock lock(&mutex_);
  prefetched_unused_.store(false);
  KCHECK(allocated_blocks_.IsBlockMarked(block_no)) << block_no;
  AllocateDataBuffer(block_size_, block_no);
  // A new block buffer comes uninitialised, so the zeros have to be written explicitly.
  data_[block_no].ZeroRange(Range(0, block_size_));
}

// Preserves the block's clean content so that GetBlockOrSnapshot can still hand it out after the
// block is overwritten. A second snapshot of the same block is fatal until ReleaseSnapshots has
// dropped the first.
void CachedObject::CreateSnapshotOfBlock(int32_t block_no) {
  ObjectLock lock(&mutex_);
  KCHECK(IsBlockPresentUnmutexed(block_no)) << block_no;
  KCHECK(snapshotted_blocks_.find(block_no) == snapshotted_blocks_.end()) << block_no;
  KCHECK(!dirty_blocks_.IsBlockMarked(block_no)) << block_no;
  allocator_->AllocateBlocking(block_size_);
  BufferView snapshot = AllocatePlainBuffer(block_size_);
  // The bytes as stored (ciphertext for an encrypted object), like the block's own view.
  const BufferView block = GetOrAllocateBlockData(block_no);
  const int64_t stored = std::min<int64_t>(block.size(), block_size_);
  std::memcpy(snapshot.data(), block.data(), static_cast<size_t>(stored));
  // A short last block is filled up, so that a snapshot has full block length: 1000 stored bytes
  // of a 4096-byte block are followed by 3096 zeros.
  if (stored < block_size_) snapshot.ZeroRange(Range(stored, block_size_ - stored));
  snapshotted_blocks_.emplace(block_no, std::move(snapshot));
}

BufferView CachedObject::GetBlockOrSnapshot(int32_t block_no) {
  ObjectLock lock(&mutex_);
  auto snapshot = snapshotted_blocks_.find(block_no);
  // The snapshot wins over the live block, so writes made after it was taken stay invisible here
  // until the snapshots are released.
  if (snapshot != snapshotted_blocks_.end()) return snapshot->second;
  return GetOrAllocateBlockData(block_no);
}

void CachedObject::DiscardDataAndSnapshots(bool keep_data) {
  ObjectLock lock(&mutex_);
  // Both steps share one hold of the mutex, so no other holder sees the snapshots gone and the
  // data still in place. ReleaseSnapshotsLocked cannot be used here, as it would take the mutex
  // again.
  ReleaseSnapshots();
  DiscardData(keep_data);
}

void CachedObject::ReleaseSnapshotsLocked() {
  ObjectLock lock(&mutex_);
  ReleaseSnapshots();
}

// The task copies the range under the mutex, passes the copy to the page cache without it, then
// marks the range consumed. Once every block is consumed, it asks the owner to drop the object.
void CachedFullObject::TriggerPagecacheInjection(const Range& range) {
  if (!config_->is_pagecache_injection_enabled()) return;
  KCHECK(!is_ec_file_);
  // Both belong to the task: the reference keeps the object alive without its mutex.
  refcount_.Increase();
  pending_operations_.fetch_add(1);
  StartTask("pagecache_injection", PagecacheExecutor(), [this, range] {
    LatencyHistogramMetric::ScopeTimer timer(
        &GetObjectCacheMetrics().cache_pagecache_injection_time);
    // The value before the decrement includes this task. Alone it reads 1 and may inject; with a
    // ReadRaw running it reads 2 and skips. Of two queued injections the first to run reads 2 and
    // skips, and the second can go ahead.
    const int32_t pending_before = pending_operations_.fetch_sub(1);

    // The range is copied out under the mutex: a discard, truncation or write running at the
    // same time can neither free the bytes nor change them while the page cache takes them.
    BufferView copy;
    bool all_consumed = false;
    {
      ObjectLock lock(&mutex_);
      // All conditions are tested when the task runs, not when it was queued, because the object
      // may have been read, truncated or discarded in between. One consumed block anywhere in the
      // object is enough to skip the injection.
      const bool inject = pending_before <= 1 && !consumed_blocks_.IsAnyBlockMarked() &&
                          data_.HasBuffer() && !range.empty() && range.Begin() >= 0 &&
                          range.End() <= data_.size() && present_blocks_.IsRangeMarked(range);
      if (inject) {
        copy = AllocatePlainBuffer(range.size());
        // Bytes behind initialized_offset_ read as zeros and are not yet zeroed in data_.
        const int64_t initialized_end =
            std::clamp<int64_t>(initialized_offset_, range.Begin(), range.End());
        // For range [4096, 12288) and initialized_offset_ 6000, 1904 bytes are copied and the
        // other 6288 zeroed. An offset below the range is clamped to its start, which leaves
        // `stored` empty and the copy all zeros.
        const Range stored(range.Begin(), initialized_end - range.Begin());
        if (!stored.empty()) data_.CopyOut(stored, copy.data());
        if (stored.size() < range.size()) {
          copy.ZeroRange(Range(stored.size(), range.size() - stored.size()));
        }
      } else {
        // Even without an injection, the object can be dropped below if readers have already
        // consumed every block.
        all_consumed = consumed_blocks_.AreAllBlocksMarked();
      }
    }
    if (copy.HasBuffer()) {
      // A failed injection is logged and goes no further: the range is still marked consumed
      // afterwards, so the object can leave the cache all the same.
      try {
        pagecache_store_cb_(object_no_, copy.data(), range);
      } catch (...) {
        KLOG_ERROR << "Page cache injection of " << range << " of object " << object_no_
                   << " of " << *file_id_ << " failed";
      }
      // Gives the copy's memory back before waiting for the mutex.
      copy.Reset();
      ObjectLock lock(&mutex_);
      consumed_blocks_.SetMarkerForRange(range);
      // Evaluated again because readers may have consumed further blocks while the mutex was free
      // during the callback.
      all_consumed = consumed_blocks_.AreAllBlocksMarked();
    }

    // The task's reference is given back before the drop request: whether a refused drop
    // consumed a handed-over reference cannot be told from its answer. The object may be
    // gone right after the Decrease, so nothing of it is touched afterwards.
    const std::shared_ptr<ObjectCacheIO> owner = object_cache_.lock();
    const int64_t object_no = object_no_;
    // Set before the reference goes: a user still holding the object, or the next eviction
    // pass when the table is busy now, drops it once it is unused.
    if (all_consumed) handed_over_.store(true);
    refcount_.Decrease();
    // The owner is held weakly and may be gone by now, in which case there is no table left to
    // drop the object from.
    if (all_consumed && owner != nullptr) {
      try {
        owner->TryDropIfClean(object_no, /*holding_reference=*/false);
      } catch (const std::exception& e) {
        KLOG_WARNING << "Dropping object " << object_no << " after its page cache injection "
                     << "failed: " << e.what();
      }
    }
  });
}

}  // namespace kelvane
