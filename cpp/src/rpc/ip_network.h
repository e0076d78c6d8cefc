// `rpc::IpNetwork`: one IPv4 or IPv6 address or network, as the resolver's network preference
// list and the endpoints it orders are compared. IPv4 is held in the IPv4-mapped IPv6 form
// (::ffff:a.b.c.d, prefix length + 96), so every value is an IPv6 network: 16 address bytes,
// a scope id, a prefix length 0..128. A single address has prefix length 128. A plain value,
// copied freely; not synchronised.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace kelvane::rpc {

class IpNetwork {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // Parses "address" or "address/prefix". A text with more than one ':' is IPv6 (an optional
  // "%zone" after the address: an interface name for link-local unicast fe80::/10 and
  // link-local multicast addresses, else a number; an unknown interface name reads as a
  // number, so as 0 when it has no digits), any other text IPv4. The prefix is decimal digits
  // only, at most 128 (IPv6) or 32 (IPv4). The address is kept as written, not masked.
  // Returns the reason when the text is neither.
  static std::expected<IpNetwork, std::string> Parse(const std::string& text, uint16_t port = 0);

  // True when both are the same network (address bytes, scope id, prefix length), or when
  // `other` is a strictly shorter prefix that contains this network's address with the same
  // scope id.
  bool IsEqualOrSubnetOf(const IpNetwork& other) const;

  const Bytes& address_bytes() const { return address_; }
  uint32_t scope_id() const { return scope_id_; }
  int prefix_length() const { return prefix_length_; }
  // The text it was parsed from, unchanged.
  const std::string& text() const { return text_; }
  // The endpoint's port when made from an endpoint; 0 for preference entries.
  uint16_t port() const { return port_; }

 private:
  IpNetwork(const Bytes& address, uint32_t scope_id, int prefix_length, std::string text,
            uint16_t port);

  Bytes address_{};
  uint32_t scope_id_ = 0;
  int prefix_length_ = 128;
  std::string text_;
  uint16_t port_ = 0;
};

}  // namespace kelvane::rpc
