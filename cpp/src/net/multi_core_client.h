// `rpc::MultiCoreClient`: the network client that keeps per-target pools of connection
// handles over the transport interface, on one `AsioService` with two I/O threads per usable
// CPU. The RPC channel may take a target's pool (GetConnectionPool) and send through it
// directly. A periodic check ("MultiCoreClient::RunPeriodicChecks" on the default timer's
// non-blocking pool) closes idle connections and drops empty pools. Stop must run before
// destruction; SendRequest, GetConnectionPool, IsEndpointDead and MaybeCancelRequest are
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/connection_repository.h"
#include "net/rpc_client.h"

namespace kelvane {
class RegisteredTimer;
}

namespace kelvane::rpc {

class AsioService;
class SSLOptions;
class TargetConnectionFactory;

class MultiCoreClient : public RpcClient {
 public:
  // Durations in seconds. `backend_name` "dummy" selects the dummy transport, anything else
  // the socket transport. Arms the periodic check.
  MultiCoreClient(int connect_timeout_s, int check_interval_s, int linger_timeout_s,
                  std::shared_ptr<SSLOptions> ssl, std::string backend_name);
  MultiCoreClient(int connect_timeout_s, int check_interval_s, int linger_timeout_s,
                  std::shared_ptr<SSLOptions> ssl);
  // Over a given connection factory and endpoint monitor (either may be a stand-in).
  MultiCoreClient(int check_interval_s, int linger_timeout_s,
                  std::shared_ptr<TargetConnectionFactory> factory,
                  std::shared_ptr<EndpointMonitor> endpoint_monitor);
  // Expects Stop to have run. Cancels the periodic check (waiting for a running one).
  ~MultiCoreClient() override;

  MultiCoreClient(const MultiCoreClient&) = delete;
  MultiCoreClient& operator=(const MultiCoreClient&) = delete;

  // Never throws for a request: failures go to the request's callback.
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override;
  // The target's pool, created when missing; opens no connection.
  std::shared_ptr<RpcTargetConnectionPool> GetConnectionPool(
      const TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(const std::string& address, int port) override;
  void Start() override;
  // Cancels the periodic check and stops every pool: returns once every connection has
  // reported its close.
  void Stop() override;

  // For a response that a connection could not match: true when another connection had
  // `call_id` in flight (that connection resets itself).
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_details,
                          const std::string& response_text);

  ConnectionRepository& repository() { return repository_; }

 private:
  // The timer's work: the repository's check, then the next one an interval later.
  void RunPeriodicChecks();
  void ArmTimer();

  std::shared_ptr<RegisteredTimer> periodic_timer_;
  const int check_interval_s_;
  std::shared_ptr<AsioService> service_;  // null over a given factory
  std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  std::shared_ptr<TargetConnectionFactory> connection_factory_;
  ConnectionRepository repository_;
};

}  // namespace kelvane::rpc
