// `CachedBlockedObject`: a cached object with one buffer per block, made only for blocks that
// are read or written, so large objects used in small pieces cost little. A block is present
// exactly when it has a buffer. Threads and ownership as CachedObject.
#pragma once

#include <unordered_map>

#include "cache/cached_object.h"

namespace kelvane {

class CachedBlockedObject : public CachedObject {
 public:
  explicit CachedBlockedObject(const CachedObjectParameters& parameters);
  ~CachedBlockedObject() override;

  // Charges the blocks the range touches that were not charged yet (block_size_ bytes and one
  // count each); blocks charged before, by this or an overlapping range, cost nothing again.
  int64_t ChargeMemoryForRange(int64_t begin, int64_t size) override;
  bool IsCachedInBlocks() const override { return true; }
  bool HasPerBlockBuffers() const override { return true; }
  BufferView GetOrAllocateBlockData(int32_t block_no) override;
  void DiscardData(bool keep_data) override;
  void Reset(const std::vector<int32_t>& blocks_to_reset) override;
  BufferView GetDataOfBlock(int32_t block_no) override;
  BufferView GetBlockData(int32_t block_no) override;
  bool IsBlockPresentUnmutexed(int32_t block_no) override;
  bool ShouldStartAsyncWriteBack() override;

  // Creates the buffer of `block_no`, replacing any earlier one (fatal when the block lies
  // outside the object). Expects the mutex held.
  void AllocateDataBuffer(int64_t size, int32_t block_no);

 protected:
  std::unordered_map<int32_t, BufferView> data_;  // guarded by mutex_
};

}  // namespace kelvane
