/*
 * Converts addresses between raw bytes, system structures and text, using one 16-byte array tagged
 * with a version. IPv4 fills the first 4 bytes and the rest stay zero, which equality relies on
 * because it compares the whole array. A failed parse leaves version 0, which ToString prints as a
 * placeholder and ToIpv6Address treats as fatal.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/logging.h"

namespace kelvane::rpc {

IpAddress::IpAddress(const uint8_t* bytes, size_t size) {
  KCHECK(size == IPV4_NUM_BYTES || size == IPV6_NUM_BYTES);
  version_ = size == IPV4_NUM_BYTES ? 4 : 6;
  std::memcpy(bytes_.data(), bytes, size);
}

IpAddress::IpAddress(const in_addr& address) : version_(4) {
  static_assert(sizeof(address) == IPV4_NUM_BYTES);
  std::memcpy(bytes_.data(), &address, IPV4_NUM_BYTES);
}

IpAddress::IpAddress(const in6_addr& address) : version_(6) {
  static_assert(sizeof(address) == IPV6_NUM_BYTES);
  std::memcpy(bytes_.data(), &address, IPV6_NUM_BYTES);
}

IpAddress::IpAddress(const std::string& text) {
  // inet_pton reads up to the terminating NUL: a text with an embedded NUL is refused rather
  // than parsed by its prefix.
  if (text.find('\0') == std::string::npos) {
    if (inet_pton(AF_INET6, text.c_str(), bytes_.data()) == 1) {
      version_ = 6;
      return;
    }
    if (inet_pton(AF_INET, text.c_str(), bytes_.data()) == 1) {
      version_ = 4;
      return;
    }
  }
  // Restores the all-zero form, so that every failed parse equals a default-constructed address.
  bytes_.fill(0);
  KLOG_ERROR << "Unable to parse IP address: " << text;
}

IpAddress IpAddress::ToIpv6Address() const {
  KCHECK(version_ == 4 || version_ == 6) << version_;
  if (version_ == 6) return *this;
  // Starts as all zeros: IPv4 bytes 1 2 3 4 become ten zero bytes, FF FF, then 1 2 3 4.
  IpAddress mapped;
  mapped.version_ = 6;
  mapped.bytes_[10] = 0xFF;
  mapped.bytes_[11] = 0xFF;
  std::memcpy(&mapped.bytes_[12], bytes_.data(), IPV4_NUM_BYTES);
  return mapped;
}

std::string IpAddress::ToString() const {
  if (version_ != 4 && version_ != 6) return "<unknown>";
  // Large enough for the longest text of either family.
  char text[INET6_ADDRSTRLEN];
  const char* ntop_result =
      inet_ntop(version_ == 4 ? AF_INET : AF_INET6, bytes_.data(), text, sizeof(text));
  KCHECK(ntop_result != nullptr);
  return text;
}

std::ostream& operator<<(std::ostream& out, const IpAddress& address) {
  return out << address.ToString();
}

}  // namespace kelvane::rpc
