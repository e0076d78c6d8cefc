/*
 * Carries RPC requests over one socket to one target and matches responses to them by call id.
 * QueueRequest puts a request into request_table_ and its id into requests_to_send_; SendRequest
 * writes the queue as one batch and moves the ids to pending_calls_, where DeliverResponse looks
 * up each received frame to complete the callback. DoProcess connects on demand. Connection errors
 * go through Reset, which allows a later reconnect, or Close, which is final. Both close the
 * socket at once but leave the requests to PostDrain, which runs after the outstanding
 * asynchronous operations have ended.
 */
#include "net/client_connection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <openssl/err.h>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "metrics/array_metric.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "metrics/metric_status_page_note_filter.h"
#include "metrics/qualified_metric.h"
#include "net/buffer_pool.h"
#include "net/client.h"
#include "net/client_request.h"
#include "net/endpoint_monitor.h"
#include "net/record_marker.h"
#include "net/rpc_client_metrics.h"
#include "net/rpc_frame.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "net/ssl_socket_channel.h"
#include "net/tcp_socket_channel.h"
#include "pbrpc/RPC.pb.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

// Registered so that configurations naming them stay valid; nothing reads them.
GlobalConstant<float> kSimulateSendDrop(
    "net.simulate.rpc_send_drop", 0.0f,
    "Simulate dropping rpcs during send. This is the drop rate, should be between 0 and 1.");
GlobalConstant<float> kSimulateReceiveDrop(
    "net.simulate.rpc_receive_drop", 0.0f,
    "Simulate dropping rpcs during receive. This is the drop rate, should be between 0 and 1.");

struct ConnectionMetrics {
  // The labels stand in the order of the State values, because SetState uses the state as the
  // index. A new state needs a label here, a name in StateName and a larger bound than 8 in both
  // places.
  GaugeArrayMetric<8> connection_state{
      "/rpc_client/connection_state",
      "Current connection in state",
      {"INITIALIZED", "CONNECTING", "IDLE", "ACTIVE", "DRAIN_FOR_RESET", "DRAIN_FOR_CLOSE",
       "CLOSED", "WAIT_FOR_RECONNECT"},
      {new MetricUpperLimit(7, 0)}};
  CounterMetric connection_attempts{"/rpc_client/connection_attempts",
                                    "Number of connection attempts"};
  CounterMetric connection_established{"/rpc_client/connection_established",
                                       "Number of connections established"};
  CounterMetric connection_retry_backoff{"/rpc_client/connection_retry_backoff",
                                         "Number of connection retry backoff"};
  DynamicQualifiedCounterMetric low_prio_timed_out_requests{
      "/rpc_client/low_prio_timed_out_requests",
      "Number of timed out requests with low priority"};
};

// Created on first use and never destroyed: connections may be torn down at exit.
ConnectionMetrics& GetConnectionMetrics() {
  static ConnectionMetrics* const metrics = new ConnectionMetrics();
  return *metrics;
}

// Registered at load, like every metric of the library.
[[maybe_unused]] ConnectionMetrics& kClientConnectionAtLoad = GetConnectionMetrics();

int64_t SteadyCoarseNow() { return Clock::Get()->SteadyCoarseNow(); }

bool IsEof(const std::error_code& error) {
  return error == asio::error::misc_errors::eof;
}

bool IsAborted(const std::error_code& error) {
  return error == asio::error::operation_aborted;
}

// TLS failures arrive in two asio categories: errors of the SSL library itself, and errors of the
// stream around it, such as a peer that cuts the connection without a TLS shutdown.
// ConnectErrorText reports both as AUTH_FAILED.
bool IsTlsError(const std::error_code& error) {
  return error.category() == asio::error::get_ssl_category() ||
         error.category() == asio::ssl::error::get_stream_category();
}

const char* StateName(int32_t state) {
  static constexpr const char* kNames[] = {
      "INITIALIZED",     "CONNECTING", "IDLE",  "ACTIVE", "DRAIN_FOR_RESET",
      "DRAIN_FOR_CLOSE", "CLOSED",     "WAIT_FOR_RECONNECT"};
  return state >= 0 && state < 8 ? kNames[state] : "UNKNOWN";
}

std::string Join(const std::vector<uint32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(ids[i]);
  }
  return text;
}

// Builds the error side of an expected, so that a reader of the address and port fields gets the
// reason instead of a value.
template <typename T>
std::expected<T, std::string> NotConnected(const char* text) {
  return std::unexpected(std::string(text));
}

}  // namespace

// Creates the channel but starts no operation: Connect needs shared_from_this, which works only
// once a shared_ptr owns the object. last_write_time_ starts at the present, so that a new
// connection does not count as inactive before its first write. host_and_port_ is built from host_
// and port_ and therefore has to be declared after them in the class.
ClientConnection::ClientConnection(const ConnectionKey& key, asio::io_context* io_context,
                                   int64_t connect_timeout_ns, int64_t max_reconnect_backoff_ns,
                                   std::shared_ptr<SSLOptions> ssl_options,
                                   std::shared_ptr<EndpointMonitor> endpoint_monitor,
                                   Client* client)
    : client_(client),
      rpc_target_(key.target_descriptor_.rpc_target()),
      staging_(std::make_unique_for_overwrite<uint8_t[]>(kStagingBytes)),
      host_(key.target_descriptor_.address()),
      port_(std::to_string(key.target_descriptor_.port())),
      host_and_port_(host_ + ":" + port_),
      io_context_(io_context),
      resolver_(*io_context),
      connect_timer_(*io_context),
      connect_timeout_(connect_timeout_ns),
      max_reconnect_backoff_(max_reconnect_backoff_ns),
      last_write_time_(SteadyCoarseNow()),
      ssl_options_(std::move(ssl_options)),
      traffic_encryption_(key.target_descriptor_.use_encryption()),
      endpoint_monitor_(std::move(endpoint_monitor)) {
  request_table_.max_load_factor(1.0f);
  GetConnectionMetrics().connection_state.IncrementBy(INITIALIZED, 1);
  last_activity_.Reset();
  CreateChannel();
  GetRpcClientMetrics().no_connections.Increment();
}

// A connection has to go through Close and its drain before the last reference is dropped, even
// one that never connected; otherwise these checks fail.
ClientConnection::~ClientConnection() {
  KCHECK(connection_state_ == CLOSED) << StateName(connection_state_);
  KCHECK(requests_to_send_.empty()) << requests_to_send_.size();
  KCHECK(pending_calls_.empty()) << pending_calls_.size();
  KCHECK(requests_being_written_.empty()) << Join(requests_being_written_);
  GetRpcClientMetrics().no_connections.DecrementBy(1);
  GetConnectionMetrics().connection_state.IncrementBy(connection_state_, -1);
}

// Moves the connection from one slot of the state gauge to the other. Assigning connection_state_
// directly would leave the gauge counting it in the old state.
void ClientConnection::SetState(State state) {
  GetConnectionMetrics().connection_state.IncrementBy(connection_state_, -1);
  GetConnectionMetrics().connection_state.IncrementBy(state, 1);
  connection_state_ = state;
}

bool ClientConnection::IsClosingOrClosed() const {
  return connection_state_ == DRAIN_FOR_CLOSE || connection_state_ == CLOSED;
}

bool ClientConnection::IsFullyClosed() const { return connection_state_ == CLOSED; }

bool ClientConnection::IsInDrainState() const {
  return connection_state_ == DRAIN_FOR_RESET || connection_state_ == DRAIN_FOR_CLOSE;
}

// Takes shared ownership of the request until it is completed or failed. The id is looked up in
// pending_calls_ as well as in the table, because a cancelled call leaves the table at once while
// its id stays pending until the late response or a drain. With process false the request only
// waits in the queue, so a caller can queue several and send them as one batch with a single
// DoProcess.
void ClientConnection::QueueRequest(std::shared_ptr<ClientRequest> request, bool process) {
  const uint32_t call_id = request->call_id();
  if (pending_calls_.contains(call_id) || request_table_.contains(call_id)) {
    // Its response could not be told from the earlier request's; refuse rather than lose one.
    const pbrpc::RPCHeader::ErrorResponse error = MakeClientError(
        pbrpc::NETWORK_ERROR, "A request with call id " + std::to_string(call_id) +
                                  " is already in flight on connection " + ToString());
    KLOG_WARNING << error.error_message();
    if (request->callback() != nullptr) request->callback()->Fail(error, false, false);
    return;
  }
  request_table_.emplace(call_id, std::move(request));
  requests_to_send_.push_back(call_id);
  GetRpcClientMetrics().rpcs_ready_for_send.Increment();
  if (process) DoProcess();
}

// Does what the present state allows for the queued requests: connect, send, fail or leave them
// waiting. While connecting they wait for PostConnect, unless the monitor already takes the
// endpoint for dead.
void ClientConnection::DoProcess() {
  switch (connection_state_) {
    case INITIALIZED:
      KCHECK(endpoint_ == nullptr);
      Connect();
      break;
    case CONNECTING:
      if (monitored_endpoint_ != nullptr && !monitored_endpoint_->IsAlive()) {
        FailAllRequests(pbrpc::NETWORK_ERROR,
                        "Endpoint " + ToString() +
                            " is currently trying to connect but is probably dead, aborting "
                            "requests to avoid connect timeout");
      }
      break;
    case IDLE:
      KCHECK(endpoint_ != nullptr);
      SendRequest();
      break;
    // Nothing to do now: in ACTIVE, PostWrite sends the queue when the current batch is out, and
    // in the drain states PostDrain fails it.
    case ACTIVE:
    case DRAIN_FOR_RESET:
    case DRAIN_FOR_CLOSE:
      break;
    case CLOSED:
      FailAllRequests(pbrpc::NETWORK_ERROR, "Connection to '" + HostAndPort() + "' closed");
      break;
    case WAIT_FOR_RECONNECT:
      // No timer ends this wait. A DoProcess call after the time has passed starts the reconnect,
      // and one before it fails the queued requests at once instead of holding them.
      if (SteadyCoarseNow() < reconnect_not_before_) {
        FailAllRequests(pbrpc::NETWORK_ERROR,
                        "Connection to '" + HostAndPort() + "' failed. Waiting for reconnect");
      } else {
        reconnect_not_before_ = 0;
        Connect();
      }
      break;
  }
}

// Replaces the channel by a new, unconnected one. A failure does not leave this method: socket_
// stays null and channel_error_ keeps the reason, which PostResolve reports after it has tried
// once more.
void ClientConnection::CreateChannel() {
  socket_.reset();
  channel_error_.clear();
  // Bytes of the last channel belong to none of the next.
  staged_begin_ = 0;
  staged_end_ = 0;
  receive_filled_ = false;
  const bool tls = ssl_options_ != nullptr && ssl_options_->enabled();
  if (!tls && traffic_encryption_) {
    // The client refuses such keys before it makes a connection; fail the connect if one
    // slips through rather than talk in clear.
    channel_error_ = "Target requires encryption, but TLS setup";
  } else {
    try {
      if (tls) {
        socket_ = std::make_unique<SSLSocketChannel>(*io_context_, ssl_options_,
                                                     traffic_encryption_, host_);
      } else {
        socket_ = std::make_unique<TCPSocketChannel>(*io_context_);
      }
    } catch (const std::exception& e) {
      channel_error_ = e.what();
      KLOG_ERROR << "Could not create the channel to " << HostAndPort() << ": " << e.what();
    }
  }
  // The resolve and the connect fill these fields only later in PostConnect; until then
  // GetLocalPort and ToString, which read them under the same mutex, get the error text.
  WriterLock lock(&connection_info_mutex_);
  local_address_ = NotConnected<std::string>("Not connected");
  local_port_ = NotConnected<uint16_t>("Not connected");
  real_remote_address_ = NotConnected<std::string>("Not connected");
  real_remote_port_ = NotConnected<uint16_t>("Not connected");
  filehandle_ = NotConnected<std::string>("Not connected");
}

void ClientConnection::Connect() {
  // Ends an earlier busy scope before the next is constructed. The second assignment alone would
  // construct the new scope while the old one is still held.
  connect_busy_ = ScopedUtilization();
  connect_busy_ = ScopedUtilization(&utilization_);
  GetConnectionMetrics().connection_attempts.Increment();
  KCHECK(connection_state_ == INITIALIZED || connection_state_ == WAIT_FOR_RECONNECT)
      << StateName(connection_state_);
  SetState(CONNECTING);
  connect_start_time_ = SteadyCoarseNow();
  // Counts the resolve until PostResolve gives it back, so that a Reset or Close in between waits
  // for that handler before it drains.
  RegisterAsyncOperation(1);
  const int64_t start = SteadyCoarseNow();
  resolver_.async_resolve(
      host_, port_, asio::ip::resolver_base::flags(),
      [self = shared_from_this(), start](const std::error_code& error,
                                         asio::ip::tcp::resolver::results_type results) {
        GetRpcClientMetrics().dns_resolve_latency.Add(SteadyCoarseNow() - start, 1);
        self->PostResolve(error, results);
      });
}

std::pair<int32_t, std::string> ClientConnection::ConnectErrorText(
    const std::error_code& error) const {
  if (IsTlsError(error)) {
    // Takes the oldest entry from this thread's OpenSSL error queue and removes it, so the text
    // can be read only once per failure. With an empty queue the code is 0 and the added text
    // carries no detail.
    const unsigned long ssl_error = ERR_get_error();
    char buffer[256] = {0};
    ERR_error_string_n(ssl_error, buffer, sizeof(buffer));
    return {pbrpc::AUTH_FAILED, "Could not connect to host '" + HostAndPort() +
                                    "' due to an SSL error: " + error.message() + " " + buffer};
  }
  return {pbrpc::NETWORK_ERROR,
          "Could not connect to host '" + HostAndPort() + "': " + error.message()};
}

// Second step of the connect: picks the address, subscribes to its monitor and starts the TCP or
// TLS connect together with its timeout. Each early return ends connect_busy_ by hand, because
// otherwise the connection would go on counting as busy after the attempt is over.
void ClientConnection::PostResolve(const std::error_code& error,
                                   const asio::ip::tcp::resolver::results_type& results) {
  const int64_t start = SteadyCoarseNow();
  UnregisterAsyncOperation();
  KCHECK(connection_state_ == CONNECTING || IsInDrainState()) << StateName(connection_state_);
  if (IsEof(error)) {
    connect_busy_ = ScopedUtilization();
    Close(pbrpc::NETWORK_ERROR, "Connection failed during resolve");
    return;
  }
  // During a drain, UnregisterAsyncOperation above has already scheduled PostDrain if this was the
  // last operation, and PostDrain fails the requests with the stored reason.
  if (IsAborted(error) || IsInDrainState()) {
    connect_busy_ = ScopedUtilization();
    return;
  }
  if (error) {
    connect_busy_ = ScopedUtilization();
    auto [type, text] = ConnectErrorText(error);
    Reset(type, text);
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->MarkDead();
    return;
  }
  if (results.empty()) {
    connect_busy_ = ScopedUtilization();
    Reset(pbrpc::NETWORK_ERROR, "Cannot resolve hostname: '" + HostAndPort() + "'");
    return;
  }
  // Only the first resolved address is tried. A later attempt resolves the name again and may get
  // another one.
  endpoint_ = std::make_unique<asio::ip::tcp::endpoint>(results.begin()->endpoint());
  const std::string address = endpoint_->address().to_string();
  if (endpoint_monitor_ != nullptr) {
    std::shared_ptr<MonitoredEndpoint> monitored = endpoint_monitor_->GetAndSubscribe(
        address, endpoint_->port(), this,
        std::weak_ptr<EndpointSubscriber>(shared_from_this()));
    // A reconnect can resolve to another address and so to another monitored endpoint. Without
    // this step, state changes of the previous one would still reset the connection.
    if (monitored_endpoint_ != nullptr && monitored_endpoint_ != monitored) {
      monitored_endpoint_->Unsubscribe(this);
    }
    monitored_endpoint_ = std::move(monitored);
  }
  if (monitored_endpoint_ != nullptr && !monitored_endpoint_->IsAlive()) {
    // Connect anyway, so that the connection is ready when the server answers again.
    FailAllRequests(pbrpc::NETWORK_ERROR,
                    "Endpoint " + address + ":" + std::to_string(endpoint_->port()) +
                        " is probably dead, aborting to avoid connect timeout");
  }
  // An earlier CreateChannel may have failed, for example in the constructor; the second try gives
  // the connect a chance before it is refused.
  if (socket_ == nullptr) CreateChannel();
  if (socket_ == nullptr) {
    connect_busy_ = ScopedUtilization();
    endpoint_.reset();
    const bool refused = traffic_encryption_ && (ssl_options_ == nullptr || !ssl_options_->enabled());
    Reset(refused ? pbrpc::ACCESS_DENIED : pbrpc::AUTH_FAILED,
          "Could not connect to host '" + HostAndPort() + "' due to an SSL error: " +
              channel_error_);
    return;
  }
  // One count for the timer and one for the connect. Both handlers run in every case, the loser
  // with an error or in a state that makes it return, and a drain waits for both.
  RegisterAsyncOperation(2);
  connect_timer_.expires_at(SteadyTimePointAfter(connect_timeout_));
  auto self = shared_from_this();
  connect_timer_.async_wait([self](const std::error_code& e) { self->OnConnectTimeout(e); });
  socket_->async_connect(*endpoint_, [self, start](const std::error_code& e) {
    self->PostConnect(e, start);
  });
}

void ClientConnection::OnConnectTimeout(const std::error_code& error) {
  UnregisterAsyncOperation();
  if (IsAborted(error)) return;
  KCHECK(!error) << error.message();
  // A timer that expired just before PostConnect cancelled it still arrives without an error, and
  // the state then shows that the attempt is over. It cannot hit a later attempt: that one starts
  // only after a drain, and the drain waits for this handler.
  if (connection_state_ != CONNECTING) return;
  GetRpcClientMetrics().timed_out_connecting.Increment();
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->MarkDead();
  Reset(pbrpc::NETWORK_ERROR, "connecting to '" + HostAndPort() + "' timed out");
}

// Ends the connect attempt. If the timeout or a reset came first, the state is a drain state and
// the result is ignored, except for an end of stream, which turns the drain into a close. On
// success the order matters: the keep-alive request is written first, then the state becomes IDLE,
// then queued requests go out, and reading starts last.
void ClientConnection::PostConnect(const std::error_code& error, int64_t start_ns) {
  UnregisterAsyncOperation();
  KCHECK(connection_state_ == CONNECTING || IsInDrainState())
      << "state: " << StateName(connection_state_) << ", error: " << error.message();
  GetRpcClientMetrics().tcp_connect_latency.Add(SteadyCoarseNow() - start_ns, 1);
  connect_timer_.cancel();
  // Moved into a local so that the busy time of the connect ends on every way out of this method.
  ScopedUtilization busy = std::move(connect_busy_);
  if (IsEof(error)) {
    Close(pbrpc::NETWORK_ERROR, "Connection lost during connect");
    return;
  }
  if (connection_state_ != CONNECTING) return;
  if (error) {
    endpoint_.reset();
    auto [type, text] = ConnectErrorText(error);
    Reset(type, text);
    return;
  }
  GetConnectionMetrics().connection_established.Increment();
  last_activity_.Touch();
  std::expected<uint16_t, std::string> local_port = socket_->local_port();
  {
    WriterLock lock(&connection_info_mutex_);
    local_port_ = local_port;
    local_address_ = socket_->local_address();
    real_remote_port_ = socket_->remote_port();
    real_remote_address_ = socket_->remote_address();
    filehandle_ = socket_->filehandle();
  }
  if (local_port.has_value() && monitored_endpoint_ != nullptr) {
    std::expected<ChannelSecurityInformation, std::string> security =
        socket_->security_information();
    if (security.has_value()) {
      monitored_endpoint_->AddConnectionInformation(this, *local_port, rpc_target_, *security);
    }
  }
  std::expected<void, std::string> monitoring = EnableConnectionMonitoring();
  if (!monitoring.has_value()) {
    Reset(pbrpc::NETWORK_ERROR, "Failed to enable connection monitoring to host '" +
                                    HostAndPort() + "': " + monitoring.error());
    return;
  }
  // A successful connect puts the backoff back to its initial value, so the doubling in PostDrain
  // grows only over failures in a row.
  reconnect_backoff_ = kInitialReconnectBackoffNanos;
  reconnect_not_before_ = 0;
  KCHECK(requests_being_written_.empty());
  SetState(IDLE);
  // The send can complete or fail right here. If it leaves a drain state, StartReading finds
  // CanRead false and starts nothing.
  if (!requests_to_send_.empty()) SendRequest();
  StartReading();
}

std::expected<void, std::string> ClientConnection::EnableConnectionMonitoring() {
  if (socket_ == nullptr) return std::unexpected(std::string("No socket"));
  // One empty frame asks the server to send keep-alive frames on this connection.
  std::array<uint8_t, RecordMarker::kSize> marker{};
  RecordMarker(0, 0, 0).Serialize(marker.data());
  std::error_code error;
  // A synchronous write is possible because no request batch is on the socket yet; later its bytes
  // could land in the middle of a partly written request.
  socket_->write({asio::buffer(marker)}, error);
  if (error) return std::unexpected(error.message());
  return {};
}

// Has to be called before the operation is started. During a drain no operation may be added, so
// the count can only fall and PostDrain is sure to come at zero.
void ClientConnection::RegisterAsyncOperation(int n) {
  KCHECK(!IsInDrainState()) << StateName(connection_state_);
  num_async_operations_ += n;
}

// Each completion handler calls this first. The last one to end during a drain schedules
// PostDrain, which is posted and not called, so the rest of the handler still finds queues and
// buffers as they were.
void ClientConnection::UnregisterAsyncOperation() {
  --num_async_operations_;
  KCHECK(num_async_operations_ >= 0) << "Number of async operations dropped below 0";
  if (num_async_operations_ == 0 && IsInDrainState()) ScheduleDrain();
}

void ClientConnection::ScheduleDrain() {
  asio::post(*io_context_, [self = shared_from_this()] { self->PostDrain(); });
}

// Gives up the socket but keeps the object for a reconnect. The requests are not failed here: type
// and reason are stored for PostDrain, because operations on the closed socket may still hold
// buffers. When a drain runs, or when the connection is closed or waiting to reconnect, the call
// does nothing, so of several resets in a row the first reason is the one that callers see.
void ClientConnection::Reset(int32_t error_type, const std::string& reason) {
  if (IsInDrainState() || connection_state_ == CLOSED ||
      connection_state_ == WAIT_FOR_RECONNECT) {
    return;
  }
  if (!pending_calls_.empty() || !requests_to_send_.empty() ||
      !requests_being_written_.empty()) {
    KLOG_INFO << "Resetting connection with " << pending_calls_.size() << " in-flight, "
              << requests_to_send_.size() << " pending, calls " << JoinOnSocket()
              << " on socket. Connection: " << ToString() << ": " << ErrorTypeName(error_type)
              << " " << reason;
  }
  resolver_.cancel();
  connect_timer_.cancel();
  if (socket_ != nullptr) socket_->close();
  error_type_ = error_type;
  error_message_ = reason;
  SetState(DRAIN_FOR_RESET);
  // With operations outstanding, the last UnregisterAsyncOperation schedules the drain instead.
  // Scheduling it in both places would run PostDrain twice and fail its state check.
  if (num_async_operations_ == 0) ScheduleDrain();
}

// Ends the connection for good, from any state that is not closing already. Unlike Reset it also
// works while waiting for a reconnect, and it overrides a reset whose drain is still to come: the
// stored reason is replaced by this one.
void ClientConnection::Close(int32_t error_type, const std::string& reason) {
  if (IsClosingOrClosed()) return;
  // Matches the text that CloseInactive passes, so that routine closes of idle connections stay
  // out of the log. The two strings have to be changed together.
  if (reason.find("inactive for too long") == std::string::npos) {
    KLOG_INFO << "Closing connection " << ToString() << ErrorTypeName(error_type) << " "
              << reason;
  }
  const bool drain_running = connection_state_ == DRAIN_FOR_RESET;
  if (!drain_running) {
    resolver_.cancel();
    connect_timer_.cancel();
    if (socket_ != nullptr) socket_->close();
  }
  error_type_ = error_type;
  error_message_ = reason;
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->Unsubscribe(this);
  SetState(DRAIN_FOR_CLOSE);
  // A drain under way for the reset ends as a close.
  if (!drain_running && num_async_operations_ == 0) ScheduleDrain();
}

void ClientConnection::CloseInactive() {
  Close(pbrpc::NETWORK_ERROR, "Connection was inactive for too long");
}

// Finishes a Reset or Close once no handler can touch the socket or the buffers any more. The
// state is read only now, so a Close that came after a Reset takes the second half of this method.
// A reset prepares a fresh channel and sets the earliest time of the next connect; a close fails
// everything and ends in CLOSED, which the destructor demands.
void ClientConnection::PostDrain() {
  KCHECK(IsInDrainState()) << StateName(connection_state_);
  KCHECK(num_async_operations_ == 0) << "Async operations registered during PostDrain";
  if (connection_state_ == DRAIN_FOR_RESET) {
    CreateChannel();
    endpoint_.reset();
    SetState(WAIT_FOR_RECONNECT);
    FailAllRequests(error_type_, error_message_);
    const int64_t now = SteadyCoarseNow();
    // The backoff counts from the start of the last connect, not from its failure. With a backoff
    // of 1 s, a connect begun at 10.0 s that fails at 10.3 s may be repeated from 11.0 s, while a
    // connection that breaks at 15.0 s may reconnect immediately. A clock that seems to run
    // backwards also gives no wait.
    const int64_t elapsed = now - connect_start_time_;
    if (connect_start_time_ == 0) {
      reconnect_not_before_ = now + reconnect_backoff_;
    } else if (elapsed < 0) {
      reconnect_not_before_ = now;
    } else if (elapsed <= reconnect_backoff_) {
      reconnect_not_before_ = connect_start_time_ + reconnect_backoff_;
    } else {
      reconnect_not_before_ = now;
    }
    GetConnectionMetrics().connection_retry_backoff.Increment();
    // Doubles after each reset, whether or not a wait was set above: 1 s becomes 2 s, then 4 s, up
    // to max_reconnect_backoff_.
    reconnect_backoff_ = std::min(2 * reconnect_backoff_, max_reconnect_backoff_);
    return;
  }
  socket_.reset();
  {
    WriterLock lock(&connection_info_mutex_);
    local_address_ = NotConnected<std::string>("closed");
    local_port_ = NotConnected<uint16_t>("closed");
    real_remote_address_ = NotConnected<std::string>("closed");
    real_remote_port_ = NotConnected<uint16_t>("closed");
    filehandle_ = NotConnected<std::string>("closed");
  }
  FailAllRequests(error_type_, error_message_);
  // Every request leaves with the connection, also one that no queue names any more.
  while (!request_table_.empty()) FailRequest(request_table_.begin()->first, error_type_,
                                              error_message_);
  SetState(CLOSED);
}

// Fails the waiting requests first, then the written ones, each leaving the gauge of its own
// queue. An id is taken out before its callback runs and the front is read anew in each round, so
// a callback that changes a queue invalidates nothing here. The id of a cancelled request may
// still be queued although the table no longer has it; FailRequest then just logs.
void ClientConnection::FailAllRequests(int32_t error_type, const std::string& text) {
  while (!requests_to_send_.empty()) {
    const uint32_t call_id = requests_to_send_.front();
    requests_to_send_.pop_front();
    GetRpcClientMetrics().rpcs_ready_for_send.DecrementBy(1);
    FailRequest(call_id, error_type, text);
  }
  while (!pending_calls_.empty()) {
    const uint32_t call_id = *pending_calls_.begin();
    pending_calls_.erase(pending_calls_.begin());
    GetRpcClientMetrics().rpcs_in_flight.DecrementBy(1);
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->RemoveRequestInFlight();
    FailRequest(call_id, error_type, text);
  }
}

// Does not touch requests_to_send_ or pending_calls_. A caller that leaves the id there, as
// CheckTimeouts does, relies on SendRequest to skip it, or on DeliverResponse to drop the late
// answer.
void ClientConnection::FailRequest(uint32_t call_id, int32_t error_type,
                                   const std::string& text) {
  auto it = request_table_.find(call_id);
  if (it == request_table_.end()) {
    KLOG_INFO << "Could not fail request " << call_id;
    return;
  }
  // Out of the table before the callback runs: whatever the callback does, the request is
  // failed once.
  std::shared_ptr<ClientRequest> request = std::move(it->second);
  request_table_.erase(it);
  const pbrpc::RPCHeader::ErrorResponse error =
      MakeClientError(static_cast<pbrpc::ErrorType>(error_type), text);
  if (request->HasInterimResponse()) GetRpcClientMetrics().streaming_rpcs_in_flight.DecrementBy(1);
  if (request->callback() != nullptr) request->callback()->Fail(error, false, false);
}

// Changes nothing itself but posts the reset to the connection's loop, so the caller does not run
// callbacks or tear the socket down from inside the monitor. The posted handlers hold a weak
// pointer and so do not prolong the connection's life. An endpoint that is alive and was not
// restarted needs no action.
void ClientConnection::OnEndpointStateChanged(bool alive, bool restarted) {
  std::weak_ptr<ClientConnection> weak = weak_from_this();
  if (weak.expired()) {
    KLOG_ERROR << "Could not trigger connection reset of " << ToString() << " state "
               << connection_state_ << " alive " << (alive ? 1 : 0) << " service restarted "
               << (restarted ? 1 : 0);
    return;
  }
  if (!alive) {
    GetRpcClientMetrics().close_due_to_endpoint_monitor.Increment();
    asio::post(*io_context_, [weak] {
      if (std::shared_ptr<ClientConnection> self = weak.lock()) {
        self->Reset(pbrpc::NETWORK_ERROR, "Endpoint is not available");
      }
    });
  } else if (restarted) {
    asio::post(*io_context_, [weak] {
      GetRpcClientMetrics().close_due_to_server_restart.Increment();
      if (std::shared_ptr<ClientConnection> self = weak.lock()) {
        self->Reset(pbrpc::NETWORK_ERROR,
                    "Server " + self->HostAndPort() + " has been restarted");
      }
    });
  }
}

std::expected<uint16_t, std::string> ClientConnection::GetLocalPort() {
  ReaderLock lock(&connection_info_mutex_);
  return local_port_;
}

// Takes connection_info_mutex_ for reading, so it must not be called by code that holds the writer
// lock.
std::string ClientConnection::ToString() const {
  ReaderLock lock(&connection_info_mutex_);
  std::string text = rpc_target_ + "(remote{" + HostAndPort() + "}";
  if (local_address_.has_value() && local_port_.has_value()) {
    text += " local{" + *local_address_ + ":" + std::to_string(*local_port_) + "}";
  } else {
    text += " local{unavailable}";
  }
  if (real_remote_address_.has_value() && real_remote_port_.has_value()) {
    text += " real_remote{" + *real_remote_address_ + ":" + std::to_string(*real_remote_port_) +
            "}";
  } else {
    text += " real_remote{unavailable}";
  }
  if (filehandle_.has_value()) text += " filehandle{" + *filehandle_ + "}";
  text += ")";
  return text;
}

void ClientConnection::RefreshUtilization() { utilization_.Refresh(); }

int64_t ClientConnection::GetUtilization() const { return utilization_.GetUtilization(); }

std::string ClientConnection::JoinOnSocket() const { return Join(requests_being_written_); }

// ---- Sending and receiving ----

void ClientConnection::SendRequest() {
  ScopedUtilization busy(&utilization_);
  KCHECK(requests_to_send_.empty() || requests_being_written_.empty())
      << " " << HostAndPort() << " with " << pending_calls_.size() << " in-flight, "
      << requests_to_send_.size() << " pending, calls " << JoinOnSocket()
      << " on socket in state " << StateName(connection_state_);
  if (requests_to_send_.empty()) {
    SetState(IDLE);
    return;
  }
  // Kept between batches, so that a batch allocates nothing once the sequence is large enough.
  ConstBufferSequence& buffers = write_buffers_;
  buffers.clear();
  // Two buffers per request is an estimate; requests with more buffers make the sequence grow.
  buffers.reserve(2 * requests_to_send_.size());
  int64_t bytes = 0;
  size_t count = 0;
  while (!requests_to_send_.empty()) {
    const uint32_t call_id = requests_to_send_.front();
    requests_to_send_.pop_front();
    GetRpcClientMetrics().rpcs_ready_for_send.DecrementBy(1);
    // If call 7 is queued, cancelled and queued again, requests_to_send_ holds 7 twice but the
    // table holds only the new request. The first 7 sends it, and the second finds it in
    // pending_calls_ and is skipped.
    auto it = request_table_.find(call_id);
    // Failed or cancelled while it waited, or a stale duplicate of a call id already taken.
    if (it == request_table_.end() || pending_calls_.contains(call_id)) continue;
    ClientRequest* request = it->second.get();
    request->Annotate("rpc::ClientConnection::SendRequest");
    for (const BufferView& view : request->send_buffers()) {
      buffers.emplace_back(view.data(), static_cast<size_t>(view.size()));
      bytes += view.size();
    }
    requests_being_written_.push_back(call_id);
    // The write buffers are bare pointers into the request's data. This reference keeps the
    // request alive until PostWrite, whatever happens to its table entry meanwhile.
    requests_on_socket_.push_back(it->second);
    // Silence of the peer is measured from the first outstanding call on. Without this touch, the
    // idle time before it would count against the peer.
    if (pending_calls_.empty()) last_activity_.Touch();
    pending_calls_.insert(call_id);
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->AddRequestsInFlight(1);
    ++count;
  }
  if (count == 0) {
    SetState(IDLE);
    return;
  }
  GetRpcClientMetrics().rpcs_in_flight.IncrementBy(static_cast<int64_t>(count));
  SetState(ACTIVE);
  RegisterAsyncOperation(1);
  write_busy_ = std::move(busy);
  GetRpcClientMetrics().rpc_sent.IncrementBy(static_cast<int64_t>(count));
  // Mostly the socket takes the whole batch at once: then the write completes here, without a
  // round through the I/O loop. What it does not take goes out asynchronously; a channel
  // that cannot write outside its loop (TLS) writes everything that way.
  std::error_code error;
  const size_t written = socket_->write_some_now(buffers, error);
  // PostWrite calls SendRequest again, but the recursion ends there: the loop above has emptied
  // the queue, so the inner call only sets the state to IDLE.
  if (!error && written == static_cast<size_t>(bytes)) {
    PostWrite(error, count, bytes);
    return;
  }
  if (error && error != asio::error::would_block && error != asio::error::try_again &&
      error != asio::error::operation_not_supported) {
    PostWrite(error, count, bytes);
    return;
  }
  // Sends the remainder: of a 1000 byte batch of which the socket took 600, the last 400 bytes
  // follow here. The state stays ACTIVE until PostWrite, so no other batch can start in between.
  socket_->async_write(
      internal::BuffersAfter(buffers, written),
      [self = shared_from_this(), count, bytes](const std::error_code& e, std::size_t) {
        self->PostWrite(e, count, bytes);
      });
}

// Ends a batch, either directly from SendRequest or as the handler of the asynchronous write. The
// written calls stay in pending_calls_, so after an error the drain fails them together with the
// queued ones. Both lists of the batch are cleared on every path, since the next SendRequest and
// the destructor require them to be empty.
void ClientConnection::PostWrite(const std::error_code& error, size_t rpcs_written,
                                 int64_t bytes) {
  ScopedUtilization busy = std::move(write_busy_);
  UnregisterAsyncOperation();
  KCHECK(connection_state_ == ACTIVE || IsInDrainState()) << StateName(connection_state_);
  KCHECK(!requests_being_written_.empty());
  KCHECK(rpcs_written == requests_being_written_.size());
  GetRpcClientMetrics().bytes_tx.IncrementBy(bytes);
  if (IsEof(error)) {
    KLOG_INFO << "Connection lost while sending request " << JoinOnSocket();
    GetRpcClientMetrics().dropped_connections.Increment();
    requests_being_written_.clear();
    requests_on_socket_.clear();
    Close(pbrpc::NETWORK_ERROR, "Connection lost while sending request");
    return;
  }
  requests_being_written_.clear();
  requests_on_socket_.clear();
  if (error) {
    Reset(pbrpc::NETWORK_ERROR,
          "Could not send request to '" + HostAndPort() + "': " + error.message());
    return;
  }
  last_write_time_ = SteadyCoarseNow();
  // Sends what was queued while the batch was on its way, or goes to IDLE. During a drain the
  // queue is left for PostDrain to fail.
  if (!IsInDrainState()) SendRequest();
}

void ClientConnection::StartReading() {
  if (TakeStagedFrames()) ReadIntoStaging();
}

bool ClientConnection::CanRead() const {
  // A frame's callback, a failed check or a send may have ended the connection meanwhile; a
  // drain starts nothing new.
  return endpoint_ != nullptr && !IsInDrainState() && connection_state_ != CLOSED;
}

// Handles the complete frames in the staging buffer and refills it without waiting while that
// looks worthwhile. True means that less than a marker is staged and the caller has to start the
// next asynchronous read. False means that the caller must not: either the read of a message's
// rest is already outstanding, or the connection has ended.
bool ClientConnection::TakeStagedFrames() {
  // A peer that keeps the socket full (keep-alives, say) must not keep the I/O thread from its
  // other connections: after this many receives of its own the turn ends in the I/O loop.
  constexpr int kReceivesPerTurn = 16;
  int receives = 0;
  while (CanRead()) {
    if (staged_end_ - staged_begin_ < RecordMarker::kSize) {
      // Too little for a marker: the staged start of one moves to the front, the socket fills
      // the rest of the buffer as far as it holds bytes.
      if (staged_begin_ > 0) {
        std::memmove(staging_.get(), staging_.get() + staged_begin_, staged_end_ - staged_begin_);
        staged_end_ -= staged_begin_;
        staged_begin_ = 0;
      }
      // Another receive is tried only if the last one filled its buffer; a short one has emptied
      // the socket, and asking again would be a wasted call. The exchange uses the flag up, so
      // every further try needs a new full receive.
      if (!std::exchange(receive_filled_, false) || ++receives > kReceivesPerTurn) return true;
      std::error_code error;
      const size_t bytes = socket_->read_some_now(
          asio::buffer(staging_.get() + staged_end_, kStagingBytes - staged_end_), error);
      // Nothing there (or an error, which the asynchronous read meets and reports).
      if (bytes == 0) return true;
      MemoryBandwidthMonitor::RecordWrite(bytes);
      receive_filled_ = staged_end_ + bytes == kStagingBytes;
      staged_end_ += bytes;
      continue;
    }
    if (!TakeStagedFrame()) return false;
  }
  return false;
}

void ClientConnection::ReadIntoStaging() {
  // Checked again because the end of the ReceiveScope runs between TakeStagedFrames and this call.
  // It sends the requests that callbacks queued, and a failed send may have reset the connection.
  if (!CanRead()) return;
  KCHECK(staged_begin_ == 0 && staged_end_ < RecordMarker::kSize) << staged_end_;
  RegisterAsyncOperation(1);
  socket_->async_read_some(
      asio::buffer(staging_.get() + staged_end_, kStagingBytes - staged_end_),
      [self = shared_from_this()](const std::error_code& error, std::size_t bytes) {
        self->PostReadStaged(error, bytes);
      });
}

// Handler of the staging read. The count is given back before any frame is handled, so a Reset or
// Close from here finds no read outstanding and can schedule the drain itself if no write is
// either. The next read starts outside the inner block, after the scope has ended.
void ClientConnection::PostReadStaged(const std::error_code& error, std::size_t bytes) {
  bool read_on = false;
  {
    // Requests sent by the callbacks of these frames go out when the scope ends, before the
    // next read starts: the reactor tries that read at once, and after the send, not before
    // it, the try is off the way from one response to the next request (and may find the
    // next response already there).
    const Client::ReceiveScope receiving(client_);
    UnregisterAsyncOperation();
    KCHECK(connection_state_ == ACTIVE || connection_state_ == IDLE || IsInDrainState())
        << error.message();
    KCHECK(bytes <= kStagingBytes - staged_end_) << bytes;
    MemoryBandwidthMonitor::RecordWrite(bytes);
    receive_filled_ = staged_end_ + bytes == kStagingBytes;
    staged_end_ += bytes;
    // Only a read that lacks a whole marker goes to the staging buffer: its failures are those
    // of a marker read.
    if (IsEof(error)) {
      Close(pbrpc::NETWORK_ERROR, "Connection lost while reading record marker");
      return;
    }
    if (IsAborted(error) || IsInDrainState()) return;
    if (error) {
      Reset(pbrpc::NETWORK_ERROR, "could not read record marker in response from '" +
                                      HostAndPort() + "': " + error.message());
      return;
    }
    read_on = TakeStagedFrames();
  }
  if (read_on) ReadIntoStaging();
}

// Takes one frame, whose marker the caller knows to be fully staged. It returns true when the
// frame is done and the next may follow, false after a refused frame or when the rest of the
// message has to be read asynchronously. The three receive views must be empty on entry, which is
// why each way out of the message handling releases them.
bool ClientConnection::TakeStagedFrame() {
  ScopedUtilization busy(&utilization_);
  KCHECK(connection_state_ == ACTIVE || connection_state_ == IDLE) << StateName(connection_state_);
  KCHECK(receive_hdr_.empty());
  KCHECK(receive_msg_.empty());
  KCHECK(receive_data_.empty());
  const uint8_t* const marker_bytes = staging_.get() + staged_begin_;
  // Checked against the version and the frame limit before anything is allocated for it.
  std::expected<RecordMarker, RecordMarkerError> marker = RecordMarker::ParseReceived(marker_bytes);
  if (!marker.has_value()) {
    std::string text = "Invalid record marker received, closing connection to server.";
    if (std::memcmp(marker_bytes, "HTTP", 4) == 0) {
      text += " HTTP protocol detected: probably talking to wrong port.";
    }
    KLOG_ERROR << text;
    KLOG_INFO << "Record marker from " << HostAndPort() << " refused: "
              << marker.error().message;
    GetRpcClientMetrics().dropped_connections.Increment();
    // The caller reads why: the parser's reason, not the (successful) read's error code.
    Reset(pbrpc::NETWORK_ERROR, "could not read record marker in response from '" +
                                    HostAndPort() + "': " + marker.error().message);
    return false;
  }
  staged_begin_ += RecordMarker::kSize;
  const uint64_t total = marker->content_len();
  // An empty frame is the peer's keep-alive. It refreshes the activity time that CheckKeepAlive
  // looks at and belongs to no call.
  if (total == 0) {
    last_activity_.Touch();
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->OnResponse(true);
    GetRpcClientMetrics().keep_alive_received.Increment();
    return true;
  }
  BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  if (marker->header_len() > 0) receive_hdr_ = pool->AllocateView(marker->header_len());
  if (marker->message_len() > 0) receive_msg_ = pool->AllocateView(marker->message_len());
  if (marker->data_len() > 0) receive_data_ = pool->AllocateView(marker->data_len());
  GetRpcClientMetrics().bytes_rx.IncrementBy(static_cast<int64_t>(total));

  // The staged part of the frame is copied into its parts; what is missing is read straight
  // into them.
  const size_t staged = std::min<uint64_t>(staged_end_ - staged_begin_, total);
  MemoryBandwidthMonitor::RecordCopy(staged);
  MemoryBandwidthMonitor::RecordWrite(total - staged);
  size_t copied = 0;
  MutableBufferSequence rest;
  for (BufferView* part : {&receive_hdr_, &receive_msg_, &receive_data_}) {
    const size_t size = static_cast<size_t>(part->size());
    const size_t now = std::min(size, staged - copied);
    if (now > 0) std::memcpy(part->data(), staging_.get() + staged_begin_ + copied, now);
    copied += now;
    if (now < size) rest.emplace_back(part->data() + now, size - now);
  }
  // If part of the frame is missing, staged covered all bytes in the buffer, so it is empty now.
  // Nothing of a later frame can lie there while the rest is read past it.
  staged_begin_ += staged;
  if (staged_begin_ == staged_end_) staged_begin_ = staged_end_ = 0;
  TakeWaitingRest(&rest);
  if (rest.empty()) return DeliverResponse();
  read_busy_ = std::move(busy);
  // One read is outstanding at a time. The false returned below keeps the callers from starting a
  // staging read beside this one, which would take bytes of this message.
  RegisterAsyncOperation(1);
  socket_->async_read(rest, [self = shared_from_this()](const std::error_code& e, std::size_t) {
    self->PostReadMessage(e);
  });
  return false;
}

// Fills the missing parts with what the socket already holds, often sparing the asynchronous read.
// With parts of 50 and 1000 bytes and 350 bytes waiting, the first is filled and removed, and the
// second shrinks to its last 700 bytes. An empty rest on return means the message is complete.
void ClientConnection::TakeWaitingRest(MutableBufferSequence* rest) {
  if (rest->empty()) return;
  size_t filled = 0;
  for (asio::mutable_buffer& part : *rest) {
    std::error_code error;
    const size_t bytes = socket_->read_some_now(part, error);
    if (bytes < part.size()) {
      // Short or refused: the socket holds no more for now. Errors and the end of the stream
      // are met again, and reported, by the asynchronous read that follows.
      part += bytes;
      break;
    }
    ++filled;
  }
  // If every part was filled, the socket may hold more, and TakeStagedFrames should try another
  // receive; a short read has emptied it.
  receive_filled_ = filled == rest->size();
  rest->erase(rest->begin(), rest->begin() + static_cast<std::ptrdiff_t>(filled));
}

void ClientConnection::ReleaseReceiveBuffers() {
  receive_hdr_.Reset();
  receive_msg_.Reset();
  receive_data_.Reset();
}

std::string ClientConnection::DescribeQueues() const {
  return "in-flight: " + std::to_string(pending_calls_.size()) +
         " pending: " + std::to_string(requests_to_send_.size()) +
         " on-socket: " + JoinOnSocket();
}

// Handler for the rest of a message. Every way out that does not deliver releases the receive
// buffers, because TakeStagedFrame checks that they are empty. The buffers are safe to drop here,
// as the read that wrote into them has ended.
void ClientConnection::PostReadMessage(const std::error_code& error) {
  bool read_on = false;
  {
    // As for a staged read: the sends of the callbacks first, then the next read.
    const Client::ReceiveScope receiving(client_);
    ScopedUtilization busy = std::move(read_busy_);
    UnregisterAsyncOperation();
    KCHECK(connection_state_ == ACTIVE || connection_state_ == IDLE || IsInDrainState())
        << error.message();
    KCHECK(receive_hdr_.size() + receive_msg_.size() + receive_data_.size() > 0)
        << error.message();
    if (IsEof(error)) {
      Close(pbrpc::NETWORK_ERROR, "Connection lost while reading message");
      ReleaseReceiveBuffers();
      return;
    }
    if (IsAborted(error) || IsInDrainState()) {
      ReleaseReceiveBuffers();
      return;
    }
    if (error) {
      ReleaseReceiveBuffers();
      Reset(pbrpc::NETWORK_ERROR,
            "could not read response from '" + HostAndPort() + "': " + error.message());
      return;
    }
    read_on = DeliverResponse() && TakeStagedFrames();
  }
  if (read_on) ReadIntoStaging();
}

// Matches the complete message to its call and hands it over. pending_calls_ and request_table_
// together decide: in both, the call is answered; only pending, it was cancelled after the write;
// not pending, the response is unknown and the connection is reset. True means that reading may go
// on with the next frame.
bool ClientConnection::DeliverResponse() {
  const int64_t now = Clock::Get()->SteadyNow();
  pbrpc::RPCHeader header;
  std::string check_error;
  const int32_t check =
      CheckResponseChecksums(receive_hdr_, receive_msg_, [this] { return HostAndPort(); },
                             &header, &check_error);
  if (check != 0) {
    ReleaseReceiveBuffers();
    Reset(check, check_error);
    return false;
  }
  // The header has been parsed, so its buffer goes back early. The callbacks below therefore
  // receive an empty header view.
  receive_hdr_.Reset();
  const uint32_t call_id = header.call_id();
  const bool pending = pending_calls_.contains(call_id);
  auto it = request_table_.find(call_id);
  if (it != request_table_.end() && pending) {
    // A copy of the pointer, since the erase below removes the table's reference while the request
    // is still needed for its callback.
    std::shared_ptr<ClientRequest> request = it->second;
    request->Annotate("rpc::ClientConnection::PostReadMessage");
    last_activity_.Touch();
    if (monitored_endpoint_ != nullptr) {
      // An interim response passes true, like a keep-alive: it shows that the server lives but
      // does not finish the call. Such a call stays in both tables for its next response.
      monitored_endpoint_->OnResponse(header.interim_response());
    }
    if (header.interim_response()) {
      GetRpcClientMetrics().interim_responses.Increment();
      // Only a taken response makes the call a stream that outlives its deadline; one the
      // caller dropped leaves the request timing out as before.
      const bool taken = request->callback() != nullptr &&
                         request->callback()->HandleInterimResponse(
                             &receive_hdr_, &receive_msg_, &receive_data_, false);
      // Fresh views whether or not the callback took the buffers, so nothing of this message is
      // left for the next frame.
      receive_msg_ = BufferView();
      receive_data_ = BufferView();
      if (taken && !request->HasInterimResponse()) {
        GetRpcClientMetrics().streaming_rpcs_in_flight.IncrementBy(1);
        request->MarkInterimResponseReceived();
      }
    } else {
      GetRpcClientMetrics().rpcs_in_flight.DecrementBy(1);
      GetRpcClientMetrics().request_roundtrip_latency.Add(now - request->send_time_ns(), 1);
      if (request->HasInterimResponse()) GetRpcClientMetrics().streaming_rpcs_in_flight.DecrementBy(1);
      // Out of the tables before the callback runs, so that it completes once.
      pending_calls_.erase(call_id);
      request_table_.erase(it);
      if (request->callback() != nullptr) {
        if (header.has_error_response()) {
          request->callback()->Fail(header.error_response(), false, true);
        } else {
          request->callback()->Finish(&receive_hdr_, &receive_msg_, &receive_data_, false);
        }
      }
      receive_msg_ = BufferView();
      receive_data_ = BufferView();
    }
    ReleaseReceiveBuffers();
    return true;
  }

  const std::string description = ToString();
  if (!pending) {
    // Nothing of ours carries this call id (a request not yet written counts as unknown: a
    // response cannot come before its request).
    if (endpoint_monitor_ != nullptr) endpoint_monitor_->RefreshTcpStatistics();
    std::string tcp_text;
    std::expected<uint16_t, std::string> local_port =
        socket_ != nullptr ? socket_->local_port()
                           : std::expected<uint16_t, std::string>(std::unexpected("No socket"));
    if (local_port.has_value() && monitored_endpoint_ != nullptr) {
      tcp_text = "(" + monitored_endpoint_->ToString(*local_port) + ")";
    }
    const std::string response_text = MessageToMaskedText(header, /*single_line=*/true);
    KLOG_WARNING << "Received response for unknown request from '" << host_ << ":" << port_
                 << "' (call id = " << call_id << "). " << DescribeQueues() << " "
                 << description << tcp_text << " response: " << response_text;
    if (client_ != nullptr) {
      client_->RegisterUnknownResponse(static_cast<int32_t>(call_id), description, tcp_text,
                                       response_text);
    }
    ReleaseReceiveBuffers();
    Reset(pbrpc::NETWORK_ERROR, "Received response " + std::to_string(call_id) +
                                    " for unknown request from " + description);
    return false;
  }
  // Written, then cancelled or failed: the late answer is dropped.
  KLOG_INFO << "Received response for probably cancelled request from '" << host_ << ":"
            << port_ << "' (call id = " << call_id << "). " << DescribeQueues() << " "
            << description << " response: " << MessageToMaskedText(header, /*single_line=*/true);
  GetRpcClientMetrics().unknown_request_probably_cancelled.Increment();
  // The id stayed pending since the cancel so that this answer could be recognized. From now on
  // the call id can be queued again.
  pending_calls_.erase(call_id);
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->RemoveRequestInFlight();
  GetRpcClientMetrics().rpcs_in_flight.DecrementBy(1);
  ReleaseReceiveBuffers();
  return true;
}

// Looks at writes only, so received keep-alives do not keep an unused connection open. With the
// last write at 100 s, a limit of 90 s gives false, and a limit of 101 s gives true if no call is
// waiting or unanswered.
bool ClientConnection::IsInactiveSince(int64_t t) const {
  if (last_write_time_ >= t || !pending_calls_.empty()) return false;
  return requests_to_send_.empty();
}

// The number of unanswered calls goes into the decision whether the silence has lasted too long.
// The endpoint is marked dead as well, which concerns every connection that subscribed to it and
// not just this one.
void ClientConnection::CheckKeepAlive() {
  if (!last_activity_.IsStale(static_cast<int64_t>(pending_calls_.size()))) return;
  GetRpcClientMetrics().close_due_to_missing_keep_alive.Increment();
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->MarkDead();
  // Reset does not touch the activity time. Without this line the next check could find the same
  // old silence and mark the endpoint dead once more.
  last_activity_.Touch();
  Reset(pbrpc::NETWORK_ERROR, "Connection timed out, no responses or keep-alives");
}

// Works on a copy of the requests, because FailRequest erases from the table and runs callbacks,
// either of which could invalidate an iterator into it.
void ClientConnection::CheckTimeouts() {
  std::vector<std::shared_ptr<ClientRequest>> requests;
  requests.reserve(request_table_.size());
  for (const auto& [call_id, request] : request_table_) requests.push_back(request);
  for (const std::shared_ptr<ClientRequest>& request : requests) {
    const uint32_t call_id = request->call_id();
    if (request->IsTimedOut()) {
      // The target text comes from outside: keep the qualifier separator out of it.
      const std::string qualifier =
          "rpc-target=" + SanitizeQualifierValue(request->target_descriptor().rpc_target());
      if (request->priority() < 0) {
        GetConnectionMetrics().low_prio_timed_out_requests.IncrementBy(qualifier, 1);
      } else {
        GetRpcClientMetrics().timed_out_requests.IncrementBy(qualifier, 1);
      }
      // One timed-out request gives up the whole connection: the drain fails all its other
      // requests with the same text. The loop can stop here, as nothing is left to be checked one
      // by one.
      Reset(pbrpc::NETWORK_ERROR, "Request timed out");
      return;
    }
    if (!request->IsCancelled()) continue;
    // The socket may still be reading this request's buffers. It stays in the table, and a later
    // check fails it once the batch is written, if no response has come by then.
    if (std::find(requests_being_written_.begin(), requests_being_written_.end(), call_id) !=
        requests_being_written_.end()) {
      KLOG_INFO << "Skipping request currently being sent call_id=" << call_id;
      continue;
    }
    // The callback of a request failed earlier in this loop may have led to the removal of this
    // one, which must not be counted or failed twice.
    if (!request_table_.contains(call_id)) continue;
    GetRpcClientMetrics().cancelled_requests.Increment();
    FailRequest(call_id, pbrpc::CANCELLED, "Request was canceled by user");
    KLOG_INFO << "Request call_id=" << call_id << " failed with: "
              << "Request was canceled by user";
  }
}

// Takes the call ids of responses that arrived on connections that do not know them. A request
// found here has lost its answer, so it is reported to the client, and the connection is reset
// instead of letting the request wait for its timeout.
void ClientConnection::FailUnknownResponses(const std::vector<int32_t>& call_ids) {
  if (call_ids.empty()) return;
  std::string matched;
  std::vector<std::shared_ptr<ClientRequest>> found;
  for (const auto& [call_id, request] : request_table_) {
    // DeliverResponse passes the ids on as signed numbers, so the table's ids need the same cast:
    // 4294967295 is -1 on both sides.
    if (std::find(call_ids.begin(), call_ids.end(), static_cast<int32_t>(call_id)) !=
        call_ids.end()) {
      found.push_back(request);
    }
  }
  for (const std::shared_ptr<ClientRequest>& request : found) {
    std::string details = "No debug info";
    std::expected<uint16_t, std::string> local_port =
        socket_ != nullptr ? socket_->local_port()
                           : std::expected<uint16_t, std::string>(std::unexpected("No socket"));
    if (local_port.has_value() && monitored_endpoint_ != nullptr) {
      details = monitored_endpoint_->ToString(*local_port);
    }
    if (client_ != nullptr) client_->FoundUnknownResponse(request.get(), ToString(), details);
    matched += std::to_string(request->call_id()) + ", ";
  }
  if (!matched.empty()) {
    // One reset after the loop, so that all matches are reported while the socket is still there
    // to give its local port.
    Reset(pbrpc::NETWORK_ERROR,
          "Requests " + matched + " were received on different connections.");
  }
}

}  // namespace kelvane::rpc
