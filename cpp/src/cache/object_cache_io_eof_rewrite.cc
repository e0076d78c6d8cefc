// Truncation of formats whose blocks store their own length: the block that becomes the new
// end of file cannot be cut on the storage service, so it is read, cut and zero-filled here
// and written again with its new length. Either a truncate request followed by a write of
// the block through the cache, or one write request that carries the truncation and is
// guarded by the block's version.
//
// The truncation's caller holds the unaligned-direct lock (shared), operations_lock_
// (exclusive) and cache_mutex_; nothing here takes the unaligned-direct lock again, since a
// second shared lock behind a queued unaligned writer would never be granted.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/arena.h>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/block_mutex.h"
#include "cache/cache_configuration.h"
#include "cache/crypto_buffer_operations.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_result.h"
#include "cache/storage_io.h"
#include "cache/truncate_response.h"
#include "data/STORAGESERVICE.rpc.h"
#include "ec/ec_state_holder.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_control.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Attempts of the version-guarded write before the truncation gives up.
constexpr int kMaxBlockVersionAttempts = 100;

// Both rewrite paths report a rejected answer with this text: one hands it to SendTruncateRequest,
// the other to ThrowInvalidTruncateResponse.
constexpr char kInvalidTruncateCondition[] =
    "IsValidTruncateResponse(response, truncate_epoch, truncate_to_size)";

// Accepts null because files without erasure coding carry no options, and the argument checks
// below print them for both kinds of file.
std::string OptionsText(const osd::TruncateEcOptions* ec_options) {
  return ec_options == nullptr ? std::string("-") : MaskedOneLine(*ec_options);
}

}  // namespace

// Works out which block is last at new_size and how many of its bytes count, then has one of the
// two rewrite methods do the cut. new_size must be positive: 0 falls into the last case below and
// fails its check.
void ObjectCacheIO::TruncateWithPersistentBlockLength(int64_t new_size, int64_t truncate_epoch,
                                                      const osd::TruncateEcOptions* ec_options,
                                                      EcStateHolder* ec_state,
                                                      const std::string* lock_owner_id) {
  KCHECK(!is_ec_file_ || (ec_options != nullptr && ec_state != nullptr)) << file_id_;
  const int64_t bs = block_size_;
  const int64_t os = object_size_;
  // For a size on a block boundary this division gives the block after the last one with data:
  // with blocks of 100 bytes, size 800 gives 8 although block 7 is the last. The comparison for
  // read_length is therefore lenient by one block.
  const int64_t current_size = file_size_holder_.GetRealFileSize().logical_size_in_bytes();
  const int64_t current_eof_block = current_size / bs;
  const int64_t new_block = new_size / bs;
  const int64_t blocks_per_object = os / bs;

  int64_t object_no;
  int64_t eof_block;
  int64_t offset_in_object;
  int64_t write_length;
  int64_t block_begin;
  // The new end lies inside a block, which becomes shorter than a full one. With blocks of 100 and
  // objects of 400 bytes, new_size 950 gives object 2, file block 9, offset 100 in the object,
  // length 50 and block begin 900.
  if (new_size % os != 0 && new_size % bs != 0) {
    object_no = new_size / os;
    eof_block = new_block;
    offset_in_object = (new_block % blocks_per_object) * bs;
    write_length = new_size % bs;
    block_begin = new_size - new_size % bs;
  } else if (new_size % os != 0) {
    // The end is on a block boundary but not on an object boundary, so the last block is the full
    // one before it. In the same example new_size 900 gives object 2, file block 8, offset 0,
    // length 100 and begin 800.
    KCHECK_AS(new_size >= bs, "new_file_size >= block_size_") << new_size;
    object_no = new_size / os;
    eof_block = new_block - 1;
    offset_in_object = std::max<int64_t>(0, ((new_block - 1) % blocks_per_object) * bs);
    write_length = bs;
    block_begin = new_size - bs;
  } else {
    // The end is also an object boundary. Dividing by the object size would name the object after
    // the end, hence the minus one: new_size 800 gives object 1, file block 7, offset 300, length
    // 100 and begin 700.
    KCHECK_AS(new_size >= os, "new_file_size >= object_size_") << new_size;
    object_no = new_size / os - 1;
    eof_block = new_block - 1;
    offset_in_object = os - bs;
    write_length = bs;
    block_begin = new_size - bs;
  }
  // Nothing to keep when the block lies wholly behind the current end of file.
  const int64_t read_length = (eof_block > current_eof_block || current_size == 0) ? 0 : bs;
  // A rewrite replaces one whole block, and the piggybacked path divides this offset by the block
  // size to get the block number, so a remainder would address the wrong bytes.
  KCHECK_AS(offset_in_object % bs == 0, "new_eof_offset_in_object % block_size_ == 0")
      << offset_in_object % bs << " " << offset_in_object;

  // Called anew for each attempt, so a retry uses the commit id that ec_state holds at that time.
  // Other files must get 0, which both rewrite methods check.
  const auto expected_commit_id = [&]() -> int64_t {
    return is_ec_file_ ? ec_state->GetObjectCommitId(stripe_no_, object_no) : 0;
  };
  if (piggyback_truncate_on_write_) {
    // Each round evicts, reads, cuts and writes again, since only a fresh read brings the block's
    // present version. Attempts count from 0, so a mismatch in attempt 99 is the hundredth and is
    // thrown on to the caller. Other errors leave the loop at once.
    for (int attempt = 0;; ++attempt) {
      try {
        RewriteBlockUnmutexedPiggybacked(
            object_no, static_cast<int32_t>(eof_block), static_cast<int32_t>(offset_in_object),
            static_cast<int32_t>(write_length), new_size, truncate_epoch, expected_commit_id(),
            ec_options, lock_owner_id);
        break;
      } catch (const ErrorResponseException& e) {
        // The block changed between our read and our write.
        if (e.error_type() != pbrpc::BLOCK_VERSION_MISMATCH) throw;
        KLOG_INFO << file_id_ << " Encrypted EOF rewrite: read outdated at write. Retrying ("
                  << attempt << "/" << kMaxBlockVersionAttempts << "). Error: " << e.what();
        // Size and block are unchanged: reporting success would be a lie.
        if (attempt + 1 >= kMaxBlockVersionAttempts) throw;
      }
    }
  } else {
    // Cut to one byte behind the block's begin (never to 0), then write the block with its
    // new length.
    RewriteBlockUnmutexed(object_no, static_cast<int32_t>(offset_in_object),
                          static_cast<int32_t>(read_length), static_cast<int32_t>(write_length),
                          block_begin + 1, truncate_epoch, expected_commit_id(), ec_options,
                          lock_owner_id);
  }
  // Reached only when the rewrite has returned normally; after an exception ec_state does not get
  // the new commit id from here.
  if (is_ec_file_) ec_state->ReflectWrite(stripe_no_, object_no, ec_options->ec_commit_id());
}

// The order matters: read the old block, cut the file on the service, cut the cache, write the
// block into the cached object, write it back, drop the object. Reading after the cut would lose
// the bytes that are to be kept, because the cut leaves just one byte of the block.
void ObjectCacheIO::RewriteBlockUnmutexed(int64_t object_no, int32_t offset_in_object,
                                          int32_t read_length, int32_t write_length,
                                          int64_t truncate_size, int64_t truncate_epoch,
                                          int64_t expected_commit_id,
                                          const osd::TruncateEcOptions* ec_options,
                                          const std::string* lock_owner_id) {
  // Both lengths are limited by the one-block buffer allocated below.
  KCHECK_AS(read_length <= block_size_, "read_length <= block_size_")
      << "read_length must be leq than block_size: " << read_length;
  KCHECK_AS(write_length <= block_size_, "write_length <= block_size_")
      << "write_length must be leq than block_size: " << write_length;
  // An erasure-coded file needs options, a positive epoch and a positive size. For other files a
  // negative size or epoch is allowed and means that no truncate request is sent.
  KCHECK_AS((is_ec_file_ && ec_options != nullptr && truncate_epoch > 0 && truncate_size > 0 &&
             expected_commit_id >= 0) ||
                (!is_ec_file_ && ec_options == nullptr && expected_commit_id == 0),
            "(is_ec_file_ && ec_options != nullptr && truncate_epoch > 0 && truncate_to_size > 0 "
            "&& expected_read_commit_id >= 0) || (!is_ec_file_ && ec_options == nullptr && "
            "expected_read_commit_id == 0)")
      << "Illegal arguments: " << (is_ec_file_ ? 1 : 0) << " " << OptionsText(ec_options) << " "
      << truncate_epoch << " " << truncate_size << " " << expected_commit_id << " "
      << read_length << " " << write_length;

  BufferView block = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(block_size_);
  CachedOperationScope cached_operation(this, object_no);
  CachedObjectReference object(
      GetOrCreateUnmutexed(object_no, true, true, std::nullopt, AccessPattern::kRandom));
  current_cache_size_allocated_bytes_.fetch_add(
      object->ChargeMemoryForRange(offset_in_object, block_size_));

  // The lock covers exactly one block and is held from the read until the write-back is done. Its
  // number counts through the file, not the object: with 4 blocks per object, object 2 at offset
  // 100 is block 2 * 4 + 1 = 9.
  std::optional<BlockRangeLock> block_lock;
  if (annex_->unaligned_direct_io_seen) {
    const int64_t block_no =
        object_no * (object_size_ / block_size_) + offset_in_object / block_size_;
    block_lock.emplace(&annex_->block_mutex, block_no, block_no);
  }

  int64_t kept = 0;
  // read_length only decides whether to read; the read itself asks for a whole block. For an
  // erasure-coded file, commit id 0 skips it too. Without a read kept stays 0 and the block's
  // first write_length bytes are zeroed.
  if (read_length > 0 && (!is_ec_file_ || expected_commit_id != 0)) {
    ReadResultCollector collector(block_size_, block.data());
    kept = object->Read(Range(offset_in_object, block_size_), collector.GetView(),
                        /*is_prefetch=*/false, /*already_read=*/nullptr);
  }
  // Covers growing and shrinking alike. With 30 bytes kept and length 50, bytes 30 to 49 become
  // zeros, the gap a longer file must show. With 100 kept and length 50, bytes 50 to 99 are wiped,
  // so the cut data does not stay in the buffer. Equal values give an empty range.
  const int64_t zero_begin = std::min<int64_t>(kept, write_length);
  const int64_t zero_end = std::max<int64_t>(kept, write_length);
  block.ZeroRange(Range(zero_begin, zero_end - zero_begin));

  // The size passed in is one byte behind the block's begin, not the final size. For a target of
  // 950 the file is first cut to 901, and the 50 bytes written at 900 then bring it to 950.
  if (truncate_size >= 0 && truncate_epoch >= 0) {
    osd::StorageServiceRequest request;
    if (lock_owner_id != nullptr) request.set_lock_owner_id(*lock_owner_id);
    osd::TruncateRequest* truncate = request.mutable_truncate_request();
    truncate->set_new_file_size(truncate_size);
    truncate->set_truncate_epoch(truncate_epoch);
    if (is_ec_file_) *truncate->mutable_truncate_ec_options() = *ec_options;
    const osd::StorageServiceResponse response =
        SendTruncateRequest(request, truncate_size, truncate_epoch, kInvalidTruncateCondition);
    // Uses the size and epoch the service answered with. It has to run before the write below, as
    // it would otherwise cut the new block content down to the temporary end of file.
    TruncateInCache(response.file_size_update().size_in_bytes(),
                    response.file_size_update().truncate_epoch());
  }

  object->Write(offset_in_object, write_length, reinterpret_cast<const char*>(block.data()),
                /*deallocate=*/false);
  if (is_ec_file_) {
    object->WriteBackEc(ec_options->ec_commit_id(), /*repair_overwrite=*/true,
                        expected_commit_id,
                        lock_owner_id != nullptr ? *lock_owner_id : std::string());
  } else {
    // Synchronous, because the drop at the end of this method insists on a clean object.
    ObjectLock object_lock(object->mutex());
    object->WriteBackUnmutexed(&object_lock, /*sync=*/true, /*direct=*/true,
                               /*notify_close=*/false);
  }

  // Unlocked first, so that the block is not kept locked while the drop below waits.
  block_lock.reset();
  // Given back before the drop, which waits for every other reference.
  object.Release();
  // Looked up afresh because the drop works on a cache position and the reference is already gone.
  // If the object is no longer cached, there is nothing to drop or to announce.
  auto position = cache_.find(object_no);
  if (position != cache_.end()) {
    const bool dropped = DropIfClean(&position, /*ignore_pin=*/false, /*wait=*/true,
                                     /*holding_reference=*/false);
    KCHECK_AS(dropped == true, "dropped == true") << file_id_ << " object " << object_no;
    // Only queued here, since the cache's locks are still held.
    annex_->deferred_notifications.evicted_objects.push_back(object_no);
  }
}

// Reads the block together with its version, cuts it in memory and sends block, new length and
// truncation as one request. If the block was changed in between, the service refuses the write
// and the exception reaches the caller's retry loop; the cache and the known file size are touched
// only after success.
void ObjectCacheIO::RewriteBlockUnmutexedPiggybacked(int64_t object_no, int32_t eof_block_in_file,
                                                     int32_t offset_in_object,
                                                     int32_t write_length, int64_t truncate_size,
                                                     int64_t truncate_epoch,
                                                     int64_t expected_commit_id,
                                                     const osd::TruncateEcOptions* ec_options,
                                                     const std::string* lock_owner_id) {
  KCHECK_AS(write_length <= block_size_, "write_length <= block_size_")
      << "write_length must be leq than block_size: " << write_length;
  if (is_ec_file_) {
    KCHECK(ec_options != nullptr) << file_id_;
    // Epoch 0 is accepted for a repair overwrite only.
    KCHECK_AS(truncate_epoch > 0 || ec_options->repair_overwrite(),
              "truncate_epoch > 0 || ec_options->repair_overwrite()")
        << truncate_epoch << " " << OptionsText(ec_options);
    KCHECK_AS(truncate_size > 0 && expected_commit_id >= 0,
              "truncate_to_size > 0 && expected_read_commit_id >= 0")
        << truncate_size << " " << expected_commit_id;
  } else {
    KCHECK(ec_options == nullptr) << file_id_;
    KCHECK_AS(expected_commit_id == 0, "expected_read_commit_id == 0") << expected_commit_id;
  }

  // The block is read and written around the cache: the cached copy goes first.
  auto to_evict = cache_.find(object_no);
  if (to_evict != cache_.end()) {
    // Unwritten data must reach the service before the direct read, or the rewritten block would
    // be built from old content. The flush is merely started here; the drop below waits and must
    // succeed. Erasure-coded files are not flushed here and have to be clean already.
    if (!is_ec_file_) {
      ObjectLock object_lock(to_evict->second->mutex());
      to_evict->second->WriteBackUnmutexed(&object_lock, /*sync=*/false, /*direct=*/false,
                                           /*notify_close=*/false);
    }
    KCHECK_AS(!is_ec_file_ || !to_evict->second->is_dirty(),
              "!is_ec_file_ || !to_evict->second->is_dirty()")
        << file_id_ << " object " << object_no;
    const bool dropped = DropIfClean(&to_evict, /*ignore_pin=*/false, /*wait=*/true,
                                     /*holding_reference=*/false);
    KCHECK_AS(dropped == true, "dropped == true") << file_id_ << " object " << object_no;
    annex_->deferred_notifications.evicted_objects.push_back(object_no);
  }

  BufferPool* const pool = ScopedGlobalBufferPool::GetBufferPool();
  // Filled in by the read. The start value is negative, so a read that sets no version is caught
  // by the check below.
  int64_t block_version = -1;
  BufferView plain = pool->AllocateView(block_size_);
  int64_t kept;
  {
    // Bytes behind what the service sent arrive as zeros.
    ReadResultCollector collector(block_size_, plain.data());
    kept = ReadDirectlyFromDataService(object_no, offset_in_object, block_size_,
                                       *collector.GetView(), expected_commit_id, &block_version,
                                       IoCallback(), /*already_read_blocks=*/nullptr,
                                       /*attempt=*/1);
  }
  // Same rule as in RewriteBlockUnmutexed: the range between the bytes read and the new length is
  // zeroed, whichever of the two is larger.
  const int64_t zero_begin = std::min<int64_t>(kept, write_length);
  const int64_t zero_end = std::max<int64_t>(kept, write_length);
  plain.ZeroRange(Range(zero_begin, zero_end - zero_begin));

  BufferView new_eof_block_data;
  // The encrypting view is given the block's number within the file, not within the object, so
  // block 9 stays 9 although it is block 1 of object 2. The full block is copied in, including
  // what lies behind write_length. An unencrypted file sends the plain buffer itself.
  if (config_->is_file_encrypted()) {
    new_eof_block_data = pool->AllocateViewWithOperations(
        block_size_, std::make_unique<EncryptDecryptBufferOperations>(
                         0, eof_block_in_file, block_size_, crypto_));
    new_eof_block_data.CopyIn(Range(0, block_size_), plain.data());
  } else {
    new_eof_block_data = plain;
  }
  // The version is the storage service's word: a negative one is a bad answer, not our bug.
  if (block_version < 0) {
    const std::string text = "Truncate (f:" + file_id_ + ") read of object " +
                             std::to_string(object_no) + " returned block version " +
                             std::to_string(block_version);
    KLOG_ERROR << text;
    throw ErrorResponseException(pbrpc::IO_ERROR, pbrpc::POSIX_ERROR_EIO, text);
  }
  KCHECK(!new_eof_block_data.empty()) << file_id_;

  const pbrpc::OSDWriteResponse update = WriteTruncateDirectlyToDataService(
      object_no, offset_in_object / block_size_, write_length, new_eof_block_data,
      truncate_size, truncate_epoch, block_version, ec_options, lock_owner_id);
  // Cache and size holder both take the service's answer, not the requested values. The warning is
  // suppressed because a smaller size is expected here.
  TruncateInCache(update.size_in_bytes(), update.truncate_epoch());
  file_size_holder_.Update(update, /*suppress_truncate_warning=*/true, /*quiet=*/false);
  // The truncation's caller reports it once its locks are released.
  annex_->deferred_notifications.size_report = update;
}

// Sends one full block whose metadata carries the shorter valid length, along with the truncation,
// and returns the checked size update. It changes neither the cache nor the known file size; the
// callers do that.
pbrpc::OSDWriteResponse ObjectCacheIO::WriteTruncateDirectlyToDataService(
    int64_t object_no, int32_t block_in_object, int32_t block_length, const BufferView& block,
    int64_t truncate_size, int64_t truncate_epoch, int64_t block_version,
    const osd::TruncateEcOptions* ec_options, const std::string* lock_owner_id) {
  KCHECK_AS(block_length > 0, "block_length > 0") << block_length;
  KCHECK_AS(block.size() == block_size_, "buffer.size() == block_size_") << block.size();
  KCHECK_AS(truncate_size > 0, "truncate_to_size > 0") << truncate_size;
  // The block must end exactly at the new end of file: object 2, block 1, length 50 gives 2 * 400
  // + 1 * 100 + 50 = 950. The block number is widened first so that the product is computed in 64
  // bits.
  const int64_t end = object_no * object_size_ + int64_t{block_in_object} * block_size_ +
                      block_length;
  KCHECK_AS(end == truncate_size,
            "object_no * object_size_ + block_no_in_object * block_size_ + block_length == "
            "truncate_to_size")
      << " o:" << object_no << " bo:" << block_in_object << " bl:" << block_length
      << " o+bo+bl:" << end << " t:" << truncate_size;
  if (is_ec_file_) KCHECK(ec_options != nullptr) << file_id_;

  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  metrics.cache_encrypted_write_truncate.Increment();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.storage_write_latency);

  // Both messages live in the arena and vanish with it on return, so the result is returned by
  // value.
  google::protobuf::Arena arena(StorageMessageArenaOptions());
  auto* request = google::protobuf::Arena::Create<osd::StorageServiceRequest>(&arena);
  auto* response = google::protobuf::Arena::Create<osd::StorageServiceResponse>(&arena);
  if (lock_owner_id != nullptr) request->set_lock_owner_id(*lock_owner_id);
  osd::WriteRequest* write = request->mutable_write_request();
  write->set_object_number(object_no);
  write->mutable_piggy_backed_truncate()->set_new_file_size(truncate_size);
  write->mutable_piggy_backed_truncate()->set_truncate_epoch(truncate_epoch);
  osd::BlockMetadata* entry = write->add_block_metadata();
  entry->set_block_number(block_in_object);
  entry->set_block_length(block_length);
  // A negative version sends the write without this guard. Erasure-coded writes never carry it;
  // they pass the expected commit id below instead.
  if (block_version >= 0 && !is_ec_file_) entry->set_expected_block_version(block_version);
  if (config_->ComputeCrcBeforeWrite()) {
    // Computed over the whole block as it is sent, not just over block_length bytes.
    entry->set_crc(static_cast<int32_t>(
        ComputeCrc(config_->GetCrcMethod(), block.data(), block_size_, /*trailing_zeros=*/0)));
  }
  if (is_ec_file_) {
    osd::WriteEcOptions* ec = write->mutable_write_ec_options();
    ec->set_object_commit_id(ec_options->ec_commit_id());
    ec->set_repair_overwrite(ec_options->repair_overwrite());
    ec->set_all_objects_restored(ec_options->all_objects_restored());
    *ec->mutable_expected_object_commit_id() = ec_options->expected_object_commit_id();
  }

  {
    // The scope ends before the response is examined. The cleanup runs the finish callback on
    // every way out, also when waiting throws, and passes it what the prepare callback returned.
    WriteInProgress in_progress;
    RpcControl control;
    control.SetPriority(config_->GetIoPriority());
    const bool started = prepare_request_cb_();
    ScopedCleanup finish([this, started] { finish_request_cb_(started); });
    service_->write(&control, request, response, {block});
    control.Wait();
  }

  // Protobuf would return a default message for the absent field, and its zero size would then be
  // applied to the cache as the new end of file.
  if (!response->has_file_size_update()) {
    const std::string text = "Truncate (f:" + file_id_ +
                             ") write response has no file size update. request:" +
                             MaskedOneLine(*request) + " response: " + MaskedOneLine(*response);
    KLOG_ERROR << text;
    throw ErrorResponseException(pbrpc::IO_ERROR, pbrpc::POSIX_ERROR_EIO, text);
  }
  if (!IsValidTruncateResponse(*response, truncate_epoch, truncate_size)) {
    ThrowInvalidTruncateResponse(kInvalidTruncateCondition, file_id_, *request, *response);
  }
  // Counted only once the answer has been accepted, and with the full block: a 50-byte block of
  // 100 adds 100.
  metrics.storage_write_size.Add(block_size_, 1);
  metrics.storage_bytes_written.IncrementBy(block_size_);
  metrics.storage_write_operations.Increment();
  return response->file_size_update();
}

// Takes its locks itself, unlike the methods above, so it must not be called with them held. It
// passes block_size_ as the length, so truncate_size has to be the end of a full block.
void ObjectCacheIO::WriteTruncateEncryptedEc(int64_t object_no, int32_t block_in_object,
                                             const BufferView& block, int64_t truncate_size,
                                             int64_t truncate_epoch, int64_t block_version,
                                             const osd::TruncateEcOptions* ec_options,
                                             const std::string* lock_owner_id) {
  KCHECK_AS(config_->is_file_encrypted(), "config_->is_file_encrypted()") << file_id_;
  pbrpc::OSDWriteResponse update;
  {
    // Held shared across the request and the cache update. The exclusive operations lock and the
    // cache lock are taken only after the service has answered, so the request does not run under
    // them.
    ReaderLock unaligned(&annex_->unaligned_direct_lock);
    update = WriteTruncateDirectlyToDataService(object_no, block_in_object, block_size_, block,
                                                truncate_size, truncate_epoch, block_version,
                                                ec_options, lock_owner_id);
    OperationsWriterLock operations(this);
    CacheLock lock(this);
    TruncateInCache(truncate_size, truncate_epoch);
  }
  // Done after the scope has released all three locks, so the sink is not called while they are
  // held.
  file_size_holder_.Update(update, /*suppress_truncate_warning=*/true, /*quiet=*/false);
  file_size_holder_.NotifySink(update);
}

}  // namespace kelvane
