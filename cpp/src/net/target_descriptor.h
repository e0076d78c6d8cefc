// The identity of an RPC endpoint and of one transport connection: `QosSettings` (the
// InfiniBand and RoCE quality of service), `rpc::TargetDescriptor` (service identity, address,
// port, encryption, RDMA, QoS) and `rpc::ConnectionKey` (descriptor, priority, in-order flag),
// with their equality and hashes for connection tables. Equality and hash cover the same
// fields, so a target that demands encryption or RDMA never shares a connection with one that
// does not. Plain values, copied freely; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>

#include "base/network_address.h"
#include "threads/hash.h"

namespace kelvane {

struct QosSettings {
  QosSettings() = default;
  QosSettings(int32_t ib_traffic_class, int32_t ib_service_level, int32_t roce_dscp)
      : ib_traffic_class(ib_traffic_class),
        ib_service_level(ib_service_level),
        roce_dscp(roce_dscp) {}

  bool operator==(const QosSettings&) const = default;
  // "QosSettings(ib_traffic_class: 0, ib_service_level: 0, roce_dscp: 0)".
  std::string ToString() const;
  uint64_t Hash() const;

  int32_t ib_traffic_class = 0;
  int32_t ib_service_level = 0;
  int32_t roce_dscp = 0;
};

namespace rpc {

class TargetDescriptor {
 public:
  TargetDescriptor();
  TargetDescriptor(std::string address, uint16_t port, std::string rpc_target,
                   bool use_encryption, bool use_rdma, const QosSettings& qos_settings);
  TargetDescriptor(std::string address, uint16_t port, std::string rpc_target,
                   bool use_encryption, bool use_rdma);
  TargetDescriptor(const HostAndPort& host_and_port, std::string rpc_target, bool use_encryption,
                   bool use_rdma, const QosSettings& qos_settings = QosSettings());
  TargetDescriptor(const TargetDescriptor&) = default;
  TargetDescriptor& operator=(const TargetDescriptor&) = default;
  // The moved-from descriptor is left as a default one (empty fields, their hash).
  TargetDescriptor(TargetDescriptor&& other) noexcept;
  TargetDescriptor& operator=(TargetDescriptor&& other) noexcept;

  // The descriptor of "host:port", or the parser's error text.
  static std::expected<TargetDescriptor, std::string> FromAddressString(
      const std::string& text, const std::string& rpc_target, bool use_encryption);

  const std::string& rpc_target() const { return rpc_target_; }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  bool use_encryption() const { return use_encryption_; }
  bool use_rdma() const { return use_rdma_; }
  const QosSettings& qos_settings() const { return qos_settings_; }

  // A target, an address and a port other than 0.
  bool IsValid() const { return !rpc_target_.empty() && !address_.empty() && port_ != 0; }
  explicit operator bool() const { return IsValid(); }

  // Port, rpc_target and address first (cheap differences first), then the encryption and
  // RDMA flags and the QoS settings.
  bool operator==(const TargetDescriptor& other) const;
  // Address, port, rpc_target, the two flags and the QoS hash, folded with the 64-bit
  // hash-combine step. Folded once, at construction: every send looks its pool up by it, and
  // the fields change only by assignment of a whole descriptor.
  uint64_t Hash() const { return hash_; }

  // "address:port".
  std::string AddressAndPort() const;
  // "rpc_target@address:port(E, RDMA)"; "(P" without encryption, no ", RDMA" without RDMA.
  std::string ToString() const;

 private:
  std::string rpc_target_;
  std::string address_;
  uint16_t port_ = 0;
  bool use_encryption_ = false;
  bool use_rdma_ = false;
  QosSettings qos_settings_;
  uint64_t hash_ = 0;  // of the fields above

  uint64_t FoldHash() const;
  void BecomeEmpty();
};

std::ostream& operator<<(std::ostream& out, const TargetDescriptor& descriptor);

// The key of one transport connection. Requests of different priorities travel on different
// connections; in-order requests only on channels that keep the order.
struct ConnectionKey {
  bool operator==(const ConnectionKey&) const = default;
  // The descriptor's hash and the priority; is_fifo_ is not hashed.
  uint64_t Hash() const;

  TargetDescriptor target_descriptor_;
  int32_t priority_ = 0;
  bool is_fifo_ = false;
};

}  // namespace rpc

template <>
struct hash<rpc::TargetDescriptor> {
  size_t operator()(const rpc::TargetDescriptor& value) const {
    return static_cast<size_t>(value.Hash());
  }
};

template <>
struct hash<rpc::ConnectionKey> {
  size_t operator()(const rpc::ConnectionKey& value) const {
    return static_cast<size_t>(value.Hash());
  }
};

}  // namespace kelvane
