// `rpc::ConnectionHandle`: one self-repairing connection of the multi-core network client to
// one target over one `TransportInterface`. It connects on its own, queues requests while it
// connects, sends them in batches, matches responses to requests by call id (ordering the
// numbered responses of streaming calls through a `MessageSorter`), fails its requests when
// the connection breaks, reconnects with a doubling back-off, follows the endpoint monitor's
// notifications and closes for good on request.
// Always owned by std::shared_ptr (the pools of `MultiCoreClient`); the owner closes it and
// waits for its close callback before dropping it. Every transport callback and the reconnect
// timer hold only a weak reference, so the last reference may drop on any thread, also on a
// transport I/O thread; the destructor never waits for the transport's operations. All public
// methods are thread-safe.
// Lock order: the owning pool's mutex -> `state_mutex_` -> the monitored endpoint's mutex ->
// the request table's stripes. No lock of ours is held while a request callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "metrics/latency_log.h"
#include "net/activity_timestamp.h"
#include "net/buffer_view.h"
#include "net/endpoint_subscriber.h"
#include "net/target_connection.h"
#include "net/transport_interface.h"
#include "pbrpc/RPC.pb.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "threads/striped_queue.h"

namespace kelvane {
class RegisteredTimer;
}  // namespace kelvane

namespace kelvane::rpc {

class EndpointMonitor;
class MessageSorter;
class MonitoredEndpoint;
class MultiCoreClient;
struct SendCompletion;
class TargetDescriptor;

class ConnectionHandle : public EndpointSubscriber,
                         public std::enable_shared_from_this<ConnectionHandle>,
                         public TargetConnection {
 public:
  // The values are the cells of "/rpc_client/refactored_connection_state".
  enum State : int32_t {
    INITIALIZED = 0,
    CONNECTING = 1,
    ALIVE = 2,
    WAIT_FOR_CLOSE = 3,
    CLOSED = 4,
    WAIT_FOR_RECONNECT = 5,
  };

  // A request handed to the transport and not yet finished.
  struct RequestTableEntry {
    std::shared_ptr<ClientRequest> request;
    // Created by the first response of the call that must be ordered.
    std::shared_ptr<MessageSorter> message_sorter;
  };

  // Call id * 32: consecutive call ids fall into different buckets and lock stripes.
  struct RequestTableKeyHash {
    size_t operator()(uint32_t call_id) const { return static_cast<uint64_t>(call_id) << 5; }
  };

  // A connection with this many requests in flight is full.
  static constexpr int64_t kFullRequestCount = 100;
  // A sender on a TCP connection takes everything queued, up to this many requests, into its
  // batch (an RDMA sender takes the minimum send batch).
  static constexpr int32_t kMaxSendBatch = 64;

  // `monitor` may be null (no liveness watch); `client` may be null (then an unknown response
  // is taken as one of a cancelled request). The transport's receive handler is installed by
  // the first Connect, which is the first moment the handle can hand out weak references to
  // itself. `max_reconnect_backoff_s` caps the doubling reconnect delay (taken as at least
  // 1 s); `min_send_batch` is the number of requests a sender collects before it hands a
  // batch over (on TCP it also takes what else is queued, up to kMaxSendBatch);
  // `inline_completion` is passed to the request callbacks.
  ConnectionHandle(const TargetDescriptor& target, std::shared_ptr<EndpointMonitor> monitor,
                   std::unique_ptr<TransportInterface> transport, int64_t max_reconnect_backoff_s,
                   int32_t min_send_batch, bool inline_completion, MultiCoreClient* client,
                   std::function<void()> on_closed);
  // The handle must be CLOSED (fatal otherwise). Fails what is still queued with CANCELLED,
  // cancels the reconnect timer and destroys the transport; never waits for the transport's
  // outstanding operations (their callbacks find the handle gone).
  ~ConnectionHandle() override;
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;

  // Starts one connect attempt unless one is under way or the handle is closing or closed.
  // Takes `state_mutex_`.
  void Connect();

  // EndpointSubscriber.
  void OnEndpointStateChanged(bool alive, bool restarted) override;
  std::expected<uint16_t, std::string> GetLocalPort() override;

  // TargetConnection.
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override;
  void Close(pbrpc::ErrorType error, const std::string& reason) override;
  // Resets a connection whose requests in flight got no sign of life for more than 15 s.
  void CheckKeepAlive() override;
  // Fails cancelled requests and requests past their deadline, in flight or still queued.
  // A request in flight that timed out resets the connection.
  void CheckRequestTimeouts() override;
  bool IsIdleSince(int64_t steady_coarse_ns) override;
  void CloseIdle() override;
  bool IsClosed() override;
  std::string GetTransportName() override;
  bool IsFull() override;
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_details,
                          const std::string& response_text) override;

  // Resets the connection unless it is closing, closed, already waiting to reconnect, or
  // `generation` (when not -1) is not the current one. Takes `state_mutex_`: the caller must
  // not hold it.
  void ResetGeneration(pbrpc::ErrorType error, const std::string& reason,
                       int64_t generation = -1);

  // "<target>(remote{...} local{...} target_remote{...} real_remote{...}[ filehandle{...}])".
  std::string Description();

  // Makes the senders of an RDMA connection take turns, as they do on a socket, so that the
  // requests of an in-order (FIFO) connection reach the transport in the order they came.
  // Call before the first Connect.
  void SetInOrder() { in_order_ = true; }

  // Runs once, on the sender's thread, the next time a sender holds the send flag and has
  // found the handle not ALIVE. Set before other threads use the handle.
  void SetNotAliveSenderHookForTesting(std::function<void()> hook) {
    not_alive_sender_hook_ = std::move(hook);
  }

  State state() const { return connection_state_.get(); }
  // The owned transport; never null.
  TransportInterface* transport() const { return transport_.get(); }
  int32_t async_operations_in_progress() const { return async_operations_in_progress_.load(); }
  // Requests in the table.
  int64_t requests_in_flight() const { return request_table_.size(); }
  // Requests queued for sending (including ones a time-out check took out meanwhile).
  int64_t QueueLength() const { return static_cast<int64_t>(requests_to_send_.size()); }

 private:
  // The state as one atomic; `get` reads it without a lock.
  struct AtomicState {
    std::atomic<int32_t> value{INITIALIZED};
    State get() const;
  };
  struct ResetCall;

  // Installs the receive handler and makes the reconnect timer, both with weak references
  // to this handle; run once, by the first Connect.
  void BindToOwner();
  void OnConnectTimer();
  // Changes the state and the gauge cells; CLOSED is final, WAIT_FOR_CLOSE only leads to
  // CLOSED. Caller holds `state_mutex_` (or is the constructor).
  void ChangeStateUnmutexed(State state);
  // The resolve check, run by the transport before each connection attempt.
  void CheckResolvedEndpoint();
  void PostConnect(TransportInterface::TransportError error, const std::string& text,
                   int64_t generation);
  // Adopts the transport's new generation, fails every request and reconnects after the
  // back-off.
  void ResetCompletion(int64_t new_generation, pbrpc::ErrorType error, const std::string& reason);
  void CloseCompletion(pbrpc::ErrorType error, const std::string& reason);

  friend struct SendCompletion;

  // Forms and hands over one batch; true when it did. `request` (may be null) goes first.
  bool InternalSendRequest(const std::shared_ptr<ClientRequest>& request, int nr_sync_sends);
  void SendHandler(const std::vector<uint32_t>& call_ids, TransportInterface::TransportError error,
                   const std::string& text, int64_t generation, int owed_sync_sends);
  void ReceiveHandler(TransportInterface::TransportError error, const std::string& text,
                      const BufferView& header, const BufferView& message,
                      const BufferView& data, int64_t generation, int32_t response_number,
                      TraceEventList* trace);
  void ProcessOrderedResponse(bool interim, uint32_t call_id, BufferView* header,
                              BufferView* message, BufferView* data,
                              const std::shared_ptr<ClientRequest>& request,
                              int64_t receive_time_ns, bool has_trace,
                              const std::vector<std::pair<int64_t, int64_t>>& trace_entries,
                              const pbrpc::RPCHeader::ErrorResponse* error_response);
  void HandleUnknownResponse(uint32_t call_id, const pbrpc::RPCHeader& header,
                             int64_t generation);

  // Queues a request for a sender; `QueueLength` counts it until a sender pops it.
  void PushToSendQueue(const std::shared_ptr<ClientRequest>& request);
  // Pops the next request a time-out check has not taken; false when the queue is empty.
  bool PopFromSendQueue(std::shared_ptr<ClientRequest>* request);

  // Fails a request that is in no table of this handle.
  void FailRequest(const std::shared_ptr<ClientRequest>& request, pbrpc::ErrorType error,
                   const std::string& reason);
  // Fails a request taken out of the request table.
  void FailTableEntry(const RequestTableEntry& entry, pbrpc::ErrorType error,
                      const std::string& reason);
  void FailAllRequests(pbrpc::ErrorType error, const std::string& reason);

  // The monitored endpoint once resolved, else null; read without a lock on every call.
  MonitoredEndpoint* MonitoredEndpointOrNull() const;

  AtomicState connection_state_;  // changed under state_mutex_
  // The current socket's generation: written by the reset completion under state_mutex_.
  int64_t last_reset_generation_ = 0;
  const std::string target_name_;
  Mutex state_mutex_;
  ConcurrentHashmap<uint32_t, RequestTableEntry, RequestTableKeyHash> request_table_;
  StripedQueue<std::shared_ptr<ClientRequest>> requests_to_send_;
  // The queued requests not yet taken by a sender or a time-out check, by address: whoever
  // erases a request here owns it, so a queued request is completed once.
  ConcurrentHashmap<uintptr_t, std::shared_ptr<ClientRequest>> queued_requests_;
  std::atomic<int64_t> requests_between_to_send_and_request_table_{0};
  const int64_t max_reconnect_backoff_s_;
  const int32_t min_send_batch_;
  const bool inline_completion_;
  int64_t last_connect_start_s_ = -1;  // guarded by state_mutex_
  int64_t reconnect_backoff_s_ = 1;    // guarded by state_mutex_
  std::atomic<int64_t> last_activity_ns_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  // Set once under state_mutex_ and then kept for the handle's life, so that the raw pointer
  // beside it stays valid for as long as the handle does.
  std::shared_ptr<MonitoredEndpoint> monitored_endpoint_;  // guarded by state_mutex_
  std::atomic<MonitoredEndpoint*> monitored_endpoint_ptr_{nullptr};
  ActivityTimestamp keep_alive_;
  const std::unique_ptr<TransportInterface> transport_;
  // Made by the first Connect; guarded by state_mutex_.
  std::shared_ptr<RegisteredTimer> connect_timer_;
  const bool is_rdma_;
  bool in_order_ = false;  // set before the handle is shared
  // One sender at a time: on a socket, and on an in-order RDMA connection.
  bool SendsTakeTurns() const { return !is_rdma_ || in_order_; }
  std::atomic<bool> sending_{false};
  std::atomic<int32_t> num_sending_{0};
  std::atomic<int32_t> async_operations_in_progress_{0};
  LatencyLog latency_log_;
  MultiCoreClient* const multi_core_client_;  // not owned; may be null
  std::function<void()> on_closed_;           // guarded by state_mutex_
  std::once_flag bound_to_owner_;
  std::function<void()> not_alive_sender_hook_;  // tests only
};

// "ConnectionHandle{" + description + "}".
std::ostream& operator<<(std::ostream& out, ConnectionHandle& handle);

}  // namespace kelvane::rpc
