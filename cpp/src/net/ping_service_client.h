// `rpc::PingServiceClient`: the UDP liveness probe of the endpoint monitor, which owns it.
// SendPing sends one ServicePing frame to a service's RPC port; the service's answer hands
// the service's start time to the caller's callback. Answers are accepted only from the
// address and port the ping went to and only with the call id its frame carried. Pings that
// stay unanswered are dropped by RemoveExpiredPings. All public methods are thread-safe;
// sends, receives and callbacks run on the I/O threads of the client's AsioService.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/error_code.hpp>
#include <asio/ip/udp.hpp>

#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/striped_queue.h"

namespace kelvane::rpc {

class AsioService;

class PingServiceClient {
 public:
  // (created time of the ping in wall-clock ms, the answer's service_start_timestamp_ms).
  using Callback = std::function<void(int64_t, int64_t)>;

  // The size of the send and of the receive buffer; a frame must be smaller.
  static constexpr size_t kPingBufferSize = 65536;
  // An answer later than this is counted in "/rpc_client/ping_too_late" and dropped.
  static constexpr int64_t kMaxRoundTripNanos = 15'000'000'000;

  // A pending ping.
  struct PingRequest {
    int64_t created_ms = 0;         // wall clock, handed to the callback
    int64_t created_steady_ms = 0;  // monotonic, for expiry
    asio::ip::udp::endpoint destination;
    uint32_t call_id = 0;  // of the frame sent; 0 until the frame is built
    Callback callback;
  };

  // Opens a UDP socket on any free port (IPv6 wildcard, IPv4 when the host has no IPv6) and
  // starts receiving. `service` must not be null (fatal). Throws std::system_error when the
  // socket cannot be opened.
  explicit PingServiceClient(std::shared_ptr<AsioService> service);
  // Closes the socket and waits for the completions of its sends and receives; pending
  // callbacks are destroyed without being called. Must not run inside one of them.
  ~PingServiceClient();
  PingServiceClient(const PingServiceClient&) = delete;
  PingServiceClient& operator=(const PingServiceClient&) = delete;

  // Sends one ping to `host` (an IPv4 or IPv6 address literal, "%scope" allowed) and `port`.
  // `cb` (not empty, fatal otherwise) runs at most once, on an I/O thread and outside every
  // lock of this class, when the answer comes within 15 s. Throws std::system_error for a
  // host that is not an address literal; nothing is registered then.
  void SendPing(const std::string& host, uint16_t port, const Callback& cb);
  // Drops every pending ping created more than `max_age_ms` ago (monotonic clock); their
  // callbacks are destroyed without being called.
  void RemoveExpiredPings(int64_t max_age_ms);

  // The port the socket is bound to, for tests and diagnostics.
  uint16_t local_port() const;
  int64_t pending_pings() const { return pending_.size(); }

 private:
  struct SendItem {
    asio::ip::udp::endpoint destination;
    std::string token;
  };

  // Writes the frame of a ping with `token` and a new call id into the send buffer; returns
  // its length and the call id. Only the holder of the sending flag calls it.
  size_t SerializePing(const std::string& token, uint32_t* call_id);
  // The send loop: takes the sending flag and sends the next queued item, or returns when
  // another send is in flight (its completion comes back here) or the queue is empty.
  void SendNextPing();
  // False when the socket is closed; the item is then dropped.
  bool StartSend(const asio::ip::udp::endpoint& destination, size_t length);
  void OnPingSent(const asio::ip::udp::endpoint& destination, const asio::error_code& error,
                  size_t bytes_transferred);
  // Posts one receive; when the socket is closed the receive loop ends instead.
  void StartReceive();
  // Starts the asynchronous receive; socket_mutex_ held, socket open.
  void PostReceiveUnmutexed();
  // Handles one received datagram; false ends the receive loop.
  bool HandleResponse(const asio::error_code& error, size_t bytes_received);

  const std::shared_ptr<AsioService> service_;
  // The wildcard address family of the socket, for mapping IPv4 destinations.
  bool ipv6_ = true;

  // Guards starting operations on the socket, and closing it, against each other: sends
  // start on callers' threads, receives on I/O threads, the close on the owner's thread.
  Mutex socket_mutex_;
  asio::ip::udp::socket socket_;  // operations started under socket_mutex_
  bool closed_ = false;           // guarded by socket_mutex_

  // Counts the receive loop and every send in flight; the destructor waits for zero.
  ReferenceCount operations_;

  // Set while a send is in flight; its holder alone uses send_buffer_ and next_call_id_.
  std::atomic<bool> sending_{false};
  std::unique_ptr<uint8_t[]> send_buffer_;
  uint32_t next_call_id_ = 1;

  // Used only by the one outstanding receive.
  std::unique_ptr<uint8_t[]> receive_buffer_;
  asio::ip::udp::endpoint sender_;

  StripedQueue<SendItem> send_queue_;
  ConcurrentHashmap<std::string, PingRequest> pending_;  // keyed by token
};

}  // namespace kelvane::rpc
