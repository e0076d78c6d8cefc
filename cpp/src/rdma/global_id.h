// `rdma::GlobalId`: the 16 raw bytes of a verbs GID in network order, as carried in the
// queue-pair connection messages and compared when choosing ports. A plain value, copied as a
// whole; not synchronised.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <ostream>
#include <string>

namespace kelvane::rdma {

class GlobalId {
 public:
  static constexpr size_t kSize = 16;
  using Bytes = std::array<uint8_t, kSize>;

  // All zero.
  GlobalId() = default;
  // Copies kSize bytes from `bytes`.
  explicit GlobalId(const uint8_t* bytes);
  explicit GlobalId(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }

  bool IsZero() const;
  // In ::ffff:0:0/96, the range RoCE uses for IPv4 addresses.
  bool IsIpv4Mapped() const;
  // Starts fe80:0000.
  bool IsLinkLocal() const;

  // The 16 bytes compared as one unsigned byte string.
  bool operator==(const GlobalId&) const = default;
  std::strong_ordering operator<=>(const GlobalId&) const = default;

  // Eight groups of four lower-case hex digits joined by ":", for an IPv4-mapped value
  // followed by the IPv4 address in parentheses: "0000:...:ffff:0a00:0001(10.0.0.1)".
  std::string ToString() const;

 private:
  Bytes bytes_{};
};

std::ostream& operator<<(std::ostream& out, const GlobalId& gid);

}  // namespace kelvane::rdma
