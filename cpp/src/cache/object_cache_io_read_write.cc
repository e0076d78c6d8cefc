// The data entry points of a stripe cache: reads and writes of one object's range, through a
// cached object or straight to the storage service, and volatile writes of data that must not
// be written back.
//
// Locks are taken in the stripe's order (the unaligned-direct lock shared, block range lock,
// operations_lock_ shared, then the table and object locks inside the callees) and are all
// given up, with the object reference and the cached or bypass operation, before the
// caller's done callback and the segment-size callback run.
#include <algorithm>
#include <optional>

#include "base/access_pattern.h"
#include "base/time_units.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/object_cache_options.h"
#include "base/range.h"
#include "cache/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The sync flag a write gets under the file's policy and write pattern.
bool SyncByPolicy(const CacheConfiguration& config, bool sync) {
  // The write pattern outranks the policy: when it asks for sync, even DISABLE_ALWAYS does not
  // turn the flag off.
  if (config.sync_write_pattern()) return true;
  const pbrpc::IoPolicy& policy = config.io_policy();
  // With no policy set the caller's flag stands, as it does for the values the switch does not
  // name.
  if (!policy.has_sync_writes()) return sync;
  switch (policy.sync_writes()) {
    case pbrpc::ENABLE_ALWAYS:
      return true;
    case pbrpc::DISABLE_ALWAYS:
      return false;
    default:
      return sync;
  }
}

}  // namespace

// Picks one of two routes under the locks, then answers once they are gone. The direct route hands
// `done` to the storage request, the cached route leaves it to the end of this method, so exactly
// one of them owns the callback. The byte count is returned either way.
int64_t ObjectCacheIO::Read(int64_t object_no, const Range& range, const ReadResultView& result,
                            bool odirect, int64_t expected_object_commit_id, IoCallback done,
                            AccessPattern pattern, BlockMarkerView* already_read) {
  // From here on the mapped number is used for block locks, admissions and table lookups alike;
  // mixing in the caller's number would lock one object and touch another.
  object_no = MapObjectNumber(object_no);
  KCHECK(range.End() <= object_size_) << range << " " << object_size_;
  TraceScope trace("ObjectCacheIO::Read::begin", "ObjectCacheIO::Read::end");
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  metrics.cache_read_operations.Increment();
  const bool aligned = range.IsAligned(block_size_);
  const int64_t blocks_per_object = object_size_ / block_size_;
  // Block numbers run through the whole stripe, so one block lock table serves all objects. With
  // 128 KiB objects and 4 KiB blocks there are 32 blocks per object: bytes 4096 to 12287 of object
  // 3 give blocks 97 and 98. The last block comes from End() - 1, because an end on a block
  // boundary would otherwise lock the following block too.
  const int64_t first_block = object_no * blocks_per_object + range.Begin() / block_size_;
  const int64_t last_block = object_no * blocks_per_object + (range.End() - 1) / block_size_;

  // The file size is sampled here, before any lock is taken. ReadThroughCache later uses this one
  // value to tell a hole from the end of the file.
  CachedRead cached{.object_no = object_no,
                    .range = range,
                    .result = &result,
                    .odirect = odirect,
                    .pattern = pattern,
                    .already_read = already_read,
                    .file_size = file_size_holder_.GetRealLogicalFileSize()};
  int64_t bytes;
  bool through_cache = true;
  {
    // A direct read hands `done` to the request; the cached path calls it below, without
    // locks.
    const auto read_directly = [&] {
      through_cache = false;
      return ReadDirectlyFromDataService(object_no, range.Begin(), range.size(), result,
                                         expected_object_commit_id, /*block_version=*/nullptr,
                                         done, already_read, /*attempt=*/1);
    };
    // Held shared until the read is finished. Write changes unaligned_direct_io_seen only under
    // the exclusive side, so the flag cannot flip between the test below and the end of the read.
    ReaderLock unaligned(&annex_->unaligned_direct_lock);
    std::optional<BlockRangeLock> blocks;
    if (config_->IsDirectIo(odirect)) {
      // A direct read uses up the "first I/O" as well, so a small buffered read after it is not
      // treated as the first one.
      first_io_seen_.store(true);
      if (aligned) {
        metrics.cache_read_operations_direct.Increment();
      } else if (!kEnableUnalignedDirectIo.Get()) {
        metrics.cache_unaligned_direct_read.Increment();
      }
      // These two fields matter only if the read ends up in ReadThroughCache, where
      // served_for_direct asks for the object to be dropped again afterwards.
      cached.no_eviction = true;
      cached.served_for_direct = true;
      if (annex_->unaligned_direct_io_seen)
        blocks.emplace(&annex_->block_mutex, first_block, last_block);
      ReaderLock operations(&operations_lock_);
      // Once block locks are in use, direct reads go through the cache, on erasure-coded files
      // too. Without them a replicated file still needs a bypass admission, and a refusal falls
      // back to the cache.
      if (blocks.has_value()) {
        bytes = ReadThroughCache(cached);
      } else if (is_ec_file_) {
        bytes = read_directly();
      } else if (MaybeStartBypassOperationAndMaybeWait(object_no)) {
        BypassOperationScope bypass(this, object_no);
        bytes = read_directly();
      } else {
        bytes = ReadThroughCache(cached);
      }
    } else {
      // The plain load spares later reads the atomic write. The exchange then settles a race
      // between early readers: only the one that gets false back may count as the first I/O.
      if (!first_io_seen_.load(std::memory_order_relaxed) && !first_io_seen_.exchange(true)) {
        cached.small_first_io = range.size() < config_->block_caching_threshold();
      }
      if (annex_->unaligned_direct_io_seen)
        blocks.emplace(&annex_->block_mutex, first_block, last_block);
      ReaderLock operations(&operations_lock_);
      // A random read of a replicated stripe goes around the cache like a direct one.
      if (pattern == AccessPattern::kRandom && !is_ec_file_ && !blocks.has_value() &&
          MaybeStartBypassOperationAndMaybeWait(object_no)) {
        BypassOperationScope bypass(this, object_no);
        bytes = read_directly();
      } else {
        bytes = ReadThroughCache(cached);
      }
    }
  }
  // The direct request already took `done`, so calling it here would answer twice. Only the return
  // value remains to be clamped.
  if (!through_cache) {
    metrics.cache_read_operations_bytes.IncrementBy(bytes);
    return ClampToLocalFileSize(object_no, range.Begin(), range.size(), bytes);
  }
  if (done) done(bytes);
  return bytes;
}

// Serves the read from a cached object, pads what is short with zeros and trims the count to the
// file's length. The caller holds operations_lock_ shared and passes a mapped object number.
int64_t ObjectCacheIO::ReadThroughCache(const CachedRead& read) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  const int64_t object_no = read.object_no;
  const Range& range = read.range;
  ReadResultView result = *read.result;
  int64_t bytes;
  {
    CachedOperationScope cached_operation(this, object_no);
    // An erasure-coded object is requested at its full size whatever the range, a replicated one
    // only for the bytes being read.
    CachedObjectReference object(
        is_ec_file_
            ? GetOrCreateEcObject(object_no, read.no_eviction, object_size_,
                                  /*memory_reserved=*/false, /*pin=*/false,
                                  /*second_hint=*/false, std::nullopt, read.pattern)
            : GetOrCreateObject(object_no, range.Begin(), range.size(), read.no_eviction,
                                read.small_first_io, /*apply_backpressure=*/false,
                                std::nullopt, read.pattern));
    bool all_delivered = false;
    // May return fewer bytes than asked for, and reports through all_delivered whether the object
    // has been read out completely, which makes it a candidate for dropping.
    bytes = object->Read(range, &result, /*is_prefetch=*/false, read.already_read,
                         &all_delivered);
    // A pinned object is never dropped (DropIfClean keeps it): the table's lock is not
    // taken for nothing.
    const bool drop = (read.pattern == AccessPattern::kRandom || read.served_for_direct ||
                       all_delivered ||
                       ((read.odirect || read.small_first_io) && object->IsCachedInBlocks())) &&
                      !object->IsPinned();
    // The reference has to go before the drop, since an object that is still referenced is not
    // dropped.
    object.Release();
    // The metric counts only objects that were really dropped after full delivery; a drop for
    // another reason, or a refused one, is left out.
    if (drop && DropObjectIfClean(object_no) && all_delivered) {
      metrics.cache_evict_fully_read_object.Increment();
    }
  }
  // The caller's buffer is zeroed behind the bytes read, but the count grows only for objects
  // wholly below the end of file. With 128 KiB objects and a 300 KiB file, 300 / 128 gives 2: a
  // short read of object 0 or 1 reports the full range, while one of object 2 keeps its short
  // count.
  if (bytes < range.size()) {
    result.AddZeros(bytes, range.size() - bytes);
    // Holes of an object below the end of file are data too.
    if (object_no < read.file_size / object_size_) bytes = range.size();
  }
  bytes = ClampToLocalFileSize(object_no, range.Begin(), range.size(), bytes);
  metrics.cache_read_operations_bytes.IncrementBy(bytes);
  const int64_t read_bytes = bytes;
  KCHECK(read_bytes <= range.size()) << range;
  return bytes;
}

// Limits a byte count to what lies below the local end of file, and does so only for files with
// persistent block length. It can lower the count but not raise it.
int64_t ObjectCacheIO::ClampToLocalFileSize(int64_t object_no, int64_t begin, int64_t size,
                                            int64_t bytes_read) {
  if (!config_->persistent_block_length()) return bytes_read;
  const int64_t file_end = GetCurrentLocalRealFileSize().logical_size_in_bytes();
  const int64_t object_begin = object_no * object_size_;
  // The first branch covers reads that end within the file. Otherwise, with 131072-byte objects
  // and a file end of 135168, reading 8192 bytes at the start of object 1 yields 135168 - 131072 =
  // 4096. A file that ends before the range gives a negative difference, which becomes 0.
  if (file_end >= object_begin + begin + bytes_read) return std::min(size, bytes_read);
  return std::max<int64_t>(0, std::min(file_end, object_begin + begin + size) - object_begin -
                                  begin);
}

// Decides whether a write may try to go around the cache; a refused bypass admission can still
// send it through. The caller must hold unaligned_direct_lock, because the answer depends on
// unaligned_direct_io_seen.
bool ObjectCacheIO::ShouldWriteDirectly(AccessPattern pattern, bool aligned, bool deallocate,
                                        bool direct_request, int64_t bytes_in_object) {
  if (is_ec_file_) return false;
  // In these configurations an unaligned range, or a stripe that has already seen unaligned direct
  // I/O, stays with the cache.
  if (config_->persistent_block_length() || !kEnableUnalignedDirectIo.Get()) {
    if (!aligned || annex_->unaligned_direct_io_seen) return false;
  }
  if (!deallocate) return pattern == AccessPattern::kRandom || direct_request;
  // A deallocation is later cut at the object's last byte, so the object must end on a block
  // boundary for the cut range to stay aligned. With 4096-byte blocks, 8192 bytes in the object
  // qualify; 10000 leave a remainder of 1808 and go through the cache.
  return aligned && direct_request && bytes_in_object % block_size_ == 0;
}

// Settles the kind of write first, lets WriteUnderLocks do the work, and runs the callbacks after
// that has returned and released its locks.
void ObjectCacheIO::Write(int64_t object_no, const Range& range, const char* data, bool sync,
                          bool odirect, IoCallback done, bool deallocate,
                          std::optional<int64_t> commit_id, AccessPattern pattern) {
  object_no = MapObjectNumber(object_no);
  KCHECK(range.End() <= object_size_) << range << " " << object_size_;
  TraceScope trace("ObjectCacheIO::Write::begin", "ObjectCacheIO::Write::end");
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  metrics.cache_write_operations.Increment();
  metrics.cache_write_operations_bytes.IncrementBy(range.size());
  if (sync) metrics.cache_write_operations_sync.Increment();
  const bool effective_sync = SyncByPolicy(*config_, sync);
  if (effective_sync) metrics.cache_write_operations_sync_effective.Increment();

  bool direct_request = false;
  bool small_first_io = false;
  if (config_->IsDirectIo(odirect) && !is_ec_file_) {
    written_.store(true);
    notify_close_sent_.store(false);
    if (!range.IsAligned(block_size_)) {
      bool seen;
      {
        ReaderLock unaligned(&annex_->unaligned_direct_lock);
        seen = annex_->unaligned_direct_io_seen;
      }
      // The shared look comes first so that later unaligned writes skip the exclusive lock. Taking
      // it exclusively waits for reads and writes that hold it shared, and keeps new ones out
      // while the remaining direct operations drain.
      if (!seen) {
        // From now on direct operations of the stripe serialise on their blocks; the ones
        // in flight without block locks end first.
        WriterLock unaligned(&annex_->unaligned_direct_lock);
        direct_operations_.WaitForNoReferences();
        annex_->unaligned_direct_io_seen = true;
      }
      // The local size may lag behind storage. An unaligned write that seems to reach past the end
      // therefore refreshes it before the end-of-file decisions in WriteUnderLocks are made.
      if (file_size_holder_.GetRealLogicalFileSize() < object_no * object_size_ + range.End()) {
        metrics.cache_unaligned_direct_appends.Increment();
        UpdateCurrentFileSizeFromStorage(/*skip_eof_check=*/false);
      }
      metrics.cache_unaligned_direct_write.Increment();
    } else {
      metrics.cache_write_operations_direct.Increment();
    }
    direct_request = true;
  } else {
    // written_ has to be read before the next line sets it, or no write would ever count as the
    // first.
    small_first_io = !written_.load() && range.size() < config_->block_caching_threshold();
    written_.store(true);
    notify_close_sent_.store(false);
  }

  const WriteOutcome outcome =
      WriteUnderLocks(object_no, range, data, effective_sync, odirect, done, deallocate,
                      direct_request, small_first_io, commit_id, pattern);
  // The new segment size is reported before the writer gets its answer. done_bytes is empty when
  // the callback already went with a direct request.
  if (outcome.report_segment_size) {
    update_segment_size_(GetCurrentLocalFileSize());
  }
  if (done && outcome.done_bytes.has_value()) done(*outcome.done_bytes);
}

// Tries the bypass when ShouldWriteDirectly allows it, and otherwise changes the cached object and
// chooses between writing back now, later or in the background. Callbacks are not run for the
// cached paths; the outcome tells Write what to call.
ObjectCacheIO::WriteOutcome ObjectCacheIO::WriteUnderLocks(
    int64_t object_no, const Range& range, const char* data, bool effective_sync, bool odirect,
    const IoCallback& done, bool deallocate, bool direct_request, bool small_first_io,
    std::optional<int64_t> commit_id, AccessPattern pattern) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  const bool aligned = range.IsAligned(block_size_);
  const int64_t object_begin = object_no * object_size_;
  WriteOutcome outcome;

  ReaderLock unaligned(&annex_->unaligned_direct_lock);
  const int64_t bytes_in_object = file_size_holder_.BytesInObject(object_no);
  const bool direct =
      ShouldWriteDirectly(pattern, aligned, deallocate, direct_request, bytes_in_object);
  std::optional<BlockRangeLock> blocks;
  if (annex_->unaligned_direct_io_seen) {
    const int64_t blocks_per_object = object_size_ / block_size_;
    // Same numbering as in Read, so a read and a write of the same block meet on the same lock.
    // The full requested range is locked, even if a deallocation is shortened below.
    blocks.emplace(&annex_->block_mutex,
                   object_no * blocks_per_object + range.Begin() / block_size_,
                   object_no * blocks_per_object + (range.End() - 1) / block_size_);
  }

  const int64_t real_size = GetCurrentLocalRealFileSize().logical_size_in_bytes();
  Range to_write = range;
  // For example, freeing bytes 4096 to 16383 of an object holding 10000 bytes becomes a range of
  // 5904 bytes starting at 4096. If the range starts at or behind the object's last byte, nothing
  // is left and the answer is 0 bytes.
  if (deallocate && object_begin + range.End() > real_size) {
    // Nothing behind the end of file is freed.
    to_write = Range(range.Begin(), bytes_in_object - range.Begin());
    if (to_write.size() < 1) {
      outcome.done_bytes = 0;
      return outcome;
    }
  }
  // Compared with the size before the write; afterwards the file would already include the new
  // bytes and the growth would go unnoticed.
  const bool beyond_end = object_begin + to_write.End() > real_size;

  // Held shared by direct writes too: a truncation (exclusive) must not find a direct
  // write holding the end-of-file token.
  std::optional<ReaderLock> operations;
  if (direct) {
    KCHECK(!is_ec_file_);
    operations.emplace(&operations_lock_);
    if (MaybeStartBypassOperationAndMaybeWait(object_no)) {
      BypassOperationScope bypass(this, object_no);
      // Each prepare needs its CommitWrite, on failure as well, since it may have locked the
      // end-of-file object.
      file_size_holder_.PrepareWriteAndMaybeLockEofObject(object_no);
      try {
        // `done` goes with the request.
        WriteDirectlyToDataService(object_no, to_write.Begin(), to_write.size(), data,
                                   effective_sync, done, deallocate);
      } catch (...) {
        // Range(0, -1) covers no bytes: the prepared write is closed without claiming that data
        // was written.
        file_size_holder_.CommitWrite(object_no, Range(0, -1));
        throw;
      }
      file_size_holder_.CommitWrite(object_no, to_write);
      // done_bytes stays empty on purpose, as the request owns `done`.
      outcome.report_segment_size = beyond_end;
      return outcome;
    }
  }

  // The deallocation takes operations_lock_ exclusively itself.
  if (deallocate) operations.reset();
  CachedOperationScope cached_operation(this, object_no);
  if (deallocate) {
    // An empty callback is passed because Write answers `done` itself, with the shortened size.
    Deallocate(object_no, to_write, IoCallback());
    outcome.done_bytes = to_write.size();
    return outcome;
  }
  if (!operations.has_value()) operations.emplace(&operations_lock_);
  CachedObjectReference object(
      is_ec_file_ ? GetOrCreateEcObject(object_no, direct_request, object_size_,
                                        /*memory_reserved=*/false, /*pin=*/false,
                                        /*second_hint=*/!aligned, commit_id, pattern)
                  : GetOrCreateObject(object_no, range.Begin(), range.size(), direct_request,
                                      !aligned || small_first_io, /*apply_backpressure=*/true,
                                      commit_id, pattern));
  // Until a first write has completed, deferred write-back is not allowed and the data goes out
  // within the call. Direct requests that were refused a bypass are written back at once too.
  bool write_back_now = effective_sync || !config_->deferred_writeback_allowed() ||
                        direct_request || (odirect && object->IsCachedInBlocks());
  if (!write_back_now) {
    // Whole seconds, rounded down, and compared strictly: with a timeout of 30, an idle time of
    // 30999 ms gives 30 and still defers, 31000 ms does not.
    const int64_t idle_s =
        (Clock::Get()->GetSteadyCoarseMillis() - object->last_writeback_ms()) /
        kMillisPerSecond;
    write_back_now = idle_s > kCacheCleanupDirtyDataTimeoutS.Get();
  }
  // The original range is right here: only deallocations shorten to_write, and they have returned
  // by now.
  object->Write(range.Begin(), range.size(), data, /*deallocate=*/false);
  outcome.report_segment_size = beyond_end;
  {
    // The flag is recomputed under the object's own lock.
    CacheLock lock(this);
    if (object->UpdateDirtyFlag())
      annex_->dirty_objects.emplace(object->last_access_ns(), object_no);
  }
  if (!is_ec_file_) {
    // The write-back holds the object's lock alone: the table stays free for the stripe's
    // other operations while the request is out.
    ObjectLock object_lock(object->mutex());
    if (write_back_now) {
      object->WriteBackUnmutexed(&object_lock, effective_sync, odirect,
                                 /*notify_close=*/false);
    } else if (config_->deferred_writeback_allowed() && object->ShouldStartAsyncWriteBack()) {
      // Waits for the object's earlier background write before starting the next one.
      object->WaitForAsyncWrite(&object_lock);
      metrics.cache_async_writes.Increment();
      // Sent from this thread: no pool hop before the request reaches the channel.
      object->StartAsyncWriteDirtyBlocksHere(&object_lock);
    }
  }
  // Given up before the drop and the eviction below, which could not remove the object while it is
  // referenced.
  object.Release();
  // Not reached if anything above threw, so a failed first write leaves the next one writing back
  // at once as well.
  config_->set_deferred_writeback_allowed(true);
  if (!is_ec_file_) {
    // An object just written back is let go if it is clean. A deferred write keeps its object and
    // makes room instead, waiting if necessary.
    if (write_back_now) {
      DropObjectIfClean(object_no);
    } else {
      EvictForObjectAllocation(/*wait=*/true);
    }
  }
  // For a deferred write this means the data is in the cache, not that storage has it.
  outcome.done_bytes = range.size();
  return outcome;
}

// Places data in an erasure-coded object without starting a write-back. There is no completion
// callback: the data is in the object when the call returns.
void ObjectCacheIO::WriteVolatile(int64_t object_no, const Range& range, const char* data,
                                  bool inject, const BlockMarker& blocks) {
  object_no = MapObjectNumber(object_no);
  KCHECK(range.End() <= object_size_) << range << " " << object_size_;
  // Only the start must lie on a block boundary; the end may fall inside a block.
  KCHECK(range.Begin() % block_size_ == 0) << range << " block size " << block_size_;
  TraceScope trace("ObjectCacheIO::WriteVolatile::begin", "ObjectCacheIO::WriteVolatile::end");
  bool report_segment_size;
  {
    CachedOperationScope cached_operation(this, object_no);
    CachedObjectReference object(GetOrCreateEcObject(object_no, /*block_level_hint=*/false,
                                               object_size_, /*memory_reserved=*/false,
                                               /*pin=*/false, /*second_hint=*/false,
                                               std::nullopt, AccessPattern::kSequential));
    // Sampled before the write so that growth shows: with 8192 bytes in the object, a write of
    // bytes 8192 to 12287 ends at 12288 and is reported.
    const int64_t bytes_in_object = file_size_holder_.BytesInObject(object_no);
    object->WriteVolatile(range.Begin(), range.size(), data, blocks);
    report_segment_size = range.End() > bytes_in_object;
    // A range of exactly the threshold size is not injected.
    if (inject && range.size() > kPagecacheInjectionThresholdBytes.Get()) {
      object->TriggerPagecacheInjection(range);
    }
    // Released through the stripe rather than by the reference's own destructor, because the drop
    // that follows an injection is refused while this reference is held.
    ReleaseObject(&object);
  }
  // Runs after the cached operation has ended, so the callback does not hold it open.
  if (report_segment_size) {
    update_segment_size_(GetCurrentLocalFileSize());
  }
}

}  // namespace kelvane
