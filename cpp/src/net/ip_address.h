// `rpc::IpAddress`: an IPv4 or IPv6 address in one fixed 16-byte form, so that addresses of
// both families compare, copy and print alike. A plain value; not synchronised.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace kelvane::rpc {

class IpAddress {
 public:
  static constexpr size_t IPV4_NUM_BYTES = 4;
  static constexpr size_t IPV6_NUM_BYTES = 16;
  using Bytes = std::array<uint8_t, IPV6_NUM_BYTES>;

  // No address: version 0, all bytes zero.
  IpAddress() = default;
  // `size` must be IPV4_NUM_BYTES or IPV6_NUM_BYTES (fatal otherwise); bytes in network order.
  IpAddress(const uint8_t* bytes, size_t size);
  explicit IpAddress(const in_addr& address);
  explicit IpAddress(const in6_addr& address);
  // A numeric IPv6 or IPv4 literal. Any other text is logged at error level ("Unable to parse
  // IP address: " + text) and leaves an invalid address (version 0, IsValid false): the text
  // comes from outside, so it never ends the process. Callers check IsValid.
  explicit IpAddress(const std::string& text);

  // 0 (no address), 4 or 6.
  uint8_t version() const { return version_; }
  // Network byte order; an IPv4 address fills the first 4 bytes, the rest are zero.
  const Bytes& bytes() const { return bytes_; }
  bool IsValid() const { return version_ == 4 || version_ == 6; }

  // Equal when versions and all 16 bytes are equal: an IPv4 address differs from its
  // IPv4-mapped IPv6 form.
  bool operator==(const IpAddress& other) const = default;

  // The IPv6 form: itself for IPv6, ::ffff:a.b.c.d for IPv4. Fatal for an invalid address.
  IpAddress ToIpv6Address() const;
  // Dotted decimal for IPv4, the standard text for IPv6, "<unknown>" otherwise.
  std::string ToString() const;

 private:
  uint8_t version_ = 0;
  Bytes bytes_{};
};

std::ostream& operator<<(std::ostream& out, const IpAddress& address);

}  // namespace kelvane::rpc
