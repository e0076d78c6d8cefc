// Write-back of a cached object's dirty blocks: the synchronous request, the asynchronous one
// (sent by the writer or the "async_writes" pool) with its completion on the thread that read
// the answer, the re-read and re-apply after another client appended to the object, and the
// commit ids of coding rows.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_holder.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_result.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metrics/latency_histogram_metric.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_control.h"
#include "tasks/task.h"
#include "threads/thread_pool_executor.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Shared by every file; its threads prepare and send, and end the write-backs whose object
// was busy when the answer came. Never destroyed: completions may still run at exit.
ThreadPoolExecutor* AsyncWritesPool() {
  static ThreadPoolExecutor* const pool = new ThreadPoolExecutor("async_writes", 30);
  return pool;
}

// The `direct` flag of a write request.
bool DirectFlag(const CacheConfiguration& config, bool direct) {
  return config.SendDirectFlag() && (direct || config.enable_direct_writebacks());
}

void CountWrittenBytes(int64_t bytes) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  metrics.storage_write_size.Add(bytes, 1);
  metrics.storage_bytes_written.IncrementBy(bytes);
  metrics.storage_write_operations.Increment();
}


// Forgets the recorded writes that lie wholly within the first `written` bytes: they reached
// the storage service and need no replay after a later concurrent modification.
void ForgetWrittenRanges(int64_t written, std::vector<Range>* ranges) {
  std::erase_if(*ranges, [written](const Range& range) { return range.End() <= written; });
}

// The first block of a write-back's message arena: room for the request with a whole
// object's block list, so that building it needs no further block.
constexpr int64_t kWriteArenaFirstBlockBytes = 8192;

// A pooled first block for an asynchronous write-back's arena (none without a pool). The
// request is built here and freed on the completion's thread: pooled memory goes back
// through the pool's lock-free stacks instead of the builder's malloc arena.
BufferView PooledArenaBlock() {
  if (!ScopedGlobalBufferPool::IsActive()) return BufferView();
  return ScopedGlobalBufferPool::GetBufferPool()->AllocateView(kWriteArenaFirstBlockBytes);
}

}  // namespace

struct CachedObject::AsyncWrite {
  // Declared before the arena, which uses it until the arena is gone.
  BufferView arena_block = PooledArenaBlock();
  google::protobuf::Arena arena{StorageMessageArenaOptions(
      reinterpret_cast<char*>(arena_block.data()), static_cast<size_t>(arena_block.size()))};
  // Owned by the arena (its messages, the block list included, live there and need no
  // destructor).
  osd::StorageServiceRequest* request = nullptr;
  osd::StorageServiceResponse* response = nullptr;
  std::unique_ptr<WriteDataContext> context;        // its block list is on arena
  std::optional<LatencyHistogramMetric::ScopeTimer> timer;  // in place: no allocation
  RpcControl control;
  int64_t object_bytes = 0;
  bool started = false;
  // Set when the request could not even be sent; the control then never completes.
  std::optional<pbrpc::RPCHeader::ErrorResponse> send_error;
};

bool CachedObject::WriteBackUnmutexed(ObjectLock* lock, bool sync, bool direct,
                                      bool notify_close) {
  KCHECK(!is_ec_file_) << *file_id_ << " object " << object_no_;
  WaitForAsyncWrite(lock);
  if (!dirty_blocks_.IsAnyBlockMarked()) return false;

  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  for (int round = 0;; ++round) {
    try {
      WriteDirtyBlocksToOSD(sync, direct, 0, notify_close, 0, false, nullptr);
      return true;
    } catch (const ErrorResponseException& e) {
      if (e.error_type() != pbrpc::CONCURRENT_MODIFICATION) throw;
      // Another client keeps changing the object: after a bounded number of re-reads the
      // refusal reaches the caller instead of looping for ever.
      if (config_->handle_concurrent_appends() && round < kMaxConcurrentModificationRounds) {
        metrics.cache_handled_concurrent_modification_errors.Increment();
        HandleConcurrentModification();
        continue;
      }
      KLOG_ERROR << "Cannot append " << *file_id_ << " as it was modified "
                 << "concurrently. Local file size "
                 << file_size_holder_->GetFileSize().ShortDebugString()
                 << ". End of dirty data: " << (dirty_blocks_.last_marked_byte() + 1);
      metrics.cache_concurrent_modification_errors.Increment();
      throw;
    }
  }
}

bool CachedObject::WriteBackEc(int64_t object_commit_id, bool repair_overwrite,
                               int64_t expected_object_commit_id,
                               const std::string& lock_owner_id) {
  ObjectLock lock(&mutex_);
  KCHECK(is_ec_file_) << *file_id_ << " object " << object_no_;
  WaitForAsyncWrite(&lock);
  if (!dirty_blocks_.IsAnyBlockMarked()) return false;
  WriteDirtyBlocksToOSD(false, false, expected_object_commit_id, false, object_commit_id,
                        repair_overwrite, &lock_owner_id);
  return true;
}

void CachedObject::WriteDirtyBlocksToOSD(bool sync, bool direct,
                                         int64_t expected_object_commit_id, bool notify_close,
                                         int64_t object_commit_id, bool repair_overwrite,
                                         const std::string* lock_owner_id) {
  TraceScope trace("CachedObject::WriteDirtyBlocksToOSD::begin",
                   "CachedObject::WriteDirtyBlocksToOSD::end");
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.storage_write_latency);

  alignas(16) char first_block[kWriteArenaFirstBlockBytes];
  google::protobuf::Arena arena(StorageMessageArenaOptions(first_block, sizeof(first_block)));
  // Owned by the arena, as the block list swapped into it: a swap across owners would copy
  // every entry.
  auto* request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena);
  auto* response = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena);
  if (lock_owner_id != nullptr) request->set_lock_owner_id(*lock_owner_id);
  osd::WriteRequest* write = request->mutable_write_request();
  write->set_object_number(object_no_);
  write->set_sync(sync);
  write->set_direct(DirectFlag(*config_, direct));
  write->set_notifyclose(notify_close);
  if (expected_truncate_epoch_.has_value()) {
    write->set_overwrite_only_padding_blocks(true);
    write->mutable_expected_filesize()->set_truncate_epoch(*expected_truncate_epoch_);
  }
  if (is_ec_file_) {
    KCHECK_AS(object_commit_id > 0, "ec_object_commit_id > 0") << *file_id_;
    osd::WriteEcOptions* ec = write->mutable_write_ec_options();
    ec->set_object_commit_id(object_commit_id);
    ec->set_repair_overwrite(repair_overwrite);
    if (expected_object_commit_id > 0) ec->add_expected_object_commit_id(expected_object_commit_id);
  }
  if (write->sync()) metrics.storage_write_with_sync.Increment();

  const int64_t object_bytes = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  // Gives the end-of-file token back on every exit without changing the size.
  ScopedCleanup commit([this] { file_size_holder_->CommitWrite(object_no_, Range(0, 0)); });

  const int64_t length = std::max<int64_t>(object_bytes, dirty_blocks_.last_marked_byte() + 1);
  std::unique_ptr<WriteDataContext> context =
      block_metadata_builder_->Create(length, this, &arena);
  context->Process(0);
  if (context->blocks_added() == 0) {
    KCHECK(!dirty_blocks_.IsAnyBlockMarked()) << dirty_blocks_.ToString();
    metrics.cache_current_dirty_objects.IncrementBy(-1);
    timer.Cancel();
    return;
  }

  write->mutable_block_metadata()->Swap(context->block_list());
  const int64_t bytes = static_cast<int64_t>(block_size_) * write->block_metadata_size();
  trace.Checkpoint("CachedObject::WriteDirtyBlocksToOSD::Write RPC");
  {
    RpcControl control;
    control.SetPriority(config_->GetIoPriority());
    metrics.cache_writes_in_progress.IncrementBy(1);
    ScopedCleanup in_progress([&metrics] { metrics.cache_writes_in_progress.IncrementBy(-1); });
    const bool started = prepare_request_cb_();
    ScopedCleanup finish([this, started] { finish_request_cb_(started); });
    storage_service_->write(&control, request, response, context->data_views());
    control.Wait();
  }

  file_size_holder_->AbsorbWriteAnswer(
      response->has_file_size_update() ? &response->file_size_update() : nullptr);
  CountWrittenBytes(bytes);

  if (length > 0) {
    dirty_blocks_.ClearMarkerForRange(Range(0, length));
    KCHECK(!dirty_blocks_.IsAnyBlockMarked())
        << " written " << length << " max dirty is " << (dirty_blocks_.last_marked_byte() + 1);
  }
  ForgetWrittenRanges(length, &unaligned_writes_);
  metrics.cache_current_dirty_objects.IncrementBy(-1);
  is_dirty_.store(false);
  last_writeback_ms_ = Clock::Get()->GetSteadyCoarseMillis();
}

void CachedObject::StartAsyncWriteDirtyBlocksToOSD() {
  TraceScope trace("ObjectCacheIO::StartAsyncWriteDirtyBlocksToOSD::begin",
                   "ObjectCacheIO::StartAsyncWriteDirtyBlocksToOSD::end");
  KCHECK(!write_to_osd_in_progress_) << *file_id_ << " object " << object_no_;
  write_to_osd_in_progress_ = true;
  // Keeps the object in its table until the completion gave it back.
  refcount_.Increase();
  StartTask("CachedObject::AsyncWriteDirtyBlocksToOSD", AsyncWritesPool(),
            [this] { AsyncWriteDirtyBlocksToOSD(); });
}

void CachedObject::StartAsyncWriteDirtyBlocksHere(ObjectLock* lock) {
  TraceScope trace("ObjectCacheIO::StartAsyncWriteDirtyBlocksToOSD::begin",
                   "ObjectCacheIO::StartAsyncWriteDirtyBlocksToOSD::end");
  KCHECK(lock != nullptr);
  KCHECK(!write_to_osd_in_progress_) << *file_id_ << " object " << object_no_;
  const std::optional<int64_t> object_bytes =
      file_size_holder_->TryPrepareWriteAndMaybeLockEofObject(object_no_);
  if (!object_bytes.has_value()) {
    StartAsyncWriteDirtyBlocksToOSD();
    return;
  }
  write_to_osd_in_progress_ = true;
  // Kept until the completion; the caller's own reference keeps the object while this runs.
  refcount_.Increase();
  std::unique_ptr<AsyncWrite> write = ListDirtyBlocksUnmutexed(*object_bytes);
  if (write == nullptr) {
    refcount_.Decrease();
    return;
  }
  SendAsyncWrite(std::move(write), /*mutex_held=*/true);
}

void CachedObject::AsyncWriteDirtyBlocksToOSD() {
  std::unique_ptr<AsyncWrite> write;
  {
    ObjectLock lock(&mutex_);
    KCHECK(write_to_osd_in_progress_) << "Set by path deciding that we get here";
    write = ListDirtyBlocksUnmutexed(file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_));
  }
  if (write == nullptr) {
    // Last: the object may be removed as soon as the reference is gone.
    refcount_.Decrease();
    return;
  }
  SendAsyncWrite(std::move(write), /*mutex_held=*/false);
}

std::unique_ptr<CachedObject::AsyncWrite> CachedObject::ListDirtyBlocksUnmutexed(
    int64_t object_bytes) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  auto write = std::make_unique<AsyncWrite>();
  write->object_bytes = object_bytes;
  write->context = block_metadata_builder_->Create(write->object_bytes, this, &write->arena);
  write->context->Process(0);
  KCHECK(!is_ec_file_) << *file_id_ << " object " << object_no_;
  write->timer.emplace(&metrics.storage_write_latency);
  write->request =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&write->arena);
  write->response =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&write->arena);
  osd::WriteRequest* request = write->request->mutable_write_request();
  request->set_object_number(object_no_);
  request->mutable_block_metadata()->Swap(write->context->block_list());
  request->set_sync(false);
  request->set_direct(DirectFlag(*config_, false));

  if (write->context->blocks_added() == 0) {
    write->timer->Cancel();
    KCHECK(!dirty_blocks_.IsAnyBlockMarkedInRange(Range(0, write->object_bytes)))
        << "File: " << *file_id_
        << " with size: " << file_size_holder_->GetFileSize().ShortDebugString() << ". "
        << dirty_blocks_.ToString();
    file_size_holder_->CommitWrite(object_no_, Range(0, 0));
    write_to_osd_in_progress_ = false;
    async_write_done_.NotifyAll();
    last_writeback_ms_ = Clock::Get()->GetSteadyCoarseMillis();
    return nullptr;
  }
  return write;
}

void CachedObject::SendAsyncWrite(std::unique_ptr<AsyncWrite> write, bool mutex_held) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  // Writers wait in WaitForAsyncWrite until the completion, so the listed blocks stay as
  // they are while the request uses them.
  metrics.cache_writes_in_progress.IncrementBy(1);
  CountWrittenBytes(static_cast<int64_t>(block_size_) *
                    write->request->write_request().block_metadata_size());
  write->control.SetPriority(config_->GetIoPriority());
  write->started = prepare_request_cb_();
  AsyncWrite* const sent = write.release();
  // The completion runs on the thread that read the answer: it waits for no lock there.
  sent->control.SetCallbackExecutor(nullptr);
  sent->control.SetCallback(
      [this, sent] { AsyncWriteDirtyBlocksResponseHandler(sent, /*on_completing_thread=*/true); },
      "CachedObject::AsyncWriteDirtyBlocksResponseHandler");
  try {
    storage_service_->write(&sent->control, sent->request, sent->response,
                            sent->context->data_views());
  } catch (...) {
    // Nothing was sent, so no completion will come: end the write-back here as a failed one.
    pbrpc::RPCHeader::ErrorResponse error;
    error.set_error_type(pbrpc::IO_ERROR);
    error.set_posix_errno(pbrpc::POSIX_ERROR_EIO);
    error.set_error_message(CurrentExceptionText());
    sent->send_error = std::move(error);
    if (mutex_held) {
      StartTask("CachedObject::AsyncWriteDirtyBlocksResponseHandler", AsyncWritesPool(),
                [this, sent] { AsyncWriteDirtyBlocksResponseHandler(sent, false); });
    } else {
      AsyncWriteDirtyBlocksResponseHandler(sent, false);
    }
  }
}

void CachedObject::AsyncWriteDirtyBlocksResponseHandler(AsyncWrite* raw_write,
                                                        bool on_completing_thread) {
  std::unique_ptr<AsyncWrite> write(raw_write);
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  // Kept until the end: the drop below needs the owner, which may be gone already.
  std::shared_ptr<ObjectCacheIO> owner = object_cache_.lock();
  metrics.cache_writes_in_progress.IncrementBy(-1);
  finish_request_cb_(write->started);

  const bool success =
      !write->send_error.has_value() && write->control.ParseResponse(write->response);
  if (success) {
    config_->set_deferred_writeback_allowed(true);
    try {
      file_size_holder_->AbsorbWriteAnswer(write->response->has_file_size_update()
                                               ? &write->response->file_size_update()
                                               : nullptr);
    } catch (...) {
      // A size record the holder refuses must not end the process on a completing thread.
      KLOG_ERROR << "Async. write of " << *file_id_ << " (" << object_no_
                 << ") has an answer that cannot be applied: "
                 << CurrentExceptionText();
    }
  } else {
    const pbrpc::RPCHeader::ErrorResponse error =
        write->send_error.has_value() ? *write->send_error : write->control.error();
    std::string message =
        "Async. write of " + *file_id_ + " (" + std::to_string(object_no_) + ") has failed";
    if (error.error_type() == pbrpc::OUT_OF_QUOTA) {
      message += " because quota is exceeded.";
    } else {
      message += ": " + error.ShortDebugString();
    }
    if (error.error_type() != pbrpc::FILE_IS_NOT_FROZEN) KLOG_WARNING << message;
    // Later write-backs of the file are synchronous until an asynchronous one succeeds.
    config_->set_deferred_writeback_allowed(false);
  }
  if (!on_completing_thread) {
    EndAsyncWrite(std::move(write), success, std::move(owner), nullptr);
    return;
  }
  // The RPC thread must not wait for the mutex: its holder may wait for an answer that this
  // thread is to read. A busy object ends the write-back on the pool instead.
  std::unique_lock<ObjectMutex> held(mutex_, std::try_to_lock);
  if (!held.owns_lock()) {
    AsyncWrite* const pending = write.release();
    StartTask("CachedObject::EndAsyncWrite", AsyncWritesPool(),
              [this, pending, success, owner = std::move(owner)]() mutable {
                EndAsyncWrite(std::unique_ptr<AsyncWrite>(pending), success, std::move(owner),
                              nullptr);
              });
    return;
  }
  EndAsyncWrite(std::move(write), success, std::move(owner), &held);
}

void CachedObject::EndAsyncWrite(std::unique_ptr<AsyncWrite> write, bool success,
                                 std::shared_ptr<ObjectCacheIO> owner,
                                 std::unique_lock<ObjectMutex>* held) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  const int64_t object_no = object_no_;
  int32_t references = 0;
  {
    std::optional<ObjectLock> lock;
    if (held == nullptr) lock.emplace(&mutex_);
    if (success) {
      if (write->object_bytes > 0) {
        dirty_blocks_.ClearMarkerForRange(Range(0, write->object_bytes));
        ForgetWrittenRanges(write->object_bytes, &unaligned_writes_);
      }
      if (!dirty_blocks_.IsAnyBlockMarked()) {
        metrics.cache_current_dirty_objects.IncrementBy(-1);
        is_dirty_.store(false);
      }
    }
    // After a failure the dirty marks stay: a later write-back sends the data again.
    references = refcount_.GetReferences();
    file_size_holder_->CommitWrite(object_no_, Range(0, 0));
    write_to_osd_in_progress_ = false;
    async_write_done_.NotifyAll();
    last_writeback_ms_ = Clock::Get()->GetSteadyCoarseMillis();
    if (held != nullptr) held->unlock();
  }
  // The timer records the latency; the request's views on the cached blocks go.
  write.reset();
  // From here the object may be removed by another thread: only locals are used.
  refcount_.Decrease();
  if (success && owner != nullptr && references <= 2) {
    owner->TryDropIfClean(object_no, /*holding_reference=*/false);
  }
}

void CachedObject::HandleConcurrentModification() {
  const int64_t local_bytes = ValidBytes();
  // The record as stored: the update below is compared against it as stored.
  const FileSizeRecord record = file_size_holder_->GetRealFileSize();

  allocated_blocks_.SetMarkerForRange(Range(0, object_size_));
  BufferView saved;
  bool read_from_cache = false;
  if (local_bytes > 0) {
    saved = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(local_bytes);
    ReadResultCollector collector(local_bytes, saved.data());
    ReadUnmutexed(0, local_bytes, collector.GetView(), false, &read_from_cache, nullptr);
  }

  // Discarding forgets the record of our writes; they are replayed below and stay recorded
  // until a write-back carries them.
  const std::vector<Range> recorded = std::move(unaligned_writes_);
  const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
  DiscardData(false);
  // The replay below counts the object as dirty again.
  if (was_dirty) GetObjectCacheMetrics().cache_current_dirty_objects.IncrementBy(-1);

  // The storage service's copy, which now includes the other client's bytes.
  const int64_t aligned_bytes = (local_bytes + block_size_ - 1) / block_size_ * block_size_;
  int64_t storage_bytes = 0;
  if (aligned_bytes > 0) {
    ReadResultCollector collector(aligned_bytes, nullptr);
    storage_bytes =
        ReadUnmutexed(0, aligned_bytes, collector.GetView(), false, &read_from_cache, nullptr);
    KCHECK_AS(!read_from_cache, "read_from_cache == false") << *file_id_ << " " << object_no_;
  }

  const int64_t new_size =
      (record.has_logical_size_in_bytes() ? record.logical_size_in_bytes() : 0) +
      storage_bytes - local_bytes;
  pbrpc::OSDWriteResponse update;
  update.set_size_in_bytes(new_size);
  if (record.has_truncate_epoch()) update.set_truncate_epoch(record.truncate_epoch());
  int64_t allocated = 0;
  for (const auto& allocation : record.allocated_size_record()) {
    allocated += allocation.allocated_size_in_bytes();
  }
  if (allocated > 0) update.set_allocated_size_in_bytes(allocated);
  file_size_holder_->Update(update, false, false);

  // Our own writes again, on top of the other client's data. Only what was saved can be
  // replayed: a recorded range behind the saved bytes is cut or skipped.
  std::vector<Range> replayed;
  for (const Range& range : recorded) {
    if (range.Begin() >= local_bytes || range.size() <= 0) continue;
    const Range replay(range.Begin(), std::min(range.End(), local_bytes) - range.Begin());
    WriteUnmutexed(nullptr, replay, reinterpret_cast<const char*>(saved.data()) + replay.Begin(),
                   false, false);
    replayed.push_back(replay);
  }
  unaligned_writes_ = std::move(replayed);
}

void CachedObject::UpdateEcObjectCommit(const std::string& lock_owner_id,
                                        int64_t expected_object_commit_id,
                                        int64_t new_object_commit_id) {
  if (expected_object_commit_id == new_object_commit_id) return;
  ObjectLock lock(&mutex_);
  KCHECK_AS(expected_object_commit_id > 0, "expected_object_commit_id > 0") << *file_id_;
  KCHECK_AS(expected_object_commit_id < new_object_commit_id,
            "expected_object_commit_id < new_object_commit_id")
      << expected_object_commit_id << " >= " << new_object_commit_id;
  RpcControl control;
  control.SetPriority(config_->GetIoPriority());
  google::protobuf::Arena arena(StorageMessageArenaOptions());
  auto* request = google::protobuf::Arena::Create<osd::StorageServiceRequest>(&arena);
  auto* response = google::protobuf::Arena::Create<osd::StorageServiceResponse>(&arena);
  request->set_lock_owner_id(lock_owner_id);
  osd::UpdateEcObjectCommitIdRequest* update =
      request->mutable_update_ec_object_commit_id_request();
  update->set_object_number(object_no_);
  update->set_new_object_commit_id(new_object_commit_id);
  update->set_expected_object_commit_id(expected_object_commit_id);
  LatencyHistogramMetric::ScopeTimer timer(&GetObjectCacheMetrics().storage_write_latency);
  storage_service_->updateEcObjectCommitId(&control, request, response);
  const bool started = prepare_request_cb_();
  ScopedCleanup finish([this, started] { finish_request_cb_(started); });
  control.Wait();
}

}  // namespace kelvane
