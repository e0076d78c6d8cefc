// `rpc::ClientConnection`: one connection of a socket client (`rpc::Client`) to one connection
// key: it resolves the host, connects a TCP or TLS channel, writes every waiting request in one
// batch, reads response frames, matches them to their requests by call id and reports each
// outcome through the request's callback. An explicit state machine whose transitions all run
// on the owning client's I/O thread; asynchronous operations are counted so that a reset or
// close first drains them before it fails the remaining requests. A reset connection reconnects
// lazily after an exponential back-off; a closed one never reopens.
// Nothing a peer sends can end the process: a record marker with a bad version or announcing
// more than "net-max-frame-bytes" resets the connection before anything is allocated, and
// frames are checksummed and matched by call id before any callback sees them.
// Always held by shared pointer (the client's connection table, and every completion).
// Not thread-safe except where stated: OnEndpointStateChanged, GetLocalPort, ToString and
// GetUtilization may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "metrics/utilization_monitor.h"
#include "net/abstract_socket_channel.h"
#include "net/activity_timestamp.h"
#include "net/buffer_view.h"
#include "net/endpoint_subscriber.h"
#include "net/target_descriptor.h"
#include "threads/mutex.h"

namespace kelvane::rpc {

class Client;
class ClientRequest;
class EndpointMonitor;
class MonitoredEndpoint;
class SSLOptions;

class ClientConnection : public EndpointSubscriber,
                         public std::enable_shared_from_this<ClientConnection> {
 public:
  // The values index the cells of "/rpc_client/connection_state".
  enum State : int32_t {
    INITIALIZED = 0,
    CONNECTING = 1,
    IDLE = 2,
    ACTIVE = 3,
    DRAIN_FOR_RESET = 4,
    DRAIN_FOR_CLOSE = 5,
    CLOSED = 6,
    WAIT_FOR_RECONNECT = 7,
  };

  // A connection silent for longer than this with requests in flight is reset.
  static constexpr int64_t kKeepAliveTimeoutNanos = 15'000'000'000;
  static constexpr int64_t kInitialReconnectBackoffNanos = 1'000'000'000;

  // `io_context` runs every completion of the connection and must outlive it. `client` (not
  // owned, may be null outside a client) receives the unknown-response reports.
  ClientConnection(const ConnectionKey& key, asio::io_context* io_context,
                   int64_t connect_timeout_ns, int64_t max_reconnect_backoff_ns,
                   std::shared_ptr<SSLOptions> ssl_options,
                   std::shared_ptr<EndpointMonitor> endpoint_monitor, Client* client);
  // The connection must be CLOSED with no request left (fatal otherwise).
  ~ClientConnection() override;

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Accepts a request and, with `process`, moves the state machine on. A request whose call id
  // the connection already answers for is failed at once with NETWORK_ERROR: each request
  // completes once. A caller that queues several requests without `process` calls
  // ProcessQueuedRequests afterwards, so that they leave in one write.
  void QueueRequest(std::shared_ptr<ClientRequest> request, bool process = true);
  void ProcessQueuedRequests() { DoProcess(); }

  bool IsClosingOrClosed() const;
  bool IsFullyClosed() const;
  bool IsInDrainState() const;
  State state() const { return connection_state_; }

  // Ends the connection for good; the drain fails every remaining request with the type and
  // reason. Does nothing when closing or closed.
  void Close(int32_t error_type, const std::string& reason);
  // Tears the channel down and prepares a reconnect after the back-off; the drain fails every
  // remaining request with the type and reason. Does nothing in a drain, CLOSED or
  // WAIT_FOR_RECONNECT.
  void Reset(int32_t error_type, const std::string& reason);

  void RefreshUtilization();
  // The last computed utilization, in 1/1024 units (0..1024). Any thread.
  int64_t GetUtilization() const;

  // Nothing written since `t` (ns of the steady coarse clock), nothing in flight, nothing
  // waiting.
  bool IsInactiveSince(int64_t t) const;
  void CloseInactive();
  // Resets the connection (and marks its endpoint dead) when requests are in flight and the
  // peer has been silent for more than 15 s.
  void CheckKeepAlive();
  // Resets on the first request past its deadline; fails requests their callers cancelled.
  void CheckTimeouts();
  // Resets when this connection holds a request whose response arrived on another connection.
  void FailUnknownResponses(const std::vector<int32_t>& call_ids);

  // "target(remote{host:port} local{...} real_remote{...} filehandle{...})". Any thread; takes
  // the shared lock of the connection information.
  std::string ToString() const;
  // "host:port" of the key.
  const std::string& HostAndPort() const { return host_and_port_; }

  // EndpointSubscriber; any thread. Only posts a task to the I/O thread.
  void OnEndpointStateChanged(bool alive, bool restarted) override;
  std::expected<uint16_t, std::string> GetLocalPort() override;

 private:
  void SetState(State state);
  // Builds a fresh channel (connection information "Not connected"). A TLS channel that
  // cannot be made leaves no channel and the error text in `channel_error_`.
  void CreateChannel();
  void Connect();
  void DoProcess();
  std::expected<void, std::string> EnableConnectionMonitoring();
  void RegisterAsyncOperation(int n);
  void UnregisterAsyncOperation();
  void ScheduleDrain();
  void FailAllRequests(int32_t error_type, const std::string& text);
  void FailRequest(uint32_t call_id, int32_t error_type, const std::string& text);
  // The "Connect" failure text of an error, AUTH_FAILED for TLS errors.
  std::pair<int32_t, std::string> ConnectErrorText(const std::error_code& error) const;

  void PostResolve(const std::error_code& error,
                   const asio::ip::tcp::resolver::results_type& results);
  void PostConnect(const std::error_code& error, int64_t start_ns);
  void OnConnectTimeout(const std::error_code& error);
  void PostDrain();

  void SendRequest();
  void PostWrite(const std::error_code& error, size_t rpcs_written, int64_t bytes);
  // Handles every complete frame of the staged bytes, then starts the next read: into the
  // staging buffer, or the missing rest of a frame straight into its parts.
  void StartReading();
  // Not closed, not draining, connected.
  bool CanRead() const;
  // StartReading's first half: the frames, and the read of a frame's missing rest; after a
  // receive that filled all its room, one non-blocking receive into the staging buffer takes
  // what already waits. True when the next read goes into the staging buffer
  // (ReadIntoStaging, which checks CanRead again).
  bool TakeStagedFrames();
  void ReadIntoStaging();
  void PostReadStaged(const std::error_code& error, std::size_t bytes);
  // The record marker at the front of the staged bytes (a marker read, as far as the peer is
  // concerned): a keep-alive, a frame whose staged parts are copied out, or a refused marker.
  // True when the frame was whole and handled and reading goes on from the staged bytes.
  bool TakeStagedFrame();
  // Fills the parts of `rest` in order from what the socket already holds, one non-blocking
  // receive each, and drops the parts filled: a large answer that has wholly arrived is then
  // handled at once instead of after a round through the I/O loop. Stops at the first short
  // receive; TLS channels take nothing here.
  void TakeWaitingRest(MutableBufferSequence* rest);
  void PostReadMessage(const std::error_code& error);
  // Checks the frame in the receive views and hands it to its request; false when the
  // connection was reset and reads no further.
  bool DeliverResponse();
  void ReleaseReceiveBuffers();
  // The tail of the unknown-response log lines.
  std::string DescribeQueues() const;
  std::string JoinOnSocket() const;

  Client* const client_;
  const std::string rpc_target_;
  BufferView receive_hdr_;
  BufferView receive_msg_;
  BufferView receive_data_;
  // Received bytes not yet cut into frames, [staged_begin_, staged_end_). Each read takes what
  // the socket holds, so that a small response costs one receive and no read waits for a
  // marker that is already there; only the staged part of a frame is copied, the rest of a
  // larger frame is read into its parts directly.
  static constexpr size_t kStagingBytes = 16 * 1024;
  const std::unique_ptr<uint8_t[]> staging_;
  size_t staged_begin_ = 0;
  size_t staged_end_ = 0;
  // The last receive filled all the room it had: the socket may hold more already, which the
  // next read into the staging buffer then takes at once.
  bool receive_filled_ = false;
  State connection_state_ = INITIALIZED;
  int32_t num_async_operations_ = 0;
  int32_t error_type_ = 0;
  std::string error_message_;
  // Every request the connection answers for; the table owns its share of each request.
  std::unordered_map<uint32_t, std::shared_ptr<ClientRequest>> request_table_;
  std::deque<uint32_t> requests_to_send_;
  std::set<uint32_t> pending_calls_;
  std::vector<uint32_t> requests_being_written_;
  // The requests of the write in progress: their send buffers must live until it completes,
  // also when a response finishes a request before the write completion arrives.
  std::vector<std::shared_ptr<ClientRequest>> requests_on_socket_;
  // The buffers of the last batch: the next SendRequest reuses the vector.
  ConstBufferSequence write_buffers_;
  const std::string host_;
  const std::string port_;
  const std::string host_and_port_;  // every response's checksum check names it
  asio::io_context* const io_context_;
  asio::ip::tcp::resolver resolver_;
  std::unique_ptr<AbstractSocketChannel> socket_;
  std::string channel_error_;
  std::unique_ptr<asio::ip::tcp::endpoint> endpoint_;
  asio::steady_timer connect_timer_;
  const int64_t connect_timeout_;
  const int64_t max_reconnect_backoff_;
  int64_t reconnect_not_before_ = 0;
  int64_t connect_start_time_ = 0;
  int64_t reconnect_backoff_ = kInitialReconnectBackoffNanos;
  int64_t last_write_time_ = 0;
  const std::shared_ptr<SSLOptions> ssl_options_;
  const bool traffic_encryption_;
  UtilizationMonitor utilization_;
  // Busy periods handed from one completion to the next.
  ScopedUtilization connect_busy_;
  ScopedUtilization write_busy_;
  ScopedUtilization read_busy_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  std::shared_ptr<MonitoredEndpoint> monitored_endpoint_;
  ActivityTimestamp last_activity_;

  mutable ReaderWriterMutex connection_info_mutex_;
  std::expected<std::string, std::string> local_address_;     // guarded by connection_info_mutex_
  std::expected<uint16_t, std::string> local_port_;           // guarded by connection_info_mutex_
  std::expected<std::string, std::string> real_remote_address_;  // guarded by connection_info_mutex_
  std::expected<uint16_t, std::string> real_remote_port_;     // guarded by connection_info_mutex_
  std::expected<std::string, std::string> filehandle_;        // guarded by connection_info_mutex_
};

}  // namespace kelvane::rpc
