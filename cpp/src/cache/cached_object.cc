/*
 * Implements what cached objects share whatever their buffer layout: charging memory, tracking
 * dirty state, counting references, snapshots and removal. Subclasses supply the buffers and call
 * back into ChargeBlocksUnmutexed and CreateDataBuffer. Charges are made in whole blocks, recorded
 * in allocated_blocks_ and allocated_block_count_, and handed back by ReleaseMemory. The block
 * markers are changed under mutex_, while atomics such as allocated_memory_ and is_dirty_ can be
 * read without it. Before destruction the references must be gone, which TryRemove arranges, and
 * no write to storage may be running.
 */
#include "cache/cached_object.h"

#include <optional>
#include <utility>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

CachedObject::CachedObject(const CachedObjectParameters& parameters)
    : object_no_(parameters.object_no),
      object_size_(parameters.object_size),
      block_size_(parameters.block_size),
      is_ec_file_(parameters.is_ec_file),
      object_cache_(parameters.owner),
      object_cache_pointer_(parameters.owner.get()),
      config_(parameters.config),
      file_size_holder_(parameters.file_size_holder),
      storage_service_(parameters.storage_service),
      file_id_(parameters.file_id),
      allocator_(parameters.allocator),
      dirty_blocks_(parameters.object_size, parameters.block_size),
      allocated_blocks_(parameters.object_size, parameters.block_size),
      consumed_blocks_(parameters.object_size, parameters.block_size),
      padding_blocks_(parameters.object_size, parameters.block_size),
      snapshotted_blocks_(1),
      last_writeback_ms_(Clock::Get()->GetSteadyCoarseMillis()),
      last_access_ns_(Clock::Get()->SteadyNow()),
      prepare_request_cb_(parameters.prepare_request_cb),
      finish_request_cb_(parameters.finish_request_cb),
      block_checksummer_(parameters.block_checksummer),
      block_metadata_builder_(parameters.block_metadata_builder),
      expected_truncate_epoch_(parameters.expected_truncate_epoch) {
  KCHECK(prepare_request_cb_);
  KCHECK(finish_request_cb_);
  KCHECK(allocator_ != nullptr);
}

CachedObject::~CachedObject() {
  if (prefetched_unused_.load()) {
    GetObjectCacheMetrics().cache_prefetched_but_unused_objects.Increment();
  }
  {
    ObjectLock lock(&mutex_);
    // Returns only the memory of the snapshots; the charge for the object's own blocks is given
    // back by ReleaseMemory.
    ReleaseSnapshots();
    KCHECK(!write_to_osd_in_progress_);
  }
  const int32_t references = refcount_.GetReferences();
  KCHECK_AS(references == 0, "refcount_.value() == 0") << references;
}

BufferView CachedObject::GetBlockDataForWrite(int32_t block_no) {
  // A clean block yields an empty view, which tells the caller that there is nothing to write for
  // it.
  if (!dirty_blocks_.IsBlockMarked(block_no)) return BufferView();
  return GetDataOfBlock(block_no);
}

// Returns the earlier state, so a caller learns whether the object was pinned already.
bool CachedObject::Pin() { return pinned_.exchange(true); }

bool CachedObject::Unpin() { return pinned_.exchange(false); }

bool CachedObject::IsBlockPresent(int32_t block_no) {
  ObjectLock lock(&mutex_);
  return IsBlockPresentUnmutexed(block_no);
}

int64_t CachedObject::ValidBytes() const {
  return file_size_holder_->BytesInObject(object_no_);
}

void CachedObject::WaitForAsyncWrite(ObjectLock* lock) {
  // Checks again after each wake-up, as another write may have started before this thread got the
  // mutex back. A null lock is accepted only while no write is running, and the metric counts
  // waits, not calls.
  while (write_to_osd_in_progress_) {
    KCHECK(lock != nullptr) << *file_id_ << " object " << object_no_;
    GetObjectCacheMetrics().cache_blocked_waiting_for_async_write.Increment();
    lock->Wait(&async_write_done_);
  }
}

bool CachedObject::write_to_osd_in_progress() {
  ObjectLock lock(&mutex_);
  return write_to_osd_in_progress_;
}

void CachedObject::CommitWriteUpToBlock(int32_t block_no) {
  // Commits from the start of the object through the end of the block: block 2 with 4096-byte
  // blocks gives bytes 0 to 12287.
  file_size_holder_->CommitWrite(object_no_,
                                 Range(0, (static_cast<int64_t>(block_no) + 1) * block_size_));
}

// Expects the table to hold one reference and, with holding_reference, the caller another. The
// early refusals leave both in place. Once past them the caller's reference is used up, even if
// the result is false or an exception; only the table's is restored then.
bool CachedObject::TryRemove(bool wait, bool holding_reference) {
  if (wait) {
    if (holding_reference) refcount_.Decrease();
  } else {
    const int32_t references = refcount_.GetReferences();
    if (holding_reference) {
      // Two references are the table's and the caller's, so a third means another user. This is
      // only an early way out: a user arriving later is waited for below.
      if (references > 2) return false;
      refcount_.Decrease();
    } else if (references > 1) {
      return false;
    }
  }

  const int32_t references = refcount_.GetReferences();
  if (references <= 0) {
    // The count is already wrong here and the check below must fail; the mutex is taken just to
    // read a value for its message.
    int64_t last_writeback_ms;
    {
      ObjectLock lock(&mutex_);
      last_writeback_ms = last_writeback_ms_;
    }
    KCHECK_AS(references > 0, "refcount_.value() > 0")
        << " refcount=" << references << " ec=" << (is_ec_file_ ? 1 : 0) << " object=" << object_no_
        << " file-id=" << *file_id_ << " pinned=" << (pinned_.load() ? 1 : 0)
        << " last_writeback_ms=steady_ms_t{" << last_writeback_ms
        << "} holding_reference=" << (holding_reference ? 1 : 0);
  }

  // Gives back the table's reference and waits for every other user outside the mutex.
  refcount_.DecreaseAndWaitForNoReferences();

  // Filled by either a blocking or a trying acquisition, and held until return, so that the dirty
  // check and the flag update see one state.
  std::optional<ObjectLock> lock;
  if (wait) {
    lock.emplace(&mutex_);
  } else {
    try {
      lock.emplace(&mutex_, /*try_lock=*/true);
    } catch (const MutexNotAcquiredException&) {
      // The object stays in the table, so it keeps the table's reference.
      refcount_.Increase();
      throw;
    }
  }
  // Users that finished during the wait may have left dirty blocks. Their data must still be
  // written, so the object stays in the table with its reference.
  if (dirty_blocks_.IsAnyBlockMarked()) {
    refcount_.Increase();
    return false;
  }
  // The flag may still say dirty after a discard; the owner checks it before destroying.
  is_dirty_.store(false);
  return true;
}

int64_t CachedObject::AllocateMemory(int64_t bytes, bool already_reserved) {
  TraceScope trace("CachedObject::AllocateMemory::begin", "CachedObject::AllocateMemory::end");
  ObjectLock lock(&mutex_);
  // Only the first call charges. For 10000 bytes and 4096-byte blocks the allocator is charged
  // 12288 and three blocks are counted, but allocated_memory_ stays at 10000, the size a full
  // object gives its buffer.
  if (allocated_memory_.load() < 1) {
    const int64_t bytes_to_allocate = bytes;
    const int64_t aligned_bytes_to_allocate =
        (bytes_to_allocate + block_size_ - 1) / block_size_ * block_size_;
    if (already_reserved) {
      // A reservation has been charged by the caller already, so a size needing rounding up would
      // leave the difference uncharged.
      KCHECK(bytes_to_allocate == aligned_bytes_to_allocate)
          << *file_id_ << " " << bytes_to_allocate;
    } else {
      allocator_->Allocate(aligned_bytes_to_allocate);
    }
    allocated_memory_.store(bytes_to_allocate);
    allocated_blocks_.SetMarkerForRange(Range(0, aligned_bytes_to_allocate));
    allocated_block_count_.store(aligned_bytes_to_allocate / block_size_);
    return aligned_bytes_to_allocate;
  }
  // The object was charged earlier, so the caller's reservation is handed back; otherwise the same
  // memory would count twice.
  if (already_reserved) allocator_->Deallocate(bytes);
  return 0;
}

int64_t CachedObject::ChargeBlocksUnmutexed(int64_t begin, int64_t end) {
  const Range range(begin, end - begin);
  if (range.empty()) return 0;
  int64_t new_blocks = 0;
  // Uses end - 1 so that a range ending on a block boundary does not touch the next block. With
  // 4096-byte blocks, 5000 to 9000 covers blocks 1 and 2; if block 1 was charged before, only 4096
  // bytes are added.
  for (int64_t block = begin / block_size_; block <= (end - 1) / block_size_; ++block) {
    if (!allocated_blocks_.IsBlockMarked(static_cast<int32_t>(block))) ++new_blocks;
  }
  const int64_t bytes = new_blocks * block_size_;
  if (new_blocks > 0) {
    allocated_block_count_.fetch_add(new_blocks);
    allocator_->Allocate(bytes);
  }
  allocated_blocks_.SetMarkerForRange(range);
  // The fast path of later charges trusts allocated_memory_, so it only grows to cover a
  // prefix that is wholly charged and ends where the charged data ends.
  if (end > allocated_memory_.load() && allocated_blocks_.IsRangeMarked(Range(0, end)) &&
      allocated_blocks_.last_marked_byte() < end) {
    // Charging 4096 to 8192 first leaves the value at 0, as block 0 is missing. Charging 0 to 4096
    // next leaves it too, since charged data reach beyond 4096. A later charge of 0 to 8192 costs
    // nothing and sets it to 8192.
    allocated_memory_.store(end);
  }
  return bytes;
}

int64_t CachedObject::ReleaseMemory() {
  if (allocated_block_count_.load() <= 0) return 0;
  ObjectLock lock(&mutex_);
  // The exchange hands the count to one caller, so repeated or concurrent calls cannot return the
  // same blocks twice. The block marks stay set.
  const int64_t blocks = allocated_block_count_.exchange(0);
  if (blocks <= 0) return 0;
  const int64_t bytes = blocks * block_size_;
  allocator_->Deallocate(bytes);
  return bytes;
}

void CachedObject::ResetLocked(const std::vector<int32_t>& blocks_to_reset) {
  ObjectLock lock(&mutex_);
  Reset(blocks_to_reset);
}

bool CachedObject::UpdateDirtyFlag() {
  ObjectLock lock(&mutex_);
  const bool dirty = dirty_blocks_.IsAnyBlockMarked();
  // Stored under the mutex, so the flag matches the markers at that moment and cannot overwrite a
  // newer result with an older one.
  is_dirty_.store(dirty);
  return dirty;
}

BufferView CachedObject::GetBlockBuffer(int32_t block_no) {
  ObjectLock lock(&mutex_);
  return GetOrAllocateBlockData(block_no);
}

void CachedObject::SetExpectedTruncateEpoch(std::optional<int64_t> epoch) {
  ObjectLock lock(&mutex_);
  expected_truncate_epoch_ = epoch;
}

std::optional<int64_t> CachedObject::GetExpectedTruncateEpoch() {
  ObjectLock lock(&mutex_);
  return expected_truncate_epoch_;
}

BufferView CachedObject::CreateDataBuffer(int64_t size, int32_t first_block) {
  BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  if (config_->is_file_encrypted()) {
    // Encrypted buffers must span whole blocks. The operations are given first_block, the object's
    // block at which this buffer begins, which is 0 for a full object.
    KCHECK(size % block_size_ == 0) << size;
    KCHECK(object_cache_pointer_ != nullptr)
        << "encrypted object " << object_no_ << " of " << *file_id_ << " has no owner";
    return pool->AllocateViewWithOperations(
        size,
        object_cache_pointer_->CreateEncryptDecryptBufferOperations(object_no_, first_block, 0));
  }
  return pool->AllocateView(size);
}

void CachedObject::ReleaseSnapshots() {
  if (snapshotted_blocks_.empty()) return;
  // Each snapshot is charged as one full block. Clearing the list afterwards makes a second call
  // return nothing. Expects the mutex held.
  allocator_->Deallocate(static_cast<int64_t>(snapshotted_blocks_.size()) * block_size_);
  snapshotted_blocks_.clear();
}

}  // namespace kelvane
