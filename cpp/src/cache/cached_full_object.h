// `CachedFullObject`: a cached object with one buffer for the whole object, read from the
// storage service at once. Bytes never written are zeroed lazily from initialized_offset_ on.
// Threads and ownership as CachedObject.
#pragma once

#include "cache/cached_object.h"

namespace kelvane {

template <typename T>
class RecordRecycler;

class CachedFullObject : public CachedObject, public ReadToCacheTarget {
 public:
  // Asserts that a page-cache callback is given while page-cache injection is enabled.
  CachedFullObject(const CachedObjectParameters& parameters,
                   PagecacheStoreCallback pagecache_store_cb);
  // Counts a partially read object (some but not all blocks consumed).
  ~CachedFullObject() override;

  // Charges the whole object on first use.
  int64_t ChargeMemoryForRange(int64_t begin, int64_t size) override;
  bool IsCachedInBlocks() const override { return false; }
  bool HasPerBlockBuffers() const override { return false; }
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
  // Reads a missing object asynchronously (see CachedObject).
  bool StartPrefetchRead(PrefetchReadCallback done, int64_t* bytes) override;
  int64_t AbsorbReadResponse(const std::vector<int32_t>& blocks, RpcControl& control,
                             const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&
                                 block_metadata) override;
  // ReadToCacheTarget: a dirty block gets an empty view (its answer bytes are dropped).
  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override;
  void WriteUnmutexed(ObjectLock* lock, const Range& range, const char* buffer, bool deallocate,
                      bool is_volatile) override;
  void Truncate(int64_t old_bytes, int64_t new_bytes, bool keep_last_block) override;
  void WriteRaw(int32_t block_no, const char* data, int64_t size, bool is_volatile,
                bool is_padding) override;
  char* PrepareParityBlock(int32_t block_no) override;
  void PrepareVolatileBlock(int32_t block_no) override;
  void TriggerPagecacheInjection(const Range& range) override;

  // Zeroes [initialized_offset_, begin + size) when not yet initialised. Expects the mutex.
  void MaybeInitializeDataToZero(int64_t begin, int64_t size);
  // Makes the untouched parts of a write's blocks valid before data_ exists; `valid_bytes`
  // of the object lie below the file size. Expects the mutex.
  void PrepareForWrite(int64_t begin, int64_t size, int64_t valid_bytes);

  // Creates data_ with `size` bytes (callers give allocated_memory_), replacing any earlier
  // buffer. Expects the mutex held.
  void AllocateDataBuffer(int64_t size);

 protected:
  // One asynchronous prefetch read: its request, answer, control and attempts.
  struct PrefetchRead;
  // The process's kept records of finished read-aheads.
  static RecordRecycler<PrefetchRead>& PrefetchReads();
  // Sends the read's next attempt with its completion. Expects the mutex held, or the
  // asynchronous hold resumed, and the hold begun; a send that throws started nothing.
  void SendPrefetchRead(PrefetchRead* read);
  // The completion, on the completing thread (mostly an RPC client's I/O thread): finishes
  // there, inside a NoWaitScope, when the hold can be resumed at once; else hands
  // FinishPrefetchRead to the RPC callback pool.
  void CompletePrefetchRead(PrefetchRead* read);
  // Expects the hold resumed: absorbs the answer, sends the next attempt after a CRC mismatch,
  // else ends the hold and answers. Inside a NoWaitScope a resend and the answer of a failure
  // go to the RPC callback pool (both may wait).
  void FinishPrefetchRead(PrefetchRead* read);
  // Expects the hold resumed: sends the next attempt, or ends the read when it cannot be sent.
  void ResendPrefetchRead(PrefetchRead* read);
  // Runs `step` on the RPC callback pool once the hold is resumed there.
  void ResumeOnPool(PrefetchRead* read, void (CachedFullObject::*step)(PrefetchRead*));
  // Ends the hold and answers `done`, giving the record back.
  void EndPrefetchRead(std::unique_ptr<PrefetchRead> read, int64_t bytes,
                       std::exception_ptr error);
  // The part of ReadUnmutexed after the data are in: clamps to `valid_bytes`, delivers to
  // `result` and records the prefetch state. Expects the mutex held.
  int64_t DeliverUnmutexed(int64_t begin, int64_t size, int64_t valid_bytes,
                           ReadResultView* result, bool is_prefetch,
                           BlockMarkerView* already_read);
  // Zeroes [initialized_offset_, end of block_no) when not yet initialised. Expects mutex_.
  void InitializeUpTo(int32_t block_no);
  // The block's bytes in data_: empty beyond the buffer, short where the buffer ends inside
  // the block (coding-row objects charge unaligned sizes).
  Range BlockRange(int32_t block_no) const;

  BufferView data_;             // guarded by mutex_; empty until first needed
  BlockMarker present_blocks_;  // guarded by mutex_
  int64_t initialized_offset_ = 0;  // guarded by mutex_
  const PagecacheStoreCallback pagecache_store_cb_;
};

}  // namespace kelvane
