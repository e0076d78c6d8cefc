/*
 * Drives one client connection through its life and matches responses to requests. SendRequest
 * hands a request straight to the transport or queues it; InternalSendRequest enters batches in
 * the request table before they go out, and SendHandler starts the next batch when one completes.
 * ReceiveHandler looks the call up by its id and passes the outcome to the request's callback.
 * Errors meet in ResetGeneration, which admits one reset per connection generation; its completion
 * fails the remaining requests and reconnects after a backoff. State changes happen under
 * `state_mutex_`, while many readers look at the state without it and must cope with a snapshot.
 */
#include "net/connection_handle.h"

#include <algorithm>
#include <utility>

#include "base/cpu_set.h"
#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "metrics/array_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "metrics/qualified_metric.h"
#include "metrics/size_histogram_metric.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/endpoint_monitor.h"
#include "net/message_sorter.h"
#include "net/multi_core_client.h"
#include "net/rpc_client_metrics.h"
#include "net/rpc_frame.h"
#include "net/send_batch_spares.h"
#include "net/target_descriptor.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

GlobalConstant<bool> kEnableLatencyLog("enable_latency_log_rpc_connection_handle", false,
                                       "Enable latency log for component rpc_connection_handle");

std::vector<int64_t> BatchSizeBounds() {
  std::vector<int64_t> bounds;
  for (int64_t i = 1; i <= 30; ++i) bounds.push_back(i);
  return bounds;
}

// ChangeStateUnmutexed uses the State value as the index into connection_state, so the labels must
// stand in the order of those values.
struct HandleMetrics {
  GaugeArrayMetric<6> connection_state{
      "/rpc_client/refactored_connection_state",
      "Current connection in state",
      {"INITIALIZED", "CONNECTING", "ALIVE", "WAIT_FOR_CLOSE", "CLOSED", "WAIT_FOR_RECONNECT"},
      {new MetricUpperLimit(7, 0)}};
  SizeHistogramMetric received_size{"/rpc/received_size", "Histogram of received RPC sizes"};
  HistogramMetric batch_send{"/rpc/batch_send", "Number of requests sent together",
                             metrics::MetricDescription::NO_UNIT, BatchSizeBounds()};
  LatencyHistogramMetric response_processing_time{
      "/rpc/response_processing_time",
      "RPC processing time in us used on threads of the receiver pool",
      LatencyHistogramMetric::ProcessingTimeBounds(),
      {new MetricUpperLimit(6, 400'000'000), new MetricUpperLimit(4, 1'000'000'000),
       new MetricUpperLimit(3, 10'000'000'000)}};
};

// Created on first use and never destroyed: handles may be torn down at exit.
HandleMetrics& GetHandleMetrics() {
  static HandleMetrics* const metrics = new HandleMetrics();
  return *metrics;
}

// Registered at load, like every metric of the library.
[[maybe_unused]] HandleMetrics& kConnectionHandleAtLoad = GetHandleMetrics();

// Lines kept of "/rpc_client/unknown_request_different_connection_instances".
constexpr size_t kMaxInstanceLines = 100;

// The keep-alive frame carries nothing; every other frame adds its record marker.
constexpr int64_t kRecordMarkerSize = 12;

// There is no fallback value: the caller must have checked has_value(), because dereferencing an
// empty std::expected is undefined.
template <typename T>
std::string ValueOr(const std::expected<T, std::string>& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return std::to_string(*value);
  }
}

// Once true for a handle it stays true, since ChangeStateUnmutexed lets no state follow these two
// except CLOSED. A reader without the mutex can therefore rely on a true answer, but not on a
// false one.
bool IsClosingState(int32_t state) {
  return state == ConnectionHandle::WAIT_FOR_CLOSE || state == ConnectionHandle::CLOSED;
}

}  // namespace

// Fatal assertions here guard the handle's own bookkeeping and its owners' use of it (Connect
// only from INITIALIZED or WAIT_FOR_RECONNECT, no reset before the first Connect, a close
// completion only while closing, destruction only when CLOSED). What a transport or a peer
// reports never reaches one: a send completion for more requests than were sending, a close
// reported twice, a request whose call id is already in flight, and a response that finds
// another attempt of its call in the table are logged or refused instead.

// The reset completion may come inside AsyncReset (the socket transport runs it under its own
// lock) or later on another thread. Whichever of the caller and the completion comes second
// runs the completion's work, so that it never runs under a lock of the transport.
struct ConnectionHandle::ResetCall {
  int64_t generation = 0;  // written by the transport inside AsyncReset
  // kInCall until AsyncReset returns (kReturned) or the completion arrives first (kCompleted).
  enum Phase : int32_t { kInCall = 0, kReturned = 1, kCompleted = 2 };
  std::atomic<int32_t> phase{kInCall};
};

// Installs no callbacks: they need weak_from_this(), which yields nothing until a shared_ptr owns
// the object, so that work waits for the first Connect. The send queue is set up with 10 per
// usable CPU, 80 on 8 CPUs, and with 10 if the CPU count comes back as 0.
ConnectionHandle::ConnectionHandle(const TargetDescriptor& target,
                                   std::shared_ptr<EndpointMonitor> monitor,
                                   std::unique_ptr<TransportInterface> transport,
                                   int64_t max_reconnect_backoff_s, int32_t min_send_batch,
                                   bool inline_completion, MultiCoreClient* client,
                                   std::function<void()> on_closed)
    : target_name_(target.rpc_target()),
      request_table_(/*nr_locks=*/32, /*initial_table_size=*/256),
      requests_to_send_(10 * static_cast<size_t>(std::max(GetNumberOfUsableCpus(), 1))),
      queued_requests_(/*nr_locks=*/32, /*initial_table_size=*/256),
      // A cap below one second would reconnect a refusing target without any pause.
      max_reconnect_backoff_s_(std::max<int64_t>(max_reconnect_backoff_s, 1)),
      min_send_batch_(min_send_batch),
      inline_completion_(inline_completion),
      last_activity_ns_(Clock::Get()->SteadyCoarseNow()),
      endpoint_monitor_(std::move(monitor)),
      transport_(std::move(transport)),
      is_rdma_(transport_ != nullptr && transport_->IsRdma()),
      latency_log_("rpc_connection_handle" + target.address() + "_" + std::to_string(target.port()),
                   "", kEnableLatencyLog),
      multi_core_client_(client),
      on_closed_(std::move(on_closed)) {
  KCHECK(transport_ != nullptr);
  KCHECK(min_send_batch_ >= 1) << min_send_batch_;
  // Counts the new handle in the gauge. ChangeStateUnmutexed moves the count from state to state
  // and the destructor takes it out again.
  GetHandleMetrics().connection_state.IncrementBy(INITIALIZED, 1);
}

ConnectionHandle::~ConnectionHandle() {
  KCHECK(connection_state_.get() == CLOSED) << connection_state_.get();
  // CloseCompletion has failed the requests it found, but a SendRequest that read the state just
  // before the close may have queued one since. This gives such a request its outcome, and has to
  // come before the checks below that insist on empty tables.
  FailAllRequests(pbrpc::CANCELLED, "Connection to " + transport_->GetName() + " closing.");
  KCHECK(requests_to_send_.empty()) << requests_to_send_.size();
  KCHECK(requests_between_to_send_and_request_table_ == 0)
      << requests_between_to_send_and_request_table_.load();
  KCHECK(request_table_.empty()) << request_table_.size();
  // Operations still counted belong to the transport; their callbacks hold weak references
  // and find the handle gone, so nothing here waits for them.
  const int32_t outstanding = async_operations_in_progress_.load();
  if (outstanding > 0) {
    KLOG_DEBUG << outstanding << " async operations still pending at destruction of "
               << target_name_;
  }
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&state_mutex_);
    timer = connect_timer_;
  }
  // The timer's callback only locks a weak reference, which fails now, so the wait for a
  // running callback is short and never for work of this thread.
  if (timer != nullptr) timer->Cancel();
  GetHandleMetrics().connection_state.IncrementBy(connection_state_.get(), -1);
}

ConnectionHandle::State ConnectionHandle::AtomicState::get() const {
  return static_cast<State>(value.load());
}

// The caller holds `state_mutex_`. A move out of CLOSED, or out of WAIT_FOR_CLOSE to something
// other than CLOSED, is silently ignored, so a late reset or connect cannot revive a closing
// handle. The gauge is touched after these tests, which keeps its sum equal to the number of
// handles.
void ConnectionHandle::ChangeStateUnmutexed(State state) {
  const State old_state = connection_state_.get();
  if (old_state == CLOSED) return;
  if (old_state == WAIT_FOR_CLOSE && state != CLOSED) return;
  GetHandleMetrics().connection_state.IncrementBy(old_state, -1);
  GetHandleMetrics().connection_state.IncrementBy(state, 1);
  connection_state_.value.store(state);
}

// The acquire pairs with the release store in CheckResolvedEndpoint, so a reader that sees the
// pointer also sees the finished endpoint, without taking `state_mutex_` for each response. The
// shared pointer stored beside it keeps the object alive.
MonitoredEndpoint* ConnectionHandle::MonitoredEndpointOrNull() const {
  return monitored_endpoint_ptr_.load(std::memory_order_acquire);
}

// The callbacks hold weak references because the handle owns both the transport and the timer: a
// strong one in either would form a cycle and the handle would not be destroyed.
void ConnectionHandle::BindToOwner() {
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  KCHECK(!weak.expired()) << "a ConnectionHandle must be owned by a std::shared_ptr";
  transport_->SetReceiveHandler(
      [weak](TransportInterface::TransportError error, const std::string& text,
             const BufferView& header, const BufferView& message, const BufferView& data,
             int64_t generation, int32_t response_number, TraceEventList* trace) {
        if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
          self->ReceiveHandler(error, text, header, message, data, generation, response_number,
                               trace);
        }
      });
  auto timer = std::make_shared<RegisteredTimer>(
      "ConnectionHandle::Connect",
      [weak] {
        if (std::shared_ptr<ConnectionHandle> self = weak.lock()) self->OnConnectTimer();
      },
      /*non_blocking=*/true);
  MutexLock lock(&state_mutex_);
  connect_timer_ = std::move(timer);
}

void ConnectionHandle::OnConnectTimer() { Connect(); }

// Starts one connect attempt. A call while an attempt is running, or while the handle is closing,
// does nothing, so a late timer does no harm; a call on an ALIVE handle is fatal.
void ConnectionHandle::Connect() {
  std::call_once(bound_to_owner_, [this] { BindToOwner(); });
  // Counted before the state is known. The early return takes the count back itself; otherwise the
  // connect callback does.
  async_operations_in_progress_.fetch_add(1);
  MutexLock lock(&state_mutex_);
  const State state = connection_state_.get();
  if (state == CONNECTING || IsClosingState(state)) {
    async_operations_in_progress_.fetch_sub(1);
    return;
  }
  KCHECK(connection_state_.get() == INITIALIZED ||
         connection_state_.get() == WAIT_FOR_RECONNECT)
      << "Connecting to " << transport_->GetName() << " unexpected state: " << state;
  ChangeStateUnmutexed(CONNECTING);
  last_connect_start_s_ = Clock::Get()->GetSteadyCoarseSeconds();
  // Read under the mutex together with the state change, so that PostConnect can tell whether the
  // connection this attempt was made for is still the current one.
  const int64_t generation = last_reset_generation_;
  // The mutex must be free here: a transport that ran the callback inside AsyncConnect would take
  // it again in PostConnect.
  lock.unlock();

  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  // The transport may report one attempt twice (its connect timer, then the attempt itself);
  // the attempt leaves the operation count once.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  TransportInterface::AttemptHook hook;
  if (endpoint_monitor_ != nullptr) {
    hook = [weak] {
      if (std::shared_ptr<ConnectionHandle> self = weak.lock()) self->CheckResolvedEndpoint();
    };
  }
  transport_->AsyncConnect(
      [weak, generation, reported](TransportInterface::TransportError error,
                                   const std::string& text) {
        std::shared_ptr<ConnectionHandle> self = weak.lock();
        if (self == nullptr) return;
        // Runs for both reports of an attempt. The second finds the state or the generation
        // changed by the first and is ignored there; the operation count has no such test and
        // needs the flag below.
        self->PostConnect(error, text, generation);
        if (!reported->exchange(true)) self->async_operations_in_progress_.fetch_sub(1);
      },
      std::move(hook));
}

// Runs as the attempt hook of a connect. It does not stop the attempt; it fails the requests that
// wait for it when the endpoint has vanished or is believed dead, so that they need not sit out
// the connect timeout.
void ConnectionHandle::CheckResolvedEndpoint() {
  std::expected<std::string, std::string> address = transport_->GetEndpointAddress();
  std::expected<uint16_t, std::string> port = transport_->GetEndpointPort();
  if (!address.has_value() || !port.has_value()) {
    FailAllRequests(pbrpc::NETWORK_ERROR,
                    "Endpoint " + transport_->GetName() + " was reset during resolve. Resetting.");
    return;
  }
  std::shared_ptr<MonitoredEndpoint> endpoint;
  {
    MutexLock lock(&state_mutex_);
    if (monitored_endpoint_ == nullptr) {
      // The cast pointer is the key of the subscription: Close passes the same cast to
      // Unsubscribe, and the two must agree for the entry to be found.
      monitored_endpoint_ = endpoint_monitor_->GetAndSubscribe(
          *address, *port, static_cast<const EndpointSubscriber*>(this),
          std::weak_ptr<EndpointSubscriber>(shared_from_this()));
      monitored_endpoint_ptr_.store(monitored_endpoint_.get(), std::memory_order_release);
    }
    // Copied so that the check and the failing below run without the mutex; request callbacks may
    // call back into this handle.
    endpoint = monitored_endpoint_;
  }
  if (endpoint != nullptr && !endpoint->IsAlive()) {
    FailAllRequests(pbrpc::NETWORK_ERROR, "Endpoint " + *address + ":" + std::to_string(*port) +
                                              " is probably dead, aborting to avoid connect timeout");
  }
}

// Ends a connect attempt: a failure leads to a reset, a success that is still current makes the
// handle ALIVE and starts sending. Since it can be called late or twice, it compares state and
// generation before it acts on a success.
void ConnectionHandle::PostConnect(TransportInterface::TransportError error,
                                   const std::string& text, int64_t reset_generation) {
  // The reset that interrupted the attempt has its own completion, which takes care of
  // reconnecting, so nothing is started here.
  if (error == TransportInterface::CONNECTION_CLOSED) {
    KLOG_INFO << "ConnectionHandle connect stopped because of Reset during connect";
    return;
  }
  if (error != TransportInterface::TRANSPORT_OK) {
    if (!IsClosingState(connection_state_.get())) {
      ResetGeneration(pbrpc::NETWORK_ERROR,
                      "Connecting to " + transport_->GetName() +
                          " failed, trying to reconnect: " + text,
                      reset_generation);
    }
    return;
  }
  MutexLock lock(&state_mutex_);
  const State state = connection_state_.get();
  if (IsClosingState(state)) return;
  KCHECK(last_reset_generation_ >= reset_generation);
  // An attempt begun at generation 3 may report success after a reset has made the generation 4.
  // Accepting it would mark the handle ALIVE for a connection that has been given up.
  if (reset_generation != last_reset_generation_ || state != CONNECTING) {
    KLOG_INFO << "Ignoring successful connect to " << transport_->GetName()
              << " because it was already superseded when the callback was run. ("
              << "last reset generation: " << last_reset_generation_
              << ", operation generation: " << reset_generation
              << ", connection state: " << state << ")";
    return;
  }
  // Sent while the state is still CONNECTING. InternalSendRequest refuses to send before ALIVE, so
  // this empty RPC is handed over ahead of the requests.
  std::expected<void, std::string> monitoring = transport_->SendEmptyRPC();
  if (!monitoring.has_value()) {
    // ResetGeneration takes the mutex itself.
    lock.unlock();
    ResetGeneration(pbrpc::NETWORK_ERROR,
                    "Failed to enable connection monitoring to host '" + transport_->GetName() +
                        "': " + monitoring.error(),
                    reset_generation);
    return;
  }
  std::expected<uint16_t, std::string> local_port = transport_->GetLocalPort();
  if (local_port.has_value()) {
    std::expected<ChannelSecurityInformation, std::string> security =
        transport_->GetSecurityInfo();
    if (monitored_endpoint_ != nullptr) {
      monitored_endpoint_->AddConnectionInformation(
          this, *local_port, target_name_,
          security.has_value() ? *security : ChannelSecurityInformation());
    } else if (endpoint_monitor_ != nullptr) {
      KLOG_WARNING << "monitored_endpoint_ is null at PostConnect. This can happen if a Reset "
                      "is triggered at the same time.";
    }
  }
  // A success ends the doubling done by ResetCompletion: the next failure starts again from one
  // second.
  reconnect_backoff_s_ = 1;
  ChangeStateUnmutexed(ALIVE);
  lock.unlock();
  // Sends what was queued while the handle was connecting. The mutex is released first because
  // sending can fail requests or reset the connection.
  InternalSendRequest(nullptr, 0);
}

// The single gate for tearing a connection down. The first caller turns the state to
// WAIT_FOR_RECONNECT under the mutex, and others that report the same breakdown find that state
// and leave. A generation other than -1 must equal the current one: an error from generation 3
// arriving at generation 4 is dropped, while -1 applies to whichever is current. Before the first
// Connect there is nothing to reset, and a call is fatal.
void ConnectionHandle::ResetGeneration(pbrpc::ErrorType error, const std::string& reason,
                                       int64_t generation) {
  MutexLock lock(&state_mutex_);
  KCHECK(connection_state_.get() != INITIALIZED);
  const State state = connection_state_.get();
  if (IsClosingState(state) || state == WAIT_FOR_RECONNECT ||
      (generation != -1 && generation != last_reset_generation_)) {
    return;
  }
  ChangeStateUnmutexed(WAIT_FOR_RECONNECT);
  KLOG_INFO << "Resetting connection due to error " << ErrorTypeName(error) << " " << reason;
  lock.unlock();

  auto call = std::make_shared<ResetCall>();
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  transport_->AsyncReset(&call->generation, [weak, call, error, reason] {
    int32_t phase = ResetCall::kInCall;
    // If the completion comes inside AsyncReset, this exchange turns 0 into 2 and returns; the
    // caller's exchange below then fails and does the work after AsyncReset is back. If AsyncReset
    // returns first, the caller turns 0 into 1, this exchange fails, and the work is done here.
    if (call->phase.compare_exchange_strong(phase, ResetCall::kCompleted)) return;
    if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
      self->ResetCompletion(call->generation, error, reason);
    }
  });
  int32_t phase = ResetCall::kInCall;
  if (!call->phase.compare_exchange_strong(phase, ResetCall::kReturned)) {
    ResetCompletion(call->generation, error, reason);
  }
}

// Second half of a reset. The state is still WAIT_FOR_RECONNECT, so SendRequest refuses new
// requests while the old ones are failed, and the last step is a new Connect, at once or by timer.
void ConnectionHandle::ResetCompletion(int64_t new_generation, pbrpc::ErrorType error,
                                       const std::string& reason) {
  {
    MutexLock lock(&state_mutex_);
    // Must be set before Connect, which hands this value to its callback. From here on, late
    // errors of the old connection no longer match.
    last_reset_generation_ = new_generation;
  }
  FailAllRequests(error, reason);
  int64_t delay_s = 0;
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&state_mutex_);
    const int64_t now_s = Clock::Get()->GetSteadyCoarseSeconds();
    // The pause counts from the start of the last attempt. With a backoff of 4 s and an attempt
    // begun 3 s ago, 1 s is left; a connection that stood for a minute is renewed at once. Within
    // the same clock second the full backoff applies.
    if (now_s > last_connect_start_s_) {
      delay_s = std::max<int64_t>(reconnect_backoff_s_ - (now_s - last_connect_start_s_), 0);
    } else {
      delay_s = reconnect_backoff_s_;
    }
    // Doubled after use: pauses grow 1, 2, 4, 8 seconds up to the cap, until PostConnect sets the
    // value back to 1.
    reconnect_backoff_s_ = std::min(2 * reconnect_backoff_s_, max_reconnect_backoff_s_);
    timer = connect_timer_;
  }
  const int64_t in_flight = request_table_.size();
  const int64_t queued = QueueLength();
  if (in_flight > 0 || queued > 0) {
    KLOG_INFO << "Resetting connection to " << transport_->GetName() << " with " << in_flight
              << " in-flight, " << std::max<int64_t>(queued, 0) << ": " << ErrorTypeName(error)
              << " " << reason << ". Reconnect in " << delay_s << "s";
  }
  if (delay_s == 0 || timer == nullptr) {
    Connect();
  } else {
    GetDefaultTimer()->ScheduleWithDefaultJitter(timer, delay_s * 1000);
  }
}

// Begins an orderly end; the first caller's error and reason are the ones passed on, later calls
// return at once. The handle is not CLOSED when this returns: that comes with CloseCompletion,
// which the transport triggers.
void ConnectionHandle::Close(pbrpc::ErrorType error, const std::string& reason) {
  MutexLock lock(&state_mutex_);
  if (IsClosingState(connection_state_.get())) return;
  ChangeStateUnmutexed(WAIT_FOR_CLOSE);
  if (monitored_endpoint_ != nullptr) {
    monitored_endpoint_->Unsubscribe(static_cast<const EndpointSubscriber*>(this));
  }
  // Released before AsyncClose, because CloseCompletion takes the mutex and the transport might
  // call it from inside.
  lock.unlock();
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  transport_->AsyncClose([weak, error, reason] {
    if (std::shared_ptr<ConnectionHandle> self = weak.lock()) self->CloseCompletion(error, reason);
  });
}

// Fails the requests first and reports the close last, so that the owner hears of it when the
// requests found here have had their outcome.
void ConnectionHandle::CloseCompletion(pbrpc::ErrorType error, const std::string& reason) {
  FailAllRequests(error, reason);
  std::function<void()> on_closed;
  {
    MutexLock lock(&state_mutex_);
    if (connection_state_.get() == CLOSED) {
      // A transport that reports its close twice; the close callback has already run.
      KLOG_ERROR << "Close of " << target_name_ << " completed twice";
      return;
    }
    KCHECK(connection_state_.get() == WAIT_FOR_CLOSE);
    // Moved out so that it can run without the mutex and runs at most once. The explicit nullptr
    // matters because a moved-from std::function is left in an unspecified state.
    on_closed = std::move(on_closed_);
    on_closed_ = nullptr;
    ChangeStateUnmutexed(CLOSED);
  }
  // Outside the state lock: the callback may let the handle's owner go away.
  if (on_closed) on_closed();
}

void ConnectionHandle::CloseIdle() {
  Close(pbrpc::NETWORK_ERROR, "Connection was inactive for too long");
}

bool ConnectionHandle::IsClosed() { return connection_state_.get() == CLOSED; }

// A restart outranks `alive`: even a server that is up again has lost this connection, so it is
// reset. An endpoint that is merely alive needs no action.
void ConnectionHandle::OnEndpointStateChanged(bool alive, bool restarted) {
  if (IsClosingState(connection_state_.get())) return;
  if (restarted) {
    GetRpcClientMetrics().close_due_to_server_restart.Increment();
    ResetGeneration(pbrpc::NETWORK_ERROR,
                    "Server " + transport_->GetName() + " has been restarted");
  } else if (!alive) {
    GetRpcClientMetrics().close_due_to_endpoint_monitor.Increment();
    ResetGeneration(pbrpc::NETWORK_ERROR, "Endpoint is not available");
  }
}

std::expected<uint16_t, std::string> ConnectionHandle::GetLocalPort() {
  return transport_->GetLocalPort();
}

// Looks for a connection that has gone silent while it has requests in the table; the count is
// passed along so that the staleness test can take it into account. The endpoint is marked as not
// alive before the reset, so CheckResolvedEndpoint can see it on the reconnect.
void ConnectionHandle::CheckKeepAlive() {
  if (!keep_alive_.IsStale(request_table_.size())) return;
  if (MonitoredEndpoint* endpoint = MonitoredEndpointOrNull()) {
    endpoint->UpdateState(false, 0);
  }
  GetRpcClientMetrics().close_due_to_missing_keep_alive.Increment();
  // Restarts the measurement, so that the next check does not count the same silence again against
  // the new connection.
  keep_alive_.Touch();
  ResetGeneration(pbrpc::NETWORK_ERROR, "Connection timed out, no responses or keep-alives");
}

// A queued request moves from the queue to the counter and then to the table, and the tests follow
// the same order, so one that is on its way is found in at least one of the three. Nothing is
// locked across them: a request may arrive right after the answer.
bool ConnectionHandle::IsIdleSince(int64_t steady_coarse_ns) {
  return last_activity_ns_.load() < steady_coarse_ns && queued_requests_.size() <= 0 &&
         requests_between_to_send_and_request_table_.load() == 0 && request_table_.empty();
}

std::string ConnectionHandle::GetTransportName() { return transport_->GetName(); }

// SendRequest does not consult this, so a full handle still accepts requests.
bool ConnectionHandle::IsFull() { return request_table_.size() >= kFullRequestCount; }

// Asks the transport for each address and port separately. A pair is printed when both halves are
// there and as unavailable otherwise, so this works in any state, also before a connection exists.
std::string ConnectionHandle::Description() {
  std::string text = target_name_ + "(remote{" + transport_->GetName() + "}";
  std::expected<std::string, std::string> local_address = transport_->GetLocalAddress();
  std::expected<uint16_t, std::string> local_port = transport_->GetLocalPort();
  if (local_address.has_value() && local_port.has_value()) {
    text += " local{" + *local_address + ":" + ValueOr(local_port) + "}";
  } else {
    text += " local{unavailable}";
  }
  std::expected<std::string, std::string> endpoint_address = transport_->GetEndpointAddress();
  std::expected<uint16_t, std::string> endpoint_port = transport_->GetEndpointPort();
  if (endpoint_address.has_value() && endpoint_port.has_value()) {
    text += " target_remote{" + *endpoint_address + ":" + ValueOr(endpoint_port) + "}";
  } else {
    text += " target_remote{unavailable}";
  }
  std::expected<std::string, std::string> remote_address = transport_->GetRemoteAddress();
  std::expected<uint16_t, std::string> remote_port = transport_->GetRemotePort();
  if (remote_address.has_value() && remote_port.has_value()) {
    text += " real_remote{" + *remote_address + ":" + ValueOr(remote_port) + "}";
  } else {
    text += " real_remote{unavailable}";
  }
  std::expected<std::string, std::string> socket = transport_->GetSocketDescription();
  if (socket.has_value()) text += " filehandle{" + *socket + "}";
  return text + ")";
}

std::ostream& operator<<(std::ostream& out, ConnectionHandle& handle) {
  return out << "ConnectionHandle{" << handle.Description() << "}";
}

// ---- Sending ----

void ConnectionHandle::SendRequest(const std::shared_ptr<ClientRequest>& request) {
  // A snapshot without the mutex: closing and WAIT_FOR_RECONNECT fail the request at once, the
  // other states go on to send or queue. InternalSendRequest checks the state again before it
  // hands anything over.
  const State state = connection_state_.get();
  if (IsClosingState(state)) {
    FailRequest(request, pbrpc::NETWORK_ERROR,
                "Connection to '" + transport_->GetName() + "' closed");
    return;
  }
  if (state == WAIT_FOR_RECONNECT) {
    FailRequest(request, pbrpc::NETWORK_ERROR,
                "Connection to '" + transport_->GetName() + "' failed, waiting for reconnect");
    return;
  }
  if (state == CONNECTING) {
    MonitoredEndpoint* endpoint = MonitoredEndpointOrNull();
    if (endpoint != nullptr && !endpoint->IsAlive()) {
      FailRequest(request, pbrpc::NETWORK_ERROR,
                  "Endpoint " + Description() +
                      " is currently trying to connect but is probably dead, aborting requests "
                      "to avoid connect timeout");
      return;
    }
  }
  GetRpcClientMetrics().rpcs_ready_for_send.Increment();
  // The deadline starts here and not at the actual write, so time spent in the queue counts.
  // InternalSendRequest insists on a deadline that is set.
  request->RequestSent();
  // The direct way is taken when nothing is queued, so that a new request does not overtake older
  // ones. False means the request was not taken and is still this method's to queue.
  if (QueueLength() < 1 && InternalSendRequest(request, 1)) return;
  PushToSendQueue(request);
  // Needed although the attempt above just failed: the thread that held `sending_` may have looked
  // at the queue and finished before the push, and then nobody else would send this request.
  InternalSendRequest(nullptr, 1);
}

// The map entry must exist before the push. In the opposite order another thread could pop the
// request, miss it in the map, take it for one already completed and drop it.
void ConnectionHandle::PushToSendQueue(const std::shared_ptr<ClientRequest>& request) {
  queued_requests_.Insert(reinterpret_cast<uintptr_t>(request.get()), request);
  requests_to_send_.Push(request);
}

// Membership in queued_requests_ decides who owns a queued request: whoever erases the entry, this
// method or the time-out check, must send or complete it. The pointer of a timed-out request stays
// in requests_to_send_ until it is popped here, so its address cannot come back as the key of a
// new request meanwhile.
bool ConnectionHandle::PopFromSendQueue(std::shared_ptr<ClientRequest>* request) {
  std::shared_ptr<ClientRequest> popped;
  while (requests_to_send_.Pop(&popped)) {
    // A request that a time-out check took out meanwhile has been completed already.
    if (queued_requests_.Erase(reinterpret_cast<uintptr_t>(popped.get()))) {
      *request = std::move(popped);
      return true;
    }
  }
  return false;
}

// Hands one batch to the transport. `request` may be null, which means sending from the queue
// alone; an `nr_sync_sends` of 0 selects the asynchronous call, a larger value the synchronous one
// and a lower bound for the batch limit. True means that the caller's request, if there was one,
// is taken care of, even if it was refused as a duplicate. False means that it was not taken and
// the caller has to queue it.
bool ConnectionHandle::InternalSendRequest(const std::shared_ptr<ClientRequest>& request,
                                           int nr_sync_sends) {
  KCHECK(nr_sync_sends >= 0);
  std::vector<std::shared_ptr<ClientRequest>> batch;
  // The loop only repeats for requests pushed while this thread held `sending_`, or while the
  // handle turned ALIVE under it; each round either hands a batch over or finds them gone.
  for (bool first = true;; first = false) {
    batch.clear();
    // Reserved only for a request at hand: most calls after a send find the queue empty.
    const size_t reserve = static_cast<size_t>(std::max({min_send_batch_, nr_sync_sends, 1}));
    if (first && request != nullptr) {
      if (batch.capacity() == 0) batch = send_batch_spares::TakeRequests();
      batch.reserve(reserve);
      batch.push_back(request);
    }
    // Where sends take turns, the exchange admits one thread. A loser can leave, because the
    // holder looks at the queue again when its send completes.
    if (SendsTakeTurns() && sending_.exchange(true)) return false;
    async_operations_in_progress_.fetch_add(1);
    if (connection_state_.get() != ALIVE) {
      if (not_alive_sender_hook_) std::exchange(not_alive_sender_hook_, nullptr)();
      if (SendsTakeTurns()) sending_.store(false);
      async_operations_in_progress_.fetch_sub(1);
      // The handle may have turned ALIVE while this thread held `sending_`, so that
      // PostConnect's own sender gave up: the queue is then this thread's to send. (A caller
      // with a request of its own queues it and comes back without one.)
      if (request == nullptr && connection_state_.get() == ALIVE && QueueLength() > 0) continue;
      return false;
    }
    // Raised before the first pop and lowered after the table inserts. In between, a request is in
    // neither container, and without this counter IsIdleSince would take the handle for idle.
    requests_between_to_send_and_request_table_.fetch_add(1);
    // One batch on the wire at a time (TCP) carries everything that queued behind the last
    // one, so that a busy connection writes many requests per system call.
    const size_t wanted = static_cast<size_t>(
        is_rdma_ ? min_send_batch_ : std::max<int32_t>(min_send_batch_, kMaxSendBatch));
    std::shared_ptr<ClientRequest> next;
    // The limit is the larger of `nr_sync_sends` and `wanted`. On RDMA with a minimum batch of 4,
    // a budget of 1 still collects up to 4 requests, the caller's own included, and a budget of 6
    // collects up to 6. An empty queue ends the loop earlier; it does not wait for more.
    while (((nr_sync_sends != 0 && batch.size() < static_cast<size_t>(nr_sync_sends)) ||
            batch.size() < wanted) &&
           PopFromSendQueue(&next)) {
      if (batch.capacity() == 0) {
        batch = send_batch_spares::TakeRequests();
        batch.reserve(reserve);
      }
      batch.push_back(std::move(next));
    }
    if (batch.empty()) {
      if (SendsTakeTurns()) sending_.store(false);
      async_operations_in_progress_.fetch_sub(1);
      requests_between_to_send_and_request_table_.fetch_sub(1);
      // Checked after `sending_` is released: a request pushed after the last pop may belong to a
      // thread that found the flag taken and left, so this thread has to go round again for it.
      if (QueueLength() > 0) continue;
      return false;
    }

    // With no call in flight, silence was to be expected. Starting the measurement afresh keeps
    // that idle time from counting against the first new request.
    if (request_table_.empty()) keep_alive_.Touch();
    std::vector<uint32_t> call_ids = send_batch_spares::TakeCallIds();
    call_ids.reserve(batch.size());
    std::vector<std::shared_ptr<ClientRequest>> duplicates;
    for (auto it = batch.begin(); it != batch.end();) {
      const std::shared_ptr<ClientRequest>& rq = *it;
      KCHECK(rq->deadline_ms() != 0);
      // Entered before the transport sees the batch, because a response can arrive before the send
      // is reported complete and ReceiveHandler has to find its request.
      if (!request_table_.Insert(rq->call_id(), RequestTableEntry{rq, nullptr})) {
        // Its response could not be told from the other request's: refuse it.
        duplicates.push_back(rq);
        it = batch.erase(it);
        continue;
      }
      rq->Annotate(nr_sync_sends > 0 ? "rpc::ConnectionHandle::SendRequest sync"
                                     : "rpc::ConnectionHandle::SendRequest async");
      call_ids.push_back(rq->call_id());
      ++it;
    }
    const int64_t n = static_cast<int64_t>(batch.size());
    // For a batch of 5 with one duplicate, n is 4: five requests leave the ready count and four
    // enter the in-flight count.
    GetRpcClientMetrics().rpcs_ready_for_send.DecrementBy(n + static_cast<int64_t>(duplicates.size()));
    GetRpcClientMetrics().rpcs_in_flight.IncrementBy(n);
    requests_between_to_send_and_request_table_.fetch_sub(1);
    // Failed outside the loop, once the counters are settled, since each failure runs a callback.
    for (const std::shared_ptr<ClientRequest>& rq : duplicates) {
      FailRequest(rq, pbrpc::NETWORK_ERROR,
                  "A request with call id " + std::to_string(rq->call_id()) +
                      " is already in flight on connection " + Description());
    }
    if (n == 0) {
      if (SendsTakeTurns()) sending_.store(false);
      async_operations_in_progress_.fetch_sub(1);
      // The caller's own request was refused and failed: it must not be queued again.
      if (first && request != nullptr) return true;
      if (QueueLength() > 0) continue;
      return false;
    }
    GetHandleMetrics().batch_send.Add(n, 1);
    // Raised before the hand-over, because a completion may run inside the transport call and
    // subtract from it.
    num_sending_.fetch_add(static_cast<int32_t>(n));
    // One operation was counted at the top of the round; with n - 1 more there is one per request,
    // which is what SendHandler takes off. For 4 requests that is 1 + 3 = 4.
    async_operations_in_progress_.fetch_add(static_cast<int32_t>(n - 1));

    // What is left of the synchronous budget for the completion to spend. A budget of 5 with 2
    // requests sent leaves 3; a budget of 1 with 4 sent gives -3, which SendHandler raises to 0,
    // so that the next batch goes out asynchronously. After an asynchronous batch the budget is
    // min_send_batch_.
    const int owed = nr_sync_sends == 0 ? min_send_batch_ : nr_sync_sends - static_cast<int>(n);
    TransportInterface::SendCallback completion =
        send_batch_spares::TakeCompletion(weak_from_this(), owed);
    if (nr_sync_sends == 0) {
      transport_->AsyncSendRequest(std::move(call_ids), std::move(batch), std::move(completion));
    } else {
      transport_->SyncSendRequest(std::move(call_ids), std::move(batch), std::move(completion));
    }
    return true;
  }
}

// The weak reference lets a transport report a send after the handle is gone; the report is then
// dropped.
void SendCompletion::operator()(const std::vector<uint32_t>& call_ids,
                                TransportInterface::TransportError error, const std::string& text,
                                int64_t generation) const {
  if (std::shared_ptr<ConnectionHandle> self = handle.lock()) {
    self->SendHandler(call_ids, error, text, generation, owed_sync_sends);
  }
}

// Settles a completed send. On success it passes the turn on and sends what has queued up; on
// failure it fails these requests and resets the connection they were sent on. One batch may be
// reported in several calls.
void ConnectionHandle::SendHandler(const std::vector<uint32_t>& call_ids,
                                   TransportInterface::TransportError error,
                                   const std::string& text, int64_t generation,
                                   int owed_sync_sends) {
  const int32_t n = static_cast<int32_t>(call_ids.size());
  const int32_t previous_num_sending = num_sending_.fetch_sub(n);
  if (previous_num_sending < n) {
    // A transport that completed more than it was given; keep the count sane and go on.
    KLOG_ERROR << "Completed more requests than were sending in the first place ("
               << previous_num_sending << " sending, " << n << " completed) on " << target_name_;
    // Brings the count back to zero after too large a report: with 2 sending and 5 completed, the
    // subtraction gives -3, and adding 5 - 2 = 3 restores 0.
    num_sending_.fetch_add(n - std::max(previous_num_sending, 0));
  }
  // If 5 requests are reported as 3 and then 2, the first call sees 5 > 3 and keeps the turn; the
  // second sees 2 <= 2 and is the last.
  const bool last_batch = previous_num_sending <= n;
  if (error == TransportInterface::TRANSPORT_OK) {
    if (MonitoredEndpoint* endpoint = MonitoredEndpointOrNull()) {
      endpoint->AddRequestsInFlight(n);
    }
    GetRpcClientMetrics().rpc_sent.IncrementBy(n);
    last_activity_ns_.store(Clock::Get()->SteadyCoarseNow());
    // Must come before the next call, which would otherwise find the turn taken by this very
    // thread and leave the queue unsent.
    if (last_batch && SendsTakeTurns()) sending_.store(false);
    InternalSendRequest(nullptr, std::max(owed_sync_sends, 0));
    async_operations_in_progress_.fetch_sub(n);
    return;
  }
  if (last_batch && SendsTakeTurns()) sending_.store(false);
  const bool closing = IsClosingState(connection_state_.get());
  const std::string reason = closing ? "Closed during send" : "Failed to send: " + text;
  for (uint32_t call_id : call_ids) {
    RequestTableEntry entry;
    // An entry that is gone was completed by someone else, such as a time-out or a reset. Acting
    // on a successful erase alone gives each request one outcome.
    if (request_table_.Erase(call_id, &entry)) {
      FailTableEntry(entry, pbrpc::NETWORK_ERROR, reason);
    }
  }
  if (closing) {
    GetRpcClientMetrics().dropped_connections.IncrementBy(n);
  } else {
    // The generation is that of the failed send, so a late report about an old connection leaves
    // its successor alone.
    ResetGeneration(pbrpc::NETWORK_ERROR, reason, generation);
  }
  async_operations_in_progress_.fetch_sub(n);
}

// ---- Receiving ----

void ConnectionHandle::ReceiveHandler(TransportInterface::TransportError error,
                                      const std::string& text, const BufferView& header,
                                      const BufferView& message, const BufferView& data,
                                      int64_t generation, int32_t response_number,
                                      TraceEventList* trace) {
  // A receive error concerns the connection and not a single call, so it goes to the reset, which
  // fails the requests in flight.
  if (error != TransportInterface::TRANSPORT_OK) {
    if (!IsClosingState(connection_state_.get())) {
      ResetGeneration(pbrpc::NETWORK_ERROR, text, generation);
    }
    return;
  }
  MonitoredEndpoint* endpoint = MonitoredEndpointOrNull();
  // Comes before the empty-header test, so that keep-alive frames count as signs of life just as
  // responses do.
  keep_alive_.Touch();
  if (header.empty()) {
    GetRpcClientMetrics().keep_alive_received.Increment();
    if (endpoint != nullptr) endpoint->OnResponse(true);
    return;
  }
  GetHandleMetrics().received_size.Add(
      header.size() + message.size() + data.size() + kRecordMarkerSize, 1);
  if (trace != nullptr) AddTraceEvent(trace, "rpc::ConnectionHandle::ReceiveHandler");
  const int64_t receive_time_ns = Clock::Get()->GetSteadyNanos();

  // One per thread: parsing into it again reuses its sub-messages instead of allocating them.
  // Read only up to the hand-over below (or the unknown-response text), before any callback.
  thread_local pbrpc::RPCHeader parsed;
  std::string check_error;
  const int32_t check =
      CheckResponseChecksums(header, message, [this] { return transport_->GetName(); }, &parsed,
                             &check_error);
  // A nonzero check is the error type itself. The header cannot be relied on to name the call, so
  // the connection is reset instead of one request being failed.
  if (check != 0) {
    ResetGeneration(static_cast<pbrpc::ErrorType>(check), check_error, generation);
    return;
  }
  const uint32_t call_id = parsed.call_id();
  RequestTableEntry entry;
  // Finds without removing, because an interim response leaves the call open. The copied entry
  // keeps the request alive even if it is taken from the table meanwhile; ProcessOrderedResponse
  // checks for that.
  if (!request_table_.Find(call_id, &entry)) {
    HandleUnknownResponse(call_id, parsed, generation);
    return;
  }
  const bool interim = parsed.interim_response();
  std::shared_ptr<pbrpc::RPCHeader::ErrorResponse> error_response;
  if (parsed.has_error_response()) {
    // Moved out of the thread's reused header, because a response held in the sorter may be
    // processed after the next message has been parsed into it.
    error_response = std::make_shared<pbrpc::RPCHeader::ErrorResponse>(
        std::move(*parsed.mutable_error_response()));
  }
  const bool has_trace = trace != nullptr;
  // The event list holds labels only; there are no timed entries to hand over.
  std::vector<std::pair<int64_t, int64_t>> trace_entries;

  // A response without a number, or number 1 that is also final, has nothing to wait for and skips
  // the sorter. An interim number 1 goes through it, since later ones have to be ordered behind
  // it.
  if (response_number == NO_RESPONSE_NUMBER || (response_number == 1 && !interim)) {
    BufferView header_view = header;
    BufferView message_view = message;
    BufferView data_view = data;
    ProcessOrderedResponse(interim, call_id, &header_view, &message_view, &data_view,
                           entry.request, receive_time_ns, has_trace, trace_entries,
                           error_response.get());
    return;
  }

  std::shared_ptr<MessageSorter> sorter = entry.message_sorter;
  if (sorter == nullptr) {
    const std::shared_ptr<ClientRequest>& request = entry.request;
    const bool present = request_table_.Update(call_id, [&sorter, &request](RequestTableEntry* e) {
      // Another attempt under the same call id has no use for this call's sorter.
      if (e->request != request) return;
      // Tested again inside Update: two threads can both have found no sorter, and the second must
      // use the one the first has just stored, or the call's responses would be split over two.
      if (e->message_sorter == nullptr) e->message_sorter = std::make_shared<MessageSorter>();
      sorter = e->message_sorter;
    });
    if (!present || sorter == nullptr) {
      KLOG_ERROR << "call_id=" << call_id
                 << ": Request no longer present in request table on sorter creation";
      return;
    }
  }
  // The sorter hangs in the handle's own request table, so a strong reference in the stored
  // function would keep the handle alive through itself.
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  sorter->Add(response_number,
              [weak, interim, call_id, header_view = BufferView(header),
               message_view = BufferView(message), data_view = BufferView(data),
               request = entry.request, receive_time_ns, has_trace, trace_entries,
               error_response]() mutable {
                std::shared_ptr<ConnectionHandle> self = weak.lock();
                if (self == nullptr) return;
                self->ProcessOrderedResponse(interim, call_id, &header_view, &message_view,
                                             &data_view, request, receive_time_ns, has_trace,
                                             trace_entries, error_response.get());
              });
}

// Deals with a response whose call is not in the table, commonly one that was cancelled or timed
// out. RDMA connections just log it. Otherwise the client is asked whether the call belongs to
// another connection; if so, bytes have ended up on the wrong connection and this one is reset,
// and if not, the response is logged and dropped.
void ConnectionHandle::HandleUnknownResponse(uint32_t call_id, const pbrpc::RPCHeader& header,
                                             int64_t generation) {
  const std::string description = Description();
  std::string details = "No debug info";
  if (endpoint_monitor_ != nullptr) endpoint_monitor_->RefreshTcpStatistics();
  std::expected<uint16_t, std::string> local_port = transport_->GetLocalPort();
  MonitoredEndpoint* endpoint = MonitoredEndpointOrNull();
  if (local_port.has_value() && endpoint != nullptr) details = endpoint->ToString(*local_port);
  const std::string header_text = MessageToMaskedText(header, /*single_line=*/true);
  if (is_rdma_) {
    KLOG_INFO << "Queue pair client received response for unknown request "
              << "(probably cancelled by user) from " << description << " (call id = " << call_id
              << ")." << " Response: " << header_text;
    return;
  }
  // Without a client (a handle made on its own) no other connection can know the call.
  if (multi_core_client_ != nullptr &&
      multi_core_client_->MaybeCancelRequest(call_id, description, details, header_text)) {
    GetRpcClientMetrics().unknown_request_different_connection.Increment();
    ResetGeneration(pbrpc::NETWORK_ERROR,
                    "Unexpectedly received response " + std::to_string(call_id) +
                        " on wrong connection " + description,
                    generation);
    return;
  }
  GetRpcClientMetrics().unknown_request_probably_cancelled.Increment();
  KLOG_INFO << "Multi core client received response for unknown request "
            << "(probably cancelled by user) from " << description << " (call id = " << call_id
            << ")." << " Response: " << header_text;
}

// Delivers a response to the request it was matched with. The request may have been completed
// since ReceiveHandler looked it up, so the table is asked again first. An interim response leaves
// the entry in place; a final one removes it, which gives this thread the right to complete the
// call.
void ConnectionHandle::ProcessOrderedResponse(
    bool interim, uint32_t call_id, BufferView* header, BufferView* message, BufferView* data,
    const std::shared_ptr<ClientRequest>& request, int64_t receive_time_ns, bool has_trace,
    const std::vector<std::pair<int64_t, int64_t>>& trace_entries,
    const pbrpc::RPCHeader::ErrorResponse* error_response) {
  MonitoredEndpoint* endpoint = MonitoredEndpointOrNull();
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  // The entry must still hold this request: the call may have failed meanwhile and a later
  // attempt of it entered the table under the same call id.
  auto same_request = [&request](RequestTableEntry* entry) { return entry->request == request; };
  if (interim) {
    bool current = false;
    request_table_.Update(call_id, [&](RequestTableEntry* e) { current = same_request(e); });
    if (!current) {
      KLOG_INFO << "Request call_id=" << call_id << " was originially"
                << " found but is no longer present while processing response";
      return;
    }
    metrics.interim_responses.Increment();
    if (endpoint != nullptr) endpoint->OnResponse(true);
    // Tested before the mark is set, so a stream is counted once however many interim responses it
    // gets. The final response or FailTableEntry takes it off again.
    if (!request->HasInterimResponse()) metrics.streaming_rpcs_in_flight.IncrementBy(1);
    request->MarkInterimResponseReceived();
    if (request->callback() != nullptr) {
      request->callback()->HandleInterimResponse(header, message, data, inline_completion_);
    }
    GetHandleMetrics().response_processing_time.Add(
        Clock::Get()->GetSteadyNanos() - receive_time_ns, 1);
    return;
  }
  RequestTableEntry entry;
  bool erased = false;
  // Comparing and erasing in one step settles the race with time-outs, failed sends and resets:
  // whoever removes the entry calls the callback, and the others find it gone.
  request_table_.UpdateAndMaybeErase(
      call_id,
      [&](RequestTableEntry* e) {
        erased = same_request(e);
        return erased;
      },
      &entry);
  if (!erased) {
    KLOG_INFO << "Request call_id=" << call_id << " was originially"
              << " found but is no longer present while processing response";
    return;
  }
  latency_log_.Log(request->send_time_ns(), receive_time_ns, "");
  metrics.request_roundtrip_latency.Add(receive_time_ns - request->send_time_ns(), 1);
  if (has_trace) request->MergeTrace(trace_entries);
  request->Annotate("rpc::ConnectionHandle::ReceiveHandler Callback");
  metrics.rpcs_in_flight.DecrementBy(1);
  if (endpoint != nullptr) endpoint->OnResponse(false);
  if (request->HasInterimResponse()) metrics.streaming_rpcs_in_flight.DecrementBy(1);
  if (request->callback() != nullptr) {
    if (error_response != nullptr) {
      request->callback()->Fail(*error_response, inline_completion_, true);
    } else {
      request->callback()->Finish(header, message, data, true);
    }
  }
  GetHandleMetrics().response_processing_time.Add(Clock::Get()->GetSteadyNanos() - receive_time_ns,
                                                  1);
}

// Called when a response for this call has turned up on another connection. Despite the name it
// does not take the request out: it records the case and resets this connection, and the reset's
// completion fails the request together with the others still in flight. False means that the call
// is not known here.
bool ConnectionHandle::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                          const std::string& received_on_details,
                                          const std::string& response_text) {
  RequestTableEntry entry;
  if (!request_table_.Find(call_id, &entry)) return false;
  std::string details = "No debug info";
  std::expected<uint16_t, std::string> local_port = transport_->GetLocalPort();
  MonitoredEndpoint* endpoint = MonitoredEndpointOrNull();
  if (local_port.has_value() && endpoint != nullptr) details = endpoint->ToString(*local_port);
  const std::string description = Description();
  GetRpcClientMetrics().unknown_request_different_connection_instances.AppendKeepingLastLines(
      std::to_string(call_id) + ": Sent on " + description + "; Received on " + received_on +
          "\n",
      kMaxInstanceLines);
  KLOG_ERROR << "Network Problems! Found request " << call_id << " in connection "
             << description << "(" << details << ")"
             << " for response received on " << received_on << "(" << received_on_details
             << "), response: " << response_text << "\n"
             << "Request: " << entry.request->GetRPCHeaderAsString();
  ResetGeneration(pbrpc::NETWORK_ERROR, "Request " + std::to_string(call_id) +
                                            " was received on a different connection.");
  return true;
}

// ---- Time-outs and failures ----

namespace {

// True when the request is cancelled or past its deadline; also stored in *dropped.
bool DropIfCancelledOrTimedOut(const ClientRequest& rq, int64_t now_ms, bool* dropped) {
  KCHECK(rq.deadline_ms() > 0) << "RequestSent should have been called before";
  *dropped = rq.IsCancelled() || rq.deadline_ms() < now_ms;
  return *dropped;
}

std::string TimedOutQualifier(const ClientRequest& rq) {
  // The target text comes from outside: keep the qualifier separator out of it.
  return "rpc-target=" + SanitizeQualifierValue(rq.target_descriptor().rpc_target());
}

}  // namespace

// Sweeps the queue and then the table for requests that are cancelled or late. A late request in
// the table makes the whole connection suspect and resets it; a cancelled one leaves the
// connection alone.
void ConnectionHandle::CheckRequestTimeouts() {
  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
  RpcClientMetrics& metrics = GetRpcClientMetrics();

  // Queued requests first: they leave without touching the connection.
  std::vector<uintptr_t> queued_keys(queued_requests_.begin(), queued_requests_.end());
  for (uintptr_t key : queued_keys) {
    std::shared_ptr<ClientRequest> rq;
    bool dropped = false;
    // Test and removal happen in one step, so a sender popping the same request cannot also get
    // it. An entry that has gone since the keys were copied makes the call return false and is
    // skipped.
    if (!queued_requests_.UpdateAndMaybeErase(
            key,
            [&](std::shared_ptr<ClientRequest>* queued) {
              return DropIfCancelledOrTimedOut(**queued, now_ms, &dropped);
            },
            &rq) ||
        !dropped) {
      continue;
    }
    metrics.rpcs_ready_for_send.DecrementBy(1);
    if (rq->IsCancelled()) {
      metrics.cancelled_requests.Increment();
      FailRequest(rq, pbrpc::CANCELLED, "Request was canceled by user");
    } else {
      metrics.timed_out_requests.IncrementBy(TimedOutQualifier(*rq), 1);
      FailRequest(rq, pbrpc::NETWORK_ERROR, "Request timed out");
    }
  }

  // Works on a copy of the keys, since the failures below erase entries and run callbacks that may
  // start new calls.
  std::vector<uint32_t> keys(request_table_.begin(), request_table_.end());
  for (uint32_t call_id : keys) {
    RequestTableEntry entry;
    bool dropped = false;
    if (!request_table_.UpdateAndMaybeErase(
            call_id,
            [&](RequestTableEntry* e) {
              return DropIfCancelledOrTimedOut(*e->request, now_ms, &dropped);
            },
            &entry) ||
        !dropped) {
      continue;
    }
    if (entry.request->IsCancelled()) {
      metrics.cancelled_requests.Increment();
      FailTableEntry(entry, pbrpc::CANCELLED, "Request was canceled by user");
      KLOG_INFO << "Request call_id=" << call_id << " failed with: "
                << "Request was canceled by user";
      continue;
    }
    metrics.timed_out_requests.IncrementBy(TimedOutQualifier(*entry.request), 1);
    FailTableEntry(entry, pbrpc::NETWORK_ERROR, "Request timed out");
    ResetGeneration(pbrpc::NETWORK_ERROR, "Request on connection timed out");
    // The rest is left to the reset just requested, whose completion fails what is still in the
    // table.
    return;
  }
}

// Reports a failure to the callback and adjusts no counters; that is up to the caller. The request
// must be out of the table first, or a later response or sweep would complete it a second time.
// Comparing the request as well as the id allows a refused duplicate to fail while the other
// request with its id stays in flight.
void ConnectionHandle::FailRequest(const std::shared_ptr<ClientRequest>& request,
                                   pbrpc::ErrorType error, const std::string& reason) {
  RequestTableEntry entry;
  const bool found =
      request_table_.Find(request->call_id(), &entry) && entry.request == request;
  KCHECK(!found) << "Request ID to fail is present in request table: " << request->call_id();
  if (request->callback() != nullptr) {
    request->callback()->Fail(MakeClientError(error, reason), inline_completion_, false);
  }
}

// For an entry the caller has already erased: undoes the in-flight counts before the callback
// runs, so that the callback sees them settled.
void ConnectionHandle::FailTableEntry(const RequestTableEntry& entry, pbrpc::ErrorType error,
                                      const std::string& reason) {
  GetRpcClientMetrics().rpcs_in_flight.DecrementBy(1);
  if (entry.request->HasInterimResponse()) {
    GetRpcClientMetrics().streaming_rpcs_in_flight.DecrementBy(1);
  }
  if (MonitoredEndpoint* endpoint = MonitoredEndpointOrNull()) {
    endpoint->RemoveRequestInFlight();
  }
  FailRequest(entry.request, error, reason);
}

// Fails the queued requests and then those in the table. Run it without `state_mutex_`, because
// callbacks may come back into the handle. It works on what it finds: a call entered after the
// keys were copied is left for the next pass, and one erased by another thread is skipped.
void ConnectionHandle::FailAllRequests(pbrpc::ErrorType error, const std::string& reason) {
  std::shared_ptr<ClientRequest> rq;
  while (PopFromSendQueue(&rq)) {
    GetRpcClientMetrics().rpcs_ready_for_send.DecrementBy(1);
    FailRequest(rq, error, reason);
  }
  std::vector<uint32_t> keys(request_table_.begin(), request_table_.end());
  for (uint32_t call_id : keys) {
    RequestTableEntry entry;
    if (request_table_.Erase(call_id, &entry)) FailTableEntry(entry, error, reason);
  }
}

}  // namespace kelvane::rpc
