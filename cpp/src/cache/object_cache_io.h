// `ObjectCacheIO`: the data cache of one stripe of one open file. The stripe's file object
// creates it under shared ownership (cached objects keep a weak reference to it) and keeps it
// as long as the stripe. It maps each operation onto one object of object_size_ bytes, keeps
// the cached objects in a table by object number, keeps the stripe's file size
// (FileSizeHolder), serialises direct I/O on the same blocks (BlockMutex), charges object
// memory to the process-wide ObjectCacheAllocator and makes the encrypting buffer operations
// of encrypted files.
//
// Threads: every public method may be called from any thread. Lock order inside a stripe:
// the unaligned-direct lock (shared) -> block range lock -> operations_lock_ ->
// a bypass-switcher shard's mutex (one at a time) -> cache_mutex_ -> a cached object's
// mutex; the FileSizeHolder's
// and the allocator's locks come last. Code under an object's mutex or on a pool thread
// reaches cache_mutex_ only with a try-lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "cache/block_mutex.h"
#include "cache/cached_object.h"
#include "cache/crypto_buffer_operations.h"
#include "cache/file_size_holder.h"
#include "cache/prefetch_executor.h"
#include "cache/prefetch_operation.h"
#include "tasks/task_group.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace osd {
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
class TruncateEcOptions;
}  // namespace osd

namespace kelvane {

class BlockCrypto;
class BlockMarker;
class BlockMarkerView;
class EcStateHolder;
class CacheConfiguration;
class ReadResultView;
class FileSizeSink;
class ObjectCacheAllocator;
class RegisteredTimer;

// Reports the stripe's record to the segment layer after a write grew the stripe.
using UpdateSegmentSizeCallback = std::function<void(const FileSizeRecord&)>;
// Called after an object was evicted or dropped.
using ObjectEvictedCallback = std::function<void(int64_t object_no)>;
// The outcome of an asynchronous file-data operation: bytes transferred, or -5 (-EIO).
using IoCallback = std::function<void(int64_t result)>;

// What a stripe hands its cache at construction.
struct ObjectCacheIOParameters {
  osd::StorageService* storage_service = nullptr;  // owned by the stripe
  const std::string* file_id = nullptr;            // the stripe's name, kept by reference
  int64_t object_size = 0;
  int32_t block_size = 0;
  int64_t segment_offset = 0;
  int32_t stripe_no = 0;
  bool is_ec_file = false;
  bool has_object_offset = false;
  CacheConfiguration* config = nullptr;            // owned by the file layer
  FileSizeSink* file_size_sink = nullptr;          // may be null
  BlockChecksummer* block_checksummer = nullptr;
  BlockMetadataBuilder* block_metadata_builder = nullptr;
  BlockCrypto* crypto = nullptr;                   // exactly for encrypted files
  UpdateSegmentSizeCallback update_segment_size;   // required
  PrepareRequestCallback prepare_request_cb;       // required
  FinishRequestCallback finish_request_cb;         // required
  ObjectEvictedCallback object_evicted_cb;         // optional
  PagecacheStoreCallback pagecache_store_cb;       // optional
};

// Per-object arbitration between cached and direct operations.
struct BypassSwitcher {
  int32_t bypass_operations = 0;
  int32_t cached_operations = 0;
  ConditionVariable changed;
  bool may_hold_cached_data = true;
  std::atomic<bool> switch_in_progress{false};
  std::atomic<bool> bypass_refused{false};
  int64_t last_use_s = 0;
};

// The switchers of the objects whose number falls into one shard, so that operations on
// different objects seldom meet on one mutex.
struct BypassSwitcherShard {
  Mutex mutex;
  // Held in the map's nodes, which stay in place: one allocation per object's switcher.
  std::unordered_map<int64_t, BypassSwitcher> switchers;  // guarded by mutex
  ConditionVariable unblocked;  // with mutex: bypasses were blocked and no longer are
};

class ObjectCacheIO : public EncryptedBufferOperationFactory,
                      public std::enable_shared_from_this<ObjectCacheIO> {
 public:
  using CacheTable = std::unordered_map<int64_t, CachedObject*>;

  // Fatal when the cipher does not match the file's encryption or a required callback is
  // missing (the stripe's own wiring). Samples "force-block-caching-up-to-bytes" into the
  // configuration and the piggy-backed truncate flag.
  explicit ObjectCacheIO(ObjectCacheIOParameters parameters);
  // Logs every object still cached and drops it by force (unwritten data are lost); requires
  // no locked block.
  ~ObjectCacheIO() override;
  ObjectCacheIO(const ObjectCacheIO&) = delete;
  ObjectCacheIO& operator=(const ObjectCacheIO&) = delete;

  // EncryptedBufferOperationFactory.
  std::unique_ptr<EncryptDecryptBufferOperations> CreateEncryptDecryptBufferOperations(
      int64_t object_no, int32_t first_block_in_object, int64_t start_offset) override;
  std::unique_ptr<DecryptRpcBufferOperations> CreateDecryptRpcBufferOperations(
      int64_t object_no, int32_t first_block_in_object, int64_t start_offset) override;

  virtual CacheConfiguration* GetCacheConfiguration() const { return config_; }
  // The allocator the cache charges its memory to (coding rows reserve from it).
  ObjectCacheAllocator* allocator() const { return allocator_.get(); }

  // ---- Reads and writes (the segment layer's entry points) ----

  // Reads `range` of the object (caller's numbering) into `result`, through the cache or
  // directly as the file's policy, the access pattern and the stripe's state decide. Returns
  // the bytes read, clamped to the local end of file for formats with block lengths; calls
  // `done` (may be empty) with them on the cached path. Storage errors propagate.
  int64_t Read(int64_t object_no, const Range& range, const ReadResultView& result,
               bool odirect, int64_t expected_object_commit_id, IoCallback done,
               AccessPattern pattern, BlockMarkerView* already_read);
  // Writes (or with `deallocate` frees) `range` of the object; calls `done` (may be empty)
  // with the bytes written. Storage errors propagate.
  void Write(int64_t object_no, const Range& range, const char* data, bool sync, bool odirect,
             IoCallback done, bool deallocate, std::optional<int64_t> commit_id,
             AccessPattern pattern);
  // Puts data that must not be written back (quorum-read data, coding rows) into the cache;
  // `blocks` marks the padding blocks of what is given.
  void WriteVolatile(int64_t object_no, const Range& range, const char* data, bool inject,
                     const BlockMarker& blocks);

 protected:
  // The cached path of one read and what it needs to know of the read.
  struct CachedRead {
    int64_t object_no = 0;
    Range range;
    const ReadResultView* result = nullptr;
    bool odirect = false;
    AccessPattern pattern = AccessPattern::kSequential;
    BlockMarkerView* already_read = nullptr;
    int64_t file_size = 0;  // the local size as stored (object numbers here are mapped)
    bool no_eviction = false;
    bool small_first_io = false;
    bool served_for_direct = false;  // a direct read the cache has to serve
  };
  // Serves the read from its cached object, zero-fills what lies behind the data and drops
  // the object when the read allows; returns the bytes to report. Expects the read's locks
  // held and calls no callback.
  int64_t ReadThroughCache(const CachedRead& read);
  // What a write leaves to be done once its locks are given up.
  struct WriteOutcome {
    std::optional<int64_t> done_bytes;  // call `done` with it
    bool report_segment_size = false;   // the write ended beyond the local end of file
  };
  // The part of Write under the unaligned-direct lock (shared) and the locks below it.
  WriteOutcome WriteUnderLocks(int64_t object_no, const Range& range, const char* data,
                               bool effective_sync, bool odirect, const IoCallback& done,
                               bool deallocate, bool direct_request, bool small_first_io,
                               std::optional<int64_t> commit_id, AccessPattern pattern);
  // Scoped cached and bypass operations of one object.
  class CachedOperationScope;
  class BypassOperationScope;

 public:
  // ---- Arbitration between cached and direct operations of one object ----

  // True when the caller may bypass the cache (the object was evicted first); false when the
  // operation must go through the cache. Waits while a switch is in progress or bypasses are
  // blocked.
  bool MaybeStartBypassOperationAndMaybeWait(int64_t object_no);
  void EndBypassOperation(int64_t object_no);
  // Waits until no bypass operation runs on the object.
  void StartCachedOperation(int64_t object_no);
  void EndCachedOperation(int64_t object_no);
  // Waits for every running bypass operation and keeps new ones (and new cached operations)
  // from starting until UnblockAllBypassOperations.
  void BlockAllBypassOperations();
  void UnblockAllBypassOperations();
  // Whether a write goes straight to the storage service.
  virtual bool ShouldWriteDirectly(AccessPattern pattern, bool aligned, bool deallocate,
                                   bool direct_request, int64_t bytes_in_object);
  // The bytes of a read to report: for formats with block lengths, no byte behind the local
  // real end of file.
  int64_t ClampToLocalFileSize(int64_t object_no, int64_t begin, int64_t size,
                               int64_t bytes_read);

  // ---- File size, sync, freeze and rebuild reset ----

  // The stripe's record after asking the storage service (by a quorum read where the stripe
  // and file allow it). Errors of the size request propagate.
  FileSizeRecord RefreshFileSizeFromStorage(int64_t known_size);
  // Refreshes the size; unless `skip_eof_check`, drops the old end-of-file object when the
  // new record is newer and that object is clean.
  void UpdateCurrentFileSizeFromStorage(bool skip_eof_check);
  // The size of a file just created: empty.
  void SetEmptyFileSize();
  // Writes back every object and makes the stripe durable (syncFile); for a file opened for
  // direct I/O and never written, drops the cache and re-reads the size instead.
  void Sync();
  void Freeze(int64_t expected_ec_commit_id);
  // Coded stripes: resets the stripe on storage before a rebuild; the cache is emptied and
  // the size becomes 0 at `truncate_epoch`.
  void ResetStripeForRebuild(const std::string& lock_owner_id, int64_t truncate_epoch);

  // ---- Truncation ----

  // Replicated stripes: truncates to `new_size` with `truncate_epoch`; a truncation not newer
  // than the local epoch is counted, logged and skipped.
  void Truncate(int64_t new_size, int64_t truncate_epoch);
  // Coded stripes: the cache and local size are cut first, then the storage service.
  void Truncate(int64_t new_size, int64_t truncate_epoch, int64_t commit_id,
                bool repair_overwrite, EcStateHolder* ec_state,
                const std::string& lock_owner_id);
  // Cuts the cached objects and records size and epoch. Expects operations_lock_ held
  // exclusively and cache_mutex_.
  void TruncateInCache(int64_t new_size, int64_t truncate_epoch);
  // Takes both locks and calls TruncateInCache.
  void TruncateInCacheLocked(int64_t new_size, int64_t truncate_epoch);
  // Formats whose blocks store their length: rewrites the new end-of-file block. Expects
  // operations_lock_ exclusively and cache_mutex_. `ec_options`, `ec_state` and
  // `lock_owner_id` are given exactly for coded stripes.
  void TruncateWithPersistentBlockLength(int64_t new_size, int64_t truncate_epoch,
                                         const osd::TruncateEcOptions* ec_options,
                                         EcStateHolder* ec_state,
                                         const std::string* lock_owner_id);
  // Truncates to `truncate_size`, then writes the end-of-file block through the cache.
  // Same locks held.
  virtual void RewriteBlockUnmutexed(int64_t object_no, int32_t offset_in_object,
                                     int32_t read_length, int32_t write_length,
                                     int64_t truncate_size, int64_t truncate_epoch,
                                     int64_t expected_commit_id,
                                     const osd::TruncateEcOptions* ec_options,
                                     const std::string* lock_owner_id);
  // One write request carrying the truncation and the end-of-file block, guarded by the
  // block's version. Same locks held.
  virtual void RewriteBlockUnmutexedPiggybacked(int64_t object_no, int32_t eof_block_in_file,
                                                int32_t offset_in_object, int32_t write_length,
                                                int64_t truncate_size, int64_t truncate_epoch,
                                                int64_t expected_commit_id,
                                                const osd::TruncateEcOptions* ec_options,
                                                const std::string* lock_owner_id);
  // The piggy-backed write itself; returns the confirmed size record.
  virtual pbrpc::OSDWriteResponse WriteTruncateDirectlyToDataService(
      int64_t object_no, int32_t block_in_object, int32_t block_length, const BufferView& block,
      int64_t truncate_size, int64_t truncate_epoch, int64_t block_version,
      const osd::TruncateEcOptions* ec_options, const std::string* lock_owner_id);
  // The coded segment's piggy-backed write of an encrypted row; takes the cache locks itself.
  void WriteTruncateEncryptedEc(int64_t object_no, int32_t block_in_object,
                                const BufferView& block, int64_t truncate_size,
                                int64_t truncate_epoch, int64_t block_version,
                                const osd::TruncateEcOptions* ec_options,
                                const std::string* lock_owner_id);

  // ---- Flush and close ----

  // Writes back every object (the last carries the close notification, or an explicit
  // notifyClose follows). Raises the error of a failed write-back; after one that dropped
  // the stripe's dirty data, this and every later Flush, Sync and Close raise that error.
  void Flush();
  // Drops every clean, unpinned object; reports the others.
  void DropAllObjects();
  // Waits for the direct operations and the prefetch handlers, drops the objects and stops
  // the eviction timer (a first object afterwards starts a new one).
  void Close();

  // ---- Prefetch ----

  // Reads one whole object into the cache on the caller's thread; returns the bytes read.
  int64_t Prefetch(int64_t object_no);
  // Prefetch without waiting for the storage service: a full object that needs a read is
  // read asynchronously and `done` runs once with the bytes or the exception, on the
  // completion's thread; otherwise (a hit, coding rows, a failure before the send) on this
  // thread. Never with a lock of ours held; on the completion's thread inside a NoWaitScope
  // when that thread must not wait (an RPC client's I/O thread). The caller holds a reference
  // to this cache until `done` has run: the completion lets its own go before it. The writers
  // of operations_lock_ wait for the reads in flight, as they waited for a synchronous
  // prefetch's read lock.
  void PrefetchAsync(int64_t object_no, CachedObject::PrefetchReadCallback done);
  // Splits the handle into one handle per object and queues each.
  void PrefetchObjectsOfRange(const PrefetchOperation::Range& handle);
  // Queues the handle and submits a handler task on the "prefetch" pool.
  void StartAsyncPrefetch(PrefetchOperation::Range handle);
  // After an object was dropped: submits another handler when the queue waits and one more
  // object fits. Called with no lock of the cache held.
  void AnalyseAndMaybeStartHandlePrefetchQueue();

  // The object, created when missing, with one reference taken for the caller (given back
  // through the object's TryRemove or refcount), and the memory of [begin, begin + size)
  // charged. Throws std::bad_weak_ptr when the cache is not owned by a shared pointer.
  CachedObject* GetOrCreateObject(int64_t object_no, int64_t begin, int64_t size,
                                  bool no_eviction, bool small_first_io,
                                  bool apply_backpressure, std::optional<int64_t> commit_id,
                                  AccessPattern pattern);
  // The same for coding rows and volatile writes: `bytes` charged through AllocateMemory,
  // pinned when asked.
  CachedObject* GetOrCreateEcObject(int64_t object_no, bool block_level_hint, int64_t bytes,
                                    bool memory_reserved, bool pin, bool second_hint,
                                    std::optional<int64_t> commit_id, AccessPattern pattern);
  // Lookup or creation with cache_mutex_ held by the caller. `now_ns`, the steady time the
  // object is touched at, is best read before the lock was taken; -1 reads it here.
  virtual CachedObject* GetOrCreateUnmutexed(int64_t object_no, bool hint1, bool hint2,
                                             std::optional<int64_t> commit_id,
                                             AccessPattern pattern, int64_t now_ns = -1);

  // The stripe's file size (fatal before it is initialised), adjusted for the object offset /
  // as stored.
  FileSizeRecord GetCurrentLocalFileSize();
  // The record for a query about `offset`: the local record (padding blocks are not resolved
  // with the storage services).
  FileSizeRecord GetFileSizeRecordForOffset(int64_t offset);
  FileSizeRecord GetCurrentLocalRealFileSize();
  // A storage answer of the segment or coding layers: quiet Update, then report.
  void AbsorbWriteResponse(const pbrpc::OSDWriteResponse& response);

  // Drops the object when it is cached, clean, unpinned and unused (no waiting); false
  // otherwise. Takes cache_mutex_.
  bool DropObjectIfClean(int64_t object_no);
  // Gives back the caller's reference and drops the object when it is handed over (a page-
  // cache injection started by the caller finished first, and its own drop was refused while
  // the caller held the object) and clean and unused. Only tries cache_mutex_: a busy table
  // leaves the object to the next eviction pass.
  void ReleaseObject(CachedObjectReference* object);

  // ---- Eviction and dropping ----

  // Evicts until `objects` more objects fit into the stripe's share, sleeping 100 ms while
  // nothing can be evicted.
  void EvictForObjectAllocation(int64_t objects, bool wait);
  // One pass: evicts while the usage is above the share, until nothing more can go.
  void EvictForObjectAllocation(bool wait);
  // Writes back and drops one object; false when none could go. Without `wait` a busy
  // cache_mutex_ throws MutexNotAcquiredException.
  bool EvictOneObject(bool wait);
  // The object to evict when no idle clean one exists; -1 for none. Expects cache_mutex_.
  int64_t ChooseObjectToEvict(bool no_wait);
  // Makes room for one prefetched object; false when there is none. Only tries cache_mutex_
  // (throws MutexNotAcquiredException when it is busy).
  bool EvictForPrefetch();
  // The eviction timer's pass; lets no exception escape.
  void PerformPeriodicEviction();
  // Schedules the periodic pass when the file is cached (called for the first object).
  void StartEvictionTimer();
  // Drops idle unused objects and starts the write-back of idle dirty ones. Try-locks.
  void EvictUnusedObjects();
  // Writes back and drops one object before a bypass; write-back errors propagate.
  void EvictObject(int64_t object_no);
  // Removes the object whatever its state (dirty data are lost); true when it was clean.
  // Expects cache_mutex_ held.
  bool DropForce(CacheTable::iterator* object);
  // Drops every object, dirty ones included (logged). Takes operations_lock_ and
  // cache_mutex_; the Unmutexed form expects both held.
  void DiscardAllObjects();
  void DiscardAllObjectsUnmutexed();
  // Hands the dirty data of the object's `range` to `destination`, forgets it unless
  // `discard` is false, and returns the bytes of the file in that range.
  int64_t ReadDirtyAndDiscard(int64_t object_no, const Range& range,
                              ReadResultView* destination, BlockMarkerView* blocks,
                              bool discard = true);
  // Gives a coding row's object back: kind 2 or dirty drops it by force, else unpins it
  // (kind 1 also drops it when clean).
  void ReleaseEcObject(int64_t object_no, CachedObject* object, int32_t kind);
  // Removes the entries of objects that are gone or clean. Expects cache_mutex_.
  void PruneDirtyObjects();
  // Removes the bypass switchers unused for "cache-cleanup-bypass-switcher-timeout-s"; does
  // nothing for a shard whose mutex is busy.
  void RemoveUnusedBypassSwitchers();
  // Writes a chosen victim back (not for coding rows) and counts it when it was dirty.
  // Expects cache_mutex_ held.
  void WriteBackBeforeEviction(CachedObject* object);
  // Try-locks cache_mutex_ (false when busy) and drops the object when it is clean.
  bool TryDropIfClean(int64_t object_no, bool holding_reference);
  // The dirty-object back-pressure; expects cache_mutex_ held.
  void ApplyDirtyObjectBackpressure();

  // ---- Direct (uncached) reads and writes ----

  // Reads [offset, offset + length) of the object from the storage service into `result`.
  // With `io_callback` the read is asynchronous: returns `length` at once and reports the
  // bytes (or -5) through the callback. `already_read_blocks` may be null.
  int64_t ReadDirectlyFromDataService(int64_t object_no, int64_t offset, int64_t length,
                                      const ReadResultView& result,
                                      int64_t expected_object_commit_id,
                                      int64_t* block_version, IoCallback io_callback,
                                      BlockMarkerView* already_read_blocks, int32_t attempt);
  int64_t ReadDirectlyFromDataService(int64_t object_no, int64_t offset, int64_t length,
                                      const ReadResultView& result,
                                      int64_t expected_object_commit_id,
                                      IoCallback io_callback,
                                      BlockMarkerView* already_read_blocks, int32_t attempt);
  // Writes `length` bytes at `data` (null for a deallocation) to the object, synchronously
  // unless `io_callback` is given.
  virtual void WriteDirectlyToDataService(int64_t object_no, int64_t offset, int64_t length,
                                          const char* data, bool sync, IoCallback io_callback,
                                          bool deallocate);

 protected:
  // The state of one asynchronous direct read or write, owned by its completion.
  struct DirectReadState;
  struct DirectWriteState;

  // Checks and delivers one direct read answer into `result`, re-reading after a CRC
  // mismatch (the third throws OBJECT_CHECKSUM_MISMATCH); calls `io_callback` (when given)
  // with the bytes. A malformed answer throws ErrorResponseException (IO_ERROR).
  int64_t DirectReadFinished(RpcControl* control, const osd::StorageServiceResponse& response,
                             const ReadResultView& result, int64_t object_no,
                             int64_t expected_object_commit_id, int64_t offset,
                             int64_t length, const IoCallback& io_callback,
                             BlockMarkerView* already_read_blocks, int32_t attempt);
  // The completions: they own `state`, answer the callback exactly once (-5 on any failure)
  // and let no exception escape.
  void DirectAsyncReadFinished(DirectReadState* state);
  void DirectAsyncWriteFinished(DirectWriteState* state);

 public:

  // ---- Deallocation and the storage side's size ----

  // Deallocates `range` of the object through the cache, retrying once with the storage's
  // file size after a concurrent modification or "Deallocate behind EoF". Calls `callback`
  // (may be empty) with the range's length on success; errors propagate.
  void Deallocate(int64_t object_no, const Range& range, IoCallback callback);
  // One attempt of Deallocate: write back everything, then deallocate in the object.
  void DeallocateThroughCache(int64_t object_no, int64_t offset, int64_t length,
                              IoCallback callback);
  // The storage service's size record of the stripe (empty when it sent none).
  pbrpc::OSDWriteResponse GetCurrentFileSizeFromStorage();

  // The handler task of the prefetch queue.
  void HandlePrefetchQueue();
  // Reads the whole object as a prefetch and attaches the handle to it.
  int64_t PrefetchObject(CachedObject* object, PrefetchOperation::Range handle);
  // The object with a reference taken and its whole memory charged; null when no room can be
  // made or cache_mutex_ stays busy (pool threads only try it), and then `*table_busy` tells
  // which.
  CachedObject* GetOrCreateObjectForPrefetch(int64_t object_no, bool* table_busy);

  FileSizeHolder* file_size_holder() { return &file_size_holder_; }
  BlockMutex* block_mutex() { return &annex_->block_mutex; }
  int64_t object_size() const { return object_size_; }
  int32_t block_size() const { return block_size_; }
  int64_t current_cache_size_allocated_bytes() const {
    return current_cache_size_allocated_bytes_.load();
  }
  int32_t cached_object_count() const { return cached_object_count_.load(); }

 protected:
  // Holds cache_mutex_ like MutexLock; when an object was dropped while it was held, lets the
  // prefetch queue run again once the mutex is released (never under it).
  class CacheLock {
   public:
    // With `try_lock`, throws MutexNotAcquiredException when the mutex is held elsewhere.
    explicit CacheLock(ObjectCacheIO* cache, bool try_lock = false);
    // Tries once and never throws: owns_lock() tells whether the mutex is held. For paths
    // that meet a busy mutex often (write-back completions), where an exception would cost
    // more than the work it skips.
    CacheLock(ObjectCacheIO* cache, std::try_to_lock_t);
    ~CacheLock();
    bool owns_lock() const { return locked_; }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
    // Releases the mutex before the scope ends; a second call is fatal.
    void unlock();

   private:
    ObjectCacheIO* const cache_;
    bool locked_ = false;
  };
  // Holds operations_lock_ for writing, the way every writer takes it: once it is had, waits
  // for the asynchronous prefetch reads sent under its read side (they complete with no lock
  // of the cache's held), as a writer waited for a synchronous prefetch's read lock.
  class OperationsWriterLock {
   public:
    explicit OperationsWriterLock(ObjectCacheIO* cache) : lock_(&cache->operations_lock_) {
      cache->async_prefetch_reads_.WaitForNoReferences();
    }

   private:
    WriterLock lock_;
  };
  // Constructed before a truncation takes its locks, so that its destructor runs after they
  // were released: it takes the deferred notifications over (with cache_mutex_ for a moment) and
  // delivers them with no lock held, on errors too. Notifications another truncation left
  // meanwhile go out with these: each is delivered once.
  class DeferredNotifier {
   public:
    explicit DeferredNotifier(ObjectCacheIO* cache) : cache_(cache) {}
    ~DeferredNotifier();
    DeferredNotifier(const DeferredNotifier&) = delete;
    DeferredNotifier& operator=(const DeferredNotifier&) = delete;

   private:
    ObjectCacheIO* const cache_;
  };
  static constexpr size_t kBypassSwitcherShards = 16;
  // The switcher shards, each made by the first operation that needs it (SwitcherShard) and
  // deleted with the holder: most stripes only ever use one, and all sixteen cost a new
  // stripe cache more than its other members. Installed with sequentially consistent
  // exchanges, so that a visit after bypass_blocked_ changed sees every shard whose user may
  // have read the flag's old value.
  struct BypassSwitcherShards {
    BypassSwitcherShards() = default;
    BypassSwitcherShards(const BypassSwitcherShards&) = delete;
    BypassSwitcherShards& operator=(const BypassSwitcherShards&) = delete;
    ~BypassSwitcherShards() {
      for (std::atomic<BypassSwitcherShard*>& slot : slots) delete slot.load();
    }
    std::array<std::atomic<BypassSwitcherShard*>, kBypassSwitcherShards> slots{};
  };
  // The shard of the object's number, made by the first operation that needs it.
  BypassSwitcherShard& SwitcherShard(int64_t object_no);
  // Calls `visit` with every shard made so far, in order.
  template <typename Visit>
  void ForEachSwitcherShard(Visit visit) {
    for (const std::atomic<BypassSwitcherShard*>& slot : bypass_shards_.slots) {
      if (BypassSwitcherShard* shard = slot.load(); shard != nullptr) visit(*shard);
    }
  }
  // The object's switcher, created when missing / fatal when missing. Expect the object's
  // shard's mutex held.
  BypassSwitcher* FindOrCreateSwitcherLocked(BypassSwitcherShard& shard, int64_t object_no);
  BypassSwitcher* FindSwitcherLocked(BypassSwitcherShard& shard, int64_t object_no);
  // Sends the truncate request (with the request gate) and checks that the answer confirms
  // (`truncate_epoch`, `new_size`); raises the invalid-answer error naming `condition`.
  osd::StorageServiceResponse SendTruncateRequest(const osd::StorageServiceRequest& request,
                                                  int64_t new_size, int64_t truncate_epoch,
                                                  const char* condition);
  // Empties the prefetch queue (releasing its handles) and waits for the running handlers.
  void StopPrefetching();
  // Calls AnalyseAndMaybeStartHandlePrefetchQueue when a drop asked for it.
  void KickPrefetchQueueIfDropped();

  // With has_object_offset_, the caller's object number + 1 (asserted in range).
  int64_t MapObjectNumber(int64_t object_no) const;
  // Removes the object at `*object` when TryRemove allows it: erases it (moving the position
  // on), returns its memory, unregisters the cache when the table became empty and destroys
  // it. A pinned or refused object stays and the position moves on (false); a busy object
  // mutex counts as a refusal. Expects cache_mutex_ held.
  bool DropIfClean(CacheTable::iterator* object, bool ignore_pin, bool wait,
                   bool holding_reference);

  // What a truncation learnt under its locks and tells the segment layer only after it
  // released them: the objects it evicted and the size record it got confirmed.
  struct DeferredNotifications {
    std::vector<int64_t> evicted_objects;
    std::optional<pbrpc::OSDWriteResponse> size_report;
  };
  // Members in a block of their own, so that the cache itself stays below the size from which
  // the C library's malloc sweeps its fast bins on every allocation (about 1 KiB): each open
  // makes one. Made with the cache and destroyed after all its other members.
  struct Annex {
    explicit Annex(int64_t no_room_time) : prefetch_no_room_time(no_room_time) {}
    // Serialises direct I/O on the same blocks once unaligned direct I/O was seen.
    BlockMutex block_mutex;
    Mutex eviction_timer_mutex;
    std::shared_ptr<RegisteredTimer> eviction_timer;  // guarded by eviction_timer_mutex
    ReaderWriterMutex unaligned_direct_lock;
    bool unaligned_direct_io_seen = false;  // guarded by unaligned_direct_lock
    // (last access ns, object number) of the dirty objects, oldest first; guarded by
    // cache_mutex_.
    std::set<std::pair<int64_t, int64_t>> dirty_objects;
    DeferredNotifications deferred_notifications;  // guarded by cache_mutex_
    // A leaf: nothing else is taken while it is held.
    Mutex prefetch_queue_mutex;
    // A deque allocates even when empty: made with the first entry. Guarded by
    // prefetch_queue_mutex, as are the two accessors.
    std::optional<std::deque<PrefetchOperation::Range>> prefetch_queue;
    int64_t prefetch_no_room_time;  // steady coarse ns; guarded by prefetch_queue_mutex
    // Direct operations in flight; PrefetchAsync reads in flight, for which every holder of
    // operations_lock_ for writing waits (OperationsWriterLock) before it goes on.
    ReferenceCount direct_operations;
    ReferenceCount async_prefetch_reads;
    // Handlers belong to no caller's operation. In the annex, whose block is made anyway.
    TaskGroup prefetch_tasks{PrefetchExecutor(), /*operation_context=*/nullptr};

    std::deque<PrefetchOperation::Range>& PrefetchQueue() {
      if (!prefetch_queue.has_value()) prefetch_queue.emplace();
      return *prefetch_queue;
    }
    bool PrefetchQueueEmpty() const {
      return !prefetch_queue.has_value() || prefetch_queue->empty();
    }
  };

  // Declared first: outlives every member below.
  const std::unique_ptr<Annex> annex_;
  const std::string& file_id_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t segment_offset_;
  const int32_t stripe_no_;
  const bool is_ec_file_;
  const bool has_object_offset_;
  CacheConfiguration* const config_;
  FileSizeHolder file_size_holder_;
  osd::StorageService* const service_;
  const UpdateSegmentSizeCallback update_segment_size_;

  Mutex cache_mutex_;
  CacheTable cache_;  // guarded by cache_mutex_; owns the objects

  std::atomic<bool> written_{false};
  std::atomic<bool> first_io_seen_{false};
  std::atomic<bool> notify_close_sent_{false};
  ReaderWriterMutex operations_lock_;
  // In the annex (see there).
  ReferenceCount& direct_operations_;
  ReferenceCount& async_prefetch_reads_;
  const PrepareRequestCallback prepare_request_cb_;
  const FinishRequestCallback finish_request_cb_;
  const ObjectEvictedCallback object_evicted_cb_;
  const PagecacheStoreCallback pagecache_store_cb_;
  std::atomic<int64_t> current_cache_size_allocated_bytes_{0};
  std::atomic<int32_t> cached_object_count_{0};

  BypassSwitcherShards bypass_shards_;
  // Set by BlockAllBypassOperations before it visits the shards, cleared by the unblock before
  // it wakes each shard's waiters under that shard's mutex; read without a lock.
  std::atomic<bool> bypass_blocked_{false};

  int64_t dirty_object_limit_ = 10;  // guarded by cache_mutex_
  int64_t dirty_limit_adjusted_at_;  // guarded by cache_mutex_; steady ns
  int32_t dirty_limit_rounds_ = 0;   // guarded by cache_mutex_
  std::atomic<bool> dirty_limit_frozen_{false};

  BlockChecksummer* const block_checksummer_;
  BlockMetadataBuilder* const block_metadata_builder_;
  BlockCrypto* const crypto_;
  const std::shared_ptr<ObjectCacheAllocator> allocator_;
  const bool piggyback_truncate_on_write_;

  // The error of a flush that dropped dirty data; raised by every later Flush, Sync and
  // Close. Guarded by cache_mutex_.
  std::exception_ptr lost_data_error_;

  // Set by DropIfClean when it removed an object, and by a prefetch handler that met the
  // table busy for too long; consumed after cache_mutex_ is released.
  std::atomic<bool> prefetch_kick_pending_{false};
  std::atomic<int64_t> prefetch_handlers_scheduled_{0};
  // The annex's prefetch handlers: joined first by the destructor, while every member still
  // exists.
  TaskGroup& prefetch_tasks_;
};

// Holds one cached operation of an object (ObjectCacheIO::StartCachedOperation) for a scope.
class ObjectCacheIO::CachedOperationScope {
 public:
  CachedOperationScope(ObjectCacheIO* cache, int64_t object_no)
      : cache_(cache), object_no_(object_no) {
    cache_->StartCachedOperation(object_no_);
  }
  ~CachedOperationScope() { cache_->EndCachedOperation(object_no_); }
  CachedOperationScope(const CachedOperationScope&) = delete;
  CachedOperationScope& operator=(const CachedOperationScope&) = delete;

 private:
  ObjectCacheIO* const cache_;
  const int64_t object_no_;
};

// Ends an allowed bypass operation of an object when the scope ends.
class ObjectCacheIO::BypassOperationScope {
 public:
  BypassOperationScope(ObjectCacheIO* cache, int64_t object_no)
      : cache_(cache), object_no_(object_no) {}
  ~BypassOperationScope() { cache_->EndBypassOperation(object_no_); }
  BypassOperationScope(const BypassOperationScope&) = delete;
  BypassOperationScope& operator=(const BypassOperationScope&) = delete;

 private:
  ObjectCacheIO* const cache_;
  const int64_t object_no_;
};

}  // namespace kelvane
