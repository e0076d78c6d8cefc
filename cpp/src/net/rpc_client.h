// `rpc::RpcClient`: the network client below the RPC channel. The channel factory creates one,
// calls SetRpcChannelFactory and Start, hands it every request of every call attempt, and calls
// Stop before destroying it. Implementations say which of their methods are thread-safe;
// SendRequest always is.
#pragma once

#include <memory>
#include <string>

namespace kelvane {
class RpcChannelFactory;
}  // namespace kelvane

namespace kelvane::rpc {

class ClientRequest;
class EndpointMonitor;
class RpcTargetConnectionPool;
class TargetDescriptor;

class RpcClient {
 public:
  virtual ~RpcClient() = default;

  // Takes a share of the request and completes it exactly once through its callback. Throws
  // ClientStoppedException when the client is not running; nothing is queued then.
  virtual void SendRequest(const std::shared_ptr<ClientRequest>& request) = 0;
  // The pool of a target for clients that keep per-target pools; empty otherwise.
  virtual std::shared_ptr<RpcTargetConnectionPool> GetConnectionPool(
      const TargetDescriptor& target) = 0;
  virtual void SetRpcChannelFactory(RpcChannelFactory* factory) = 0;
  // The endpoint monitor shared by the client's connections, or null when there is none.
  virtual std::shared_ptr<EndpointMonitor> GetEndpointMonitor() = 0;
  virtual bool IsEndpointDead(const std::string& address, int port) = 0;
  virtual void Start() = 0;
  // Fails every request not yet completed and returns once the client's threads have ended.
  virtual void Stop() = 0;
};

}  // namespace kelvane::rpc
