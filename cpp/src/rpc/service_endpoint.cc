/*
 * Builds endpoints from plain values, a connection key, "host:port" text or a resolver message,
 * and turns endpoints back into text for logs. Malformed input is reported in two ways:
 * ParseServiceEndpoint and FromRpc return an error text, while FromNetworkEndpoint logs a warning
 * and returns an endpoint that fails IsValid, so its callers have to test that before connecting.
 * FromNetworkEndpoint relies on FromRpc for the QoS part, and one bad part rejects the whole
 * endpoint.
 */
#include "rpc/service_endpoint.h"

#include <limits>
#include <utility>

#include "foundation/RESOLVER.pb.h"
#include "base/network_address.h"
#include "util/logging.h"

namespace kelvane::rpc {

ServiceEndpoint::ServiceEndpoint(std::string address, uint16_t port)
    : address_(std::move(address)), port_(port) {}

ServiceEndpoint::ServiceEndpoint(std::string address, uint16_t port, char traffic_encryption,
                                 bool use_rdma)
    : address_(std::move(address)),
      port_(port),
      traffic_encryption_(traffic_encryption),
      use_rdma_(use_rdma) {}

ServiceEndpoint::ServiceEndpoint(std::string address, uint16_t port, char traffic_encryption,
                                 bool use_rdma, const QosSettings& qos_settings)
    : address_(std::move(address)),
      port_(port),
      traffic_encryption_(traffic_encryption),
      use_rdma_(use_rdma),
      qos_settings_(qos_settings) {}

// The result is never '?', so UseEncryption on such an endpoint ignores its default value.
ServiceEndpoint::ServiceEndpoint(const ConnectionKey& key)
    : address_(key.target_descriptor_.address()),
      port_(key.target_descriptor_.port()),
      traffic_encryption_(key.target_descriptor_.use_encryption() ? 'E' : 'P'),
      use_rdma_(key.target_descriptor_.use_rdma()),
      qos_settings_(key.target_descriptor_.qos_settings()) {}

ServiceEndpoint ServiceEndpoint::FromNetworkEndpoint(const resolver::NetworkEndpoint& message) {
  // Port 0 keeps the endpoint invalid until the received port has passed the checks below. A
  // message without a connection type counts as not RDMA.
  ServiceEndpoint endpoint(message.ip(), 0, message.encrypt_traffic() ? 'E' : 'P',
                           message.has_connection_type() &&
                               message.connection_type() == resolver::RDMA);
  // The wire carries an int32; keeping only the low 16 bits would turn 65536 into 0 and
  // 70000 into another service's port.
  const int32_t port = message.port();
  std::string problem;
  // Compared as a signed int, before any narrowing: -1, 0 and 65536 are rejected, 1 and 65535
  // pass. The QoS block is looked at only when the port is good; a message without one is accepted
  // and keeps the default settings.
  if (port <= 0 || port > std::numeric_limits<uint16_t>::max()) {
    problem = "the port is outside 1..65535";
  } else if (message.has_qos_settings()) {
    auto qos_settings = FromRpc(message.qos_settings());
    if (qos_settings) {
      endpoint.qos_settings_ = *qos_settings;
    } else {
      problem = qos_settings.error();
    }
  }
  if (!problem.empty()) {
    // Logs the port as received, since the endpoint still holds 0 here.
    KLOG_WARNING << "Ignoring endpoint " << message.ip() << ":" << port
                 << " of a resolver answer: " << problem;
    // Dropping the address as well makes the result compare equal to a default-constructed
    // endpoint.
    endpoint.Clear();
    return endpoint;
  }
  // The cast loses nothing, because the port is known to lie in 1..65535 by now.
  endpoint.port_ = static_cast<uint16_t>(port);
  return endpoint;
}

void ServiceEndpoint::Clear() {
  address_.clear();
  port_ = 0;
}

bool ServiceEndpoint::UseEncryption(bool default_value) const {
  return traffic_encryption_to_bool(traffic_encryption_, default_value);
}

std::string ServiceEndpoint::ToString() const { return address_ + ":" + std::to_string(port_); }

std::ostream& operator<<(std::ostream& out, const ServiceEndpoint& endpoint) {
  return out << "ServiceEndpoint{ip_port=" << endpoint.ToString()
             << ", traffic_encryption=" << endpoint.traffic_encryption()
             << ", use_rdma=" << (endpoint.use_rdma() ? 1 : 0)
             << ", qos_settings=" << endpoint.qos_settings().ToString() << "}";
}

std::expected<ServiceEndpoint, std::string> ParseServiceEndpoint(const std::string& text) {
  auto parsed = ParseHostAndPort(text);
  if (!parsed) return std::unexpected(parsed.error());
  return ServiceEndpoint(std::move(parsed->host), parsed->port);
}

std::string JoinEndpoints(const ServiceEndpoints& endpoints, const std::string& separator) {
  std::string joined;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    // The separator goes before each element but the first, so a:1 and b:2 joined by "," give
    // "a:1,b:2" with nothing trailing.
    if (i > 0) joined += separator;
    joined += endpoints[i].ToString();
  }
  return joined;
}

bool traffic_encryption_to_bool(char traffic_encryption, bool default_value) {
  switch (traffic_encryption) {
    case 'E':
      return true;
    case 'P':
      return false;
    case '?':
      return default_value;
    default:
      // Every endpoint is built by this library with one of the three characters above.
      KLOG_FATAL << "Unsupported value: " << traffic_encryption;
      return false;
  }
}

std::expected<QosSettings, std::string> FromRpc(const resolver::QosSettings& message) {
  // Checks presence explicitly because a protobuf getter returns the field's default for an absent
  // value, which would pass for a real setting. The first absent field in this order is the one
  // named: if both ib_service_level and roce_dscp are missing, the error mentions only
  // ib_service_level.
  for (const auto& [present, name] : {std::pair{message.has_ib_traffic_class(), "ib_traffic_class"},
                                      std::pair{message.has_ib_service_level(), "ib_service_level"},
                                      std::pair{message.has_roce_dscp(), "roce_dscp"}}) {
    if (!present) return std::unexpected(std::string("the QoS settings lack ") + name);
  }
  return QosSettings(message.ib_traffic_class(), message.ib_service_level(), message.roce_dscp());
}

}  // namespace kelvane::rpc
