/*
 * Carries one RPC from its first attempt to its single completion, retrying in between. Call asks
 * the channel for a connection, SendRpc prepares, signs and sends the message, and the answer
 * arrives through Finish, HandleInterimResponse or Fail. Fail lets ApplyRetryPolicy choose between
 * another attempt, which starts in DelayedCall on a "delayed_call" thread, and an error for the
 * control. Completion hands the result to the control and then deletes the context, so nothing may
 * touch it afterwards. mutex_ guards the request handle, the in-flight flag and the retry timer,
 * which RequestCancel may read from another thread.
 */
#include "rpc/retry_context.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "base/string_util.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/latency_log.h"
#include "metrics/metric_status_page_note_filter.h"
#include "metrics/qualified_metric.h"
#include "net/buffer_view.h"
#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/rpc_client.h"
#include "net/target_connection.h"
#include "net/target_descriptor.h"
#include "rpc/access_key_repository.h"
#include "rpc/call_id.h"
#include "rpc/retry_context_trace.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_status_page.h"
#include "rpc/service_endpoint.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

// Applies only to errors that IsQuietError accepts: ApplyRetryPolicy keeps such a retry out of the
// log while attempts() is at most this value.
GlobalConstant<int> rpc_log_internal_error_after(
    "rpc_log_internal_error_after", 1,
    "Log internal error RPC responses after this number of attempts");
// At the default of 0 this silences nothing, because the test is attempts() < 0. With 3, retries
// are logged only once attempts() has reached 3.
GlobalConstant<int> rpc_log_errors_after("rpc_log_errors_after", 0,
                                         "Log RPC error responses after this number of attempts");
// A call that keeps failing warns about its retries at most this often.
constexpr int64_t kRetryWarningIntervalNs = int64_t{60} * 1000 * 1000 * 1000;

// Read once, when GetDelayedCallExecutor builds the pool; a later change does not resize it.
GlobalConstant<int> delayed_call_threads("threads.delayed_call", 8,
                                         "Number of threads for the delayed_call executor");
GlobalConstant<bool> enable_latency_log_retry_context(
    "enable_latency_log_retry_context", false, "Enable latency log for component retry_context");

// The metrics and the latency log are never destroyed: network and "delayed_call" threads may
// still complete calls while the process exits.
CounterMetric& Retries() {
  static CounterMetric* const metric = new CounterMetric("/rpc/retries", "Number of RPC retries");
  return *metric;
}

GaugeMetric& ScheduledDelayedCalls() {
  static GaugeMetric* const metric =
      new GaugeMetric("/rpc/scheduled_delayed_calls", "Number of call waiting to be retried",
                      {new MetricUpperLimit(7, 0)});
  return *metric;
}

DynamicQualifiedCounterMetric& ChannelErrorCodes() {
  static DynamicQualifiedCounterMetric* const metric = new DynamicQualifiedCounterMetric(
      "/rpc/rpc_channel_error_code",
      "All RPC error codes that were received and potentially retried.");
  return *metric;
}

LatencyLog& RetryContextLatencyLog() {
  static LatencyLog* const log =
      new LatencyLog("retry_context", "interface_id,proc_id", enable_latency_log_retry_context);
  return *log;
}

// Calls each accessor while the program loads, so the metrics and the log exist before the first
// RPC. It must stay below the definition of enable_latency_log_retry_context: variables of one
// source file are initialized from top to bottom, and the latency log takes that setting.
[[maybe_unused]] const bool kRetryContextAtLoad =
    (Retries(), ScheduledDelayedCalls(), ChannelErrorCodes(), RetryContextLatencyLog(), true);

// The retry delay when neither channel nor control sets one: the client options' default.
constexpr int32_t kDefaultRetryDelayS = 10;
// The request time-out when neither channel nor control sets one: the client options'
// default.
constexpr int64_t kDefaultRequestTimeoutS = 600;
// The longest retry delay a timer can take with its 5 % of jitter.
constexpr int64_t kMaxRetryDelayS = kMaxTimerDelayMs / 1050;

// The warnings about unknown access keys come first, then once per this many.
constexpr uint64_t kAccessKeyWarningInterval = 100;
// One counter for each kind of key, so that a flood of one warning does not use up the turns of
// the other.
std::atomic<uint64_t> unknown_access_key_warnings{0};
std::atomic<uint64_t> unknown_access_context_warnings{0};

// fetch_add returns the value before the increment, so the first call sees 0 and warns, the next
// 99 stay silent, and the 101st sees 100 and warns again. Relaxed order is enough, as nothing else
// depends on the counter.
bool TakeWarningTurn(std::atomic<uint64_t>* counter) {
  return counter->fetch_add(1, std::memory_order_relaxed) % kAccessKeyWarningInterval == 0;
}

// The key id and signing key to sign with: `access_key_id` is a key id, or "@" and the name
// of an access context, whose key answers only to the uid that registered it.
std::optional<AccessKeyBinding> LookUpAccessKey(const std::string& access_key_id,
                                                std::optional<uid_t> caller_uid) {
  const AccessKeyRepository& repository = AccessKeyRepository::GetInstance();
  if (IsAccessContext(access_key_id)) {
    // A context name means nothing without the uid that registered it, so a call made outside an
    // operation context finds no key here.
    if (!caller_uid.has_value()) return std::nullopt;
    AccessKeyBinding binding = repository.GetAccessKeyForContext(access_key_id, *caller_uid);
    // The repository reports an unknown key as an empty signing key; both branches turn that into
    // nullopt, so that a caller cannot sign with an empty key by accident.
    if (binding.signing_key.empty()) return std::nullopt;
    return binding;
  }
  std::string signing_key = repository.GetAccessKey(access_key_id);
  if (signing_key.empty()) return std::nullopt;
  return AccessKeyBinding{access_key_id, std::move(signing_key)};
}

// The error's type name, or for ERRNO the name of its POSIX error; the number when unnamed.
std::string ErrorCodeName(const pbrpc::RPCHeader::ErrorResponse& error) {
  // The generated _Name functions return an empty string for a value the enum does not know, for
  // instance one sent by a newer peer. The number then keeps such codes apart in the metric.
  std::string name;
  if (error.error_type() == pbrpc::ERRNO) {
    name = pbrpc::POSIXErrno_Name(error.posix_errno());
    if (name.empty()) name = std::to_string(static_cast<int>(error.posix_errno()));
  } else {
    name = pbrpc::ErrorType_Name(error.error_type());
    if (name.empty()) name = std::to_string(static_cast<int>(error.error_type()));
  }
  return name;
}

// Log lines and give-up messages take their protobuf text from here, so that the masking of
// MessageToMaskedText applies to them as well.
std::string SingleLine(const google::protobuf::Message& message) {
  return MessageToMaskedText(message, /*single_line=*/true);
}

pbrpc::RPCHeader::ErrorResponse MakeError(pbrpc::ErrorType type, const std::string& message) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(message);
  return error;
}

// The timer of one delayed retry and its name, which the timer only points to: both live as
// long as the last reference to the timer, which the timer wheel may hold after the context
// that made it is gone.
struct NamedTimer {
  NamedTimer(std::string timer_name, std::function<void()> callback, Executor* executor)
      : name(std::move(timer_name)), timer(name.c_str(), std::move(callback), executor) {}

  // Declared before the timer on purpose: members are built in this order and destroyed in
  // reverse, so the characters the timer points to exist for its whole life.
  const std::string name;
  RegisteredTimer timer;
};

std::shared_ptr<RegisteredTimer> MakeNamedTimer(const std::string& name,
                                                std::function<void()> callback,
                                                Executor* executor) {
  auto named = std::make_shared<NamedTimer>(name, std::move(callback), executor);
  // This aliasing pointer refers to the timer but shares ownership of the whole NamedTimer. A
  // holder that knows only the RegisteredTimer therefore keeps the name alive too.
  return std::shared_ptr<RegisteredTimer>(named, &named->timer);
}

int64_t SteadyNow() { return Clock::Get()->SteadyNow(); }

// Interim responses to calls that do not accept them come from a misbehaving peer, possibly
// on every call: warn at most once per interval, with the number dropped meanwhile.
constexpr int64_t kDroppedInterimWarningIntervalNs = 10'000'000'000;

void WarnDroppedInterimResponse(const char* method_name, const std::string& request_description,
                                uint32_t initial_call_id) {
  // Starting at the lowest value makes the first dropped response warn whatever the clock reads.
  static std::atomic<int64_t> next_warning_ns{INT64_MIN};
  static std::atomic<int64_t> suppressed{0};
  const int64_t now = Clock::Get()->SteadyCoarseNow();
  int64_t next = next_warning_ns.load(std::memory_order_relaxed);
  if (now < next || !next_warning_ns.compare_exchange_strong(
                        next, now + kDroppedInterimWarningIntervalNs, std::memory_order_relaxed)) {
    // Reached both inside the interval and by a thread that lost the exchange to another one. The
    // loser counts itself as suppressed, so one interval yields one warning.
    suppressed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Reading and zeroing in one step keeps drops counted by other threads from being lost. If 37
  // responses were dropped silently after one warning, the next warning reports 37 more and the
  // count starts again at 0.
  const int64_t dropped_since = suppressed.exchange(0, std::memory_order_relaxed);
  KLOG_WARNING << "Request " << (method_name != nullptr ? method_name : "") << " "
               << request_description
               << "received an interim response, but is not a streaming call; dropped it."
               << " Initial call id: " << initial_call_id
               << (dropped_since > 0 ? " (" + std::to_string(dropped_since) +
                                           " more dropped since the last warning)"
                                     : std::string());
}

}  // namespace

// A copy of what ApplyRetryPolicy needs to know about the failed attempt, taken under mutex_ so
// that logging and endpoint changes can run without the lock. The strings stay empty when no
// request was ever built.
struct RetryContext::FailedAttempt {
  std::string target;
  std::string endpoint_text;
  bool encrypted = false;
};

Executor* RetryContext::GetDelayedCallExecutor() {
  // Never destroyed: retries may be scheduled until the process ends. A setting below one
  // thread would leave the retries queued for ever.
  static ThreadPoolExecutor* const pool =
      new ThreadPoolExecutor("delayed_call", std::max(1, delayed_call_threads.Get()));
  return pool;
}

// Must run on the thread that makes the call, because the retry mode, the deadline and the
// operation context are read from the current thread here and kept for later attempts. Nothing is
// sent until Call. The object must come from new, since its completion deletes it.
RetryContext::RetryContext(RpcChannel* channel, const char* method_name,
                           std::shared_ptr<ClientRequestData> request, kelvane::RpcControl* control,
                           kelvane::RpcChannel::LoggingDetailsCallback logging_details)
    : channel_(channel),
      method_name_(method_name),
      client_request_data_(std::move(request)),
      control_(control),
      logging_details_(std::move(logging_details)) {
  KCHECK(client_request_data_.get() != nullptr);
  KCHECK(client_request_data_->request_message() != nullptr);
  initial_call_id_ = client_request_data_->call_id();
  captured_retry_mode_ = GetCurrentRpcRetryMode();
  // The deadline bounds what the thread waits for; a call that completes through a callback
  // (a stream, a background push) outlives the scope and keeps its retry mode.
  if (!control_->has_callback()) deadline_ns_ = GetThreadRpcDeadlineNs();
  // Later attempts run on other threads, where the caller's operation context is not set.
  if (const OperationContext* context = GetCurrentOperationContext(); context != nullptr) {
    caller_uid_ = static_cast<uid_t>(context->GetUid());
  }
  executor_ = GetDelayedCallExecutor();
  start_time_ns_ = SteadyNow();
  // Comes last, so that the control is given a context whose fields are already filled in.
  control_->RegisterCallControl(this);
}

RetryContext::~RetryContext() = default;

// Gives the time-out for one attempt, worked out afresh each time: the call's own setting, else
// the channel's, else the default, cut down to what is left before the deadline. With 600 s
// configured and a deadline 1.5 s away the result is 1500 ms. Past the deadline the remainder is
// negative, and the clamp raises it to kMinimumTimeoutMs, so a request can still be built.
int32_t RetryContext::RequestTimeoutMs() const {
  int64_t timeout_s = control_->options().request_timeout_s;
  // -2 marks a value the call leaves unset; 0 is a real setting and does not fall back to the
  // channel.
  if (timeout_s == -2) timeout_s = channel_->options().request_timeout_s;
  // Unset (or nonsensical) everywhere: the client options' default, never an attempt that
  // cannot be made.
  if (timeout_s < 0) timeout_s = kDefaultRequestTimeoutS;
  int64_t timeout_ms = timeout_s * 1000;
  if (deadline_ns_ != 0) {
    timeout_ms = std::min(timeout_ms, (deadline_ns_ - SteadyNow()) / 1000000);
  }
  return static_cast<int32_t>(
      std::clamp<int64_t>(timeout_ms, ClientRequest::kMinimumTimeoutMs, INT32_MAX));
}

// Merges the settings for the retry policy. The copy starts from the channel's options, and the
// call replaces just the time-out, the retry delay and the retry mode; max_attempts therefore
// comes from the channel. For the mode, the call's own choice wins over the one captured from the
// thread, which wins over the channel's.
std::shared_ptr<RPCOptions> RetryContext::BuildOptions() const {
  auto options = std::make_shared<RPCOptions>(channel_->options());
  const RPCOptions& call_options = control_->options();
  // Whole seconds, rounded down: 1500 ms left before the deadline become 1 here. Attempts take
  // their time-out from RequestTimeoutMs, not from this field.
  options->request_timeout_s = RequestTimeoutMs() / 1000;
  if (call_options.retry_delay_s != -2) options->retry_delay_s = call_options.retry_delay_s;
  // Without any delay a retried call would spin; use the client options' default.
  if (options->retry_delay_s < 0) options->retry_delay_s = kDefaultRetryDelayS;
  if (call_options.retry_mode != kRetryUndefined) {
    options->retry_mode = call_options.retry_mode;
  } else if (captured_retry_mode_ != kRetryUndefined) {
    options->retry_mode = captured_retry_mode_;
  }
  return options;
}

// Interface 3, procedure 17 and call id 42 give "3:17 (42) ". The trailing space matters, since
// the log messages append their next word directly. The call id is that of the current attempt and
// changes with every retry.
std::string RetryContext::DescribeRequestForLogging() const {
  KCHECK(client_request_data_.get() != nullptr);
  return std::to_string(client_request_data_->interface_id()) + ":" +
         std::to_string(client_request_data_->proc_id()) + " (" +
         std::to_string(client_request_data_->call_id()) + ") ";
}

// Judges by the retry counters alone, and CompleteWithError passes the answer on as well. True
// therefore says that no earlier failure was counted, not that the call succeeded.
bool RetryContext::FirstAttemptSuccessful() const {
  return retry_state_.attempts() == 1 && retry_state_.consecutive_switch_errors() == 0;
}

// Takes mutex_, so it must not be called with the lock held. The handle is kept after its attempt
// ends, so the text names the connection of the last request that was built, or "unknown" when the
// call ended before one was.
std::string RetryContext::GetConnectionText() {
  MutexLock lock(&mutex_);
  if (client_request_handle_ == nullptr) return "unknown";
  return client_request_handle_->target_descriptor().ToString();
}

// Starts every attempt, the first as well as those from DelayedCall.
void RetryContext::Call() {
  if (cancel_requested_.load()) {
    HandOver(pbrpc::CANCELLED, "Request cancelled by user before resolve");
    return;
  }
  // May complete (and delete) this context before it returns.
  channel_->SendViaCachedConnection(this);
}

// Picks the error type that steers the retry policy and then fails the attempt like any other. A
// channel with one target gets IO_ERROR, as there is nowhere else to go; with two or more it gets
// RETRY_OTHER_IMMEDIATELY, so that another one is tried. ENTITY_NOT_FOUND is used when no target
// can ever resolve.
void RetryContext::OnResolveFailure(const std::string& target,
                                    bool all_targets_permanently_unresolvable) {
  std::string message = "Could not resolve target: " + target + ". ";
  pbrpc::ErrorType type;
  if (all_targets_permanently_unresolvable) {
    message += "All channel targets are permanently unresolvable.";
    type = pbrpc::ENTITY_NOT_FOUND;
  } else if (channel_->GetNumberOfTargets() < 2) {
    message += "Assuming transient error, will retry.";
    type = pbrpc::IO_ERROR;
  } else {
    message += "Will try other replicas.";
    type = pbrpc::RETRY_OTHER_IMMEDIATELY;
  }
  // SendRpc normally records the target, but it is not reached when resolving fails.
  client_request_data_->SetRpcTarget(target);
  Fail(MakeError(type, message), /*inline_completion=*/false, /*from_server=*/false);
}

// Makes one attempt on a resolved connection. The order of the steps matters: the preparation
// callbacks may change the message, so validation, signing and serializing come after them, and
// the request is published under mutex_ before it is sent. `pool` may be null, in which case the
// channel's client sends the request.
void RetryContext::SendRpc(const TargetDescriptor& descriptor,
                           const std::shared_ptr<RpcTargetConnectionPool>& pool) {
  // Checked again because the cancel may have come while the target was being resolved.
  if (cancel_requested_.load()) {
    HandOver(pbrpc::CANCELLED, "Request cancelled by user before send");
    return;
  }

  const std::string& target = descriptor.rpc_target();
  // The caller's message: the preparation callbacks may adapt it to the target.
  auto* message = const_cast<google::protobuf::Message*>(client_request_data_->request_message());
  pbrpc::RPCHeader::ErrorResponse prepare_error;
  channel_->PrepareRequest(control_->per_request_callback(), message, target, &prepare_error);
  if (prepare_error.has_error_type()) {
    // A failed preparation goes through the retry policy, unlike the invalid message below, which
    // is handed over at once because sending it again would not fill in its missing fields.
    Fail(prepare_error, /*inline_completion=*/false, /*from_server=*/false);
    return;
  }

  client_request_data_->SetRpcTarget(target);

  if (!message->IsInitialized()) {
    const std::string text =
        "Request is not valid. Not all required fields have been initialized: " +
        message->InitializationErrorString() +
        " got: " + MessageToMaskedText(*message, /*single_line=*/false);
    KLOG_ERROR << text;
    HandOver(pbrpc::IO_ERROR, text);
    return;
  }

  MaybeSignRequest();

  // A retry has a new call id and perhaps another target or signature, so a header serialized for
  // an earlier attempt must not be sent again.
  client_request_data_->ResetSerializedHeader();
  if (!client_request_data_->SerializeToInternalBuffer()) {
    HandOver(pbrpc::IO_ERROR, "Could not serialize request. Incomplete protobuf?");
    return;
  }

  // Taken anew for each attempt, so the time-outs shrink towards the deadline: with 30 s allowed
  // in total, an attempt that starts after 12 s gets at most 18000 ms.
  const int32_t timeout_ms = RequestTimeoutMs();
  // The endpoint's text is built only for an attempt the page keeps (first attempts are not
  // kept by default).
  if (RpcStatusPage* const status_page = RpcStatusPage::GetInstance();
      status_page->RecordsAttempt(initial_call_id_, client_request_data_->call_id())) {
    // Registered before the send, because the answer may arrive on another thread at once, and
    // Finish or ApplyRetryPolicy then closes this record with CompleteAttempt.
    status_page->RegisterRpcAttempt(initial_call_id_, start_time_ns_, method_name_,
                                    client_request_data_->call_id(), descriptor.AddressAndPort(),
                                    client_request_data_, timeout_ms);
  }
  // Asked first so that the masked texts, which can be large, are not built when nobody traces.
  if (internal::RetryContextTraceEnabled(internal::RetryContextEvent::kSendRpc)) {
    internal::TraceSendRpc(
        initial_call_id_, method_name_, client_request_data_->call_id(),
        descriptor.AddressAndPort(), MessageToMaskedText(*message, /*single_line=*/false),
        MessageToMaskedText(*client_request_data_->header(), /*single_line=*/false));
  }

  const int32_t priority = client_request_data_->header()->request_header().priority();
  // Passes `this` to the request as the receiver of its result.
  auto make_request = [&](const TargetDescriptor& target) {
    return std::make_shared<ClientRequest>(target, client_request_data_->call_id(), priority,
                                           /*is_fifo=*/false,
                                           client_request_data_->GetSendBuffers(), timeout_ms, this,
                                           /*trace=*/nullptr);
  };
  std::shared_ptr<ClientRequest> request = make_request(descriptor);
  {
    // Has to happen before the send. Finish and Fail read the handle and clear the flag, and may
    // do so before SendRequest returns; setting them afterwards could mark a finished attempt as
    // running or write into a deleted context. The local `request` keeps the request itself alive
    // in that case.
    MutexLock lock(&mutex_);
    client_request_handle_ = request;
    in_flight_.store(true);
  }

  // The channel's cached pool takes the attempt without asking the client again. A pool
  // completes every request through its callback and never throws.
  if (pool != nullptr) {
    request->Annotate("RetryContext::SendRpc direct connection send");
    // From here on the pool may complete (and delete) this context at any time.
    pool->SendRequest(request);
    return;
  }
  // The local reference keeps the client alive during the send, even if the call completes and
  // this context is deleted meanwhile.
  const std::shared_ptr<RpcClient> client = channel_->client();
  try {
    // From here on the network client may complete (and delete) this context at any time.
    client->SendRequest(request);
  } catch (const ClientStoppedException& e) {
    // Nothing was queued: the attempt is still ours to fail.
    {
      MutexLock lock(&mutex_);
      client_request_handle_ = make_request(request->target_descriptor());
      in_flight_.store(true);
    }
    // Going through Fail rather than HandOver counts the error and closes the attempt's record on
    // the status page.
    Fail(MakeClientError(pbrpc::CANCELLED, e.what()), /*inline_completion=*/false,
         /*from_server=*/false);
  }
}

// Adds a signature when the header names an access key. An unknown key does not stop the call: it
// is logged and the request goes out without this signature. As this runs for each attempt, a key
// registered between two attempts is picked up by the later one.
void RetryContext::MaybeSignRequest() {
  const pbrpc::RPCHeader::RequestHeader& request_header =
      client_request_data_->header()->request_header();
  if (!request_header.has_delegation_credentials()) return;
  const std::string access_key_id = request_header.delegation_credentials().access_key_id();
  if (access_key_id.empty()) return;

  const std::optional<AccessKeyBinding> key = LookUpAccessKey(access_key_id, caller_uid_);
  if (key.has_value()) {
    // The key id comes from the binding, not from the header, because for an access context the
    // header holds only "@" and a name.
    client_request_data_->SignWithAccessKey(key->key_id, key->signing_key);
    return;
  }
  if (access_key_id[0] == '@') {
    if (TakeWarningTurn(&unknown_access_context_warnings)) {
      KLOG_WARNING << "Access key for context " << access_key_id.substr(1)
                   << " not yet registered with client";
    }
  } else if (TakeWarningTurn(&unknown_access_key_warnings)) {
    KLOG_WARNING << "Access key id " << access_key_id << " not yet registered with client";
  }
}

// Completes the call successfully and deletes the context. The buffers are released and the texts
// collected before the control is told, because nothing here may be used after that. `message` and
// `data` may be null and are then passed on as empty views.
void RetryContext::Finish(BufferView* /*header*/, BufferView* message, BufferView* data,
                          bool inline_completion) {
  {
    MutexLock lock(&mutex_);
    in_flight_.store(false);
  }
  const int64_t end_ns = SteadyNow();
  // Measured from the construction of the context, so it covers failed attempts and the waits
  // between them, not just the attempt that succeeded.
  const int64_t duration_ns = end_ns - start_time_ns_;
  LatencyLog& latency_log = RetryContextLatencyLog();
  if (latency_log.IsEnabled()) {
    latency_log.Log(start_time_ns_, end_ns,
                    std::to_string(client_request_data_->interface_id()) + "," +
                        std::to_string(client_request_data_->proc_id()));
  }
  // The null error marks the attempt as successful; ApplyRetryPolicy passes the error in the same
  // place.
  RpcStatusPage::GetInstance()->CompleteAttempt(initial_call_id_, start_time_ns_, method_name_,
                                                client_request_data_, end_ns, nullptr);
  internal::TraceFinishRpc(initial_call_id_, method_name_, start_time_ns_, end_ns);

  const std::string connection_text = GetConnectionText();
  if (retry_state_.attempts() > 1) {
    std::string target;
    std::string endpoint_text = "unknown";
    {
      MutexLock lock(&mutex_);
      if (client_request_handle_ != nullptr) {
        target = client_request_data_->rpc_target();
        endpoint_text = client_request_handle_->target_descriptor().AddressAndPort();
      }
    }
    KLOG_WARNING << "Request " << DescribeRequestForLogging() << "to " << target << "@"
                 << endpoint_text << " finished successfully after " << FormatDuration(duration_ns)
                 << " and " << retry_state_.attempts()
                 << " attempts. Initial call id: " << initial_call_id_
                 << "; Last error: " << (last_error_ ? SingleLine(*last_error_) : "");
  }

  client_request_data_->ReleaseBuffers();
  const BufferView empty;
  control_->RequestCompleted(message != nullptr ? *message : empty, data != nullptr ? *data : empty,
                             nullptr, std::string(), nullptr, duration_ns, FirstAttemptSuccessful(),
                             initial_call_id_, start_time_ns_, connection_text, inline_completion);
  delete this;
}

// Passes one part of a streamed answer to the control and leaves the attempt in flight, so more
// parts, Finish or Fail may follow. Returns false when the response was dropped.
bool RetryContext::HandleInterimResponse(BufferView* /*header*/, BufferView* message,
                                         BufferView* data, bool inline_completion) {
  // Only a streaming call reads interim responses. For any other the peer misbehaves: the
  // response is dropped, and it neither proves progress (the attempts go on counting) nor
  // touches the control; the call goes on waiting for its final answer, within its deadline.
  if (!control_->accepts_interim_responses()) {
    WarnDroppedInterimResponse(method_name_, DescribeRequestForLogging(), initial_call_id_);
    return false;
  }
  if (retry_state_.attempts() > 1) {
    KLOG_WARNING << "Request " << DescribeRequestForLogging()
                 << "successfully received interim response after " << retry_state_.attempts()
                 << " attempts. Initial call id: " << initial_call_id_
                 << "; Last error: " << (last_error_ ? SingleLine(*last_error_) : "");
    last_error_.reset();
  }
  // A delivered part proves progress, so failures before it no longer count: a stream that fails
  // now and then is not ended by their sum.
  retry_state_.ResetAttempts();
  const BufferView empty;
  control_->InterimResponseReceived(initial_call_id_, start_time_ns_,
                                    message != nullptr ? *message : empty,
                                    data != nullptr ? *data : empty, inline_completion);
  return true;
}

// The common end of a failed attempt. The first two actions lead to another attempt, and the other
// three complete the call and delete the context. Each branch returns directly, because even a
// scheduled retry may finish the call on another thread before control comes back.
void RetryContext::Fail(const pbrpc::RPCHeader::ErrorResponse& error, bool inline_completion,
                        bool /*from_server*/) {
  const Action action = ApplyRetryPolicy(error);
  switch (action) {
    case Action::kRetryAfterDelay:
      CallAfterDelay();
      return;
    case Action::kRetryNow:
      ScheduleImmediateCall();
      return;
    case Action::kHandOver:
      CompleteWithError(error, inline_completion);
      return;
    case Action::kCancelled: {
      // A copy with only the type and the message replaced, so the other fields of the original
      // error still reach the control.
      pbrpc::RPCHeader::ErrorResponse cancelled = error;
      cancelled.set_error_type(pbrpc::CANCELLED);
      cancelled.set_error_message("Request cancelled");
      CompleteWithError(cancelled, inline_completion);
      return;
    }
    case Action::kGaveUp: {
      pbrpc::RPCHeader::ErrorResponse gave_up = error;
      gave_up.set_error_type(pbrpc::RETRY);
      // Uses the type of the original error, as gave_up already carries RETRY. The original error
      // survives as text at the end of the message.
      gave_up.set_error_message(GiveUpReason(error.error_type()) + SingleLine(error));
      CompleteWithError(gave_up, inline_completion);
      return;
    }
  }
}

std::string RetryContext::GiveUpReason(pbrpc::ErrorType type) const {
  // Comes before any use of options_, since a call that gave up at its deadline needs no look at
  // the mode.
  if (gave_up_at_deadline_) {
    return "Giving up after " + std::to_string(attempts_when_given_up_) +
           " attempts: the call's deadline has passed. Last error: ";
  }
  const int32_t mode = options_->retry_mode;
  // Matters for kRetryForeverUnlessFull: a DEVICE_FULL error ends such a call by its mode and gets
  // the last text below, while any other error can only have ended it through max_attempts and
  // gets the text with the count.
  const bool full = type == pbrpc::DEVICE_FULL || type == pbrpc::OUT_OF_QUOTA;
  if (mode == kRetryUndefined || mode == kRetryForever ||
      (mode == kRetryForeverUnlessFull && !full)) {
    // Only a bound on the attempts ends a call of these modes.
    return "Giving up after " + std::to_string(attempts_when_given_up_) +
           " attempts (max-attempts is " + std::to_string(options_->max_attempts) +
           "). Last error: ";
  }
  return "Giving up due to interactive retry mode. Last error: ";
}

// Decides what follows a failed attempt, and changes state while doing so: it counts the error,
// closes the status record, may move the channel to another endpoint and gives a retry its new
// call id. It must therefore run exactly once per failure. The checks go from the strongest reason
// to stop to the weakest: deadline, cancel, too many redirects, and only then the retry state.
RetryContext::Action RetryContext::ApplyRetryPolicy(const pbrpc::RPCHeader::ErrorResponse& error) {
  // Built at the first error and kept for the rest of the call, so a call that succeeds at once
  // does not pay for the copy.
  if (options_ == nullptr) {
    options_ = BuildOptions();
    retry_state_.Initialize(options_);
  }
  ChannelErrorCodes().IncrementBy("code=" + ErrorCodeName(error), 1);

  FailedAttempt failed;
  ConnectionKey failed_key;
  bool cancelled;
  {
    // Clearing the flag and reading the cancel request under one lock leaves no gap: a cancel
    // before this point is seen here, and a later one finds nothing in flight and leaves its flag
    // for DelayedCall.
    MutexLock lock(&mutex_);
    if (client_request_handle_ != nullptr) {
      const TargetDescriptor& descriptor = client_request_handle_->target_descriptor();
      failed.endpoint_text = descriptor.AddressAndPort();
      failed.target = client_request_data_->rpc_target();
      failed.encrypted = descriptor.use_encryption();
      // Both connection flags are false whatever the attempt used, so the key names the endpoint
      // by address, port and target alone. The real encryption setting is kept in `failed`.
      failed_key.target_descriptor_ =
          TargetDescriptor(descriptor.address(), descriptor.port(), failed.target,
                           /*use_encryption=*/false, /*use_rdma=*/false);
    }
    in_flight_.store(false);
    cancelled = cancel_requested_.load();
  }
  const int64_t attempt_end_ns = SteadyNow();
  RpcStatusPage::GetInstance()->CompleteAttempt(initial_call_id_, start_time_ns_, method_name_,
                                                client_request_data_, attempt_end_ns, &error);
  if (internal::RetryContextTraceEnabled(internal::RetryContextEvent::kFinishErrorRpc)) {
    internal::TraceFinishErrorRpc(initial_call_id_, method_name_,
                                  MessageToMaskedText(error, /*single_line=*/false), start_time_ns_,
                                  attempt_end_ns);
  }

  // A copy, because `error` belongs to the caller while DelayedCall needs the text later on
  // another thread.
  last_error_ = std::make_unique<pbrpc::RPCHeader::ErrorResponse>(error);
  // Saved before the error is absorbed, which may change the counter; the give-up messages use
  // this number.
  const int32_t attempts_before = retry_state_.attempts();
  retry_state_.AbsorbErrorResponse(error, channel_->GetEndpointCount());

  const google::protobuf::Message& request = *client_request_data_->request_message();
  const std::string details = logging_details_ ? logging_details_(request) : std::string();
  channel_->NotifyError(request, *last_error_);

  const pbrpc::ErrorType type = error.error_type();
  const bool failover = IsFailoverError(type);
  bool redirect_back = false;
  bool too_many_redirects = false;
  if (type == pbrpc::REDIRECT) {
    // The limit ends a call that services keep sending to each other, since redirects do not count
    // as retries.
    if (redirects_followed_ >= kMaxRedirectsPerCall) {
      too_many_redirects = true;
    } else {
      ++redirects_followed_;
      // The redirecting service was reached encrypted: its redirect must not lead to a
      // connection in the clear.
      redirect_back = channel_->AbsorbRedirect(error.redirect_target(), failed.encrypted);
    }
  } else if (failover) {
    // Decides whether the channel is also told to invalidate the endpoint. A network error or an
    // unknown target does so at once, while RETRY_OTHER_IMMEDIATELY does so after a run of such
    // answers: with endpoints_plus_one() at 4, on the fourth in a row.
    const bool invalidate =
        type == pbrpc::NETWORK_ERROR || type == pbrpc::UNKNOWN_RPC_TARGET ||
        retry_state_.consecutive_other_immediately() >= retry_state_.endpoints_plus_one();
    channel_->MoveToNextEndpoint(failed_key, invalidate);
    if (invalidate) retry_state_.RestartAfterInvalidation();
  }

  if (type == pbrpc::INVALID_ARGUMENTS) {
    KLOG_ERROR << "Malformed request " << DescribeRequestForLogging() << ": " << SingleLine(request)
               << " with " << client_request_data_->data_size()
               << " bytes user data: " << error.error_message();
  }

  const std::string source = failed.target + "@" + failed.endpoint_text;
  // Past its deadline a call is not retried; a waiter cancels it there, which says why too.
  if ((cancelled || retry_state_.ShouldRetry()) && DeadlinePassed()) {
    KLOG_WARNING << "Request " << DescribeRequestForLogging() << "received error from " << source
                 << " Last error: " << SingleLine(error) << ". "
                 << "Giving up after " << attempts_before << " attempts: its deadline has passed."
                 << " " << details;
    // Stored for GiveUpReason, which Fail calls after this method has returned.
    attempts_when_given_up_ = attempts_before;
    gave_up_at_deadline_ = true;
    return Action::kGaveUp;
  }
  if (cancelled) {
    // Warns only when the cancel prevented a retry; otherwise the call was ending anyway.
    if (retry_state_.ShouldRetry()) {
      KLOG_WARNING << "Request " << DescribeRequestForLogging() << "received error from " << source
                   << " was cancelled."
                   << " " << details;
    }
    return Action::kCancelled;
  }

  if (too_many_redirects) {
    KLOG_WARNING << "Request " << DescribeRequestForLogging() << "received error from " << source
                 << " Last error: " << SingleLine(error) << ". "
                 << "Giving up after " << kMaxRedirectsPerCall << " redirects."
                 << " " << details;
    return Action::kHandOver;
  }

  const int32_t retry_mode = options_->retry_mode;
  if (retry_state_.ShouldRetry()) {
    if (type != pbrpc::REDIRECT) Retries().Increment();
    // Each retry goes out under its own call id, while initial_call_id_ stays the same and ties
    // the attempts together in the log and on the status page.
    const uint32_t new_call_id = NextCallId();
    const bool quiet = retry_state_.attempts() < rpc_log_errors_after.Get() ||
                       retry_mode == kRetryOnlyRedirect ||
                       (IsQuietError(retry_state_.last_error_type()) &&
                        retry_state_.attempts() <= rpc_log_internal_error_after.Get());
    const int64_t now_ns = SteadyNow();
    // If a retry warns at 0 s, those at 10, 20, 30, 40 and 50 s are only counted, and the one at
    // 60 s warns again and mentions 5 more.
    if (!quiet && last_retry_warning_ns_ != 0 &&
        now_ns - last_retry_warning_ns_ < kRetryWarningIntervalNs) {
      ++retries_not_warned_;
    } else if (!quiet) {
      KLOG_WARNING << "Request " << DescribeRequestForLogging() << "received error from " << source
                   << (failover ? " retrying on different server" : " retrying")
                   << " with call_id=" << new_call_id << ": " << SingleLine(error) << " "
                   << details
                   << (retries_not_warned_ > 0 ? "(" + std::to_string(retries_not_warned_) +
                                                     " more retries since the last warning)"
                                               : std::string());
      // 0 means that no warning was given yet, so a clock reading of 0 is stored as 1.
      last_retry_warning_ns_ = std::max<int64_t>(now_ns, 1);
      retries_not_warned_ = 0;
    }
    // Set after the warning, which shows the old id in the request's description and the new one
    // after "with call_id=".
    client_request_data_->SetCallId(new_call_id);
    if (redirect_back) {
      if (retry_mode != kRetryInteractive && retry_mode != kRetryMaintenance) {
        retry_state_.ForceShortDelay();
      }
      return Action::kRetryAfterDelay;
    }
    return retry_state_.ShouldDelay() ? Action::kRetryAfterDelay : Action::kRetryNow;
  }

  // An unset limit (-2) becomes 0. With attempts() at 1 or more, the comparison with it below is
  // then false and does not cause a hand-over by itself.
  const int32_t max_attempts = options_->max_attempts == -2 ? 0 : options_->max_attempts;
  if (!IsRetriableError(type) || retry_mode == kRetryOnlyRedirect || retry_mode == kRetryNever ||
      retry_mode == kRetryMaintenance || max_attempts >= retry_state_.attempts()) {
    return Action::kHandOver;
  }
  KLOG_WARNING << "Request " << DescribeRequestForLogging() << "received error from " << source
               << " Last error: " << SingleLine(error) << ". "
               << "Giving up after " << attempts_before << " attempts."
               << " " << details;
  // As at the deadline, kept for the text that GiveUpReason builds.
  attempts_when_given_up_ = attempts_before;
  return Action::kGaveUp;
}

// Starts the next attempt after the configured delay. A delay of 10 s gives 10000 ms with 1000 ms
// of jitter, so the retry comes after 9500 to 10500 ms. If only 10200 ms remain before the
// deadline, the latest of these would miss it, so the wait becomes 10200 ms without jitter.
void RetryContext::CallAfterDelay() {
  ScheduledDelayedCalls().IncrementBy(1);
  // A configured delay beyond what a timer takes waits as long as a timer can.
  const int64_t delay_s = std::clamp<int64_t>(retry_state_.retry_delay_secs(), 0, kMaxRetryDelayS);
  int64_t delay_ms = delay_s * 1000;
  int64_t jitter_ms = delay_s * 100;
  if (deadline_ns_ != 0) {
    // A call with a deadline retries no later than it, to give up there.
    const int64_t remaining_ms = std::max<int64_t>((deadline_ns_ - SteadyNow()) / 1000000, 0);
    if (remaining_ms < delay_ms + jitter_ms / 2) {
      delay_ms = remaining_ms;
      jitter_ms = 0;
    }
  }
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    // At most one retry may be pending; DelayedCall clears the pointer before the next attempt can
    // fail.
    KCHECK(delayed_call_timer_.get() == nullptr);
    if (delayed_call_name_.empty()) {
      delayed_call_name_ = "RetryContext::DelayedCall(" + std::to_string(initial_call_id_) + ", " +
                           method_name_ + ")";
    }
    // The callback may hold a bare `this` because nothing else completes the call while a retry is
    // pending: RequestCancel only sets its flag then.
    timer = MakeNamedTimer(
        delayed_call_name_, [this] { DelayedCall(); }, executor_);
    delayed_call_timer_ = timer;
  }
  // The timer's own generator draws the jitter: 95 % to 105 % of the delay. Once scheduled,
  // the retry may run (and complete the call) before this returns.
  GetDefaultTimer()->ScheduleWithJitter(timer, delay_ms, jitter_ms);
}

// Retries without a delay, but still on the executor. Calling Call from here would nest the
// attempts on one stack, since SendRpc can fail straight into Fail again. The gauge is raised here
// too because DelayedCall lowers it for both kinds of retry.
void RetryContext::ScheduleImmediateCall() {
  ScheduledDelayedCalls().IncrementBy(1);
  executor_->Add("RetryContext::ScheduleImmediateCall", [this] { DelayedCall(); });
}

void RetryContext::DelayedCall() {
  ScheduledDelayedCalls().DecrementBy(1);
  bool cancelled;
  {
    MutexLock lock(&mutex_);
    // The wheel keeps the timer alive while it fires.
    delayed_call_timer_.reset();
    cancelled = cancel_requested_.load();
  }
  // Tested before the cancel flag, as in ApplyRetryPolicy, so a call cancelled at its deadline
  // reports the deadline and its last error rather than a plain CANCELLED.
  if (DeadlinePassed() && last_error_ != nullptr) {
    KLOG_WARNING << "Request " << DescribeRequestForLogging() << "not retried: its deadline has "
                 << "passed. Last error: " << SingleLine(*last_error_);
    attempts_when_given_up_ = retry_state_.attempts();
    // Must be set before GiveUpReason is called below, which would otherwise explain the end by
    // the retry mode.
    gave_up_at_deadline_ = true;
    pbrpc::RPCHeader::ErrorResponse gave_up = *last_error_;
    gave_up.set_error_type(pbrpc::RETRY);
    gave_up.set_error_message(GiveUpReason(gave_up.error_type()) + SingleLine(*last_error_));
    CompleteWithError(gave_up, /*inline_completion=*/false);
    return;
  }
  if (!cancelled) {
    Call();
    return;
  }
  KLOG_INFO << "Delayed request to " << method_name_ << " " << client_request_data_->ToString()
            << " "
            << " aborted.";
  HandOver(pbrpc::CANCELLED, "Delayed retry has been aborted");
}

// A deadline of 0 means none. The exact moment of the deadline already counts as passed.
bool RetryContext::DeadlinePassed() const {
  return deadline_ns_ != 0 && SteadyNow() >= deadline_ns_;
}

// Only asks for the cancel; the control hears of it when the attempt ends or the pending retry
// runs. A waiting retry is not woken: DelayedCall sees the flag when its timer fires.
void RetryContext::RequestCancel() {
  MutexLock lock(&mutex_);
  cancel_requested_.store(true);
  if (in_flight_.load()) {
    // A timer is set only after the flag was cleared and is dropped before the next send, so the
    // two never occur together.
    KCHECK(delayed_call_timer_.get() == nullptr);
    if (client_request_handle_ != nullptr) client_request_handle_->Cancel();
  }
}

// Ends the call without consulting the retry policy, for a cancel or a message that cannot be
// sent. The context is gone on return, so callers must return at once.
void RetryContext::HandOver(pbrpc::ErrorType type, const std::string& message) {
  CompleteWithError(MakeError(type, message), /*inline_completion=*/false);
}

// The counterpart of Finish for errors. It does not touch the status page, because
// ApplyRetryPolicy has already closed the record of a failed attempt.
void RetryContext::CompleteWithError(const pbrpc::RPCHeader::ErrorResponse& error,
                                     bool inline_completion) {
  const int64_t duration_ns = SteadyNow() - start_time_ns_;
  client_request_data_->ReleaseBuffers();
  const std::string connection_text = GetConnectionText();
  const BufferView empty;
  control_->RequestCompleted(empty, empty, &error, DescribeRequestForLogging(), nullptr,
                             duration_ns, FirstAttemptSuccessful(), initial_call_id_,
                             start_time_ns_, connection_text, inline_completion);
  delete this;
}

}  // namespace kelvane::rpc
