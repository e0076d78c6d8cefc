/*
 * Keeps an object's data as separate buffers in a map from block number to buffer, so that blocks
 * never asked for need none. A block must be marked in allocated_blocks_ before
 * GetOrAllocateBlockData creates its buffer on first access; Reset and DiscardData drop buffers
 * together with their dirty marks. GetOrAllocateBlockData and GetDataOfBlock also clear
 * prefetched_unused_, since they count as use of the data.
 */
#include "cache/cached_blocked_object.h"

#include <algorithm>
#include <cstddef>

#include "base/backtrace.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_metrics.h"
#include "util/logging.h"

namespace kelvane {

// The map starts sized for a tenth of the blocks, but at least one: 8 MiB in 4 KiB blocks gives
// 2048 / 10 = 204.
CachedBlockedObject::CachedBlockedObject(const CachedObjectParameters& parameters)
    : CachedObject(parameters),
      data_(static_cast<size_t>(
          std::max<int64_t>(1, (parameters.object_size / parameters.block_size) / 10))) {
  GetObjectCacheMetrics().cache_current_blocked_objects_cached.IncrementBy(1);
}

CachedBlockedObject::~CachedBlockedObject() {
  GetObjectCacheMetrics().cache_current_blocked_objects_cached.DecrementBy(1);
  data_.clear();
}

int64_t CachedBlockedObject::ChargeMemoryForRange(int64_t begin, int64_t size) {
  const int64_t end = begin + size;
  if (end <= allocated_memory_.load()) return 0;
  ObjectLock lock(&mutex_);
  return ChargeBlocksUnmutexed(begin, end);
}

BufferView CachedBlockedObject::GetOrAllocateBlockData(int32_t block_no) {
  prefetched_unused_.store(false);
  auto it = data_.find(block_no);
  if (it != data_.end() && it->second.HasBuffer()) return it->second;
  // Memory is charged before data is placed.
  KCHECK(allocated_blocks_.IsBlockMarked(block_no)) << block_no;
  AllocateDataBuffer(block_size_, block_no);
  return data_[block_no];
}

void CachedBlockedObject::DiscardData(bool keep_data) {
  dirty_blocks_.Clear();
  // The recorded writes are gone with the dirty data: none may be replayed later.
  unaligned_writes_.clear();
  if (!keep_data) data_.clear();
}

// Leaves allocated_blocks_ untouched, so GetOrAllocateBlockData can later give a dropped block a
// new buffer.
void CachedBlockedObject::Reset(const std::vector<int32_t>& blocks_to_reset) {
  for (int32_t block : blocks_to_reset) {
    dirty_blocks_.ClearMarkerForRange(
        Range(static_cast<int64_t>(block) * block_size_, block_size_));
    data_.erase(block);
  }
}

BufferView CachedBlockedObject::GetDataOfBlock(int32_t block_no) {
  prefetched_unused_.store(false);
  auto it = data_.find(block_no);
  const BufferView* result = it != data_.end() && it->second.HasBuffer() ? &it->second : nullptr;
  KCHECK(result != nullptr) << "Block not allocated: " << block_no;
  return *result;
}

// Unlike GetDataOfBlock, this leaves prefetched_unused_ as it is, so prefetched data looked at
// this way still counts as unused.
BufferView CachedBlockedObject::GetBlockData(int32_t block_no) {
  auto it = data_.find(block_no);
  KCHECK(it != data_.end()) << "Block not allocated: " << block_no;
  return it->second;
}

bool CachedBlockedObject::IsBlockPresentUnmutexed(int32_t block_no) {
  auto it = data_.find(block_no);
  return it != data_.end() && it->second.HasBuffer();
}

// Without a wish for direct I/O, only the furthest dirty byte decides, not whether the blocks
// before it are dirty. With nothing dirty the sum is -1 + 1 = 0, which falls short of a non-empty
// object's size.
bool CachedBlockedObject::ShouldStartAsyncWriteBack() {
  return config_->odirect_requested() ||
         static_cast<int64_t>(dirty_blocks_.last_marked_byte()) + 1 >= object_size_;
}

void CachedBlockedObject::AllocateDataBuffer(int64_t size, int32_t block_no) {
  KCHECK(block_no >= 0 && block_no < object_size_ / block_size_)
      << block_no << " < " << object_size_ << " / " << block_size_ << "\n"
      << DumpStackString();
  data_[block_no] = CreateDataBuffer(size, block_no);
  KCHECK_AS(data_[block_no].HasBuffer(), "data_[block_no].get() != nullptr") << block_no;
}

}  // namespace kelvane
