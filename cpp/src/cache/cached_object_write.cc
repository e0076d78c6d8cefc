// Writing, truncating and deallocating a cached object.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/cache_configuration.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_metrics.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metrics/latency_histogram_metric.h"
#include "rpc/rpc_control.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {
namespace {

int64_t RoundUp(int64_t value, int64_t block_size) {
  return (value + block_size - 1) / block_size * block_size;
}

// Gives the end-of-file token back on every path of a write. The size grows to the end of
// the range only once the data are in the cache; a failed write just frees the token.
class WriteCompletion {
 public:
  WriteCompletion(FileSizeHolder* holder, int64_t object_no, const Range& range)
      : holder_(holder), object_no_(object_no), range_(range) {}
  ~WriteCompletion() {
    holder_->CommitWrite(object_no_, done_ ? range_ : Range(range_.Begin(), -1));
  }
  WriteCompletion(const WriteCompletion&) = delete;
  WriteCompletion& operator=(const WriteCompletion&) = delete;

  void Done() { done_ = true; }

 private:
  FileSizeHolder* const holder_;
  const int64_t object_no_;
  const Range range_;
  bool done_ = false;
};

// Clears `range` of an object's dirty marks; an object left clean no longer counts as dirty.
void ClearDirtyMarks(BlockMarker* dirty_blocks, const Range& range) {
  const bool was_dirty = dirty_blocks->IsAnyBlockMarked();
  dirty_blocks->ClearMarkerForRange(range);
  if (was_dirty && !dirty_blocks->IsAnyBlockMarked()) {
    GetObjectCacheMetrics().cache_current_dirty_objects.DecrementBy(1);
  }
}

}  // namespace

void CachedObject::Write(int64_t begin, int64_t size, const char* buffer, bool deallocate) {
  KCHECK(buffer != nullptr);
  ObjectLock lock(&mutex_);
  prefetched_unused_.store(false);
  const Range range(begin, size);
  WriteUnmutexed(&lock, range, buffer, deallocate, /*is_volatile=*/false);
  // Every range, aligned or not: a discard before the retry of a concurrent modification
  // must be able to apply all of the object's own writes again. Recorded once the data are in
  // the cache, so that a failed write is not replayed and a write-back that ended while this
  // write waited cannot clear it.
  if (config_->handle_concurrent_appends() && !deallocate) unaligned_writes_.push_back(range);
}

void CachedObject::Deallocate(const Range& range) {
  KCHECK(!is_ec_file_);
  ObjectLock lock(&mutex_);
  WriteBackUnmutexed(&lock, /*sync=*/false, /*direct=*/false, /*notify_close=*/false);
  KCHECK(!dirty_blocks_.IsAnyBlockMarked());
  KCHECK(!write_to_osd_in_progress_);

  const int64_t valid_bytes = ValidBytes();
  const Range to_deallocate(
      range.Begin(), std::max<int64_t>(0, std::min(range.End(), valid_bytes) - range.Begin()));
  if (to_deallocate.empty()) return;

  // The cache reads zeros from here on; only the unaligned edges stay dirty below.
  WriteUnmutexed(&lock, to_deallocate, nullptr, /*deallocate=*/true, /*is_volatile=*/false);

  const int64_t first_block = RoundUp(to_deallocate.Begin(), block_size_) / block_size_;
  const int64_t end_block = to_deallocate.End() / block_size_;
  if (first_block < end_block) {
    LatencyHistogramMetric::ScopeTimer timer(&GetObjectCacheMetrics().storage_deallocate_latency);
    const Range aligned_range(first_block * block_size_, (end_block - first_block) * block_size_);
    google::protobuf::Arena arena;
    auto* request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena);
    auto* response = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena);
    std::unique_ptr<WriteDataContext> context =
        block_metadata_builder_->Create(aligned_range.size(), this, &arena);
    context->ProcessDeallocate(static_cast<int32_t>(first_block), valid_bytes);
    if (context->blocks_added() > 0) {
      osd::WriteRequest* write = request->mutable_write_request();
      write->set_object_number(object_no_);
      write->set_deallocate_blocks(true);
      write->mutable_block_metadata()->Swap(context->block_list());

      RpcControl control;
      control.SetPriority(config_->GetIoPriority());
      const bool started = prepare_request_cb_();
      ScopedCleanup finish([this, started] { finish_request_cb_(started); });
      try {
        storage_service_->write(&control, request, response, /*data=*/{});
        control.Wait();
      } catch (...) {
        // The storage service kept its data: the zeros of this deallocation, the only dirty
        // bytes, must not reach it later through a write-back (after a refusal for a shorter
        // file they would even grow it again).
        if (dirty_blocks_.IsAnyBlockMarked()) {
          GetObjectCacheMetrics().cache_current_dirty_objects.DecrementBy(1);
        }
        DiscardData(/*keep_data=*/false);
        is_dirty_.store(false);
        throw;
      }

      KCHECK_AS(aligned_range.End() <= to_deallocate.End(), "aligned_range.End() <= range.End()")
          << " aligned: " << aligned_range << " deallocate: " << to_deallocate
          << " input deallocate:" << range;
      ClearDirtyMarks(&dirty_blocks_, aligned_range);
      if (config_->is_padding_block_bookkeeping_enabled()) {
        padding_blocks_.SetMarkerForRange(aligned_range);
      }
    }
  }

  // The zeroed unaligned edges go out as ordinary data.
  const bool written_back =
      WriteBackUnmutexed(&lock, /*sync=*/false, /*direct=*/false, /*notify_close=*/false);
  KCHECK(to_deallocate.IsAligned(block_size_) || written_back) << to_deallocate;
  KCHECK(!dirty_blocks_.IsAnyBlockMarked()) << to_deallocate;
}

void CachedObject::MaybeStartAsyncWriteBack() {
  std::optional<ObjectLock> lock;
  try {
    lock.emplace(&mutex_, /*try_lock=*/true);
  } catch (const MutexNotAcquiredException&) {
    return;  // Busy: the next round tries again.
  }
  if (write_to_osd_in_progress_ || !config_->deferred_writeback_allowed()) return;
  WaitForAsyncWrite(&*lock);
  GetObjectCacheMetrics().cache_async_writes.Increment();
  StartAsyncWriteDirtyBlocksToOSD();
}

// ---- The full kind ----

void CachedFullObject::WriteUnmutexed(ObjectLock* lock, const Range& range, const char* buffer,
                                      bool deallocate, bool is_volatile) {
  TraceScope trace("CachedFullObject::Write::begin", "CachedFullObject::Write::end");
  if (!is_volatile) is_dirty_.store(true);
  WaitForAsyncWrite(lock);
  trace.Checkpoint("CachedFullObject::WaitForAsyncWrite done");
  KCHECK_AS(range.End() <= allocated_memory_.load(), "range.End()<= allocated_memory_")
      << range << " " << allocated_memory_.load();

  const int64_t first_block = range.Begin() / block_size_;
  const int64_t last_block = range.empty() ? first_block - 1 : range.last() / block_size_;
  const int64_t valid_bytes = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  WriteCompletion completion(file_size_holder_, object_no_, range);
  const Range touched_blocks(first_block * block_size_,
                             (last_block - first_block + 1) * block_size_);

  if (!data_.HasBuffer()) {
    if (deallocate) {
      const bool aligned_size = range.size() % block_size_ == 0;
      const bool keeps_existing_bytes =
          valid_bytes > 0 &&
          ((range.Begin() == 0 && range.End() != object_size_ && !aligned_size) ||
           (range.Begin() > 0 && (range.Begin() % block_size_ != 0 || !aligned_size)));
      if (!keeps_existing_bytes) {
        // Nothing to buffer: without data the range reads as zeros already.
        padding_blocks_.ClearMarkerForRange(touched_blocks);
        completion.Done();
        return;
      }
    }
    PrepareForWrite(range.Begin(), range.size(), valid_bytes);
  } else if (!is_ec_file_) {
    KCHECK_AS(last_block < object_size_ / block_size_, "end_block < object_size_ / block_size_")
        << "Block out of range end_block=" << last_block << " " << range
        << " block_size=" << block_size_ << " object_size=" << object_size_;
    const bool head_needs_read =
        !present_blocks_.IsBlockMarked(static_cast<int32_t>(first_block)) &&
        range.Begin() % block_size_ != 0;
    const bool tail_needs_read = range.End() % block_size_ != 0 &&
                                 !present_blocks_.IsBlockMarked(static_cast<int32_t>(last_block)) &&
                                 range.End() < valid_bytes;
    if ((head_needs_read || tail_needs_read) && !present_blocks_.AreAllBlocksMarked()) {
      GetObjectCacheMetrics().storage_read_modify_write.Increment();
      ReadBlocksFromOSD({});
    }
  }

  KCHECK_AS(data_.HasBuffer(), "data_.get() != nullptr") << range;
  KCHECK(range.End() <= object_size_) << range;

  if (deallocate) {
    if (range.End() < initialized_offset_) {
      data_.ZeroRange(range);
    } else {
      initialized_offset_ = std::min(initialized_offset_, range.Begin());
    }
  } else {
    MaybeInitializeDataToZero(0, range.Begin());
    trace.Checkpoint("ObjectCacheIO::Before memcpy");
    data_.CopyIn(range, buffer);
    trace.Checkpoint("ObjectCacheIO::After memcpy");
    initialized_offset_ = std::max(initialized_offset_, range.End());
  }

  padding_blocks_.ClearMarkerForRange(touched_blocks);
  if (!is_volatile) {
    if (!dirty_blocks_.IsAnyBlockMarked()) {
      GetObjectCacheMetrics().cache_current_dirty_objects.IncrementBy(1);
    }
    dirty_blocks_.SetMarkerForRange(range);
  }
  present_blocks_.SetMarkerForRange(range);
  trace.Checkpoint("ObjectCacheIO::After update bits");
  completion.Done();
}

void CachedFullObject::PrepareForWrite(int64_t begin, int64_t size, int64_t valid_bytes) {
  KCHECK(!present_blocks_.IsAnyBlockMarked());
  KCHECK(!dirty_blocks_.IsAnyBlockMarked());
  if (begin == 0 && size == object_size_) {
    // Wholly overwritten: nothing needs zeroing or reading.
    AllocateDataBuffer(allocated_memory_.load());
    initialized_offset_ = object_size_;
    KCHECK(allocated_memory_.load() == object_size_) << allocated_memory_.load();
    return;
  }
  if (valid_bytes == 0) {
    AllocateDataBuffer(allocated_memory_.load());
    initialized_offset_ = 0;
    return;
  }
  const int64_t end = begin + size;
  if (begin % block_size_ != 0 || (size % block_size_ != 0 && end < valid_bytes)) {
    GetObjectCacheMetrics().storage_read_modify_write.Increment();
    if (is_ec_file_) {
      // A coding row brings the rest of its data itself.
      AllocateDataBuffer(allocated_memory_.load());
      data_.ZeroRange(Range(0, begin));
      if (end < data_.size()) data_.ZeroRange(Range(end, data_.size() - end));
      initialized_offset_ = object_size_;
    } else {
      ReadBlocksFromOSD({});
    }
    return;
  }
  AllocateDataBuffer(allocated_memory_.load());
  data_.ZeroRange(Range(0, begin));
  initialized_offset_ = end;
}

void CachedObject::BeginTruncateUnmutexed(int64_t new_bytes, bool keep_last_block) {
  KCHECK(!write_to_osd_in_progress_);
  unaligned_writes_.clear();
  if (!config_->is_padding_block_bookkeeping_enabled()) return;
  const int64_t kept = RoundUp(new_bytes, block_size_);
  if (kept < object_size_) padding_blocks_.SetMarkerForRange(Range(kept, object_size_ - kept));
  if (new_bytes > 0 && keep_last_block) {
    padding_blocks_.ClearMarkerForRange(Range(kept - block_size_, block_size_));
  }
}

void CachedFullObject::Truncate(int64_t old_bytes, int64_t new_bytes, bool keep_last_block) {
  ObjectLock lock(&mutex_);
  BeginTruncateUnmutexed(new_bytes, keep_last_block);
  if (!data_.HasBuffer()) {
    KCHECK(initialized_offset_ == 0) << initialized_offset_;
    return;
  }
  if (old_bytes == new_bytes) return;
  const int64_t low = std::min(old_bytes, new_bytes);
  ClearDirtyMarks(&dirty_blocks_,
                  Range(low, RoundUp(std::max(old_bytes, new_bytes), block_size_) - low));
  if (new_bytes < old_bytes) present_blocks_.ClearMarkerBetween(new_bytes, old_bytes);
  // Bytes from the smaller size on read as zeros again once touched.
  initialized_offset_ = std::min({initialized_offset_, old_bytes, new_bytes});
  is_dirty_.store(dirty_blocks_.IsAnyBlockMarked());
}

// ---- The blocked kind ----

void CachedBlockedObject::WriteUnmutexed(ObjectLock* lock, const Range& range, const char* buffer,
                                         bool deallocate, bool is_volatile) {
  TraceScope trace("CachedBlockedObject::Write::begin", "CachedBlockedObject::Write::end");
  if (!is_volatile) is_dirty_.store(true);
  WaitForAsyncWrite(lock);
  trace.Checkpoint("CachedBlockedObject::WaitForAsyncWrite done");
  KCHECK(range.empty() || allocated_blocks_.IsRangeMarked(range)) << range;

  const int64_t valid_bytes = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  WriteCompletion completion(file_size_holder_, object_no_, range);

  // Blocks that get their first buffer from this write: should the read of the kept parts
  // fail, none of them may stay behind looking present with undefined bytes.
  std::vector<int32_t> new_blocks;
  if (!range.empty()) {
    for (int64_t block = range.Begin() / block_size_; block <= range.last() / block_size_;
         ++block) {
      if (!IsBlockPresentUnmutexed(static_cast<int32_t>(block))) {
        new_blocks.push_back(static_cast<int32_t>(block));
      }
    }
  }

  const std::vector<int32_t> blocks_to_read =
      PrepareForWrite(range.Begin(), range.size(), valid_bytes, deallocate);
  if (!blocks_to_read.empty()) {
    GetObjectCacheMetrics().storage_read_modify_write.Increment();
    KCHECK(!is_ec_file_) << "Read before write for EC files";
    try {
      ReadBlocksFromOSD(blocks_to_read);
    } catch (...) {
      Reset(new_blocks);
      throw;
    }
  }

  int64_t position = 0;
  while (position < range.size()) {
    const int64_t offset = range.Begin() + position;
    const int32_t block = static_cast<int32_t>(offset / block_size_);
    const int64_t offset_in_block = offset % block_size_;
    const int64_t length =
        std::min<int64_t>(block_size_ - offset_in_block, range.size() - position);
    WriteBlock(block, offset_in_block, length, deallocate ? nullptr : buffer + position, deallocate,
               is_volatile);
    position += length;
  }
  completion.Done();
}

std::vector<int32_t> CachedBlockedObject::PrepareForWrite(int64_t begin, int64_t size,
                                                          int64_t valid_bytes, bool deallocate) {
  std::vector<int32_t> blocks_to_read;
  if (size <= 0) return blocks_to_read;
  const int64_t last_byte = begin + size - 1;
  const int64_t first_block = begin / block_size_;
  const int64_t last_block = last_byte / block_size_;
  // The last block holding valid bytes of the range; -1 when the object holds none.
  const int64_t last_valid_block =
      valid_bytes <= 0 ? -1
                       : (valid_bytes < begin + size ? valid_bytes - 1 : last_byte) / block_size_;

  auto allocate = [this](int64_t block) {
    const int32_t block_number = static_cast<int32_t>(block);
    KCHECK(allocated_blocks_.IsBlockMarked(block_number)) << block_number;
    AllocateDataBuffer(block_size_, block_number);
    BufferView& block_data = data_[block_number];
    KCHECK_AS(block_data.HasBuffer(), "block_data != nullptr") << block_number;
    return block_data;
  };

  for (int64_t block = first_block; block <= last_valid_block; ++block) {
    if (IsBlockPresentUnmutexed(static_cast<int32_t>(block))) continue;
    const int64_t block_begin = block * block_size_;
    const int64_t actual_size_of_block = std::min<int64_t>(block_size_, valid_bytes - block_begin);
    KCHECK(actual_size_of_block > 0) << block;
    const bool partly_kept =
        block_begin < begin ||
        last_byte < std::min(block_begin + block_size_ - 1, block_begin + actual_size_of_block - 1);
    // A wholly deallocated whole block needs no memory: the storage service deallocates it.
    // One that holds data only up to the end of the file cannot be deallocated there and goes
    // out as written zeros, so it gets a (zeroed) buffer.
    if (!partly_kept && deallocate && actual_size_of_block == block_size_) continue;
    BufferView block_data = allocate(block);
    if (!partly_kept) {
      if (actual_size_of_block < block_size_) block_data.ZeroRange(Range(0, block_size_));
    } else if (is_ec_file_) {
      block_data.ZeroRange(Range(0, block_size_));
    } else {
      blocks_to_read.push_back(static_cast<int32_t>(block));
    }
  }

  // Behind the valid data (all of the range when the object holds none) there is nothing to
  // keep.
  for (int64_t block = std::max(first_block, last_valid_block + 1); block <= last_block; ++block) {
    if (IsBlockPresentUnmutexed(static_cast<int32_t>(block))) continue;
    allocate(block).ZeroRange(Range(0, block_size_));
  }
  return blocks_to_read;
}

void CachedBlockedObject::WriteBlock(int32_t block_no, int64_t offset_in_block, int64_t length,
                                     const char* source, bool deallocate, bool is_volatile) {
  TraceScope trace("CachedBlockedObject::WriteBlock::begin",
                   "CachedBlockedObject::WriteBlock::end");
  auto it = data_.find(block_no);
  BufferView* buffer_view = it != data_.end() && it->second.HasBuffer() ? &it->second : nullptr;
  KCHECK_AS(buffer_view != nullptr || deallocate, "buffer_view != nullptr || deallocate_blocks")
      << block_no;
  const int64_t block_begin = static_cast<int64_t>(block_no) * block_size_;
  padding_blocks_.ClearMarkerForRange(Range(block_begin, block_size_));
  if (buffer_view != nullptr) {
    if (deallocate) {
      buffer_view->ZeroRange(Range(offset_in_block, length));
    } else {
      buffer_view->CopyIn(Range(offset_in_block, length), source);
    }
  }
  // A block without memory holds no dirty bytes, so it makes the object no dirtier.
  if (!is_volatile && buffer_view != nullptr) {
    if (!dirty_blocks_.IsAnyBlockMarked()) {
      GetObjectCacheMetrics().cache_current_dirty_objects.IncrementBy(1);
    }
    dirty_blocks_.SetMarkerForRange(Range(block_begin + offset_in_block, length));
  }
}

void CachedBlockedObject::Truncate(int64_t old_bytes, int64_t new_bytes, bool keep_last_block) {
  ObjectLock lock(&mutex_);
  BeginTruncateUnmutexed(new_bytes, keep_last_block);
  if (old_bytes == new_bytes) return;
  const int64_t low = std::min(old_bytes, new_bytes);
  ClearDirtyMarks(&dirty_blocks_,
                  Range(low, RoundUp(std::max(old_bytes, new_bytes), block_size_) - low));
  if (old_bytes < new_bytes) {
    // Every block the grown part touches reads zeros behind the old end, including the one
    // the new end lies in.
    for (int64_t block = old_bytes / block_size_; block <= (new_bytes - 1) / block_size_; ++block) {
      auto it = data_.find(static_cast<int32_t>(block));
      if (it == data_.end() || !it->second.HasBuffer()) continue;
      const int64_t from = block == old_bytes / block_size_ ? old_bytes % block_size_ : 0;
      it->second.ZeroRange(Range(from, block_size_ - from));
    }
  } else {
    const int64_t first_dropped = RoundUp(new_bytes, block_size_) / block_size_;
    for (int64_t block = first_dropped; block <= (old_bytes - 1) / block_size_; ++block) {
      data_.erase(static_cast<int32_t>(block));
    }
    if (new_bytes % block_size_ != 0) {
      auto it = data_.find(static_cast<int32_t>(first_dropped - 1));
      if (it != data_.end() && it->second.HasBuffer()) {
        const int64_t from = new_bytes % block_size_;
        it->second.ZeroRange(Range(from, block_size_ - from));
      }
    }
  }
  // The memory stays charged: the object may grow into it again.
  is_dirty_.store(dirty_blocks_.IsAnyBlockMarked());
}

}  // namespace kelvane
