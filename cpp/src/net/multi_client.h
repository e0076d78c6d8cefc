// `rpc::MultiClient`: the default network client. It owns `multiclient_nr_clients` socket
// clients (`rpc::Client`, worker threads "K-rpc-wrk0", "K-rpc-wrk1", ...) and spreads requests
// over them by call id, so that the requests to one target travel over several connections
// and worker threads. It also owns what they share: one endpoint monitor on a one-thread
// `AsioService`, the periodic refresh of the load metrics ("MultiClient::RefreshMetrics" on
// the default timer), and the registry of responses that arrived for requests their connection
// did not know. RDMA queue-pair clients have a place beside the socket clients, but this build
// has no RDMA transport: `queue_pair_clients_` stays empty and a verbs context is refused.
// Created by the RPC channel factory, started once and stopped once before destruction.
// SendRequest, IsEndpointDead and the registry operations are thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/rpc_client.h"
#include "threads/mutex.h"

namespace kelvane {
class RegisteredTimer;
}

namespace kelvane::rdma {
class VerbsContexts;
}

namespace kelvane::rpc {

class Client;
class SSLOptions;
// The RDMA types the queue-pair clients would take; opaque until an RDMA transport exists.
class CompletionHandler;
class QueuePairRepository;

class MultiClient : public RpcClient {
 public:
  // Durations in seconds, handed to every socket client. A `multiclient_nr_clients` below 1
  // is taken as 1 (logged). Throws KelvaneException when `verbs_contexts` is not null: this
  // build cannot make queue-pair clients.
  MultiClient(rdma::VerbsContexts* verbs_contexts, CompletionHandler* completion_handler,
              QueuePairRepository* queue_pair_repository, int connect_timeout_s,
              int request_timeout_granularity_s, int linger_timeout_s,
              const std::shared_ptr<SSLOptions>& ssl_options);
  // Expects Stop to have run. Cancels the refresh timer (waiting for a running refresh).
  ~MultiClient() override;

  MultiClient(const MultiClient&) = delete;
  MultiClient& operator=(const MultiClient&) = delete;

  // Hands the request to socket client (call id mod number of clients). Passes on the inner
  // client's ClientStoppedException. An in-order (FIFO) request is a programming error here.
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override;
  std::shared_ptr<RpcTargetConnectionPool> GetConnectionPool(
      const TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(const std::string& address, int port) override;
  void Start() override;
  void Stop() override;

  // The unknown-response registry; each takes unknown_responses_mutex_.
  void AddUnknownResponse(int32_t call_id, std::string connection, std::string details,
                          std::string response);
  // Consumes every entry with the request's call id, counting and logging each.
  void MatchUnknownResponse(const ClientRequest& request, const std::string& connection,
                            const std::string& details);
  // Oldest first.
  std::vector<int32_t> GetUnknownResponseCallIds();

  // The refresh timer's work: load metrics and the expiry of registry entries older than
  // 60 s. Public so that tests can run it without waiting for the timer.
  void RefreshMetrics();

  size_t client_count() const { return clients_.size(); }
  Client* client(size_t index) const { return clients_[index].get(); }

 private:
  struct UnknownResponse {
    int64_t received_at;
    int32_t call_id;
    std::string connection;
    std::string details;
    std::string response;
  };

  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<RpcClient>> queue_pair_clients_;  // always empty without RDMA
  Mutex unknown_responses_mutex_;
  std::deque<UnknownResponse> unknown_responses_;  // guarded by unknown_responses_mutex_
  std::shared_ptr<RegisteredTimer> refresh_timer_;
  std::shared_ptr<EndpointMonitor> endpoint_monitor_;
};

}  // namespace kelvane::rpc
