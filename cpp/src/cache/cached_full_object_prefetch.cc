// A full object's read-ahead without a waiting thread: the storage read is sent under an
// asynchronous hold of the object's mutex, and its completion absorbs the answer, retries a
// CRC mismatch with server-side verification (the synchronous read's attempts) and
// ends the hold, which wakes only the readers waiting for this object. The completion runs on
// the thread that completes the call when nothing in it has to wait, which saves a pool
// hand-off and a wake-up per object; what may wait goes to the RPC callback pool.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "cache/cache_configuration.h"
#include "cache/cached_full_object.h"
#include "cache/object_cache_metrics.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metrics/latency_histogram_metric.h"
#include "rpc/rpc_control.h"
#include "tasks/task.h"
#include "threads/no_wait_scope.h"
#include "threads/record_recycler.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"

namespace kelvane {

struct CachedFullObject::PrefetchRead {
  PrefetchRead() : arena(StorageMessageArenaOptions(first_block, sizeof(first_block))) {}

  // On the completion's thread, before the record is kept: what it allocated is freed there.
  void Finish() {
    control.reset();
    done = nullptr;
    arena.Reset();
    request = nullptr;
    response = nullptr;
  }
  // On the sending thread, for its next read-ahead. The arena's first block serves only the
  // thread that reset it last, so it is reset here again (nothing is left to free by then).
  void Renew() {
    arena.Reset();
    request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena);
    response = google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena);
    retry_mode = kRetryUndefined;
    attempt = 0;
    started = false;
    sent_ns = 0;
  }

  // Holds the request and the parsed answer of an object of 32 blocks (about 4 KiB), so that
  // a read costs no arena blocks, each a malloc here and a free on the completion's thread.
  alignas(16) char first_block[8192];
  google::protobuf::Arena arena;
  osd::StorageServiceRequest* request = nullptr;
  osd::StorageServiceResponse* response = nullptr;
  std::optional<RpcControl> control;  // one per attempt, in place
  PrefetchReadCallback done;
  // The sender's, so that a resend from the completion's thread follows the same retries.
  RpcRetryMode retry_mode = kRetryUndefined;
  int attempt = 0;
  bool started = false;  // the request gate's answer for this attempt
  int64_t sent_ns = 0;
};

namespace {

// Finished read-aheads' records for the next ones: a new record is an 8 KiB allocation that
// the completion's thread frees, and the reader paid for that cross-thread free in the C
// library's bins. 128 records cover eight readers' windows; the process keeps at most 1 MiB.
constexpr size_t kKeptPrefetchReads = 128;

}  // namespace

RecordRecycler<CachedFullObject::PrefetchRead>& CachedFullObject::PrefetchReads() {
  // Completions may end while the process exits.
  static auto* recycler = new RecordRecycler<PrefetchRead>(kKeptPrefetchReads);
  return *recycler;
}

bool CachedFullObject::StartPrefetchRead(PrefetchReadCallback done, int64_t* bytes) {
  {
    ObjectLock lock(&mutex_);
    if (object_size_ > 0 && !present_blocks_.IsRangeMarked(Range(0, object_size_))) {
      std::unique_ptr<PrefetchRead> read = PrefetchReads().Take();
      read->Renew();
      read->done = std::move(done);
      read->retry_mode = GetCurrentRpcRetryMode();
      pending_operations_.fetch_add(1);
      GetObjectCacheMetrics().cache_prefetches_in_flight.IncrementBy(1);
      mutex_.BeginAsyncHold();
      try {
        SendPrefetchRead(read.get());
      } catch (...) {
        // Nobody waits yet: the lock is still held.
        mutex_.ClearAsyncHold();
        // As a synchronous read that fails: nothing of the object is taken as present.
        Reset({});
        pending_operations_.fetch_sub(1);
        GetObjectCacheMetrics().cache_prefetches_in_flight.DecrementBy(1);
        read->Finish();
        PrefetchReads().Give(std::move(read));
        throw;
      }
      // The completion owns it now; it waits for this lock before it touches anything.
      static_cast<void>(read.release());
      return true;
    }
  }
  return CachedObject::StartPrefetchRead(std::move(done), bytes);
}

void CachedFullObject::SendPrefetchRead(PrefetchRead* read) {
  // A retry's completion runs as the previous control's callback, which may end its control.
  RpcControl& control = read->control.emplace();
  control.SetPriority(config_->GetIoPriority());
  // On the completing thread: CompletePrefetchRead decides where the completion runs.
  control.SetCallbackExecutor(nullptr);
  control.SetCallback([this, read] { CompletePrefetchRead(read); },
                      "CachedFullObject::CompletePrefetchRead");
  read->response->Clear();
  // The storage service checks its stored CRCs only when a read is repeated.
  FillReadRequest(0, object_size_, read->attempt > 0, read->request->mutable_read_request());
  read->started = prepare_request_cb_();
  read->sent_ns = Clock::Get()->SteadyNow();
  try {
    storage_service_->read(&control, read->request, read->response,
                           static_cast<uint32_t>(object_size_));
  } catch (...) {
    finish_request_cb_(read->started);
    throw;
  }
}

namespace {

constexpr char kFinishTaskName[] = "CachedFullObject::FinishPrefetchRead";

}  // namespace

void CachedFullObject::CompletePrefetchRead(PrefetchRead* read) {
  // The hold cannot be resumed at once while the sender (perhaps this very thread, inside its
  // send) still holds the mutex or a hit still copies out.
  if (mutex_.TryResumeAsyncHold()) {
    NoWaitScope no_wait;
    FinishPrefetchRead(read);
    return;
  }
  ResumeOnPool(read, &CachedFullObject::FinishPrefetchRead);
}

void CachedFullObject::ResumeOnPool(PrefetchRead* read,
                                    void (CachedFullObject::*step)(PrefetchRead*)) {
  StartTask(kFinishTaskName, RpcControl::DefaultCallbackExecutor(), [this, read, step] {
    mutex_.ResumeAsyncHold();
    (this->*step)(read);
  });
}

void CachedFullObject::FinishPrefetchRead(PrefetchRead* raw_read) {
  std::unique_ptr<PrefetchRead> read(raw_read);
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  int64_t bytes = -1;
  std::exception_ptr error;
  bool in_cache = false;
  try {
    int64_t received;
    {
      LatencyHistogramMetric::ScopeTimer timer(&metrics.storage_read_latency, read->sent_ns);
      // First, so that requests waiting behind this one go on.
      finish_request_cb_(read->started);
      RpcControl& control = *read->control;
      if (!control.ParseResponse(read->response)) {
        RpcControl::ThrowError(control.error(), control.GetLatestTargetAndAddress(),
                               "read ");
      }
      received = AbsorbReadAnswer(control, *read->response, {}, 0, object_size_);
    }
    if (received < 0) {
      CountChecksumMismatch(&read->attempt);
      // The hold goes on: the next attempt's completion resumes it.
      if (NoWaitScope::Active()) {
        // A send may wait for its connection.
        mutex_.unlock();
        ResumeOnPool(read.release(), &CachedFullObject::ResendPrefetchRead);
        return;
      }
      ResendPrefetchRead(read.release());
      return;
    }
    in_cache = true;
    bytes = DeliverUnmutexed(0, object_size_, std::max(ValidBytes(), received),
                             /*result=*/nullptr, /*is_prefetch=*/true, /*already_read=*/nullptr);
  } catch (...) {
    if (!in_cache) Reset({});
    bytes = -1;
    error = std::current_exception();
  }
  EndPrefetchRead(std::move(read), bytes, std::move(error));
}

void CachedFullObject::ResendPrefetchRead(PrefetchRead* raw_read) {
  std::unique_ptr<PrefetchRead> read(raw_read);
  try {
    ScopedRpcRetryMode retry_mode(read->retry_mode, /*force=*/true);
    SendPrefetchRead(read.get());
  } catch (...) {
    // As a synchronous read that fails: nothing of the object is taken as present.
    Reset({});
    EndPrefetchRead(std::move(read), -1, std::current_exception());
    return;
  }
  // Its completion owns it now; it resumes the hold once this lets the mutex go.
  static_cast<void>(read.release());
  mutex_.unlock();
}

void CachedFullObject::EndPrefetchRead(std::unique_ptr<PrefetchRead> read, int64_t bytes,
                                       std::exception_ptr error) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  mutex_.EndAsyncHoldAndUnlock();
  pending_operations_.fetch_sub(1);
  metrics.cache_prefetches_in_flight.DecrementBy(1);
  if (error == nullptr) metrics.cache_objects_prefetched.Increment();
  PrefetchReadCallback done = std::move(read->done);
  read->Finish();
  PrefetchReads().Give(std::move(read));
  if (error != nullptr && NoWaitScope::Active()) {
    // A failure is logged on its way up, and may be retried there. The exception goes along
    // whole: no reference stays behind on this thread.
    StartTask(kFinishTaskName, RpcControl::DefaultCallbackExecutor(),
              [done = std::move(done), bytes, error = std::move(error)] { done(bytes, error); });
    return;
  }
  done(bytes, error);
}

}  // namespace kelvane
