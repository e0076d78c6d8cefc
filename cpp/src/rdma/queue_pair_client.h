// `rdma::QueuePairClient`: the network client that sends RPCs over RDMA. It keeps one
// connection per connection key, an `rpc::ConnectionHandle` (the connection logic of the
// socket clients) over a `QueuePairTransport` over a client `QueuePair`, created on the first
// request for the key, closed after 600 s without traffic and all closed by Stop. The queue
// pairs enter the process's client `QueuePairRepository` before their handshake starts and
// leave it once their close has completed. The old network client (`rpc::MultiClient`) owns
// `multiclient_nr_queue_pair_clients` of them when RDMA is set up.
//
// Calling order: construct, SetRpcChannelFactory, Start, SendRequest from any thread, Stop,
// destroy. SendRequest, IsEndpointDead and the user count are thread-safe; RunPeriodicChecks
// runs on the timer (one at a time) and is the only user of the closing list while the client
// runs. Lock order: `closing_mutex_` (shared by RegisterUser) -> a stripe of
// `connection_by_target_` -> the repository's stripes; a connection is created, entered in
// the repository and its connect started under its key's stripe, so concurrent first requests
// for one key make one connection. No lock of the client is held while a connection is closed
// or a request fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/rpc_client.h"
#include "net/target_descriptor.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "threads/semaphore.h"

namespace kelvane {
class RegisteredTimer;
}  // namespace kelvane

namespace kelvane::pbrpc {
class VerbsService;
}  // namespace kelvane::pbrpc

namespace kelvane::rpc {
class ConnectionHandle;
}  // namespace kelvane::rpc

namespace kelvane::rdma {

class CompletionHandler;
class QueuePairRepository;
class VerbsContexts;

class QueuePairClient final : public rpc::RpcClient {
 public:
  static constexpr int64_t kPeriodicCheckIntervalMs = 1000;
  static constexpr int64_t kIdleTimeoutS = 600;
  // The connection handles' settings.
  static constexpr int64_t kMaxReconnectBackoffS = 10;
  static constexpr int32_t kMaxRequestsPerBatch = 8;

  // None of the pointers is owned; all must outlive the client. Starts nothing.
  QueuePairClient(VerbsContexts* verbs_contexts, CompletionHandler* completion_handler,
                  QueuePairRepository* queue_pair_repository,
                  std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor);
  // Fatal unless Stop has emptied the map, the closing list and the repository.
  ~QueuePairClient() override;
  QueuePairClient(const QueuePairClient&) = delete;
  QueuePairClient& operator=(const QueuePairClient&) = delete;

  // Hands the request to its key's connection, creating it when missing. When none can be
  // created (the client is stopping, no queue pair) the request fails at once with
  // NETWORK_ERROR "Could not connect to " + the target's text. Fatal for a request without
  // the RDMA flag.
  void SendRequest(const std::shared_ptr<rpc::ClientRequest>& request) override;
  // None: connections are per key.
  std::shared_ptr<rpc::RpcTargetConnectionPool> GetConnectionPool(
      const rpc::TargetDescriptor& target) override;
  // Once, with a factory (fatal otherwise), before Start.
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  std::shared_ptr<rpc::EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(const std::string& address, int port) override;
  // Schedules the periodic check, 1000 ms give or take 25 ms from now.
  void Start() override;
  // Stops the periodic checks (waiting for one that runs), refuses new connections, closes
  // every connection ("QueuePairClient was stopped") and returns once every close, also of
  // connections closed for inactivity, has completed, with the client's queue pairs out of
  // the repository.
  void Stop() override;

  // A new connect-request client over a channel of the factory to the one target `target`.
  std::unique_ptr<pbrpc::VerbsService> CreateVerbsService(const std::string& target);

  // The timer's work: closes connections idle for 600 s (unless someone else holds their
  // handle) and drops keys whose creation failed, checks keep-alives and request time-outs of
  // the others, lets go of connections whose close has completed, and re-arms the timer for
  // 1000 ms unless the client is stopping. Public so that tests can run it at a time of their
  // choosing.
  void RunPeriodicChecks();

  // One user for the client itself and one per connection from its creation until its close
  // has completed.
  int32_t num_users() const { return num_users_.load(); }
  // Keys in the map (an entry whose creation failed counts until the next check).
  int64_t connection_count() const { return connection_by_target_.size(); }
  // The handle of `key`, or null.
  std::shared_ptr<rpc::ConnectionHandle> GetConnectionForTesting(const rpc::ConnectionKey& key);
  const std::shared_ptr<RegisteredTimer>& periodic_timer() const { return periodic_timer_; }

 private:
  using ConnectionMap =
      ConcurrentHashmap<rpc::ConnectionKey, std::shared_ptr<rpc::ConnectionHandle>>;

  // False once the client is stopping; otherwise one more user.
  bool RegisterUser();
  void UnregisterUser();
  // Under the key's stripe: makes the connection when `value` holds none and the client is
  // not stopping.
  void CreateConnectionIfMissing(const rpc::ConnectionKey& key,
                                 std::shared_ptr<rpc::ConnectionHandle>* value);
  void CloseAllAndWait();
  void RemoveConnectionFromQueuePairRepository(rpc::ConnectionHandle* handle);
  void CleanUpClosingConnections();
  // The handles in the map now, copied one stripe at a time.
  std::vector<std::shared_ptr<rpc::ConnectionHandle>> SnapshotConnections() const;

  VerbsContexts* const verbs_contexts_;
  CompletionHandler* const completion_handler_;
  const std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor_;
  std::shared_ptr<RegisteredTimer> periodic_timer_;
  std::atomic<RpcChannelFactory*> channel_factory_{nullptr};
  ConnectionMap connection_by_target_;
  // Handles closed for inactivity whose close has not completed; touched by the periodic
  // check, and by Stop after the check has been stopped.
  std::vector<std::shared_ptr<rpc::ConnectionHandle>> closing_connections_;
  QueuePairRepository* const queue_pair_repository_;
  mutable ReaderWriterMutex closing_mutex_;
  bool closing_ = false;  // guarded by closing_mutex_
  std::atomic<int32_t> num_users_{1};
  Semaphore stop_semaphore_{0};
};

}  // namespace kelvane::rdma
