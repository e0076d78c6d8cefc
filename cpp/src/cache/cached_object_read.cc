// Reading a cached object: serving present blocks, reading missing ones from the storage
// service with CRC checks and retries, and delivering views into the caller's result.
//
// Read answers come from outside: an answer that does not fit what was asked is logged and
// refused with IO_ERROR/EIO, and the caller (ReadBlocksFromOSD) resets the requested blocks.
// Our own bookkeeping (dirty marks, block buffers) is asserted on.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/cache_configuration.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_result.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metrics/latency_histogram_metric.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// Everything but the last 128 KiB of a prefetched full object is offered to the page cache.
constexpr int64_t kPagecacheTailBytes = 128 * 1024;
// Counts the first read too: attempt 0 goes without CRC verification, attempts 1 and 2 ask for it,
// and the third mismatch throws.
constexpr int kReadAttempts = 3;
// Hits at least this large copy out after the object's mutex; below it, staging costs more
// than copying under the mutex.
constexpr int64_t kCopyOutAfterUnlockBytes = 64 * 1024;

int64_t SteadyNow() { return Clock::Get()->SteadyNow(); }

// Block numbers are widened before the multiplication, since a product of two int32_t values could
// overflow. Block 3 of 4096 bytes gives the range that starts at 12288 and is 4096 bytes long.
Range WholeBlock(int32_t block_no, int32_t block_size) {
  return Range(static_cast<int64_t>(block_no) * block_size, block_size);
}

// Logs and refuses a storage answer that does not fit the request.
[[noreturn]] void RejectAnswer(const std::string& file_id, int64_t object_no,
                               const std::string& what) {
  KLOG_ERROR << "File " << file_id << " object " << object_no
             << ": refusing a malformed read answer: " << what;
  throw ErrorResponseException(pbrpc::IO_ERROR, EIO, what);
}

// Checks what every entry of an answer's block list must satisfy before any of it is applied
// to the object: blocks of the object in ascending order, block lengths within one block.
// (Where only some blocks were asked for, an entry out of order would otherwise just be
// skipped and its block taken for a hole.)
void CheckBlockList(const std::string& file_id, int64_t object_no, int64_t blocks_in_object,
                    int32_t block_size, const BlockMetadataList& metadata) {
  // Starting at -1 lets block 0 come first, and a negative first block already fails the order
  // test below.
  int64_t previous = -1;
  for (const osd::BlockMetadata& md : metadata) {
    // The comparison includes equality, so a block listed twice is refused as well.
    if (md.block_number() <= previous) {
      std::ostringstream what;
      what << "Block list out of order: block " << md.block_number() << " after block "
           << previous;
      RejectAnswer(file_id, object_no, what.str());
    }
    previous = md.block_number();
    if (md.block_number() < 0 || md.block_number() >= blocks_in_object) {
      std::ostringstream what;
      what << "Block " << md.block_number() << " is not one of the " << blocks_in_object
           << " blocks of the object";
      RejectAnswer(file_id, object_no, what.str());
    }
    // A length equal to the block size is a full block and passes. A missing length passes too;
    // the code that absorbs answers for encrypted files makes its own demands on it.
    if (md.has_block_length() && (md.block_length() < 0 || md.block_length() > block_size)) {
      std::ostringstream what;
      what << "Block " << md.block_number() << " has block length " << md.block_length()
           << " outside of the block size " << block_size;
      RejectAnswer(file_id, object_no, what.str());
    }
  }
}

// An empty answer passes, as 0 is a multiple of every block size. For an encrypted file with
// 4096-byte blocks, 10000 bytes are refused with 1808 left over.
void CheckWholeEncryptedBlocks(const CacheConfiguration& config, const std::string& file_id,
                               int64_t object_no, int64_t data_length, int32_t block_size) {
  if (!config.is_file_encrypted() || data_length % block_size == 0) return;
  std::ostringstream what;
  what << "Encrypted read data of " << data_length << " bytes is not whole blocks of "
       << block_size << " bytes (" << data_length % block_size << " left over)";
  RejectAnswer(file_id, object_no, what.str());
}

}  // namespace

// ---- Both kinds ----

int64_t CachedObject::Read(const Range& range, ReadResultView* result, bool is_prefetch,
                           BlockMarkerView* already_read, bool* all_consumed) {
  // Only a prefetch may come without a result, because it fills the cache and has nobody to
  // deliver to.
  KCHECK_AS(result != nullptr || (is_prefetch && result == nullptr),
            "result != nullptr || (is_prefetch && result == nullptr)");
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  const int64_t start_ns = SteadyNow();
  // Counted before the mutex is taken, so a read that still waits for the mutex is already
  // included.
  pending_operations_.fetch_add(1);
  if (is_prefetch) metrics.cache_prefetches_in_flight.IncrementBy(1);
  // Ends the operation's counts on every way out (a plain guard: no allocation per read).
  struct PendingOperation {
    CachedObject* object;
    ObjectCacheMetrics* metrics;
    bool is_prefetch;
    // Runs as well when the storage read throws, so a failed read cannot leave either count
    // raised.
    ~PendingOperation() {
      object->pending_operations_.fetch_sub(1);
      if (is_prefetch) metrics->cache_prefetches_in_flight.DecrementBy(1);
    }
  } done{this, &metrics, is_prefetch};

  bool read_from_cache = false;
  int64_t bytes;
  // A large hit into the caller's memory stages views of the blocks under the mutex and
  // copies them out after it, so that readers of the object copy at the same time.
  std::optional<ReadResultCollector> staged;
  // Stays null unless a copy-out was really begun under the mutex; the delivery after the block
  // depends on it.
  ObjectMutex* copying_out = nullptr;
  {
    // The lock is taken without waiting for copy-outs of earlier readers. That is enough for a
    // read that changes no block; whether this is such a read can only be decided with the mutex
    // held, so the wait is made up for below if needed.
    ObjectLock lock(&mutex_, ObjectLock::LeaveCopyOutsRunning{});
    // Marked before the data is fetched, so the range counts as consumed even if the read then
    // fails. A prefetch consumes nothing.
    if (!is_prefetch) consumed_blocks_.SetMarkerForRange(range);
    if (!is_prefetch && range.size() >= kCopyOutAfterUnlockBytes && result != nullptr &&
        result->collector()->IsBufferBacked() && IsServedUnchangedUnmutexed(range)) {
      staged.emplace(result->size(), ReadResultCollector::Staged{});
    } else {
      // This read may fetch blocks or zero bytes in the cached buffers, which other readers may
      // still be copying from, so their copy-outs have to end first.
      lock.WaitForCopyOuts();
    }
    bytes = ReadUnmutexed(range.Begin(), range.size(),
                          staged.has_value() ? staged->GetView() : result, is_prefetch,
                          &read_from_cache, already_read);
    // Taken while the mutex is still held, so the answer includes this read's own marks and no
    // half-made change of another reader.
    if (all_consumed != nullptr) *all_consumed = consumed_blocks_.AreAllBlocksMarked();
    if (staged.has_value()) {
      // The copy-out has to be announced before the mutex is released. Otherwise another thread
      // could take the mutex in between, find no copy-out to wait for, and change the blocks that
      // the staged views point to.
      mutex_.BeginCopyOut();
      copying_out = &mutex_;
    }
  }
  if (copying_out != nullptr) {
    CopyOutScope copy_out(copying_out);
    staged->DeliverTo(*result);
  }
  // A prefetch that finds everything present is counted as a cache read, not as a prefetched
  // object. Misses of ordinary readers are left out of this latency.
  if (read_from_cache) {
    metrics.cache_cache_read_latency.Add(SteadyNow() - start_ns, 1);
  } else if (is_prefetch) {
    metrics.cache_objects_prefetched.Increment();
  }
  return bytes;
}

// Hands out just the dirty parts of the range and marks them in read_blocks, with positions
// counted from the start of the range. With discard set, the dirty marks of those parts are
// dropped afterwards, once their bytes have been delivered.
void CachedObject::ReadDirtyAndDiscard(const Range& range, ReadResultView* result,
                                       BlockMarkerView* read_blocks, bool discard) {
  ObjectLock lock(&mutex_);
  // The wait comes before the dirty marks are looked at, so the decisions below rest on the state
  // after the asynchronous write.
  WaitForAsyncWrite(&lock);
  // Without dirty blocks in the range neither pointer is touched, so both may be null in that
  // case.
  if (dirty_blocks_.IsAnyBlockMarkedInRange(range)) {
    KCHECK(read_blocks != nullptr);
    KCHECK(result != nullptr);
    for (const Range& run : dirty_blocks_.GetMarkedRanges(range)) {
      // Runs start on block bounds; only the part inside the range is handed out.
      const int64_t begin = std::max(run.Begin(), range.Begin());
      const int64_t end = std::min(run.End(), range.End());
      if (end <= begin) continue;
      const Range piece(begin, end - begin);
      // Example: for a range of 8192 bytes at 4096 and a dirty run from 8192 to 16384, the piece
      // is 8192 to 12288 and its place in the result is 4096 to 8192.
      const Range relative(piece.Begin() - range.Begin(), piece.size());
      ReadResultView destination(*result, relative.Begin(), relative.size());
      bool read_from_cache = false;
      const int64_t bytes_read = ReadUnmutexed(piece.Begin(), piece.size(), &destination,
                                               /*is_prefetch=*/false, &read_from_cache, nullptr);
      KCHECK_AS(bytes_read == piece.size(), "bytes_read == range.size()")
          << bytes_read << " " << piece;
      // A dirty block must be present in the cache. Getting it from storage would deliver the
      // older, stored bytes.
      KCHECK(read_from_cache);
      read_blocks->SetMarkerForRange(relative);
      if (discard) dirty_blocks_.ClearMarkerForRange(piece);
    }
  }
  // This also runs when the range held no dirty block. The exchange lets only the call that turns
  // the flag from true to false lower the gauge, so an object is subtracted once.
  if (discard && !dirty_blocks_.IsAnyBlockMarked() && is_dirty_.exchange(false)) {
    GetObjectCacheMetrics().cache_current_dirty_objects.DecrementBy(1);
  }
}

// Fetches the given blocks with one contiguous request and repeats it on checksum errors. The list
// has to be in ascending order, since only its first and last entries set the bounds; an empty
// list stands for the whole object.
int64_t CachedObject::ReadBlocksFromOSD(const std::vector<int32_t>& blocks) {
  TraceScope trace("CachedObject::ReadBlocksFromOSD::begin",
                   "CachedObject::ReadBlocksFromOSD::end");
  // With blocks 2 and 5 of 4096 bytes each the request covers 16384 bytes from offset 8192, so
  // blocks 3 and 4 travel along although nobody asked for them.
  const Range to_read =
      blocks.empty()
          ? Range(0, object_size_)
          : Range(static_cast<int64_t>(blocks.front()) * block_size_,
                  (static_cast<int64_t>(blocks.back()) + 1 - blocks.front()) * block_size_);
  KCHECK_AS(to_read.IsAligned(block_size_), "to_read.IsAligned(block_size_)") << to_read;

  for (int attempt = 0;;) {
    int64_t bytes;
    try {
      // Three outcomes: zero or more is success, a negative value is a checksum mismatch that may
      // be retried, and an exception is final. Verification by the storage service is requested
      // only from the second attempt on.
      bytes = ReadDataToCache(to_read.Begin(), to_read.size(), blocks,
                              /*verify_crc=*/attempt > 0);
    } catch (...) {
      Reset(blocks);
      throw;
    }
    // Zero ends the loop too: an empty answer is a valid one, for an object without stored data.
    if (bytes >= 0) return bytes;
    try {
      // Returns normally while attempts are left. Once they are used up it throws, and the blocks
      // are then reset just as after a failed request.
      CountChecksumMismatch(&attempt);
    } catch (...) {
      Reset(blocks);
      throw;
    }
  }
}

// Raises the caller's attempt counter and throws when the limit is reached. Starting from 0, the
// first two mismatches raise it to 1 and 2 and return; the third raises it to 3 and throws.
void CachedObject::CountChecksumMismatch(int* attempt) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  metrics.cache_read_crc_errors.Increment();
  if (++*attempt >= kReadAttempts) {
    metrics.cache_read_crc_errors_fatal.Increment();
    throw ErrorResponseException(pbrpc::OBJECT_CHECKSUM_MISMATCH,
                                 ErrorResponseException::kNoErrno,
                                 "Persistent checksum error while reading object.");
  }
}

// The offset and the size are narrowed to int32_t, so callers must pass values that fit; they are
// positions within one object, not within the file.
void CachedObject::FillReadRequest(int64_t begin, int64_t size, bool verify_crc,
                                   osd::ReadRequest* read) const {
  read->set_object_number(object_no_);
  read->set_offset_in_object(static_cast<int32_t>(begin));
  read->set_bytes_to_read(static_cast<int32_t>(size));
  read->set_verify_crc(verify_crc);
}

// Sends one read request, blocks until the answer is there and applies it to the object. Returns
// what AbsorbReadResponse returns, negative for a checksum mismatch.
int64_t CachedObject::ReadDataToCache(int64_t begin, int64_t size,
                                      const std::vector<int32_t>& blocks, bool verify_crc) {
  TraceScope trace("CachedObject::ReadDataToCache::begin", "CachedObject::ReadDataToCache::end");
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.storage_read_latency);
  const Range to_read(begin, size);
  if (config_->persistent_block_length()) {
    KCHECK_AS(to_read.IsAligned(block_size_), "to_read.IsAligned(block_size_)") << to_read;
  }

  // The arena owns both messages, so they must not be deleted separately, and they stay valid
  // until this method returns, which covers the use of the response after the wait.
  google::protobuf::Arena arena(StorageMessageArenaOptions());
  auto* request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena);
  auto* response = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena);
  FillReadRequest(begin, size, verify_crc, request->mutable_read_request());

  RpcControl control;
  control.SetPriority(config_->GetIoPriority());
  {
    const bool started = prepare_request_cb_();
    // Passes the result of the prepare callback on to the finish callback. It runs at the end of
    // this block, after the wait but before the answer is absorbed, and also when the call throws.
    ScopedCleanup finish([this, started] { finish_request_cb_(started); });
    storage_service_->read(&control, request, response, static_cast<uint32_t>(size));
    control.Wait();
  }

  return AbsorbReadAnswer(control, *response, blocks, begin, size);
}

// Checks the size of the answer before the object sees it, then leaves the rest to the
// AbsorbReadResponse of the object's kind. The payload is in control, while the response message
// carries only the block list.
int64_t CachedObject::AbsorbReadAnswer(RpcControl& control,
                                       const osd::StorageServiceResponse& response,
                                       const std::vector<int32_t>& blocks, int64_t begin,
                                       int64_t size) {
  const int64_t received = control.data().size();
  // Fewer bytes than requested are allowed, since the stored data may end early; more bytes would
  // not fit the requested range.
  if (received > size) {
    std::ostringstream what;
    what << "Received too much data: " << received << " vs. " << Range(begin, size);
    RejectAnswer(*file_id_, object_no_, what.str());
  }
  // Counted per answer, so each retry after a checksum mismatch adds one more operation.
  GetObjectCacheMetrics().storage_read_operations.Increment();
  return AbsorbReadResponse(blocks, control, response.read_response().block_metadata());
}

// The prefetch is done synchronously here: bytes is already set on return, the callback is never
// called, and false says so.
bool CachedObject::StartPrefetchRead(PrefetchReadCallback /*done*/, int64_t* bytes) {
  *bytes = Read(Range(0, object_size_), /*result=*/nullptr, /*is_prefetch=*/true,
                /*already_read=*/nullptr);
  return false;
}

// Splits the read at block bounds and adds one view per piece. With 4096-byte blocks, 5000 bytes
// from offset 6000 become 2192 bytes of block 1 from offset 1904 and 2808 bytes of block 2 from
// offset 0. Positions in result and already_read count from the start of the read, not of the
// object.
void CachedObject::AddBlocksToResult(int64_t begin, int64_t size, ReadResultView* result,
                                     BlockMarkerView* already_read) {
  int64_t position = 0;
  while (position < size) {
    const int64_t offset_in_object = begin + position;
    const auto block_no = static_cast<int32_t>(offset_in_object / block_size_);
    const int64_t offset_in_block = offset_in_object % block_size_;
    const int64_t length = std::min<int64_t>(block_size_ - offset_in_block, size - position);
    const Range piece(position, length);
    // Advanced before the skip below; otherwise a piece that was already read would keep the loop
    // at the same position for ever.
    position += length;
    if (already_read != nullptr) {
      if (already_read->IsRangeMarked(piece)) continue;
      // Padding is handed out but not recorded, so that another copy may still supply it.
      if (!padding_blocks_.IsBlockMarked(block_no)) already_read->SetMarkerForRange(piece);
    }
    // A prefetch has no result, but the pieces are still recorded in already_read if that was
    // given.
    if (result != nullptr) {
      result->Add(piece.Begin(), GetBlockData(block_no).CreateView(Range(offset_in_block, length)));
    }
  }
}

// ---- Full objects ----

int64_t CachedFullObject::ReadUnmutexed(int64_t begin, int64_t size, ReadResultView* result,
                                        bool is_prefetch, bool* read_from_cache,
                                        BlockMarkerView* already_read) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  int64_t valid_bytes = ValidBytes();
  *read_from_cache = true;
  // An empty read counts as a hit and sends no request. A single missing block is enough to fetch
  // the whole object, as a full object is not read in parts.
  if (size > 0 && !present_blocks_.IsRangeMarked(Range(begin, size))) {
    if (!is_prefetch) metrics.storage_read_cache_misses.Increment();
    *read_from_cache = false;
    // The larger value wins because unwritten data in the cache may reach further than the stored
    // object: with 8192 valid bytes locally and an answer of 4096, 8192 remain readable.
    valid_bytes = std::max(valid_bytes, ReadBlocksFromOSD({}));
  }
  return DeliverUnmutexed(begin, size, valid_bytes, result, is_prefetch, already_read);
}

// Clips the read to the valid bytes, hands out views or offers the data to the page cache, and
// keeps the prefetch marks. Returns the clipped size.
int64_t CachedFullObject::DeliverUnmutexed(int64_t begin, int64_t size, int64_t valid_bytes,
                                           ReadResultView* result, bool is_prefetch,
                                           BlockMarkerView* already_read) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  // With 12288 valid bytes, a read of 4096 bytes at 10000 shrinks to 2288. A read that starts
  // behind the valid bytes would come out negative and becomes 0.
  size = std::max<int64_t>(0, std::min(size, valid_bytes - begin));

  if (valid_bytes > 0 && data_.HasBuffer()) {
    // Must come before any view is made: the views share the buffer, so bytes not yet initialized
    // would reach the reader as they are.
    MaybeInitializeDataToZero(begin, size);
    if (already_read != nullptr) {
      AddBlocksToResult(begin, size, result, already_read);
    } else if (!is_prefetch && result != nullptr) {
      // The reader shares the cached bytes; nothing is copied here.
      if (size > 0) result->Add(0, data_.CreateView(Range(begin, size)));
    } else if (!is_ec_file_ && valid_bytes > kPagecacheTailBytes) {
      // Reached by a prefetch that brought no already_read markers. With 1 MiB of valid bytes, the
      // first 917504 are offered.
      TriggerPagecacheInjection(Range(0, valid_bytes - kPagecacheTailBytes));
    }
  }

  // IsProtectedFromEviction picks its time limit by this flag. The first ordinary read clears it,
  // and a later prefetch sets it again.
  prefetched_unused_.store(is_prefetch);
  const int64_t now_ns = SteadyNow();
  if (is_prefetch) {
    prefetch_time_ns_ = now_ns;
  } else if (prefetch_time_ns_ > 0) {
    // Records the delay between a prefetch and the first read after it. Setting the time back to
    // 0, which stands for no open prefetch, keeps further reads from being recorded.
    metrics.cache_accessed_after_prefetch.Add(now_ns - prefetch_time_ns_, 1);
    prefetch_time_ns_ = 0;
  }
  return size;
}

// True if ReadUnmutexed would neither fetch nor zero anything for this range. Read relies on it to
// run beside copy-outs, so it has to be kept in step with the presence test there and with the
// early return of MaybeInitializeDataToZero.
bool CachedFullObject::IsServedUnchangedUnmutexed(const Range& range) {
  if (range.size() <= 0) return true;
  return data_.HasBuffer() && present_blocks_.IsRangeMarked(range) &&
         (initialized_offset_ == object_size_ || range.End() <= initialized_offset_);
}

// Takes over a whole-object answer in one of three ways: the received buffer is adopted, its
// blocks are copied into a fresh state, or they are merged around dirty blocks. Returns the
// received length, or -1 on a checksum mismatch.
int64_t CachedFullObject::AbsorbReadResponse(const std::vector<int32_t>& /*blocks*/,
                                             RpcControl& control,
                                             const BlockMetadataList& block_metadata) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  BufferView received = control.data();
  const int64_t length = received.size();
  CheckWholeEncryptedBlocks(*config_, *file_id_, object_no_, length, block_size_);
  CheckBlockList(*file_id_, object_no_, object_size_ / block_size_, block_size_, block_metadata);
  if (config_->is_file_encrypted()) {
    for (const osd::BlockMetadata& md : block_metadata) {
      // Blocks of these two kinds are zeroed as a whole further down and need no length. For the
      // others the length tells where the zeros begin, so an encrypted file cannot do without it.
      if (md.padding_block() || md.deallocated() || md.has_block_length()) continue;
      std::ostringstream what;
      what << "Block " << md.block_number() << " of an encrypted file has no block length";
      RejectAnswer(*file_id_, object_no_, what.str());
    }
  }

  std::string error_text;
  int64_t processed;
  if (!dirty_blocks_.IsAnyBlockMarked()) {
    // Nothing to keep: the answer replaces whatever the buffer held, so nothing counts as
    // present until it has been checked.
    present_blocks_.Clear();
    initialized_offset_ = 0;
    Buffer* buffer = received.buffer();
    // An answer that fills the whole object becomes the object's buffer. A received buffer
    // that may hold further frames behind the answer keeps its plain copies, so an encrypted
    // file copies instead of adopting it.
    const bool adopt =
        length == allocated_memory_.load() && length > 0 &&
        (!config_->is_file_encrypted() ||
         (buffer->operations()->IsPlainMemory() &&
          received.data() + length == buffer->memory() + buffer->allocated_size()));
    if (adopt) {
      if (config_->is_file_encrypted()) {
        KCHECK(object_cache_pointer_ != nullptr)
            << "encrypted object " << object_no_ << " of " << *file_id_ << " has no owner";
        // Installed before the checksummer runs over the data. The third argument is the distance
        // from the start of the buffer to the start of the answer.
        buffer->SetOperations(object_cache_pointer_->CreateEncryptDecryptBufferOperations(
            object_no_, 0, received.data() - buffer->memory()));
      }
      data_ = received;
      processed = block_checksummer_->Process(data_, block_metadata, nullptr, this,
                                              /*data_in_place=*/true, nullptr, &error_text);
      // On a mismatch the offset stays 0 and no block is marked present, so the next attempt
      // starts from an empty state.
      if (processed >= 0) initialized_offset_ = length;
    } else {
      AllocateDataBuffer(allocated_memory_.load());
      processed = block_checksummer_->Process(received, block_metadata, nullptr, this,
                                              /*data_in_place=*/false, nullptr, &error_text);
      if (processed >= 0) initialized_offset_ = processed;
    }
  } else {
    // Dirty blocks live in the buffer, so it must exist, and some block must be present. A read is
    // only sent when a block is missing, so not all of them can be.
    KCHECK_AS(data_.HasBuffer(), "data_.get() != nullptr") << *file_id_ << " " << object_no_;
    KCHECK(present_blocks_.IsAnyBlockMarked()) << *file_id_ << " " << object_no_;
    KCHECK(!present_blocks_.AreAllBlocksMarked()) << *file_id_ << " " << object_no_;
    metrics.storage_full_object_read_gaps.Increment();
    processed = block_checksummer_->Process(received, block_metadata, nullptr, this,
                                            /*data_in_place=*/false, nullptr, &error_text);
    // The mark may only move forward. Dirty data can lie behind a short answer, and lowering the
    // mark would let MaybeInitializeDataToZero overwrite it.
    if (processed >= 0) initialized_offset_ = std::max(initialized_offset_, length);
  }

  // Left before any padding or presence mark is set, so data that failed its check is not served;
  // the caller then retries.
  if (processed < 0) {
    KLOG_ERROR << "File " << *file_id_ << " object " << object_no_ << " " << error_text;
    return -1;
  }

  if (config_->is_padding_block_bookkeeping_enabled()) {
    const auto blocks_in_object = static_cast<int32_t>(object_size_ / block_size_);
    // For an object of 8 blocks and a list from block 2 to block 5, blocks 0, 1, 6 and 7 become
    // padding. An empty list gives first 8 and last -1, so every block that is not dirty is
    // marked.
    if (block_metadata.size() != blocks_in_object) {
      // Blocks the answer does not reach hold no stored data.
      const int32_t first = block_metadata.empty() ? blocks_in_object
                                                   : block_metadata.begin()->block_number();
      const int32_t last =
          block_metadata.empty() ? -1 : block_metadata.rbegin()->block_number();
      for (int32_t block = 0; block < blocks_in_object; ++block) {
        if ((block < first || block > last) && !dirty_blocks_.IsBlockMarked(block)) {
          padding_blocks_.SetMarkerForRange(WholeBlock(block, block_size_));
        }
      }
    }
    for (const osd::BlockMetadata& md : block_metadata) {
      const int32_t block = md.block_number();
      // The answer describes the stored version of the block, and the dirty one in the cache is
      // newer, so neither its padding mark nor its bytes may be touched.
      if (dirty_blocks_.IsBlockMarked(block)) continue;
      const Range whole = WholeBlock(block, block_size_);
      if (md.padding_block()) {
        padding_blocks_.SetMarkerForRange(whole);
      } else {
        padding_blocks_.ClearMarkerForRange(whole);
      }
      if (!config_->is_file_encrypted()) continue;
      // The storage service keeps ciphertext: what lies behind the data must read as zeros
      // once decrypted, so it is filled through the buffer's operations.
      if (md.padding_block() || md.deallocated()) {
        data_.ZeroRange(whole);
      } else if (md.block_length() < block_size_) {
        // With a block length of 1000 in a block of 4096 bytes, the 3096 bytes from offset 1000
        // are zeroed. Offsets count from the start of the object here.
        data_.ZeroRange(Range(whole.Begin() + md.block_length(), block_size_ - md.block_length()));
      }
    }
  }

  metrics.storage_read_from_osd_full_object.Increment();
  metrics.storage_read_size.Add(length, 1);
  metrics.storage_bytes_read.IncrementBy(length);
  // Bytes behind a short answer lie at or behind initialized_offset_ and read as zeros.
  present_blocks_.SetMarkerForRange(Range(0, object_size_));
  return length;
}

// Gives the place where received bytes of a block may go. An empty view means that the cached
// bytes have to stay.
BufferView CachedFullObject::GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) {
  *offset_in_block = 0;
  if (dirty_blocks_.IsBlockMarked(block_no)) {
    // The cached bytes are newer than the stored ones.
    MaybeInitializeDataToZero(static_cast<int64_t>(block_no) * block_size_, block_size_);
    return BufferView();
  }
  // A present block stays as it is, so that a failed answer cannot spoil it.
  if (present_blocks_.IsBlockMarked(block_no)) return BufferView();
  return GetBlockData(block_no);
}

// Keeps the rule that every byte before initialized_offset_ is defined, while those behind it are
// zeroed only when needed. The gap before the range is included: with the mark at 8192, a call for
// 4096 bytes at 16384 zeroes 12288 bytes and moves the mark to 20480.
void CachedFullObject::MaybeInitializeDataToZero(int64_t begin, int64_t size) {
  if (initialized_offset_ == object_size_ || begin + size <= initialized_offset_) return;
  const Range zero_range(initialized_offset_, begin + size - initialized_offset_);
  KCHECK_AS(zero_range.End() <= allocated_memory_.load(), "zero_range.End() <= allocated_memory_")
      << *file_id_ << " " << zero_range << " > " << allocated_memory_.load()
      << " initialized up to " << initialized_offset_ << " original range " << Range(begin, size);
  data_.ZeroRange(zero_range);
  initialized_offset_ = begin + size;
}

// ---- Blocked objects ----

int64_t CachedBlockedObject::ReadUnmutexed(int64_t begin, int64_t size, ReadResultView* result,
                                           bool is_prefetch, bool* read_from_cache,
                                           BlockMarkerView* already_read) {
  TraceScope trace("CachedBlockedObject::Read::begin", "CachedBlockedObject::Read::end");
  // Names only the missing blocks and allocates their buffers; an empty list means that the read
  // is a hit.
  const std::vector<int32_t> blocks = PrepareForRead(begin, size);
  int64_t received = 0;
  int64_t first = 0;
  if (!blocks.empty()) {
    first = static_cast<int64_t>(blocks.front()) * block_size_;
    received = ReadBlocksFromOSD(blocks);
    *read_from_cache = false;
  } else {
    *read_from_cache = true;
  }
  const int64_t valid_bytes = ValidBytes();
  // The answer may show more data than was known before. With 0 valid bytes and 4096 bytes
  // received for block 2, data ends at 12288, so a read starting at 9000 gets at most 3288 bytes.
  const int64_t limit =
      (received > 0 && valid_bytes < first + received ? first + received : valid_bytes) - begin;
  size = std::max<int64_t>(0, std::min(size, limit));
  AddBlocksToResult(begin, size, result, already_read);
  prefetched_unused_.store(is_prefetch);
  return size;
}

// Presence of each touched block is enough here, because blocked objects have separate buffers and
// no common initialized mark.
bool CachedBlockedObject::IsServedUnchangedUnmutexed(const Range& range) {
  if (range.size() <= 0) return true;
  const auto first = static_cast<int32_t>(range.Begin() / block_size_);
  // The last byte decides, not the end: a range ending at 8192 with 4096-byte blocks stops at
  // block 1.
  const auto last = static_cast<int32_t>((range.End() - 1) / block_size_);
  for (int32_t block_number = first; block_number <= last; ++block_number) {
    if (!IsBlockPresentUnmutexed(block_number)) return false;
  }
  return true;
}

int64_t CachedBlockedObject::AbsorbReadResponse(const std::vector<int32_t>& blocks,
                                                RpcControl& control,
                                                const BlockMetadataList& block_metadata) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  const BufferView received = control.data();
  const int64_t length = received.size();
  CheckWholeEncryptedBlocks(*config_, *file_id_, object_no_, length, block_size_);
  CheckBlockList(*file_id_, object_no_, object_size_ / block_size_, block_size_, block_metadata);

  std::string error_text;
  const int64_t processed =
      block_checksummer_->Process(received, block_metadata, &blocks, this,
                                  /*data_in_place=*/false, nullptr, &error_text);
  if (processed < 0) {
    KLOG_ERROR << "File " << *file_id_ << " object " << object_no_ << " " << error_text;
    return -1;
  }
  // Comes after the checksum test, so a mismatch returns before any hole is zeroed or padding mark
  // changed.
  HandlePaddingBlocks(blocks, block_metadata);
  metrics.storage_read_from_osd_blocks.Increment();
  metrics.storage_read_size.Add(length, 1);
  metrics.storage_bytes_read.IncrementBy(length);
  return processed;
}

// Unlike the full object, this one has no blocks to spare from the answer: PrepareForRead lists
// only blocks that are missing and allocates them first. A block that is absent or dirty here is a
// bookkeeping error and is asserted on.
BufferView CachedBlockedObject::GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) {
  *offset_in_block = 0;
  auto it = data_.find(block_no);
  KCHECK_AS(it != data_.end(), "it != data_.end()") << "Block not allocated: " << block_no;
  KCHECK_AS(!dirty_blocks_.IsBlockMarked(block_no), "!dirty_blocks_.IsBlockMarked(block_no)")
      << "Was about to over-read dirty data: " << block_no;
  return it->second;
}

// Returns the missing blocks in ascending order, which ReadBlocksFromOSD needs for its bounds.
std::vector<int32_t> CachedBlockedObject::PrepareForRead(int64_t begin, int64_t size) {
  std::vector<int32_t> blocks;
  if (size <= 0) return blocks;
  const auto first = static_cast<int32_t>(begin / block_size_);
  const auto last = static_cast<int32_t>((begin + size - 1) / block_size_);
  for (int32_t block_number = first; block_number <= last; ++block_number) {
    if (IsBlockPresentUnmutexed(block_number)) continue;
    KCHECK_AS(allocated_blocks_.IsBlockMarked(block_number),
              "allocated_blocks_.IsBlockMarked(block_number)")
        << block_number;
    // The buffer exists before the request is sent, so the answer lands in it directly.
    AllocateDataBuffer(block_size_, block_number);
    blocks.push_back(block_number);
  }
  return blocks;
}

void CachedBlockedObject::HandlePaddingBlocks(const std::vector<int32_t>& blocks,
                                              const BlockMetadataList& block_metadata) {
  const bool bookkeeping = config_->is_padding_block_bookkeeping_enabled();
  const bool encrypted = config_->is_file_encrypted();

  // The entries that apply to requested blocks, in order; everything is checked before the
  // object changes.
  std::vector<const osd::BlockMetadata*> applied(blocks.size(), nullptr);
  size_t next = 0;
  for (const osd::BlockMetadata& md : block_metadata) {
    if (next >= blocks.size()) break;
    if (md.block_number() != blocks[next]) continue;
    applied[next++] = &md;
    if (md.has_block_length() && (md.block_length() < 0 || md.block_length() > block_size_)) {
      std::ostringstream what;
      what << "Block " << md.block_number() << " has block length " << md.block_length()
           << " outside of the block size " << block_size_;
      RejectAnswer(*file_id_, object_no_, what.str());
    }
    // Block lengths are used below only for encrypted files with bookkeeping on, so they are not
    // demanded otherwise.
    if (!bookkeeping || !encrypted) continue;
    if (md.deallocated()) {
      if (md.block_length() != block_size_) {
        std::ostringstream what;
        what << "Deallocated block " << md.block_number() << " of an encrypted file has block "
             << "length " << md.block_length() << " instead of " << block_size_;
        RejectAnswer(*file_id_, object_no_, what.str());
      }
    } else if (md.block_length() < block_size_ && !md.has_block_length()) {
      std::ostringstream what;
      what << "Block " << md.block_number() << " of an encrypted file has no block length";
      RejectAnswer(*file_id_, object_no_, what.str());
    }
  }

  // Every refusal has been thrown by now, so the object is not left half changed by a malformed
  // list.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const int32_t block = blocks[i];
    const Range whole = WholeBlock(block, block_size_);
    const osd::BlockMetadata* md = applied[i];
    if (md == nullptr) {
      // Nothing was said about the block: it holds no data.
      GetBlockData(block).ZeroRange(Range(0, block_size_));
      if (bookkeeping) padding_blocks_.SetMarkerForRange(whole);
      continue;
    }
    if (!bookkeeping) continue;
    if (md->padding_block()) {
      padding_blocks_.SetMarkerForRange(whole);
    } else {
      padding_blocks_.ClearMarkerForRange(whole);
    }
    if (!encrypted) continue;
    if (md->deallocated()) {
      GetBlockData(block).ZeroRange(Range(0, block_size_));
    } else if (md->block_length() < block_size_) {
      // Each block has its own buffer, so the offset counts from the start of the block, not of
      // the object as in CachedFullObject.
      GetBlockData(block).ZeroRange(
          Range(md->block_length(), block_size_ - md->block_length()));
    }
  }
}

}  // namespace kelvane
