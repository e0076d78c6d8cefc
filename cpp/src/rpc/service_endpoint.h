// `rpc::ServiceEndpoint`: one place where a service can be reached: address and port, whether
// traffic must be encrypted ('E'), must be plain ('P') or is left to the user of the endpoint
// ('?'), RDMA, and the network QoS values. Targets resolve to ordered lists of endpoints (the
// first is tried first). Two endpoints are equal when address and port are; the other fields
// are not compared. A plain value, copied freely; not synchronised.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "net/target_descriptor.h"

namespace kelvane::resolver {
class NetworkEndpoint;
class QosSettings;
}  // namespace kelvane::resolver

namespace kelvane::rpc {

struct ConnectionKey;

class ServiceEndpoint {
 public:
  ServiceEndpoint() = default;
  ServiceEndpoint(std::string address, uint16_t port);
  ServiceEndpoint(std::string address, uint16_t port, char traffic_encryption, bool use_rdma);
  ServiceEndpoint(std::string address, uint16_t port, char traffic_encryption, bool use_rdma,
                  const QosSettings& qos_settings);
  // 'E' when the key encrypts, else 'P'; the key's address, port, RDMA flag and QoS.
  explicit ServiceEndpoint(const ConnectionKey& key);
  // One endpoint of a resolver answer. Returns an invalid endpoint (see IsValid) when the
  // answer's port is outside 1..65535 or its QoS block lacks one of its three values: the
  // answer comes from the network and never ends the process.
  static ServiceEndpoint FromNetworkEndpoint(const resolver::NetworkEndpoint& message);

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  char traffic_encryption() const { return traffic_encryption_; }
  bool use_rdma() const { return use_rdma_; }
  const QosSettings& qos_settings() const { return qos_settings_; }
  void set_address(std::string address) { address_ = std::move(address); }
  void set_port(uint16_t port) { port_ = port; }
  void set_traffic_encryption(char traffic_encryption) {
    traffic_encryption_ = traffic_encryption;
  }

  // An address and a port other than 0.
  bool IsValid() const { return !address_.empty() && port_ != 0; }
  // Empties address and port; the other fields stay.
  void Clear();
  // The endpoint's own encryption statement, or `default_value` when it states none ('?').
  bool UseEncryption(bool default_value) const;

  bool operator==(const ServiceEndpoint& other) const {
    return port_ == other.port_ && address_ == other.address_;
  }
  // "address:port" (no brackets around IPv6 addresses); ":0" for an empty endpoint.
  std::string ToString() const;

 private:
  std::string address_;
  uint16_t port_ = 0;
  char traffic_encryption_ = '?';
  bool use_rdma_ = false;
  QosSettings qos_settings_;
};

using ServiceEndpoints = std::vector<ServiceEndpoint>;

// "ServiceEndpoint{ip_port=a:1, traffic_encryption=?, use_rdma=0, qos_settings=...}".
std::ostream& operator<<(std::ostream& out, const ServiceEndpoint& endpoint);

// "host:port" as ParseHostAndPort splits it, with traffic encryption '?'; else its error text.
std::expected<ServiceEndpoint, std::string> ParseServiceEndpoint(const std::string& text);

// The address-and-port texts joined by `separator`; "" for an empty list.
std::string JoinEndpoints(const ServiceEndpoints& endpoints, const std::string& separator);

// 'E' true, 'P' false, '?' `default_value`. Any other character is a programming error (every
// endpoint is built by this library): it is logged as the fatal "Unsupported value: ", which
// ends the process.
bool traffic_encryption_to_bool(char traffic_encryption, bool default_value);

// The resolver's QoS message as the client's settings; an error text when one of the three
// values is absent.
std::expected<QosSettings, std::string> FromRpc(const resolver::QosSettings& message);

}  // namespace kelvane::rpc
