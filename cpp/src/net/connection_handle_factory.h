// `rpc::ConnectionHandleFactory`: makes the connections of the multi-core client's pools: one
// `ConnectionHandle` over a new transport (the socket transport, or the do-nothing one for
// backend "dummy"), already connecting. Owned (shared) by its `MultiCoreClient`; the service
// and the endpoint monitor it holds are shared with every handle it made. All methods are
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/target_connection.h"

namespace kelvane::rpc {

class AsioService;
class EndpointMonitor;
class MultiCoreClient;
class TargetDescriptor;

class ConnectionHandleFactory : public TargetConnectionFactory {
 public:
  // `client` (not owned, may be null) must outlive every connection made here.
  // `backend_preference`: 0 the socket transport, 1 the do-nothing transport.
  ConnectionHandleFactory(std::shared_ptr<AsioService> service,
                          std::shared_ptr<EndpointMonitor> monitor, MultiCoreClient* client,
                          int connect_timeout_s, bool tls_enabled, int backend_preference);
  ~ConnectionHandleFactory() override;

  // A connecting `ConnectionHandle`; empty (logged) for an unknown backend preference.
  // Throws what the transport's constructor throws (a TLS channel that cannot be made).
  std::shared_ptr<TargetConnection> CreateConnection(const TargetDescriptor& target,
                                                     std::function<void()> on_closed) override;
  bool IsTlsEnabled() override { return tls_enabled_; }

  // 1 for the backend "dummy", else 0.
  static int BackendPreference(const std::string& backend_name);

 private:
  const std::shared_ptr<AsioService> service_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  MultiCoreClient* const client_;
  const int connect_timeout_s_;
  const bool tls_enabled_;
  const int backend_preference_;
};

}  // namespace kelvane::rpc
