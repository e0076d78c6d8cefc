// Direct (uncached) reads and writes of a stripe: one storage round trip each, synchronous
// or with a completion callback.
//
// A completion owns its operation's state and the cache (a shared pointer), answers the I/O
// callback exactly once (-5 for any failure) and lets no exception escape into the RPC
// layer's callback thread.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <google/protobuf/arena.h>

#include "async_io/async_io_response_collector.h"
#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/object_cache_options.h"
#include "cache/read_result.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.rpc.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_control.h"
#include "tasks/task.h"
#include "threads/executor.h"
#include "threads/thread_pool_executor.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Size of the stack buffer that a synchronous write lends to its arena as first block, so that
// small messages need no heap block.
constexpr size_t kSyncWriteArenaFirstBlockBytes = 4096;

// Answers a user's I/O callback from a completion; what the callback throws is logged and
// dropped, since nothing may escape into the thread that runs completions.
void AnswerIoCallback(const IoCallback& io_callback, int64_t result, const std::string& file_id) {
  try {
    io_callback(result);
  } catch (...) {
    KLOG_ERROR << "I/O callback of a direct operation on file " << file_id
               << " threw: " << CurrentExceptionText();
  }
}

// Logs the text and throws it as an I/O error. A synchronous reader gets the exception; in an
// asynchronous read the completion catches it and answers -5.
[[noreturn]] void RefuseMalformedAnswer(const std::string& file_id, int64_t object_no,
                                        const std::string& what) {
  const std::string text = "Malformed direct read answer for file " + file_id + " object " +
                           std::to_string(object_no) + ": " + what;
  KLOG_ERROR << text;
  throw ErrorResponseException(pbrpc::IO_ERROR, pbrpc::POSIX_ERROR_EIO, text);
}

// Accepts the same two refusals as IsRetriedAfterSizeRefresh in the deallocation code, but reads
// them from the RPC error, because a completion sees a failed call as an error record and not as
// an exception. The two tests need to stay in step, including the message text.
bool IsRetriedDeallocateError(const pbrpc::RPCHeader::ErrorResponse& error) {
  return error.error_type() == pbrpc::CONCURRENT_MODIFICATION ||
         (error.error_type() == pbrpc::INVALID_ARGUMENTS &&
          error.error_message().find("Deallocate behind EoF") != std::string::npos);
}

}  // namespace

// Members are declared so that the control goes first and the cache last.
struct ObjectCacheIO::DirectReadState {
  DirectReadState() : arena(StorageMessageArenaOptions(nullptr, 0)) {}

  // Set only for asynchronous reads. It keeps the cache alive for the completion, whose callback
  // captures a bare `this`.
  std::shared_ptr<ObjectCacheIO> cache;  // null for a synchronous read
  IoCallback io_callback;
  int64_t object_no = 0;
  int64_t offset = 0;
  int64_t length = 0;
  int64_t expected_object_commit_id = 0;
  // The completion reads and updates this marker, so the caller has to keep it valid until its
  // callback has been answered.
  BlockMarkerView* already_read_blocks = nullptr;  // not owned
  int32_t attempt = 1;
  std::shared_ptr<ReadResultView> result;
  google::protobuf::Arena arena;
  osd::StorageServiceRequest* request = nullptr;    // on arena
  osd::StorageServiceResponse* response = nullptr;  // on arena
  std::optional<LatencyHistogramMetric::ScopeTimer> latency;
  RpcControl control;
};

// Destruction runs from the last member up: the control goes before the messages it uses, and the
// context goes before the arena and the source it was created with. The context holds the source's
// address, so a state must stay where it was built; moving the source or reordering the members
// would leave it pointing at dead memory.
struct ObjectCacheIO::DirectWriteState {
  explicit DirectWriteState(const google::protobuf::ArenaOptions& options) : arena(options) {}

  std::shared_ptr<ObjectCacheIO> cache;  // null for a synchronous write
  IoCallback io_callback;
  int64_t object_no = 0;
  int64_t offset = 0;
  int64_t length = 0;
  bool deallocate = false;
  // What prepare_request_cb_ returned; finish_request_cb_ must get the same value back once the
  // request is over.
  bool started = false;
  BufferView ciphertext;  // what an encrypted file sends instead of the caller's bytes
  std::optional<DirectWriteSource> source;
  google::protobuf::Arena arena;
  std::unique_ptr<WriteDataContext> context;
  osd::StorageServiceRequest* request = nullptr;    // on arena
  osd::StorageServiceResponse* response = nullptr;  // on arena
  std::optional<LatencyHistogramMetric::ScopeTimer> latency;
  // Filled only once there are blocks to send, and released together with the state.
  std::optional<WriteInProgress> in_progress;
  RpcControl control;
};

int64_t ObjectCacheIO::ReadDirectlyFromDataService(int64_t object_no, int64_t offset,
                                                   int64_t length, const ReadResultView& result,
                                                   int64_t expected_object_commit_id,
                                                   IoCallback io_callback,
                                                   BlockMarkerView* already_read_blocks,
                                                   int32_t attempt) {
  return ReadDirectlyFromDataService(object_no, offset, length, result,
                                     expected_object_commit_id, /*block_version=*/nullptr,
                                     std::move(io_callback), already_read_blocks, attempt);
}

// Returns the bytes read when synchronous. With a callback it returns `length` as soon as the
// request is sent, and the real count or -5 goes to the callback later. A block version is stored
// only by the synchronous path. `attempt` starts at 1 and is raised by DirectReadFinished when it
// repeats a read after a checksum error.
int64_t ObjectCacheIO::ReadDirectlyFromDataService(int64_t object_no, int64_t offset,
                                                   int64_t length, const ReadResultView& result,
                                                   int64_t expected_object_commit_id,
                                                   int64_t* block_version,
                                                   IoCallback io_callback,
                                                   BlockMarkerView* already_read_blocks,
                                                   int32_t attempt) {
  KCHECK(already_read_blocks == nullptr || config_->is_padding_block_bookkeeping_enabled());
  TraceScope trace("ObjectCacheIO::ReadDirectlyFromDataService::begin",
                   "ObjectCacheIO::ReadDirectlyFromDataService::end");
  if (length == 0) return 0;

  const bool asynchronous = static_cast<bool>(io_callback);
  auto state = std::make_unique<DirectReadState>();
  // Taken first: a cache that no shared pointer owns throws before anything started.
  if (asynchronous) state->cache = shared_from_this();
  state->latency.emplace(&GetObjectCacheMetrics().storage_read_latency);
  state->request =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&state->arena);
  state->response =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&state->arena);
  state->control.SetPriority(config_->GetIoPriority());

  // The request is widened to whole blocks, because checksums cover blocks. With 4096-byte blocks,
  // offset 4000 and length 200 give a begin of 0 and (4000 + 200 + 4095) / 4096 = 2 blocks, so
  // 8192 bytes are read. Offset 5000 and length 3000 give a begin of 4096 and a single block.
  const int64_t aligned_begin = offset / block_size_ * block_size_;
  const int64_t aligned_size =
      (offset - aligned_begin + length + block_size_ - 1) / block_size_ * block_size_;
  osd::ReadRequest* read_request = state->request->mutable_read_request();
  read_request->set_object_number(object_no);
  read_request->set_offset_in_object(static_cast<int32_t>(aligned_begin));
  read_request->set_bytes_to_read(static_cast<int32_t>(aligned_size));
  // The storage service checks its stored CRCs only when a read is repeated.
  read_request->set_verify_crc(attempt > 1);
  if (block_version != nullptr) {
    const Range range(offset, length);
    // Only the first block entry of the answer supplies the version, so the length has to divide
    // down to exactly one block.
    KCHECK_AS(range.size() / block_size_ == 1, "size_cast(range.size() / block_size_) == 1")
        << range << " block size " << block_size_;
    read_request->set_include_block_versions(true);
  }
  // Zero means that the caller expects no particular commit, and the option is then left out of
  // the request.
  if (expected_object_commit_id != 0) {
    read_request->mutable_read_ec_options()->set_expected_object_commit_id(
        expected_object_commit_id);
  }

  if (asynchronous) {
    state->io_callback = std::move(io_callback);
    state->object_no = object_no;
    state->offset = offset;
    state->length = length;
    state->expected_object_commit_id = expected_object_commit_id;
    state->already_read_blocks = already_read_blocks;
    state->attempt = attempt;
    // The completion gets its own view, since the caller's reference may be gone once this
    // function has returned.
    state->result = std::make_shared<ReadResultView>(result);
    // Counted before the send, because the completion may run and give the count back before
    // read() returns.
    direct_operations_.Increase();
    if (Executor* executor = GetThreadCompletionExecutor(); executor != nullptr) {
      state->control.SetCallbackExecutor(executor);
    }
    // From the send on the completion owns the state and may free it before send returns.
    DirectReadState* const sent = state.release();
    sent->control.SetCallback([this, sent] { DirectAsyncReadFinished(sent); },
                              "ObjectCacheIO::DirectAsyncReadFinished");
    try {
      service_->read(&sent->control, sent->request, sent->response,
                     static_cast<uint32_t>(length));
    } catch (...) {
      // A send that throws started nothing: no completion will run.
      std::unique_ptr<DirectReadState> unsent(sent);
      // The cache pointer is moved out first: if the state held the last reference, freeing it
      // would destroy this cache before the count is given back. The exception goes to the caller
      // and the callback is not called.
      const std::shared_ptr<ObjectCacheIO> keep_alive = std::move(unsent->cache);
      unsent.reset();
      direct_operations_.Decrease();
      throw;
    }
    return length;
  }

  const bool started = prepare_request_cb_();
  {
    // The inner block makes finish_request_cb_ run right after the wait, before the answer is
    // processed. A re-read started by DirectReadFinished therefore begins its own prepare and
    // finish pair after this one has ended.
    ScopedCleanup finish([this, started] { finish_request_cb_(started); });
    service_->read(&state->control, state->request, state->response,
                   static_cast<uint32_t>(length));
    state->control.Wait();
  }
  if (block_version != nullptr) {
    // An answer without block entries is reported as version 0.
    const auto& blocks = state->response->read_response().block_metadata();
    *block_version = blocks.empty() ? 0 : blocks.Get(0).block_version();
  }
  return DirectReadFinished(&state->control, *state->response, result, object_no,
                            expected_object_commit_id, offset, length, IoCallback(),
                            already_read_blocks, attempt);
}

// Verifies the answer and places its bytes in the result, for both the synchronous and the
// asynchronous path. Positions in the result and in the marker count from the start of the
// request, while block numbers count from the start of the object. On a checksum error it sends
// the read again and returns that read's value, so for an asynchronous read the callback is then
// left to the new completion.
int64_t ObjectCacheIO::DirectReadFinished(RpcControl* control,
                                          const osd::StorageServiceResponse& response,
                                          const ReadResultView& result, int64_t object_no,
                                          int64_t expected_object_commit_id, int64_t offset,
                                          int64_t length, const IoCallback& io_callback,
                                          BlockMarkerView* already_read_blocks,
                                          int32_t attempt) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  metrics.storage_read_from_osd_blocks.Increment();
  metrics.storage_read_operations.Increment();

  ReadResultView destination = result;
  const BufferView data = control->data();
  // The data part starts at the block holding `offset`.
  const int64_t offset_in_data = offset % block_size_;
  const bool encrypted = config_->is_file_encrypted();
  BufferView target;
  bool data_in_place = false;
  // Encrypted data always goes through a separate buffer whose operations decrypt the bytes as
  // they are written to it. The starting block and the offset inside it must match the request, or
  // the decryption would be out of step with the data.
  if (encrypted) {
    target = destination.AllocateOrGetRange(0, length);
    target.buffer()->SetOperations(CreateDecryptRpcBufferOperations(
        object_no, static_cast<int32_t>(offset / block_size_),
        (object_no * object_size_ + offset) % block_size_));
  } else if (data.size() >= offset_in_data + length) {
    target = data.CreateView(Range(offset_in_data, length));
    data_in_place = true;
  } else {
    target = destination.AllocateOrGetRange(0, length);
  }

  const BlockMetadataList& blocks = response.read_response().block_metadata();
  DirectReadTarget read_target(block_size_, offset, &target);
  std::string error_text;
  // A negative value is a verification failure described in error_text; otherwise it is the number
  // of bytes delivered, which may be less than `length`.
  int64_t n = block_checksummer_->Process(data, blocks, /*requested_blocks=*/nullptr,
                                          &read_target, data_in_place, already_read_blocks,
                                          &error_text);
  if (n < 0) {
    KLOG_ERROR << "File " << file_id_ << " object " << object_no << " attempt " << attempt << " "
               << error_text;
    metrics.cache_read_crc_errors.Increment();
    // Attempts 1 and 2 may be repeated and attempt 3 gives up, so a block is read three times at
    // most. The second and third reads also ask the storage service to check its stored CRCs.
    if (attempt > 2) {
      metrics.cache_read_crc_errors_fatal.Increment();
      throw ErrorResponseException(pbrpc::OBJECT_CHECKSUM_MISMATCH, pbrpc::POSIX_ERROR_NONE,
                                   "Persistent checksum error while reading object.");
    }
    // The io_callback is copied into the new read's state, so this completion may free its own
    // state afterwards. The new read is counted before the old one gives its count back, so the
    // number of running operations does not drop to zero in between.
    return ReadDirectlyFromDataService(object_no, offset, length, result,
                                       expected_object_commit_id, /*block_version=*/nullptr,
                                       io_callback, already_read_blocks, attempt + 1);
  }
  // Block lengths come from the answer; never report more than was asked for.
  n = std::min(n, length);
  metrics.storage_read_size.Add(n, 1);
  metrics.storage_bytes_read.IncrementBy(n);
  // The bytes are plaintext now: the result may keep the buffer without another copy.
  if (encrypted) target.buffer()->ResetOperations();

  // Without a marker the answer is placed in one piece and the missing tail reads as zeros: for
  // length 8192 and n = 5000, 3192 zero bytes follow from position 5000.
  if (already_read_blocks == nullptr) {
    destination.Add(0, target);
    if (n < length) destination.AddZeros(n, length - n);
  } else {
    // Pieces end at block bounds; the k-th piece is the k-th block of the answer.
    int64_t position = 0;
    int32_t entry = 0;
    // Walks the delivered bytes block by block. With 4096-byte blocks, offset 5000 and n = 6000,
    // the first piece is 4096 - 904 = 3192 bytes of block 1 and the second is the remaining 2808
    // bytes of block 2.
    while (position < n) {
      const int64_t in_object = offset + position;
      const int64_t block_number = in_object / block_size_;
      const int64_t piece = std::min<int64_t>(block_size_ - in_object % block_size_, n - position);
      // The entry count is tested before the entry is read, and the block number must match, since
      // the padding flag below would otherwise be taken from the wrong block.
      if (entry >= blocks.size() || blocks.Get(entry).block_number() != block_number) {
        RefuseMalformedAnswer(
            file_id_, object_no,
            "block " + std::to_string(block_number) + " is not entry " + std::to_string(entry) +
                ", range: " + Range(offset, length).ToString() +
                ", buffer_offset: " + std::to_string(position) + ", " +
                response.ShortDebugString());
      }
      const Range piece_range(position, piece);
      // A piece that is already marked keeps the data delivered earlier. A padding block is
      // delivered but left unmarked, so another read with the same marker can still replace it.
      if (!already_read_blocks->IsRangeMarked(piece_range)) {
        if (!blocks.Get(entry).padding_block()) already_read_blocks->SetMarkerForRange(piece_range);
        destination.Add(position, target.CreateView(piece_range));
      }
      position += piece;
      ++entry;
    }
    // Fills what the answer did not cover, again in pieces that end at block bounds, because the
    // first may start inside a block. Marked pieces are left alone, and the zeros are not marked,
    // so they do not count as data read.
    while (position < length) {
      const int64_t in_object = offset + position;
      const int64_t piece =
          std::min<int64_t>(block_size_ - in_object % block_size_, length - position);
      if (!already_read_blocks->IsRangeMarked(Range(position, piece))) {
        destination.AddZeros(position, piece);
      }
      position += piece;
    }
  }

  // Synchronous reads pass an empty callback and use the return value instead.
  if (io_callback) AnswerIoCallback(io_callback, n, file_id_);
  return n;
}

// Runs once the read has ended and takes ownership of the state. A failed call and an exception
// both become -5; a good answer goes to DirectReadFinished, which answers the callback or passes
// it on to a re-read.
void ObjectCacheIO::DirectAsyncReadFinished(DirectReadState* raw_state) {
  std::unique_ptr<DirectReadState> state(raw_state);
  // Keeps this cache alive until the count below is given back.
  const std::shared_ptr<ObjectCacheIO> keep_alive = state->cache;
  KCHECK_AS(static_cast<bool>(state->io_callback), "io_callback");
  try {
    if (!state->control.ParseResponse(state->response)) {
      KLOG_ERROR << "Direct async read of file " << file_id_ << " has failed "
                 << state->control.error().ShortDebugString();
      AnswerIoCallback(state->io_callback, -5, file_id_);
    } else {
      // Answers the callback itself, or hands it to the re-read.
      DirectReadFinished(&state->control, *state->response, *state->result, state->object_no,
                         state->expected_object_commit_id, state->offset, state->length,
                         state->io_callback, state->already_read_blocks, state->attempt);
    }
  } catch (...) {
    // DirectReadFinished answers last and through AnswerIoCallback, which never throws: an
    // exception here means the caller has not been answered yet.
    KLOG_ERROR << "Direct async read of file " << file_id_ << " object " << state->object_no
               << " has failed: " << CurrentExceptionText();
    AnswerIoCallback(state->io_callback, -5, file_id_);
  }
  // The state goes before the count, so its buffers and messages are already freed when the
  // operation stops being counted; keep_alive holds the cache for the last line.
  state.reset();
  direct_operations_.Decrease();
}

// Builds the block metadata, then sends one write or deallocation. Without a callback it waits and
// throws on failure of the steps it runs itself; with one it returns after the send and
// DirectAsyncWriteFinished reports the outcome. A send that throws reaches the caller as an
// exception, without a callback.
void ObjectCacheIO::WriteDirectlyToDataService(int64_t object_no, int64_t offset, int64_t length,
                                               const char* data, bool sync,
                                               IoCallback io_callback, bool deallocate) {
  TraceScope trace("ObjectCacheIO::WriteDirectlyToDataService::begin",
                   "ObjectCacheIO::WriteDirectlyToDataService::end");
  KCHECK(!is_ec_file_);
  const Range range(offset, length);
  // Unaligned ranges pass only if the option allows them and the file has no persistent block
  // length.
  if (!kEnableUnalignedDirectIo.Get() || config_->persistent_block_length()) {
    KCHECK(range.IsAligned(block_size_)) << range << " block size " << block_size_;
  }

  const bool asynchronous = static_cast<bool>(io_callback);
  // Declared before sync_state, so the arena is destroyed while the buffer it borrowed still
  // exists. An asynchronous state outlives this stack frame and therefore gets no such buffer.
  alignas(16) char first_block[kSyncWriteArenaFirstBlockBytes];
  std::optional<DirectWriteState> sync_state;
  std::unique_ptr<DirectWriteState> async_state;
  DirectWriteState* state;
  if (asynchronous) {
    async_state = std::make_unique<DirectWriteState>(StorageMessageArenaOptions(nullptr, 0));
    async_state->cache = shared_from_this();
    state = async_state.get();
  } else {
    sync_state.emplace(StorageMessageArenaOptions(first_block, sizeof(first_block)));
    state = &*sync_state;
  }
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  state->latency.emplace(&metrics.storage_write_latency);
  state->io_callback = std::move(io_callback);
  state->object_no = object_no;
  state->offset = offset;
  state->length = length;
  state->deallocate = deallocate;

  const auto first_block_no = static_cast<int32_t>(offset / block_size_);
  const int64_t offset_in_first_block = offset % block_size_;
  const char* source_bytes = data;
  // The encrypting buffer transforms the bytes during CopyIn and leaves the caller's data
  // unchanged. It belongs to the state so that it lasts until the request is over. A deallocation
  // sends no contents and skips this.
  if (config_->is_file_encrypted() && !deallocate) {
    state->ciphertext = ScopedGlobalBufferPool::GetBufferPool()->AllocateViewWithOperations(
        length, CreateEncryptDecryptBufferOperations(object_no, first_block_no, 0));
    state->ciphertext.CopyIn(Range(0, length), data);
    source_bytes = reinterpret_cast<const char*>(state->ciphertext.data());
  }
  state->source.emplace(block_size_, first_block_no, offset_in_first_block, length, source_bytes,
                        deallocate);
  state->context = block_metadata_builder_->Create(length, &*state->source, &state->arena);
  state->request =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&state->arena);
  state->response =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&state->arena);
  osd::WriteRequest* write_request = state->request->mutable_write_request();
  write_request->set_object_number(object_no);
  write_request->set_sync(sync);
  write_request->set_direct(config_->SendDirectFlag());
  if (sync) metrics.storage_write_with_sync.Increment();

  if (deallocate) {
    // A deallocation is also bounded by the number of bytes that the locally known file size gives
    // this object.
    state->context->ProcessDeallocate(first_block_no, file_size_holder_.BytesInObject(object_no));
    write_request->set_deallocate_blocks(true);
  } else {
    state->context->Process(first_block_no);
  }
  // With no block to send, the write counts as done: the callback is answered on the calling
  // thread, before anything was prepared or counted that would need undoing.
  if (state->context->blocks_added() == 0) {
    if (state->io_callback) state->io_callback(length);
    return;
  }
  write_request->mutable_block_metadata()->Swap(state->context->block_list());
  state->in_progress.emplace();
  trace.Checkpoint("ObjectCacheIO::WriteDirectlyToDataService RPC");
  state->control.SetPriority(config_->GetIoPriority());

  if (asynchronous) {
    // Prepared and counted before the send, since the completion undoes both and may run before
    // write() returns.
    state->started = prepare_request_cb_();
    direct_operations_.Increase();
    if (Executor* executor = GetThreadCompletionExecutor(); executor != nullptr) {
      state->control.SetCallbackExecutor(executor);
    }
    DirectWriteState* const sent = async_state.release();
    sent->control.SetCallback([this, sent] { DirectAsyncWriteFinished(sent); },
                              "ObjectCacheIO::DirectAsyncWriteFinished");
    try {
      service_->write(&sent->control, sent->request, sent->response,
                      sent->context->data_views());
    } catch (...) {
      std::unique_ptr<DirectWriteState> unsent(sent);
      const std::shared_ptr<ObjectCacheIO> keep_alive = std::move(unsent->cache);
      // Copied out because the state is freed before finish_request_cb_ needs the value. The
      // handler then undoes both steps taken before the send, while keep_alive protects the cache.
      const bool started = unsent->started;
      unsent.reset();
      finish_request_cb_(started);
      direct_operations_.Decrease();
      throw;
    }
    return;
  }

  const bool started = prepare_request_cb_();
  {
    ScopedCleanup finish([this, started] { finish_request_cb_(started); });
    service_->write(&state->control, state->request, state->response,
                    state->context->data_views());
    state->control.Wait();
  }
  // A null pointer tells the size holder that the answer carried no new size.
  file_size_holder_.AbsorbWriteAnswer(state->response->has_file_size_update()
                                          ? &state->response->file_size_update()
                                          : nullptr);
  metrics.storage_write_size.Add(length, 1);
  metrics.storage_bytes_written.IncrementBy(length);
  metrics.storage_write_operations.Increment();
}

// Ends an asynchronous write in one of three ways: it answers with the length, answers -5, or
// hands a refused deallocation to a task that then owns the answer. `answered` records which side
// is responsible, so the handler at the end does not answer a second time.
void ObjectCacheIO::DirectAsyncWriteFinished(DirectWriteState* raw_state) {
  std::unique_ptr<DirectWriteState> state(raw_state);
  const std::shared_ptr<ObjectCacheIO> keep_alive = state->cache;
  KCHECK_AS(static_cast<bool>(state->io_callback), "io_callback");
  const IoCallback io_callback = state->io_callback;
  bool answered = false;
  const auto answer = [&](int64_t value) {
    answered = true;
    AnswerIoCallback(io_callback, value, file_id_);
  };
  try {
    // First, so that requests waiting behind this one go on before the caller is answered.
    finish_request_cb_(state->started);
    if (!state->control.ParseResponse(state->response)) {
      const pbrpc::RPCHeader::ErrorResponse error = state->control.error();
      // Only deallocations are repeated here; a plain write with the same error is answered with
      // -5.
      if (state->deallocate && IsRetriedDeallocateError(error)) {
        // Deallocate takes operations_lock_ and cache_mutex_, which this callback thread must
        // not wait for: it runs on a pool thread and answers the callback itself.
        const int64_t object_no = state->object_no;
        const Range range(state->offset, state->length);
        StartTask("ObjectCacheIO::Deallocate", GetDefaultExecutor(),
                  [cache = keep_alive, object_no, range, io_callback] {
                    // Deallocate can still throw after it has called the callback, for example
                    // while dropping the object. The flag is shared between the callback and the
                    // handler below, so such a late exception does not add a -5 to an answer
                    // already given.
                    auto answered_by_retry = std::make_shared<std::atomic<bool>>(false);
                    try {
                      cache->Deallocate(object_no, range,
                                        [cache, answered_by_retry, io_callback](int64_t value) {
                                          answered_by_retry->store(true);
                                          AnswerIoCallback(io_callback, value, cache->file_id_);
                                        });
                    } catch (...) {
                      KLOG_ERROR << "Deallocation of " << range << " of object " << object_no
                                 << " of file " << cache->file_id_
                                 << " has failed: " << CurrentExceptionText();
                      if (!answered_by_retry->load()) {
                        AnswerIoCallback(io_callback, -5, cache->file_id_);
                      }
                    }
                  });
        // Set only after StartTask has returned: if starting the task throws, nobody else will
        // answer and the handler below still sends -5.
        answered = true;
      } else {
        KLOG_ERROR << "Direct async write of file " << file_id_ << " has failed "
                   << error.ShortDebugString();
        answer(-5);
      }
    } else {
      file_size_holder_.AbsorbWriteAnswer(state->response->has_file_size_update()
                                          ? &state->response->file_size_update()
                                          : nullptr);
      ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
      metrics.storage_write_size.Add(state->length, 1);
      metrics.storage_bytes_written.IncrementBy(state->length);
      metrics.storage_write_operations.Increment();
      answer(state->length);
    }
  } catch (...) {
    KLOG_ERROR << "Direct async write of file " << file_id_ << " object " << state->object_no
               << " has failed: " << CurrentExceptionText();
    if (!answered) answer(-5);
  }
  // Frees the request's buffers and messages before the operation stops being counted; keep_alive
  // still holds the cache for the count itself.
  state.reset();
  direct_operations_.Decrease();
}


}  // namespace kelvane
