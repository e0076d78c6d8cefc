// `CachedBlockedObject`: a cached object with one buffer per block, made only for blocks that
// are read or written, so large objects used in small pieces cost little. A block is present
// exactly when it has a buffer. Threads and ownership as CachedObject.
#pragma once

#include <unordered_map>

#include "cache/cached_object.h"

namespace kelvane {

class CachedBlockedObject : public CachedObject, public ReadToCacheTarget {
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
  bool IsServedUnchangedUnmutexed(const Range& range) override;
  bool ShouldStartAsyncWriteBack() override;

  int64_t ReadUnmutexed(int64_t begin, int64_t size, ReadResultView* result, bool is_prefetch,
                        bool* read_from_cache, BlockMarkerView* already_read) override;
  int64_t AbsorbReadResponse(const std::vector<int32_t>& blocks, RpcControl& control,
                             const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&
                                 block_metadata) override;
  // ReadToCacheTarget: the block's buffer (fatal when it has none or is dirty).
  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override;
  void WriteUnmutexed(ObjectLock* lock, const Range& range, const char* buffer, bool deallocate,
                      bool is_volatile) override;
  void Truncate(int64_t old_bytes, int64_t new_bytes, bool keep_last_block) override;
  void WriteRaw(int32_t block_no, const char* data, int64_t size, bool is_volatile,
                bool is_padding) override;
  char* PrepareParityBlock(int32_t block_no) override;
  void PrepareVolatileBlock(int32_t block_no) override;
  // The blocked kind offers nothing to the page cache.
  void TriggerPagecacheInjection(const Range& /*range*/) override {}

  // The blocks of [begin, begin + size) without a buffer, each given one (they must be
  // charged). Expects the mutex.
  std::vector<int32_t> PrepareForRead(int64_t begin, int64_t size);
  // Records padding marks and zero-fills what a read answer says holds no data. Expects the
  // mutex.
  void HandlePaddingBlocks(const std::vector<int32_t>& blocks,
                           const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&
                               block_metadata);
  // Gives the write's blocks buffers and returns the partly kept ones that must be read
  // first. Expects the mutex.
  std::vector<int32_t> PrepareForWrite(int64_t begin, int64_t size, int64_t valid_bytes,
                                       bool deallocate);
  // One block's part of a write; `source` null for a deallocation. Expects the mutex.
  void WriteBlock(int32_t block_no, int64_t offset_in_block, int64_t length, const char* source,
                  bool deallocate, bool is_volatile);

  // Creates the buffer of `block_no`, replacing any earlier one (fatal when the block lies
  // outside the object). Expects the mutex held.
  void AllocateDataBuffer(int64_t size, int32_t block_no);

 protected:
  std::unordered_map<int32_t, BufferView> data_;  // guarded by mutex_
};

}  // namespace kelvane
