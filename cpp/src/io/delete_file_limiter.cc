#include "io/delete_file_limiter.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/kelvane_exception.h"
#include "io/segment_options.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// How long a blocked caller sleeps before it looks at its operation's interruption again.
constexpr int64_t kBacklogWaitSliceMs = 1000;

// The limits come from the user: a limit below one would stall every delete for good.
size_t BacklogLimit() { return static_cast<size_t>(std::max(1, kDeleteBacklogLimit.Get())); }
int32_t ConcurrencyLimit() { return std::max(1, kDeleteConcurrencyLimit.Get()); }

}  // namespace

struct DeleteFileLimiter::InFlight {
  std::unique_ptr<osd::StorageService> client;
  std::unique_ptr<osd::StorageServiceRequest> request;
  osd::StorageServiceResponse response;
  RpcControl control;
  // Set when the send itself failed, so that no completion will come.
  std::optional<pbrpc::RPCHeader::ErrorResponse> send_error;
};

DeleteFileLimiter::DeleteFileLimiter() = default;

DeleteFileLimiter::~DeleteFileLimiter() {
  MutexLock lock(&mutex_);
  while (pending_.load() > 0 || !queue_.empty()) all_done_.Wait(&lock);
}

void DeleteFileLimiter::EnqueueDelete(std::unique_ptr<osd::StorageService>&& client,
                                      std::unique_ptr<osd::StorageServiceRequest>&& request,
                                      int32_t priority) {
  pending_.fetch_add(1);
  bool send_now = false;
  {
    MutexLock lock(&mutex_);
    while (queue_.size() >= BacklogLimit()) {
      backlog_space_.WaitForMilliseconds(&lock, kBacklogWaitSliceMs);
      if (IsCurrentOperationInterrupted()) {
        // A wake-up meant for a caller that gives up goes to the next one.
        if (queue_.size() < BacklogLimit()) backlog_space_.NotifyOne();
        lock.unlock();
        ReleasePending();
        throw PosixErrorException(EINTR, "Delete operation interrupted");
      }
    }
    queue_.push_back(Entry{std::move(client), std::move(request), priority});
    GetSegmentMetrics().deletes_in_backlog.Increment();
    send_now = in_flight_.load() < ConcurrencyLimit();
  }
  // Otherwise a completion sends it: each one refills its slot under the same mutex.
  if (send_now) SendQueuedDeletes();
}

void DeleteFileLimiter::SendQueuedDeletes() {
  SegmentMetrics& metrics = GetSegmentMetrics();
  for (;;) {
    Entry entry;
    {
      MutexLock lock(&mutex_);
      if (queue_.empty() || in_flight_.load() >= ConcurrencyLimit()) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
      in_flight_.fetch_add(1);
      metrics.deletes_in_flight.Increment();
      metrics.deletes_in_backlog.DecrementBy(1);
      if (queue_.size() < BacklogLimit()) backlog_space_.NotifyOne();
    }
    Send(std::move(entry));
  }
}

void DeleteFileLimiter::Send(Entry entry) {
  auto owned = std::make_unique<InFlight>();
  owned->client = std::move(entry.client);
  owned->request = std::move(entry.request);
  // A failing device is not waited for: the delete is dropped and counted instead.
  owned->control.SetRetryMode(kRetryOnlyRedirect);
  owned->control.SetPriority(entry.priority);
  InFlight* const sent = owned.release();
  sent->control.SetCallback([this, sent] { DeleteCompleted(sent); },
                            "DeleteFileLimiter::DeleteCompleted");
  try {
    // From here the completion may run (and free `sent`) at any time.
    sent->client->deleteFile(&sent->control, sent->request.get(), &sent->response);
  } catch (...) {
    // Nothing was sent, so no completion will come; the caller's loop refills the slot.
    pbrpc::RPCHeader::ErrorResponse error;
    error.set_error_type(pbrpc::IO_ERROR);
    error.set_posix_errno(pbrpc::POSIX_ERROR_EIO);
    error.set_error_message(CurrentExceptionText());
    sent->send_error = std::move(error);
    GetSegmentMetrics().deletes_in_flight.DecrementBy(1);
    in_flight_.fetch_sub(1);
    FinishDelete(sent, false);
  }
}

void DeleteFileLimiter::DeleteCompleted(InFlight* sent) {
  GetSegmentMetrics().deletes_in_flight.DecrementBy(1);
  in_flight_.fetch_sub(1);
  SendQueuedDeletes();
  FinishDelete(sent, sent->control.ParseResponse(&sent->response));
}

void DeleteFileLimiter::FinishDelete(InFlight* raw_sent, bool succeeded) {
  std::unique_ptr<InFlight> sent(raw_sent);
  if (!succeeded) {
    GetSegmentMetrics().deletes_failed.Increment();
    const pbrpc::RPCHeader::ErrorResponse error =
        sent->send_error.has_value() ? *sent->send_error : sent->control.error();
    KLOG_INFO << "Deleting file data of " << sent->request->storage_file_id()
              << " unsuccessful: " << error.ShortDebugString();
  }
  // Request, response, control and the client with its channel go before the count does:
  // the destructor may run as soon as it reaches zero.
  sent.reset();
  ReleasePending();
}

void DeleteFileLimiter::ReleasePending() {
  // Under the mutex: the destructor, seeing zero, frees the mutex and the condition variable
  // at once, so the last release must be done with both before the destructor can look.
  MutexLock lock(&mutex_);
  if (pending_.fetch_sub(1) == 1) all_done_.NotifyAll();
}

}  // namespace kelvane
