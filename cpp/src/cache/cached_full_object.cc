/*
 * Keeps all bytes of an object in one buffer, data_, made from the size charged beforehand.
 * present_blocks_ tells which blocks hold valid content and dirty_blocks_ which hold unwritten
 * changes, while initialized_offset_ separates the part of data_ with defined bytes from a tail
 * that still holds garbage. GetDataOfBlock moves that offset forward before handing out a view;
 * GetBlockData leaves it alone, so its caller must not rely on the bytes beyond it. Apart from
 * ChargeMemoryForRange, which locks for itself, the methods expect the mutex to be held.
 */
#include "cache/cached_full_object.h"

#include <algorithm>
#include <utility>

#include "cache/cache_configuration.h"
#include "cache/object_cache_metrics.h"
#include "util/logging.h"

namespace kelvane {

CachedFullObject::CachedFullObject(const CachedObjectParameters& parameters,
                                   PagecacheStoreCallback pagecache_store_cb)
    : CachedObject(parameters),
      present_blocks_(parameters.object_size, parameters.block_size),
      pagecache_store_cb_(std::move(pagecache_store_cb)) {
  GetObjectCacheMetrics().cache_current_full_objects_cached.IncrementBy(1);
  KCHECK(!config_->is_pagecache_injection_enabled() || pagecache_store_cb_);
}

CachedFullObject::~CachedFullObject() {
  if (consumed_blocks_.IsAnyBlockMarked() && !consumed_blocks_.AreAllBlocksMarked()) {
    GetObjectCacheMetrics().cache_partially_read_full_objects.Increment();
  }
  GetObjectCacheMetrics().cache_current_full_objects_cached.DecrementBy(1);
  data_.Reset();
}

int64_t CachedFullObject::ChargeMemoryForRange(int64_t /*begin*/, int64_t /*size*/) {
  // Skips the mutex once the whole object is charged. Two threads that both get past this test
  // still charge once, since ChargeBlocksUnmutexed counts only unmarked blocks.
  if (object_size_ <= allocated_memory_.load()) return 0;
  ObjectLock lock(&mutex_);
  return ChargeBlocksUnmutexed(0, object_size_);
}

BufferView CachedFullObject::GetOrAllocateBlockData(int32_t block_no) {
  if (!data_.HasBuffer()) AllocateDataBuffer(allocated_memory_.load());
  return GetDataOfBlock(block_no);
}

void CachedFullObject::DiscardData(bool keep_data) {
  dirty_blocks_.Clear();
  // The recorded writes are gone with the dirty data: none may be replayed later.
  unaligned_writes_.clear();
  // With keep_data the buffer and the present marks stay, so reads can still be served from them.
  // Otherwise initialized_offset_ must return to 0, because a new buffer has nothing zeroed yet.
  if (keep_data) return;
  present_blocks_.Clear();
  data_.Reset();
  initialized_offset_ = 0;
}

void CachedFullObject::Reset(const std::vector<int32_t>& blocks_to_reset) {
  KCHECK(blocks_to_reset.empty());
  if (!data_.HasBuffer()) {
    KCHECK(!dirty_blocks_.IsAnyBlockMarked());
    KCHECK(!present_blocks_.IsAnyBlockMarked());
    return;
  }
  for (int32_t block = 0; block < present_blocks_.number_of_blocks(); ++block) {
    // Present blocks keep their bytes and dirty marks; only blocks that never became valid are
    // wiped, so remains of a failed read cannot show up.
    if (present_blocks_.IsBlockMarked(block)) continue;
    const Range whole_block(static_cast<int64_t>(block) * block_size_, block_size_);
    dirty_blocks_.ClearMarkerForRange(whole_block);
    present_blocks_.ClearMarkerForRange(whole_block);
    const Range in_buffer = BlockRange(block);
    if (!in_buffer.empty()) data_.ZeroRange(in_buffer);
  }
  is_dirty_.store(dirty_blocks_.IsAnyBlockMarked());
}

BufferView CachedFullObject::GetDataOfBlock(int32_t block_no) {
  InitializeUpTo(block_no);
  // Handing out the data counts as use, so the destructor will not report the object as prefetched
  // in vain.
  prefetched_unused_.store(false);
  return GetBlockData(block_no);
}

BufferView CachedFullObject::GetBlockData(int32_t block_no) {
  KCHECK(data_.HasBuffer()) << "no data for block " << block_no << " of object " << object_no_;
  const Range range = BlockRange(block_no);
  KCHECK(block_no >= 0 && !range.empty())
      << "block " << block_no << " outside " << data_.size() << " bytes of object " << object_no_;
  return data_.CreateView(range);
}

bool CachedFullObject::IsBlockPresentUnmutexed(int32_t block_no) {
  return present_blocks_.IsBlockMarked(block_no);
}

bool CachedFullObject::ShouldStartAsyncWriteBack() {
  return dirty_blocks_.AreAllBlocksMarked() &&
         static_cast<int64_t>(dirty_blocks_.last_marked_byte()) + 1 >= object_size_ &&
         !write_to_osd_in_progress_;
}

void CachedFullObject::AllocateDataBuffer(int64_t size) {
  data_ = CreateDataBuffer(size, 0);
  KCHECK_AS(data_.HasBuffer(), "data_.get() != nullptr") << size;
}

void CachedFullObject::InitializeUpTo(int32_t block_no) {
  KCHECK(data_.HasBuffer()) << "no data for block " << block_no << " of object " << object_no_;
  // With 4096-byte blocks and a 10000-byte buffer, block 2 gives min(12288, 10000) = 10000. If the
  // offset stood at 4096, bytes 4096 to 9999 are zeroed, block 1 included.
  const int64_t end =
      std::min<int64_t>((static_cast<int64_t>(block_no) + 1) * block_size_, data_.size());
  if (end <= initialized_offset_) return;
  data_.ZeroRange(Range(initialized_offset_, end - initialized_offset_));
  initialized_offset_ = end;
}

Range CachedFullObject::BlockRange(int32_t block_no) const {
  // An erasure-coded object's buffer may end inside its last block.
  const int64_t begin = static_cast<int64_t>(block_no) * block_size_;
  // With the same sizes, block 2 yields 1808 bytes from 8192 on, and block 3 an empty range.
  if (begin >= data_.size()) return Range(begin, 0);
  return Range(begin, std::min<int64_t>(block_size_, data_.size() - begin));
}

}  // namespace kelvane
