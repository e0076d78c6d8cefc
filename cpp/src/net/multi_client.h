// `rpc::MultiClient`: the default network client. It owns `multiclient_nr_clients` socket
// clients (`rpc::Client`, worker threads "K-rpc-wrk0", "K-rpc-wrk1", ...) and spreads requests
// over them by call id, so that the requests to one target travel over several connections
// and worker threads. It also owns what they share: one endpoint monitor on a one-thread
// `AsioService`, the periodic refresh of the load metrics ("MultiClient::RefreshMetrics" on
// the default timer), and the registry of responses that arrived for requests their connection
// did not know. Given RDMA device contexts it also owns `multiclient_nr_queue_pair_clients`
// queue-pair clients, which take every request whose target has the RDMA flag, and shows their
// repository on the "/verbs" page while it lives.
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

namespace kelvane::rpc {
class EndpointMonitor;
class RpcClient;
}  // namespace kelvane::rpc

namespace kelvane::rdma {
class CompletionHandler;
class QueuePairRepository;
class VerbsContexts;

// One queue-pair client (rdma/queue_pair_client.h) over the contexts, the completion handler
// and the repository, sharing `endpoint_monitor`. Defined with the queue-pair client, above
// this layer.
std::unique_ptr<rpc::RpcClient> CreateQueuePairClient(
    VerbsContexts* verbs_contexts, CompletionHandler* completion_handler,
    QueuePairRepository* queue_pair_repository,
    std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor);
// Shows `repository` on the process's "/verbs" page until it is removed again
// (rdma/queue_pair_status_page.h).
void AddRepositoryToStatusPage(QueuePairRepository* repository);
void RemoveRepositoryFromStatusPage(QueuePairRepository* repository);
}  // namespace kelvane::rdma

namespace kelvane::rpc {

class Client;
class SSLOptions;

class MultiClient : public RpcClient {
 public:
  // Durations in seconds, handed to every socket client. A `multiclient_nr_clients` below 1
  // is taken as 1 (logged). With `verbs_contexts` the completion handler and the repository
  // are required (fatal otherwise), and `multiclient_nr_queue_pair_clients` (below 1: 1,
  // logged) queue-pair clients are made.
  MultiClient(rdma::VerbsContexts* verbs_contexts, rdma::CompletionHandler* completion_handler,
              rdma::QueuePairRepository* queue_pair_repository, int connect_timeout_s,
              int request_timeout_granularity_s, int linger_timeout_s,
              const std::shared_ptr<SSLOptions>& ssl_options);
  // Expects Stop to have run. Cancels the refresh timer (waiting for a running refresh).
  ~MultiClient() override;

  MultiClient(const MultiClient&) = delete;
  MultiClient& operator=(const MultiClient&) = delete;

  // A request for an RDMA target goes to a queue-pair client (the first for an in-order
  // request, else call id mod their number), any other to a socket client (call id mod their
  // number). Passes on the inner client's ClientStoppedException. An in-order (FIFO) request
  // for a socket client is a programming error.
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override;
  std::shared_ptr<RpcTargetConnectionPool> GetConnectionPool(
      const TargetDescriptor& target) override;
  // Passed on to the queue-pair clients only.
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(const std::string& address, int port) override;
  // The socket clients, then the queue-pair clients.
  void Start() override;
  // The queue-pair clients, then the socket clients.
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
  size_t queue_pair_client_count() const { return queue_pair_clients_.size(); }
  RpcClient* queue_pair_client(size_t index) const { return queue_pair_clients_[index].get(); }

 private:
  struct UnknownResponse {
    int64_t received_at;
    int32_t call_id;
    std::string connection;
    std::string details;
    std::string response;
  };

  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<RpcClient>> queue_pair_clients_;  // empty without RDMA
  rdma::QueuePairRepository* status_page_repository_ = nullptr;  // on "/verbs"; null without
  Mutex unknown_responses_mutex_;
  std::deque<UnknownResponse> unknown_responses_;  // guarded by unknown_responses_mutex_
  std::shared_ptr<RegisteredTimer> refresh_timer_;
  std::shared_ptr<EndpointMonitor> endpoint_monitor_;
};

}  // namespace kelvane::rpc
