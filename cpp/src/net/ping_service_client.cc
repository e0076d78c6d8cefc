#include "net/ping_service_client.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>

#include "base/cpu_set.h"
#include "base/global_constant.h"
#include "foundation/SERVICEPING.pb.h"
#include "metrics/counter_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "net/asio_service.h"
#include "net/client_request_data.h"
#include "net/ping_response.h"
#include "net/record_marker.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {
namespace {

constexpr uint32_t kServicePingInterfaceId = 10001;
constexpr uint32_t kServicePingProcId = 1;
constexpr int64_t kTooLateSeconds = PingServiceClient::kMaxRoundTripNanos / 1'000'000'000;

// The metrics are never destroyed: I/O threads may still complete a ping while the process
// exits.
CounterMetric& PingsSent() {
  static CounterMetric* const metric =
      new CounterMetric("/udp_client/pings_sent", "Number of pings sent.");
  return *metric;
}

CounterMetric& PingSendErrors() {
  static CounterMetric* const metric =
      new CounterMetric("/udp_client/ping_send_errors", "Number of pings that had send errors.",
                        {new MetricUpperLimit(4, 0)});
  return *metric;
}

CounterMetric& PingResponsesReceived() {
  static CounterMetric* const metric = new CounterMetric(
      "/udp_client/ping_responses_received", "Number of ping responses received.");
  return *metric;
}

LatencyHistogramMetric& PingRoundTrip() {
  // A note from 0.5 s, a warning from 1 s, an error from 10 s.
  static LatencyHistogramMetric* const metric = new LatencyHistogramMetric(
      "/rpc_client/ping_rtt", "Round-Trip-Time for UDP ping requests sent",
      {new MetricUpperLimit(6, 500000000), new MetricUpperLimit(4, 1000000000),
       new MetricUpperLimit(3, 10000000000)});
  return *metric;
}

CounterMetric& PingsTooLate() {
  static CounterMetric* const metric = new CounterMetric(
      "/rpc_client/ping_too_late",
      "Ping response was too late, older than " + std::to_string(kTooLateSeconds) +
          "s, and was dropped",
      {new MetricUpperLimit(4, 0)});
  return *metric;
}

[[maybe_unused]] const bool kPingServiceClientAtLoad =
    (PingsSent(), PingSendErrors(), PingResponsesReceived(), PingRoundTrip(), PingsTooLate(), true);

[[maybe_unused]] GlobalConstant<float> kSimulateRpcPingDrop(
    "net.simulate.rpc_ping_drop", 0,
    "Simulate dropping pings during send. This is the drop rate, should be between 0 and 1.");

// An IPv4 peer seen through an IPv6 socket has an IPv4-mapped address; compare it as IPv4.
asio::ip::udp::endpoint Normalized(const asio::ip::udp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  }
  return endpoint;
}

size_t PendingPingLocks() {
  return static_cast<size_t>(std::min(20 * std::max(GetNumberOfUsableCpus(), 1), 1024));
}

}  // namespace

PingServiceClient::PingServiceClient(std::shared_ptr<AsioService> service)
    : service_(std::move(service)),
      socket_((KCHECK(service_ != nullptr), service_->io_context())),
      send_buffer_(new uint8_t[kPingBufferSize]),
      receive_buffer_(new uint8_t[kPingBufferSize]),
      send_queue_(10 * static_cast<size_t>(std::max(GetNumberOfUsableCpus(), 1))),
      pending_(PendingPingLocks(), 1024) {
  asio::error_code error;
  socket_.open(asio::ip::udp::v6(), error);
  if (error == asio::error::address_family_not_supported) {
    KLOG_WARNING << "IPv6 disabled on this host. Using IPv4 fallback.";
    ipv6_ = false;
    socket_.open(asio::ip::udp::v4());
    socket_.bind({asio::ip::udp::v4(), 0});
  } else if (error) {
    throw std::system_error(error, "Opening the ping socket");
  } else {
    // IPv4 services are pinged through the same socket, whatever the host's default.
    socket_.set_option(asio::ip::v6_only(false), error);
    if (error) KLOG_WARNING << "Ping socket serves IPv6 only: " << error.message();
    socket_.bind({asio::ip::udp::v6(), 0});
  }
  operations_.Increase();
  StartReceive();
}

PingServiceClient::~PingServiceClient() {
  {
    MutexLock lock(&socket_mutex_);
    closed_ = true;
    asio::error_code ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
  }
  // Cancelled operations complete with "operation aborted"; none starts after the close.
  operations_.WaitForNoReferences();
  while (sending_.load()) SleepMicros(1);
}

uint16_t PingServiceClient::local_port() const {
  asio::error_code error;
  const asio::ip::udp::endpoint local = socket_.local_endpoint(error);
  return error ? 0 : local.port();
}

void PingServiceClient::SendPing(const std::string& host, uint16_t port, const Callback& cb) {
  KCHECK(cb);
  // The literal's scope may be any text; a host this long would not fit one datagram.
  if (host.size() > kMaxHostLength) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "Ping host of " + std::to_string(host.size()) + " bytes");
  }
  const std::string token = MakePingToken(host, port, Clock::Get()->GetSteadyNanos());
  // Throws for a host that is no address literal, before anything is registered.
  const asio::ip::udp::endpoint destination(asio::ip::make_address(host), port);

  PingRequest request;
  request.created_ms = Clock::Get()->GetRealtimeCoarseMillis();
  request.created_steady_ms = Clock::Get()->GetSteadyCoarseMillis();
  request.destination = Normalized(destination);
  request.callback = cb;
  pending_.CreateAndOrUpdate(
      token, [&request](PingRequest* entry, bool) { *entry = std::move(request); });

  bool was_empty = false;
  send_queue_.Push(SendItem{destination, token}, &was_empty);
  if (was_empty) SendNextPing();
}

void PingServiceClient::RemoveExpiredPings(int64_t max_age_ms) {
  const int64_t cutoff = Clock::Get()->GetSteadyCoarseMillis() - max_age_ms;
  // Callbacks are destroyed after the map's locks are released: what they hold may run code.
  std::vector<Callback> dropped;
  pending_.IterateAndMaybeErase([cutoff, &dropped](PingRequest* entry, const std::string&) {
    if (entry->created_steady_ms >= cutoff) return false;
    dropped.push_back(std::move(entry->callback));
    return true;
  });
}

size_t PingServiceClient::SerializePing(const std::string& token, uint32_t* call_id) {
  pbrpc::ServicePingRequest request;
  request.set_token(token);
  request.set_local_timestamp_ms(0);
  *call_id = ++next_call_id_;
  ClientRequestData client_request(kServicePingInterfaceId, kServicePingProcId, *call_id, 0,
                                   nullptr, &request, {}, 0, false, 0);
  KCHECK(client_request.SerializeToInternalBuffer());
  const std::vector<BufferView> buffers_to_send = client_request.GetSendBuffers();
  KCHECK(buffers_to_send.size() == 1);
  KCHECK(static_cast<size_t>(buffers_to_send[0].size()) < kPingBufferSize);
  std::copy_n(buffers_to_send[0].data(), buffers_to_send[0].size(), send_buffer_.get());
  return static_cast<size_t>(buffers_to_send[0].size());
}

void PingServiceClient::SendNextPing() {
  bool idle = false;
  if (!sending_.compare_exchange_strong(idle, true)) return;  // the send in flight goes on
  SendItem item;
  if (!send_queue_.Pop(&item)) {
    ReleaseSendingFlag();
    return;
  }
  uint32_t call_id = 0;
  const size_t length = SerializePing(item.token, &call_id);
  // The answer must carry this call id; an entry already expired is not brought back.
  pending_.Update(item.token, [call_id](PingRequest* entry) { entry->call_id = call_id; });
  PingsSent().Increment();
  if (StartSend(item.destination, length)) return;  // OnPingSent continues the loop
  sending_.store(false);                             // closed: nothing more goes out
}

void PingServiceClient::ReleaseSendingFlag() {
  sending_.store(false);
  // A SendPing that pushed after the failed pop but before the flag was clear found the flag
  // taken and left its item to this loop.
  if (!send_queue_.empty()) SendNextPing();
}

bool PingServiceClient::StartSend(const asio::ip::udp::endpoint& destination, size_t length) {
  asio::ip::udp::endpoint target = destination;
  if (ipv6_ && target.address().is_v4()) {
    target.address(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()));
  }
  MutexLock lock(&socket_mutex_);
  if (closed_) return false;
  operations_.Increase();
  socket_.async_send_to(asio::buffer(send_buffer_.get(), length), target,
                        [this, destination](const asio::error_code& error, size_t bytes) {
                          OnPingSent(destination, error, bytes);
                          operations_.Decrease();
                        });
  return true;
}

void PingServiceClient::OnPingSent(const asio::ip::udp::endpoint& destination,
                                   const asio::error_code& error, size_t bytes_transferred) {
  sending_.store(false);
  // An aborted send is our own shutdown; the ping expires like an unanswered one.
  if (error && error != asio::error::operation_aborted) {
    KLOG_ERROR << "Ping to " << destination << " had error " << error.category().name() << ":"
               << error.value() << " bytes transferred " << bytes_transferred;
    PingSendErrors().Increment();
  }
  SendNextPing();
}

void PingServiceClient::StartReceive() {
  {
    MutexLock lock(&socket_mutex_);
    if (!closed_) {
      PostReceiveUnmutexed();
      return;
    }
  }
  // Last: once the count is zero the destructor may free this object.
  operations_.Decrease();
}

void PingServiceClient::PostReceiveUnmutexed() {
  socket_.async_receive_from(asio::buffer(receive_buffer_.get(), kPingBufferSize), sender_,
                             [this](const asio::error_code& error, size_t bytes) {
                               if (HandleResponse(error, bytes)) {
                                 StartReceive();
                               } else {
                                 operations_.Decrease();
                               }
                             });
}

bool PingServiceClient::HandleResponse(const asio::error_code& error, size_t bytes_received) {
  if (error == asio::error::eof || error == asio::error::operation_aborted) return false;
  if (error || bytes_received < RecordMarker::kSize) return true;
  PingResponsesReceived().Increment();

  const auto response =
      ParsePingResponse(std::span<const uint8_t>(receive_buffer_.get(), bytes_received));
  if (!response) return true;

  // Taken out only when it came from where the ping went, with the call id the ping carried:
  // a stray or replayed datagram must not complete someone else's ping.
  const asio::ip::udp::endpoint sender = Normalized(sender_);
  bool mismatch = false;
  PingRequest request;
  const bool found = pending_.UpdateAndMaybeErase(
      response->token,
      [&](PingRequest* entry) {
        mismatch = entry->destination != sender || entry->call_id != response->call_id;
        return !mismatch;
      },
      &request);
  if (found && mismatch) {
    KLOG_WARNING << "Dropping ping response from " << sender << " with call id "
                 << response->call_id << " for a ping to " << request.destination
                 << " with call id " << request.call_id << ": " << response->token;
    return true;
  }

  const auto sent_nanos = ParsePingTokenTime(response->token);
  if (!sent_nanos) {
    if (sent_nanos.error() == PingTokenError::kInvalid) {
      KLOG_ERROR << "Received ping response token that is invalid, dropping response: "
                 << response->token;
    } else {
      KLOG_ERROR << "Failed to parse ping response token time, dropping response: "
                 << response->token;
    }
    return true;
  }
  // The time of an unknown token is anyone's number: a difference beyond 64 bits is late.
  int64_t round_trip = 0;
  if (__builtin_sub_overflow(Clock::Get()->GetSteadyNanos(), *sent_nanos, &round_trip)) {
    round_trip = std::numeric_limits<int64_t>::max();
  }
  // Only our own pings measure the round trip; the time in an unknown token is anyone's.
  if (found) PingRoundTrip().Add(round_trip, 1);
  if (round_trip > kMaxRoundTripNanos) {
    PingsTooLate().Increment();
    return true;
  }
  if (!found) {
    KLOG_ERROR << "Received ping response with unknown token " << response->token;
    return true;
  }
  // A throwing callback must not end the receive loop, or the destructor would wait forever.
  try {
    request.callback(request.created_ms, response->service_start_timestamp_ms);
  } catch (const std::exception& e) {
    KLOG_ERROR << "Ping callback for " << response->token << " threw: " << e.what();
  }
  return true;
}

}  // namespace kelvane::rpc
