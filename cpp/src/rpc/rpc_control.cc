#include "rpc/rpc_control.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "metrics/gauge_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "metrics/qualified_metric.h"
#include "net/rpc_frame.h"
#include "rpc/retry_context_trace.h"
#include "rpc/rpc_call_control.h"
#include "rpc/rpc_status_page.h"
#include "tasks/task.h"
#include "threads/foreign_code_hook.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

GlobalConstant<int> kThreadsAsyncRpcCallback("threads.async_rpc_callback", 8, "");

constexpr int64_t kDefaultWaitSliceMs = 2000;
std::atomic<int64_t> wait_slice_ms{kDefaultWaitSliceMs};

constexpr const char* kDefaultCallbackName = "RpcControl::FinishViaCallback";
constexpr const char* kCannotParse = "Cannot parse message data: ";

struct ControlMetrics {
  GaugeMetric blocked_waiting_for_rpc{"/rpc/blocked_waiting_for_rpc",
                                      "Current number of threads waiting for RPCs",
                                      {new MetricUpperLimit(6, 0)}};
  DynamicQualifiedCounterMetric rpc_error_code{"/rpc/rpc_error_code",
                                               "All RPC errors that are returned to the caller."};
};

// Never destroyed: callbacks and waiters may still finish while the process exits.
ControlMetrics& GetControlMetrics() {
  static ControlMetrics* const metrics = new ControlMetrics();
  return *metrics;
}

// Registered at load, like every metric of the library.
[[maybe_unused]] ControlMetrics& kRpcControlAtLoad = GetControlMetrics();

// Raised to 1 with a warning: a pool without workers would never run a callback.
int32_t AsyncCallbackPoolSize() {
  const int threads = kThreadsAsyncRpcCallback.Get();
  if (threads >= 1) return threads;
  KLOG_WARNING << "Option " << kThreadsAsyncRpcCallback.GetName() << "=" << threads
               << " is too small, using 1";
  return 1;
}

// Never destroyed: callbacks of calls still in flight may be queued while the process exits.
Executor* AsyncRpcCallbackPool() {
  static ThreadPoolExecutor* const pool =
      new ThreadPoolExecutor("async_rpc_callback", AsyncCallbackPoolSize());
  return pool;
}

// The enum name, or the decimal value when the schema has no name for it.
std::string ErrnoText(int32_t posix_errno) {
  std::string name = PosixErrnoName(posix_errno);
  return name.empty() ? std::to_string(posix_errno) : name;
}

std::string ErrorTypeText(int32_t error_type) {
  std::string name = ErrorTypeName(error_type);
  return name.empty() ? std::to_string(error_type) : name;
}

// Errnos that callers expect in normal operation; not worth a log line.
bool IsQuietErrno(int32_t posix_errno) {
  switch (posix_errno) {
    case pbrpc::POSIX_ERROR_ENOENT:
    case pbrpc::POSIX_ERROR_EAGAIN:
    case pbrpc::POSIX_ERROR_EEXIST:
    case pbrpc::POSIX_ERROR_ENOTEMPTY:
    case pbrpc::POSIX_ERROR_ENODATA:
      return true;
    default:
      return false;
  }
}

// Parses `bytes` into `message`; bytes beyond what protobuf can address do not parse.
bool ParseFromView(const BufferView& bytes, google::protobuf::Message* message) {
  if (bytes.size() > INT_MAX) return false;
  // The checksum record was verified on receipt; skipped, it leaves no unknown field behind.
  const size_t skip = rpc::LeadingChecksumRecordSize(bytes.data(), bytes.size());
  return message->ParseFromArray(bytes.data() + skip, static_cast<int>(bytes.size() - skip));
}

// Tells the RPC status page that the caller is done with the call, so that its record does
// not stay in flight for ever. The page may fail to build (a bad "rpc_trace_size"); the call
// itself is not affected then.
void ReportControlFinished(uint32_t call_id, int64_t start_time_ns) {
  try {
    rpc::RpcStatusPage::GetInstance()->ControlFinished(call_id, start_time_ns);
  } catch (const std::exception& e) {
    KLOG_DEBUG << "RPC status page not available: " << e.what();
  }
}

}  // namespace

RpcControl::RpcControl() : callback_executor_(AsyncRpcCallbackPool()) {}

Executor* RpcControl::DefaultCallbackExecutor() { return AsyncRpcCallbackPool(); }

RpcControl::~RpcControl() {
  KCHECK(response_data_.response_data_.size() == 0);
  if (response_data_.call_id_ != 0 && !response_data_.completion_reported_) {
    ReportControlFinished(response_data_.call_id_, response_data_.start_time_ns_);
  }
}

void RpcControl::SetTimeoutMs(uint32_t timeout_ms) {
  // A time-out of 0 s would be read as "none" or fail at once: one second is the least.
  options_.request_timeout_s = std::max<int32_t>(1, static_cast<int32_t>(timeout_ms / 1000));
}

void RpcControl::SetDelegationCredentials(const pbrpc::UserCredentials& credentials) {
  owned_delegation_credentials_ = std::make_unique<pbrpc::UserCredentials>(credentials);
  delegation_credentials_ = owned_delegation_credentials_.get();
}

void RpcControl::SetBorrowedDelegationCredentials(const pbrpc::UserCredentials& credentials) {
  delegation_credentials_ = &credentials;
  // Borrowing the copy it already keeps changes nothing.
  if (owned_delegation_credentials_.get() != &credentials) owned_delegation_credentials_.reset();
}

void RpcControl::SetCallback(const std::function<void()>& cb, const char* name) {
  KCHECK(cb);
  cb_ = cb;
  callback_name_ = name;
}

void RpcControl::SetWaitSliceMsForTesting(int64_t milliseconds) {
  wait_slice_ms.store(milliseconds, std::memory_order_relaxed);
}

void RpcControl::RegisterCallControl(RpcCallControl* call_control) {
  MutexLock lock(&mutex_);
  call_control_ = call_control;
  // Registered on the thread that starts the call; only a waiter is bound by its deadline.
  if (!cb_) deadline_ns_ = GetThreadRpcDeadlineNs();
}

void RpcControl::RequestCompleted(const BufferView& message, const BufferView& data,
                                  const pbrpc::RPCHeader::ErrorResponse* error,
                                  std::string&& request_description, void* /*trace_span*/,
                                  int64_t overall_duration_ns, bool first_attempt_successful,
                                  uint32_t call_id, int64_t start_time_ns,
                                  const std::string& latest_target_and_address,
                                  bool run_inline) {
  const bool has_callback = static_cast<bool>(cb_);
  // A failed call may never be parsed: its record leaves the in-flight table now.
  if (error != nullptr && error->has_error_type()) ReportControlFinished(call_id, start_time_ns);
  MutexLock lock(&mutex_);
  ResponseData& r = response_data_;
  r.response_data_ = message;
  r.data_ = data;
  if (error != nullptr && error->has_error_type()) {
    r.error_ = std::make_unique<pbrpc::RPCHeader::ErrorResponse>(*error);
    r.request_description_ = std::move(request_description);
  }
  r.overall_duration_ns_ = overall_duration_ns;
  r.first_attempt_successful_ = first_attempt_successful;
  r.call_id_ = call_id;
  r.start_time_ns_ = start_time_ns;
  r.latest_target_and_address_ = latest_target_and_address;
  call_control_ = nullptr;
  r.request_completed_ = true;
  if (has_callback) {
    lock.unlock();
    InvokeCallback(run_inline);
  } else {
    cond_.NotifyOne();
  }
}

void RpcControl::InterimResponseReceived(uint32_t call_id, int64_t start_time_ns,
                                         const BufferView& message, const BufferView& data,
                                         bool run_inline) {
  // Nobody reads it: queued, it would end a Wait before completion or run a unary caller's
  // callback twice. The retry context warns about such a peer.
  if (!accepts_interim_responses_) return;
  const bool has_callback = static_cast<bool>(cb_);
  MutexLock lock(&mutex_);
  response_data_.call_id_ = call_id;
  response_data_.start_time_ns_ = start_time_ns;
  response_data_.interim_queue_.emplace_back(message, data);
  if (has_callback) {
    lock.unlock();
    InvokeCallback(run_inline);
  } else {
    cond_.NotifyOne();
  }
}

void RpcControl::InvokeCallback(bool run_inline) {
  // Both paths run a copy: a callback may destroy its control.
  if (run_inline || callback_executor_ == nullptr) {
    std::function<void()> cb = cb_;
    // The caller's code may block: the completion loop of this thread lets others take over.
    ScopedForeignCodeHook::BeforeForeignCode();
    cb();
    return;
  }
  StartTask(callback_name_ != nullptr ? callback_name_ : kDefaultCallbackName,
            callback_executor_, cb_);
}

void RpcControl::WaitForCompletionUnmutexed(MutexLock* lock) {
  if (response_data_.request_completed_) return;
  while (true) {
    if (!response_data_.interim_queue_.empty()) return;
    int64_t slice_ms = wait_slice_ms.load(std::memory_order_relaxed);
    if (deadline_ns_ != 0) {
      // The network client notices an attempt's time-out only coarsely: the waiter ends the
      // call at its deadline itself.
      const int64_t remaining_ms = (deadline_ns_ - Clock::Get()->SteadyNow()) / 1000000;
      slice_ms = std::clamp<int64_t>(remaining_ms, 1, slice_ms);
    }
    cond_.WaitForMilliseconds(lock, slice_ms);
    if (response_data_.request_completed_) return;
    if (call_control_ != nullptr && IsCurrentOperationInterrupted()) {
      KLOG_INFO << "Operation canceled, requesting RPC cancel.";
      call_control_->RequestCancel();
    } else if (call_control_ != nullptr && deadline_ns_ != 0 &&
               Clock::Get()->SteadyNow() >= deadline_ns_) {
      call_control_->RequestCancel();
    }
    if (response_data_.request_completed_) return;
  }
}

void RpcControl::WaitInternal() {
  KCHECK(cb_ == nullptr) << "Can't handle for the same RPC with Wait() and a callback";
  GetControlMetrics().blocked_waiting_for_rpc.IncrementBy(1);
  {
    MutexLock lock(&mutex_);
    WaitForCompletionUnmutexed(&lock);
  }
  GetControlMetrics().blocked_waiting_for_rpc.DecrementBy(1);
}

void RpcControl::Wait() {
  WaitInternal();
  MaterializeResponse(response_message_);
  pbrpc::RPCHeader::ErrorResponse error;
  std::string target;
  std::string request_description;
  {
    MutexLock lock(&mutex_);
    if (!ErrorIsSetUnmutexed()) return;
    error = *response_data_.error_;
    target = response_data_.latest_target_and_address_;
    request_description = response_data_.request_description_;
  }
  ThrowError(error, target, request_description);
}

bool RpcControl::ParseResponse(google::protobuf::Message* message) {
  uint32_t call_id;
  int64_t start_time_ns;
  {
    MutexLock lock(&mutex_);
    if (!response_data_.interim_queue_.empty() || !ErrorIsSetUnmutexed()) {
      lock.unlock();
      return MaterializeResponse(message);
    }
    // A failed call keeps no response bytes: drop any that came with the error, so that a
    // callback reading only the outcome leaves the control destructible.
    if (response_data_.request_completed_) response_data_.response_data_.Reset();
    call_id = response_data_.call_id_;
    start_time_ns = response_data_.start_time_ns_;
  }
  ReportToStatusPage(call_id, start_time_ns, /*interim=*/false, nullptr);
  return false;
}

bool RpcControl::MaterializeResponse(google::protobuf::Message* message) {
  // The bytes are taken out under the lock and parsed without it, so that a completing
  // thread never waits for a parse.
  BufferView bytes;
  bool interim = false;
  {
    MutexLock lock(&mutex_);
    if (!response_data_.interim_queue_.empty()) {
      interim = true;
      bytes = std::move(response_data_.interim_queue_.front().first);
      response_data_.interim_queue_.pop_front();
    } else {
      KCHECK(response_data_.request_completed_);
      bytes = std::move(response_data_.response_data_);
      response_data_.response_data_.Reset();
    }
  }
  // An interim response is always parsed; an empty final one leaves the message as it is.
  const bool parsed = message != nullptr && (interim || !bytes.empty());
  const bool parse_failed = parsed && !ParseFromView(bytes, message);
  const uint64_t parsed_size = static_cast<uint64_t>(bytes.size());
  bytes.Reset();

  bool result;
  uint32_t call_id;
  int64_t start_time_ns;
  {
    MutexLock lock(&mutex_);
    ResponseData& r = response_data_;
    if (parse_failed) {
      // An interim failure keeps what the call already knew; a final one replaces it.
      if (r.error_ == nullptr || !interim) {
        r.error_ = std::make_unique<pbrpc::RPCHeader::ErrorResponse>();
      }
      r.error_->set_error_type(pbrpc::INVALID_ARGUMENTS);
      r.error_->set_error_message(kCannotParse + message->InitializationErrorString());
    }
    if (interim) {
      result = !parse_failed;
    } else {
      result = !ErrorIsSetUnmutexed();
      if (!result) {
        const int32_t type = r.error_->error_type();
        GetControlMetrics().rpc_error_code.IncrementBy(
            "code=" +
                (type == pbrpc::ERRNO ? ErrnoText(r.error_->posix_errno()) : ErrorTypeText(type)),
            1);
      }
    }
    call_id = r.call_id_;
    start_time_ns = r.start_time_ns_;
  }
  if (parse_failed) {
    rpc::internal::TraceResponseInvalid(call_id, interim, parsed_size);
  } else if (parsed && rpc::internal::RetryContextTraceEnabled(
                           rpc::internal::RetryContextEvent::kResponseParsed)) {
    rpc::internal::TraceResponseParsed(call_id, interim,
                                       rpc::MessageToMaskedText(*message, /*single_line=*/false));
  }
  ReportToStatusPage(call_id, start_time_ns, interim, message);
  return result;
}

bool RpcControl::ErrorIsSetUnmutexed() const {
  return response_data_.error_ != nullptr && response_data_.error_->has_error_type();
}

void RpcControl::ReportToStatusPage(uint32_t call_id, int64_t start_time_ns, bool interim,
                                    const google::protobuf::Message* message) {
  if (!interim) {
    MutexLock lock(&mutex_);
    response_data_.completion_reported_ = true;
  }
  try {
    rpc::RpcStatusPage::GetInstance()->RpcCompleted(call_id, start_time_ns, interim, message);
  } catch (const std::exception& e) {
    KLOG_DEBUG << "RPC status page not available: " << e.what();
  }
}

void RpcControl::CancelAndWait() {
  GetControlMetrics().blocked_waiting_for_rpc.IncrementBy(1);
  uint32_t call_id;
  int64_t start_time_ns;
  {
    MutexLock lock(&mutex_);
    if (call_control_ != nullptr) call_control_->RequestCancel();
    // Interim responses are dropped unread: the caller may destroy the control once this
    // returns, so only the completion itself may end the wait.
    do {
      response_data_.interim_queue_.clear();
      WaitForCompletionUnmutexed(&lock);
    } while (!response_data_.request_completed_);
    response_data_.response_data_.Reset();
    response_data_.completion_reported_ = true;
    call_id = response_data_.call_id_;
    start_time_ns = response_data_.start_time_ns_;
  }
  ReportControlFinished(call_id, start_time_ns);
  GetControlMetrics().blocked_waiting_for_rpc.DecrementBy(1);
}

void RpcControl::Cancel() {
  MutexLock lock(&mutex_);
  if (call_control_ != nullptr) call_control_->RequestCancel();
}

bool RpcControl::request_completed() const {
  MutexLock lock(&mutex_);
  return response_data_.request_completed_;
}

bool RpcControl::final_response_taken() const {
  MutexLock lock(&mutex_);
  return response_data_.completion_reported_;
}

pbrpc::RPCHeader::ErrorResponse RpcControl::error() const {
  MutexLock lock(&mutex_);
  KCHECK(response_data_.request_completed_);
  KCHECK(response_data_.error_.get() != nullptr);
  return *response_data_.error_;
}

BufferView RpcControl::data() const {
  MutexLock lock(&mutex_);
  KCHECK(response_data_.request_completed_);
  return response_data_.data_;
}

bool RpcControl::FirstAttemptWasSuccessful() const {
  MutexLock lock(&mutex_);
  KCHECK(response_data_.request_completed_);
  return response_data_.first_attempt_successful_;
}

std::string RpcControl::GetLatestTargetAndAddress() const {
  MutexLock lock(&mutex_);
  KCHECK(response_data_.request_completed_);
  return response_data_.latest_target_and_address_;
}

int64_t RpcControl::GetOverallDurationNs() const {
  MutexLock lock(&mutex_);
  KCHECK(response_data_.request_completed_);
  return response_data_.overall_duration_ns_;
}

void RpcControl::ThrowError(const pbrpc::RPCHeader::ErrorResponse& error,
                            const std::string& target, const std::string& request_description) {
  const std::string msg = error.error_message().empty() ? "none given" : error.error_message();
  const std::string redirect = error.has_redirect_target() ? error.redirect_target() : "";
  switch (error.error_type()) {
    case pbrpc::ERRNO: {
      const std::string text = "The server " + target + " returned an error. Error Value: " +
                               ErrnoText(error.posix_errno()) + " Error message: " + msg +
                               redirect;
      if (!IsQuietErrno(error.posix_errno())) KLOG_INFO << text;
      throw PosixErrorException(error.posix_errno(), text);
    }
    case pbrpc::CANCELLED:
      throw PosixErrorException(pbrpc::POSIX_ERROR_EINTR, error.error_message());
    case pbrpc::DEVICE_FULL:
      KLOG_WARNING << "Device reports not having enough resources at the server: " << target
                   << ". Error: " << msg << redirect;
      throw PosixErrorException(pbrpc::POSIX_ERROR_ENOSPC, msg);
    case pbrpc::OUT_OF_QUOTA:
      KLOG_WARNING << "Out of quota: " << target << ". Error: " << msg;
      throw PosixErrorException(pbrpc::POSIX_ERROR_EDQUOT, msg);
    case pbrpc::NETWORK_ERROR:
    case pbrpc::IO_ERROR:
      KLOG_WARNING << "The client encountered a communication error sending a request to the "
                      "server: "
                   << target << ". Error: " << msg << redirect;
      throw ErrorResponseException(error.error_type(), msg);
    default:
      throw ErrorResponseException(
          error.error_type(),
          "The RPC " + request_description + (target.empty() ? "" : "to server " + target) +
              " returned an error: " + ErrorTypeText(error.error_type()) + " Error: " + msg +
              redirect);
  }
}

}  // namespace kelvane
