// `CachedObject`: the data and block bookkeeping of one object of one stripe while it is in
// that stripe's ObjectCacheIO, which creates it, owns it through its object table (one
// reference) and removes it (TryRemove, ReleaseMemory, delete). Two kinds: `CachedFullObject`
// (one buffer for the whole object) and `CachedBlockedObject` (one buffer per used block).
// Both are the target of storage read answers (`ReadToCacheTarget`) and the source of
// write-back requests (`WriteFromCacheSource`).
//
// Threads: any thread holding a reference may call an object. `mutex_` guards every field
// that is not atomic; `...Unmutexed` methods expect the caller to hold it. Lock order: the
// owner's cache mutex, then an object's mutex, then the file-size holder's and the
// allocator's. Code under an object's mutex never waits for the owner's cache mutex.
// The mutex is an ObjectMutex: a large read hit into the caller's memory copies the bytes out
// after giving it up, and every other hold of it (ObjectLock) waits for those copy-outs first,
// so whoever holds an ObjectLock may change or free the buffers while readers of a hit copy
// at the same time. A copy-out takes no lock.
// Memory is charged to the allocator before data is placed, in whole blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/block_marker.h"
#include "cache/prefetch_operation.h"
#include "base/range.h"
#include "net/buffer_view.h"
#include "cache/object_mutex.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace osd {
class BlockMetadata;
class ReadRequest;
class StorageServiceResponse;
class StorageService;
}  // namespace osd

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace kelvane {

class BlockChecksummer;
class BlockMarkerView;
class BlockMetadataBuilder;
class LatencyTimer;
class ReadResultView;
class RpcControl;
class WriteDataContext;
class CacheConfiguration;
class FileSizeHolder;
class ObjectCacheAllocator;
class ObjectCacheIO;

// The request gate of a stripe: before a storage request (true when it became the stripe's
// exclusive first request) and after it, with that value.
using PrepareRequestCallback = std::function<bool()>;
using FinishRequestCallback = std::function<void(bool started)>;
// Pushes object data into the kernel page cache: (object number, data, range in object).
using PagecacheStoreCallback = std::function<void(int64_t, const uint8_t*, const Range&)>;

// The source of a write request's blocks (cached objects, direct-write data).
class WriteFromCacheSource {
 public:
  virtual ~WriteFromCacheSource() = default;
  virtual BufferView GetBlockDataForWrite(int32_t block_no) = 0;
  virtual int64_t GetOffsetInFirstBlock() = 0;
  // Whether the storage service may read-modify-write an unaligned write.
  virtual bool AllowsUnalignedWrite() = 0;
};

// The target of a read answer's blocks (cached objects, direct-read buffers).
class ReadToCacheTarget {
 public:
  virtual ~ReadToCacheTarget() = default;
  // The view the answer's data for `block_no` is copied into; `offset_in_block` receives the
  // position in the block where the data starts.
  virtual BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) = 0;
};

// Everything a cached object takes from its owner at construction.
struct CachedObjectParameters {
  std::shared_ptr<ObjectCacheIO> owner;        // kept weak
  osd::StorageService* storage_service;       // not owned
  const std::string* file_id;                 // the owner's stripe name, not owned
  int64_t object_no;
  int64_t object_size;                        // a multiple of block_size
  int32_t block_size;
  int64_t segment_offset;                     // carried, read by no operation
  bool is_ec_file;
  CacheConfiguration* config;                 // not owned
  FileSizeHolder* file_size_holder;           // not owned
  BlockChecksummer* block_checksummer;        // not owned
  BlockMetadataBuilder* block_metadata_builder;  // not owned
  std::optional<int64_t> expected_truncate_epoch;
  PrepareRequestCallback prepare_request_cb;  // required
  FinishRequestCallback finish_request_cb;    // required
  std::shared_ptr<ObjectCacheAllocator> allocator;  // where memory is charged
};

class CachedObject : public WriteFromCacheSource {
 public:
  // Asserts that both request callbacks are set.
  explicit CachedObject(const CachedObjectParameters& parameters);
  // Asserts that no write-back is in flight and no reference is left; counts a prefetched
  // object that nobody used.
  ~CachedObject() override;
  CachedObject(const CachedObject&) = delete;
  CachedObject& operator=(const CachedObject&) = delete;

  // WriteFromCacheSource: the block's data while it has a dirty mark, else an empty view.
  // Expects the mutex held.
  BufferView GetBlockDataForWrite(int32_t block_no) override;
  int64_t GetOffsetInFirstBlock() override { return 0; }
  bool AllowsUnalignedWrite() override { return false; }

  // Return the previous value.
  virtual bool Pin();
  virtual bool Unpin();
  virtual bool IsPinned() const { return pinned_.load(); }

  // Charges the memory a read or write of [begin, begin + size) needs to the allocator and
  // returns the bytes charged (0 when all was charged before). Never waits. Takes the mutex
  // unless the range ends within allocated_memory_.
  virtual int64_t ChargeMemoryForRange(int64_t begin, int64_t size) = 0;
  virtual bool IsCachedInBlocks() const = 0;
  virtual bool HasPerBlockBuffers() const = 0;
  // The block's data, creating it when missing (full: the whole buffer, zeroed up to the
  // block; blocked: one uninitialised block, which must be charged); clears
  // prefetched_unused_. Expects the mutex held.
  virtual BufferView GetOrAllocateBlockData(int32_t block_no) = 0;
  // IsBlockPresentUnmutexed under the mutex.
  bool IsBlockPresent(int32_t block_no);
  // Grows the size to the end of `block_no` in the file-size holder.
  virtual void CommitWriteUpToBlock(int32_t block_no);
  // Drops the dirty marks and, unless keep_data, the data (the memory stays charged; is_dirty_
  // is left to the next UpdateDirtyFlag). Expects the mutex held.
  virtual void DiscardData(bool keep_data) = 0;
  // Back to no valid data after a failed read: the blocked kind erases the listed blocks; the
  // full kind takes an empty list and zeroes what is not present. Expects the mutex held.
  virtual void Reset(const std::vector<int32_t>& blocks_to_reset) = 0;
  // The block's data for a reader (full: zeroed first if needed); fatal when a blocked
  // object has no buffer for it. Expects the mutex held.
  virtual BufferView GetDataOfBlock(int32_t block_no) = 0;
  // The block's data as it is (no zeroing, prefetched_unused_ untouched); fatal when there is
  // none. Expects the mutex held.
  virtual BufferView GetBlockData(int32_t block_no) = 0;
  // Expects the mutex held.
  virtual bool IsBlockPresentUnmutexed(int32_t block_no) = 0;
  // Whether a read of `range` finds every block present (full: and zeroed where needed), so
  // that serving it changes no byte of the buffers and may copy out after the mutex. Expects
  // the mutex held, copy-outs perhaps running.
  virtual bool IsServedUnchangedUnmutexed(const Range& range) = 0;
  // Whether a write that just ended should start an asynchronous write-back: full, when every
  // block is dirty up to the object's end and none is in flight; blocked, under O_DIRECT or
  // when the dirty data reach the object's end. Expects the mutex held.
  virtual bool ShouldStartAsyncWriteBack() = 0;

  // The removal protocol. Without `wait`, refuses (false, nothing given back) at once while
  // other users hold references, and throws MutexNotAcquiredException while the mutex is
  // busy; with `wait`, waits for the other users outside the mutex. With `holding_reference`
  // the caller's own reference is given back once the refusal check passed, whatever the
  // outcome. An object with dirty marks, or one whose mutex was busy, stays with the table's
  // reference; true means the owner may erase, release and destroy it. Fatal when not even
  // the table's reference is left.
  bool TryRemove(bool wait, bool holding_reference);
  // Charges a coding-row object's memory (whole blocks); with `already_reserved` the caller
  // charged it before. Returns the bytes charged, 0 when the object had memory already (a
  // reservation is then given back).
  int64_t AllocateMemory(int64_t bytes, bool already_reserved);
  // Gives back all charged memory once; returns the bytes (0 the second time).
  int64_t ReleaseMemory();
  // ResetLocked: Reset under the mutex.
  void ResetLocked(const std::vector<int32_t>& blocks_to_reset);
  // Publishes whether any dirty mark is left; returns it.
  bool UpdateDirtyFlag();
  BufferView GetBlockBuffer(int32_t block_no);  // GetOrAllocateBlockData under the mutex


  // ---- Reading (takes the mutex unless named Unmutexed) ----

  // Serves [range) from the object, reading what is missing from the storage service, and
  // delivers views on the cached data into `result` (null only for a prefetch, which delivers
  // nothing). `already_read` (may be null) records and skips blocks delivered before. Returns
  // the bytes delivered, clamped to the object's bytes below the file size. Storage errors
  // propagate after the requested blocks were reset; a third CRC mismatch throws
  // ErrorResponseException OBJECT_CHECKSUM_MISMATCH.
  // `all_consumed` (may be null) tells whether every block has now been handed to a reader,
  // as AllBlocksConsumed would, under the same hold of the mutex.
  // A hit of 64 KiB or more into a buffer-backed result copies after the mutex was given up,
  // alongside other such hits; anything else waits for their copy-outs and runs under the
  // mutex.
  virtual int64_t Read(const Range& range, ReadResultView* result, bool is_prefetch,
                       BlockMarkerView* already_read, bool* all_consumed = nullptr);
  // Where an asynchronous prefetch read reports: the bytes Read would return, or the
  // exception it would throw (`bytes` is then -1).
  using PrefetchReadCallback = std::function<void(int64_t bytes, std::exception_ptr error)>;
  // The whole object as a prefetch, as Read(whole object, nullptr, true, nullptr). Where the
  // kind allows it and the data must come from the storage service, the request is sent
  // asynchronously under an asynchronous hold of the mutex and true is returned: `done` runs
  // once, on the completion's thread with no lock of ours held, after the hold has ended;
  // inside a NoWaitScope when that thread must not wait (an RPC client's I/O thread), where
  // `done` must not wait either. Otherwise reads here, sets `*bytes`, drops `done` and returns false; errors propagate.
  // The caller's reference lasts until `done` has run.
  virtual bool StartPrefetchRead(PrefetchReadCallback done, int64_t* bytes);
  // Hands the dirty data of `range` to `result` (at range-relative offsets), marks what it
  // handed out in `read_blocks` and, when `discard` is set, forgets those dirty marks.
  virtual void ReadDirtyAndDiscard(const Range& range, ReadResultView* result,
                                   BlockMarkerView* read_blocks, bool discard);
  virtual int64_t ReadUnmutexed(int64_t begin, int64_t size, ReadResultView* result,
                                bool is_prefetch, bool* read_from_cache,
                                BlockMarkerView* already_read) = 0;
  // Absorbs one read answer into the object's buffers; -1 on a CRC mismatch (logged).
  virtual int64_t AbsorbReadResponse(const std::vector<int32_t>& blocks, RpcControl& control,
                                     const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&
                                         block_metadata) = 0;
  // Reads the listed blocks (empty: the whole object) into the object, retrying CRC
  // mismatches twice with server-side verification. Expects the mutex held.
  int64_t ReadBlocksFromOSD(const std::vector<int32_t>& blocks);
  // One storage read of [begin, begin + size); -1 on a CRC mismatch. Expects the mutex held.
  int64_t ReadDataToCache(int64_t begin, int64_t size, const std::vector<int32_t>& blocks,
                          bool verify_crc);
  // Asks for [begin, begin + size) of this object, the stored CRCs checked when `verify_crc`.
  void FillReadRequest(int64_t begin, int64_t size, bool verify_crc,
                       osd::ReadRequest* read) const;
  // Counts a storage read's CRC mismatch and advances `*attempt`; throws the persistent
  // checksum error once the read has had all its attempts.
  static void CountChecksumMismatch(int* attempt);
  // Checks a completed storage read of [begin, begin + size) and absorbs it; -1 on a CRC
  // mismatch. Expects the mutex held.
  int64_t AbsorbReadAnswer(RpcControl& control, const osd::StorageServiceResponse& response,
                           const std::vector<int32_t>& blocks, int64_t begin, int64_t size);
  // The object's bytes below the current file size (0, the partial end, or the whole object).
  int64_t ValidBytes() const;

  // ---- Writing, truncating, deallocating ----

  // Copies [begin, begin + size) from `buffer` into the object (reading partly kept blocks
  // first), marks it dirty and present and commits the new end to the file-size holder.
  // With `deallocate` the range reads as zeros afterwards and `buffer` is not read.
  virtual void Write(int64_t begin, int64_t size, const char* buffer, bool deallocate);
  // `lock` holds mutex_ and is passed on to WaitForAsyncWrite (null: the caller knows that no
  // asynchronous write-back runs). `buffer` is null for a deallocation. A volatile write
  // marks nothing dirty.
  virtual void WriteUnmutexed(ObjectLock* lock, const Range& range, const char* buffer,
                              bool deallocate, bool is_volatile) = 0;
  // Adjusts marks and data from `old_bytes` to `new_bytes` of the object; `keep_last_block`
  // for the object that holds the new end of file. Takes the mutex.
  virtual void Truncate(int64_t old_bytes, int64_t new_bytes, bool keep_last_block) = 0;
  // Zeroes `range` in the cache and deallocates its whole blocks on the storage service (not
  // for coding-row objects). Takes the mutex. RPC errors propagate.
  void Deallocate(const Range& range);

  // ---- Write-back ----

  // Rounds of re-reading and re-applying after a concurrent modification before
  // WriteBackUnmutexed gives up and lets the refusal reach its caller.
  static constexpr int kMaxConcurrentModificationRounds = 10;

  // Sends the dirty blocks synchronously; false when nothing was dirty. Retries after a
  // handled concurrent modification (at most kMaxConcurrentModificationRounds times, then the
  // error propagates). Not for coding-row objects. Expects the mutex held through `lock`.
  bool WriteBackUnmutexed(ObjectLock* lock, bool sync, bool direct, bool notify_close);
  // The write-back of a coding-row object with its commit ids; takes the mutex.
  bool WriteBackEc(int64_t object_commit_id, bool repair_overwrite,
                   int64_t expected_object_commit_id, const std::string& lock_owner_id);
  // The synchronous request; expects the mutex held. `lock_owner_id` may be null.
  void WriteDirtyBlocksToOSD(bool sync, bool direct, int64_t expected_object_commit_id,
                             bool notify_close, int64_t object_commit_id, bool repair_overwrite,
                             const std::string* lock_owner_id);
  // Starts an asynchronous write-back on the "async_writes" pool; expects the mutex held and
  // no asynchronous write-back in flight.
  void StartAsyncWriteDirtyBlocksToOSD();
  // The same on the calling thread, which holds the mutex (`lock`) and a reference of its
  // own: the request is built and handed to the channel here, and its answer completes as the
  // pool's would. Hands the work to the pool instead when the end-of-file token is held by
  // another writer (waiting for it here would stall the writer).
  void StartAsyncWriteDirtyBlocksHere(ObjectLock* lock);
  // Try-locks the mutex (gives up silently when busy) and starts an asynchronous write-back
  // when none is in flight and the file allows deferred write-back.
  void MaybeStartAsyncWriteBack();
  // Blocks while an asynchronous write-back of the object is in flight. Expects the mutex
  // held through `lock` (fatal when a write-back is in flight and `lock` is null).
  void WaitForAsyncWrite(ObjectLock* lock);
  // After the storage service refused a write for a concurrent modification: re-reads the
  // object, adopts the grown size and applies the object's own recorded writes again, each
  // cut to the bytes that were below the local size. Expects the mutex held and no
  // asynchronous write-back in flight.
  void HandleConcurrentModification();
  // Moves a coding-row object's commit id on the storage service; nothing when equal.
  void UpdateEcObjectCommit(const std::string& lock_owner_id,
                            int64_t expected_object_commit_id, int64_t new_object_commit_id);
  bool write_to_osd_in_progress();  // takes the mutex
  // Steady coarse ms of the last write-back (of the creation before the first); takes the
  // mutex.
  int64_t last_writeback_ms() {
    ObjectLock lock(&mutex_);
    return last_writeback_ms_;
  }

  // ---- Coding rows and page-cache injection ----

  // Reads `range` into the cache as a prefetch; `status` tells how it went (2 in the cache,
  // 3 damaged, 7 not found, 8 ENOENT, 1 other). Never throws a KelvaneException.
  void LoadToCache(const Range& range, bool for_read_modify_write, int32_t* status);
  // One whole block, read into the cache when missing.
  virtual BufferView ReadRaw(const Range& block_range, int64_t* read_bytes,
                             bool* is_padding_block);
  // Copies one whole block into the object as stored bytes (no encryption: a coding row's
  // decoded block of an encrypted stripe is ciphertext already); `size` bytes of it are file
  // data. A volatile block is present but not dirty.
  virtual void WriteRaw(int32_t block_no, const char* data, int64_t size, bool is_volatile,
                        bool is_padding) = 0;
  // A write into the cache that is not written back; the padding marks become `padding`.
  void WriteVolatile(int64_t begin, int64_t size, const char* buffer,
                     const BlockMarker& padding);
  // The block's bytes for parity, marked dirty and present.
  virtual char* PrepareParityBlock(int32_t block_no) = 0;
  // A zero block that is present and not written back.
  virtual void PrepareVolatileBlock(int32_t block_no) = 0;
  // Keeps a private copy of a present, clean block (charged to the allocator).
  void CreateSnapshotOfBlock(int32_t block_no);
  // The snapshot of the block when there is one, else GetOrAllocateBlockData; takes the mutex.
  BufferView GetBlockOrSnapshot(int32_t block_no);
  // ReleaseSnapshots, then DiscardData(keep_data); takes the mutex.
  void DiscardDataAndSnapshots(bool keep_data);
  // ReleaseSnapshots under the mutex.
  void ReleaseSnapshotsLocked();
  // Offers [range) of the object's data to the page cache on the "pagecache" pool.
  virtual void TriggerPagecacheInjection(const Range& range) = 0;

  // ---- Eviction ----

  // The keep test of eviction at steady time `now_ns`: used by others, pinned, or accessed
  // within its idle limit (longer while prefetched and unused) and not handed over.
  bool IsProtectedFromEviction(int64_t now_ns);
  // Whether every block has been handed to a reader; takes the mutex.
  bool AllBlocksConsumed() {
    ObjectLock lock(&mutex_);
    return consumed_blocks_.AreAllBlocksMarked();
  }
  // Whether a page-cache injection found every block handed to readers or to the page cache:
  // the object then leaves the cache as soon as it is clean and unused, whatever its age.
  bool HandedOver() const { return handed_over_.load(); }
  // Whether the object came in through prefetches that nobody waits for any more: it keeps
  // prefetch handles and every one has expired. Only tries the mutex (false when busy).
  bool AllPrefetchHandlesExpired();
  // Keeps the handle of a finished prefetch with the object until it is destroyed (its
  // release then marks the prefetch evicted). Takes the mutex.
  void AddPrefetchRange(PrefetchOperation::Range handle);

  ReferenceCount* refcount() { return &refcount_; }
  int64_t object_no() const { return object_no_; }
  bool is_dirty() const { return is_dirty_.load(); }
  int64_t allocated_memory() const { return allocated_memory_.load(); }
  int64_t allocated_block_count() const { return allocated_block_count_.load(); }
  // Exchanges the last access time (steady ns) and returns the previous one.
  int64_t ExchangeLastAccessNs(int64_t now_ns) { return last_access_ns_.exchange(now_ns); }
  int64_t last_access_ns() const { return last_access_ns_.load(); }
  // Stores the truncate epoch write-back will send; the owner holds its cache mutex.
  void SetExpectedTruncateEpoch(std::optional<int64_t> epoch);
  // The stored truncate epoch; takes the mutex.
  std::optional<int64_t> GetExpectedTruncateEpoch();
  void set_prefetched_unused(bool value) { prefetched_unused_.store(value); }
  ObjectMutex* mutex() { return &mutex_; }

 protected:
  // ---- Write-back ----

  // One asynchronous write-back in flight: its request, answer, block list and timer.
  struct AsyncWrite;
  // The pool task started by StartAsyncWriteDirtyBlocksToOSD: lists the dirty blocks under
  // the mutex, then sends them without it. Lets no exception escape.
  void AsyncWriteDirtyBlocksToOSD();
  // Lists the dirty blocks of the first `object_bytes` bytes into a request; with none, ends
  // the write-back (token, flags, waiters) and returns null. Expects the mutex held and the
  // write-back's end-of-file token taken.
  std::unique_ptr<AsyncWrite> ListDirtyBlocksUnmutexed(int64_t object_bytes);
  // Sends a listed write-back; its completion, or a failure to send, ends it. With
  // `mutex_held` (the caller holds the mutex), a failure to send ends it on the pool, since
  // the completion takes the mutex.
  void SendAsyncWrite(std::unique_ptr<AsyncWrite> write, bool mutex_held);
  // The completion of the asynchronous request: takes the mutex only for the state updates
  // and the owner's cache mutex only by try-lock. Takes `write` over and gives back the
  // write-back's reference; `this` must not be used after it returns. With
  // `on_completing_thread` (the RPC thread that read the answer) it only tries the mutex:
  // when another thread holds it, the state updates go to the "async_writes" pool.
  void AsyncWriteDirtyBlocksResponseHandler(AsyncWrite* write, bool on_completing_thread);
  // The handler's part under the mutex, and what follows it; `held` (may be null) is the
  // mutex already taken, else it takes the mutex itself.
  void EndAsyncWrite(std::unique_ptr<AsyncWrite> write, bool success,
                     std::shared_ptr<ObjectCacheIO> owner, std::unique_lock<ObjectMutex>* held);

  // Creates the buffer for `size` bytes starting at block `first_block` (encrypting for
  // encrypted files: size must then be whole blocks).
  BufferView CreateDataBuffer(int64_t size, int32_t first_block);
  // Charges [begin, end) block by block where allocated_blocks_ lacks them (under mutex_);
  // the shared part of ChargeMemoryForRange. Only blocks not charged before are counted, so
  // a range is never charged twice. allocated_memory_ grows to `end` once [0, end) is wholly
  // charged and nothing behind it is. Returns the bytes charged.
  int64_t ChargeBlocksUnmutexed(int64_t begin, int64_t end);
  // Gives back the memory of the snapshot copies and frees them. Expects the mutex held.
  void ReleaseSnapshots();
  // The part of Truncate both kinds share: forgets the recorded writes and marks the blocks
  // behind `new_bytes` as padding (keeping the last one for the end-of-file object). Expects
  // the mutex held.
  void BeginTruncateUnmutexed(int64_t new_bytes, bool keep_last_block);
  // Delivers [begin, begin + size) block piece by block piece: records each piece in
  // `already_read` (may be null; pieces it marks already are skipped, padding blocks are
  // delivered but not recorded) and adds views of the block data to `result` (may be null).
  // Expects the mutex held.
  void AddBlocksToResult(int64_t begin, int64_t size, ReadResultView* result,
                         BlockMarkerView* already_read);

  const int64_t object_no_;
  const int64_t object_size_;
  const int32_t block_size_;
  const bool is_ec_file_;
  std::weak_ptr<ObjectCacheIO> object_cache_;
  ObjectCacheIO* object_cache_pointer_;  // null when the owner was gone at construction
  CacheConfiguration* const config_;
  FileSizeHolder* const file_size_holder_;
  osd::StorageService* const storage_service_;
  const std::string* const file_id_;
  const std::shared_ptr<ObjectCacheAllocator> allocator_;

  ObjectMutex mutex_;
  std::atomic<int64_t> allocated_memory_{0};
  std::atomic<bool> prefetched_unused_{false};
  int64_t prefetch_time_ns_ = 0;        // guarded by mutex_
  BlockMarker dirty_blocks_;            // guarded by mutex_
  BlockMarker allocated_blocks_;        // guarded by mutex_
  BlockMarker consumed_blocks_;         // guarded by mutex_
  std::atomic<int64_t> allocated_block_count_{0};
  BlockMarker padding_blocks_;          // guarded by mutex_
  std::unordered_map<int32_t, BufferView> snapshotted_blocks_;  // guarded by mutex_
  // Every range written while concurrent appends are handled (not only unaligned ones), so
  // that HandleConcurrentModification re-applies all of them; cleared by a write-back that
  // covers them, truncation and discard. Guarded by mutex_.
  std::vector<Range> unaligned_writes_;
  ReferenceCount refcount_;
  ConditionVariable async_write_done_;  // with mutex_
  bool write_to_osd_in_progress_ = false;  // guarded by mutex_
  std::atomic<bool> is_dirty_{false};
  std::atomic<bool> pinned_{false};
  int64_t last_writeback_ms_;           // guarded by mutex_
  std::atomic<int64_t> last_access_ns_;
  const PrepareRequestCallback prepare_request_cb_;
  const FinishRequestCallback finish_request_cb_;
  std::atomic<int32_t> pending_operations_{0};
  std::atomic<bool> handed_over_{false};  // set once, by a page-cache injection
  BlockChecksummer* const block_checksummer_;
  BlockMetadataBuilder* const block_metadata_builder_;
  std::optional<int64_t> expected_truncate_epoch_;  // guarded by mutex_
  // Handles of the prefetches that brought the object in; guarded by mutex_.
  std::vector<PrefetchOperation::Range> prefetch_ranges_;
  std::atomic<bool> has_prefetch_ranges_{false};
};

// Gives one reference on a cached object back, at the latest when the scope ends.
class CachedObjectReference {
 public:
  explicit CachedObjectReference(CachedObject* object) : object_(object) {}
  ~CachedObjectReference() { Release(); }
  CachedObjectReference(const CachedObjectReference&) = delete;
  CachedObjectReference& operator=(const CachedObjectReference&) = delete;

  CachedObject* get() const { return object_; }
  CachedObject* operator->() const { return object_; }
  // The object may be gone right after this: nothing of it is used afterwards.
  void Release() {
    if (object_ != nullptr) object_->refcount()->Decrease();
    object_ = nullptr;
  }

 private:
  CachedObject* object_;
};

}  // namespace kelvane
