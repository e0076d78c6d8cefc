/*
 * Builds connections for the client's pools. CreateConnection picks a transport by the numeric
 * preference, wraps it in a handle that takes ownership of it, and starts connecting before
 * returning. The service, monitor and client pointer given at construction are passed on to what
 * it makes.
 */
#include "net/connection_handle_factory.h"

#include <utility>

#include "base/global_constant.h"
#include "net/connection_handle.h"
#include "net/target_descriptor.h"
#include "net/transport_asio.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

GlobalConstant<int> kConnectionBatchSend(
    "connection_batch_send", 20,
    "Maximum number of synchronously executed sends before the worker stops.");

}  // namespace

ConnectionHandleFactory::ConnectionHandleFactory(std::shared_ptr<AsioService> service,
                                                 std::shared_ptr<EndpointMonitor> monitor,
                                                 MultiCoreClient* client, int connect_timeout_s,
                                                 bool tls_enabled, int backend_preference)
    : service_(std::move(service)),
      endpoint_monitor_(std::move(monitor)),
      client_(client),
      connect_timeout_s_(connect_timeout_s),
      tls_enabled_(tls_enabled),
      backend_preference_(backend_preference) {}

ConnectionHandleFactory::~ConnectionHandleFactory() = default;

int ConnectionHandleFactory::BackendPreference(const std::string& backend_name) {
  // The match is exact and case-sensitive: "dummy" gives 1, while "Dummy" or an empty name gives 0
  // and so selects the socket transport.
  return backend_name == "dummy" ? 1 : 0;
}

std::shared_ptr<TargetConnection> ConnectionHandleFactory::CreateConnection(
    const TargetDescriptor& target, std::function<void()> on_closed) {
  std::unique_ptr<TransportInterface> transport;
  switch (backend_preference_) {
    case 0:
      transport = std::make_unique<TransportAsioImplementation>(service_, target,
                                                                connect_timeout_s_);
      break;
    case 1:
      transport = std::make_unique<TransportDummyImplementation>(service_, target,
                                                                 connect_timeout_s_);
      break;
    default:
      KLOG_ERROR << "Unknown backend preference detected.";
      return nullptr;
  }
  // The connect timeout serves twice: as the transport's own limit and as the cap of the reconnect
  // back-off. With the default batch setting of 20 the comparison with 0 yields true, so callbacks
  // are told they complete inline.
  auto handle = std::make_shared<ConnectionHandle>(
      target, endpoint_monitor_, std::move(transport), connect_timeout_s_,
      /*min_send_batch=*/1, /*inline_completion=*/kConnectionBatchSend.Get() != 0, client_,
      std::move(on_closed));
  // Must follow make_shared, since the first Connect binds callbacks through weak references to an
  // already shared handle.
  handle->Connect();
  return handle;
}

}  // namespace kelvane::rpc
