// `rpc::Client`: one socket network client. It owns a private asio io_context run by one worker
// thread ("K-rpc-wrk" + index) and one `ClientConnection` per connection key. Any thread hands
// it requests; the worker takes them in arrival order, gives each to the connection of its key
// (creating it when needed) and checks all connections every `request_timeout_granularity`
// for timed-out and cancelled requests, silent peers, idle connections and responses that
// arrived on another connection. Owned by a `MultiClient`, which starts and stops it.
// SendRequest, IsEndpointDead and the unknown-response hooks are thread-safe; Start and Stop
// are called once each, from one thread that is not the worker. Lock order: requests_mutex_
// and connections_mutex_ are never held together, and never while a connection or a request
// callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "net/rpc_client.h"
#include "net/target_descriptor.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {
class HistogramMetric;
}

namespace kelvane::rpc {

class ClientConnection;
class MultiClient;
class SSLOptions;

// The worker thread name's prefix; the multi-client appends the client's index.
inline constexpr const char* kRpcWorkerThreadPrefix = "K-rpc-wrk";

class Client : public RpcClient {
 public:
  // Durations in seconds. `multi_client` (not owned, may be null) receives the reports of
  // responses for unknown requests.
  Client(int connect_timeout_s, int request_timeout_granularity_s, int linger_timeout_s,
         const std::shared_ptr<SSLOptions>& ssl_options, std::string thread_name,
         std::shared_ptr<EndpointMonitor> endpoint_monitor, MultiClient* multi_client);
  // The worker is named "K-rpc-wrk".
  Client(int connect_timeout_s, int request_timeout_granularity_s, int linger_timeout_s,
         const std::shared_ptr<SSLOptions>& ssl_options,
         std::shared_ptr<EndpointMonitor> endpoint_monitor, MultiClient* multi_client);
  // Expects Stop to have run; stops a client that still runs (logged).
  ~Client() override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the request for the worker. Throws ClientStoppedException ("RPC client stopped")
  // before Start and from Stop on. Takes requests_mutex_.
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override;
  // Empty: a socket client keeps no per-target pools.
  std::shared_ptr<RpcTargetConnectionPool> GetConnectionPool(
      const TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  // Only the multi-client answers for the monitor; a single client logs the misuse and
  // returns the monitor it was given.
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(const std::string& address, int port) override;
  // Starts the worker. Throws std::system_error ("thread") when it or its wake-up event cannot
  // be created; the client then stays stopped and Stop returns at once.
  void Start() override;
  // Closes every connection with CANCELLED ("Cancelled during shutdown"), fails requests still
  // queued ("Request aborted since RPC client was stopped.") and joins the worker. A second
  // call only logs.
  void Stop() override;

  // From a connection on the worker: a response whose call id it does not know.
  void RegisterUnknownResponse(int32_t call_id, std::string connection, std::string details,
                               std::string response);
  // From a connection on the worker: it holds `request`, whose response arrived elsewhere.
  void FoundUnknownResponse(const ClientRequest* request, const std::string& connection,
                            const std::string& details);

  // The load of the worker in percent from the utilization of its connections; adds one
  // sample per connection to `connection_load` (may be null). Takes connections_mutex_.
  int32_t UpdateWorkerLoad(HistogramMetric* connection_load);
  int32_t worker_load() const { return worker_load_; }

  // Held by a connection on the worker while it handles received frames. Requests that the
  // frames' callbacks send meanwhile are drained when the outermost scope ends, in the same
  // turn of the loop, instead of by a posted drain; so a caller that chains its calls from
  // their completions pays no extra round through the I/O loop per call. `client` may be null
  // (a connection outside a client): the scope then does nothing.
  class ReceiveScope {
   public:
    explicit ReceiveScope(Client* client);
    ~ReceiveScope();
    ReceiveScope(const ReceiveScope&) = delete;
    ReceiveScope& operator=(const ReceiveScope&) = delete;

   private:
    Client* client_;
  };

  const std::string& thread_name() const { return thread_name_; }
  // The live connections, for tests and pages. Takes connections_mutex_.
  size_t GetConnectionCount();

 private:
  void Run();
  void SendInternalRequest();
  // Wakes the worker's loop for a drain; any thread.
  void WakeWorker();
  // Reads wake_event_ for the next drain.
  void ArmWakeEvent();
  void ArmCheckTimer();
  void CheckRequestsAndConnections(const std::error_code& error);
  void ShutdownConnections();
  static void AbortRequest(const std::shared_ptr<ClientRequest>& request,
                           const std::string& text);

  MultiClient* const multi_client_;
  std::thread worker_thread_;
  // Run by the worker alone: what it posts to itself (the drain of requests that callbacks
  // send) skips the locks and wake-ups that other threads' posts need.
  asio::io_context io_context_{1};
  Mutex connections_mutex_;
  // Changed only on the worker (and by Stop after it ended), under connections_mutex_; the
  // worker reads them without it.
  std::unordered_map<ConnectionKey, std::shared_ptr<ClientConnection>, hash<ConnectionKey>>
      connections_;
  std::vector<std::shared_ptr<ClientConnection>> closing_connections_;
  // The connections one drain queued requests on; worker only, kept for its capacity.
  std::vector<std::shared_ptr<ClientConnection>> touched_connections_;
  Mutex requests_mutex_;
  std::deque<std::shared_ptr<ClientRequest>> requests_;  // guarded by requests_mutex_
  bool stopped_ = true;                                  // guarded by requests_mutex_
  // A request was queued on an empty queue inside a ReceiveScope: the scope's end drains.
  // Set under requests_mutex_, taken by the scope's end without it.
  std::atomic<bool> drain_deferred_{false};
  // Senders between their queueing of a drain (counted under requests_mutex_) and its wake-up.
  ReferenceCount posting_drains_;
  // An eventfd in the worker's loop: senders wake the worker through it, not by a post.
  // Assigned by Start, closed by the shutdown on the worker.
  asio::posix::stream_descriptor wake_event_{io_context_};
  uint64_t wake_count_ = 0;                              // what the worker reads from wake_event_
  bool shutting_down_ = false;                           // worker only
  asio::steady_timer check_timer_;
  const int64_t request_timeout_granularity_;
  const int64_t connect_timeout_;
  const int64_t linger_timeout_;
  const std::shared_ptr<SSLOptions> ssl_options_;
  ReferenceCount worker_started_;
  const std::string thread_name_;
  int32_t worker_load_ = 0;  // the multi-client's refresh only
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;
};

namespace internal {
// Makes the next Client::Start fail as if the worker thread could not be created.
void FailNextWorkerStartForTesting();
}  // namespace internal

}  // namespace kelvane::rpc
