/*
 * Matches socket addresses against networks in "address/prefix" form, renders them as text and
 * splits "host:port" strings. For a match, the network text decides the family: it is tried as
 * IPv4, then as IPv6, and the helper for that family compares the leading bits. Only the IPv4
 * helper crosses families, by unwrapping an IPv4 address embedded in an IPv6 one. Unusable input
 * is mostly logged and answered with false or an empty text, while the host and port parser
 * returns its error text to the caller.
 */
#include "base/network_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr unsigned long kMaxPort = 65535;

uint32_t Ipv4Mask(int prefix) {
  if (prefix <= 0) return 0;
  // Prefix 0 is handled above because shifting a 32-bit value by 32 is undefined. For prefix 24, 1
  // << 8 is 256, less one is 0xff, and the complement is 0xffffff00.
  return prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
}

// The embedded IPv4 address (host order) of an IPv4-mapped or IPv4-compatible address.
std::optional<uint32_t> EmbeddedIpv4(const struct in6_addr& address) {
  const uint8_t* bytes = address.s6_addr;
  static const uint8_t kZeros[12] = {};
  uint32_t last;
  memcpy(&last, bytes + 12, sizeof(last));
  last = ntohl(last);
  bool mapped = memcmp(bytes, kZeros, 10) == 0 && bytes[10] == 0xff && bytes[11] == 0xff;
  bool compatible = memcmp(bytes, kZeros, 12) == 0 && last > 1;
  if (mapped || compatible) return last;
  return std::nullopt;
}

bool Ipv4NetworkContains(const struct in_addr& network, std::optional<int> prefix,
                         const std::string& network_text, const struct sockaddr* address) {
  if (prefix.has_value() && (*prefix < 0 || *prefix > 32)) {
    KLOG_ERROR << "Invalid prefix length in network " << network_text;
    return false;
  }
  uint32_t mask = Ipv4Mask(prefix.value_or(32));
  uint32_t network_bits = ntohl(network.s_addr) & mask;
  if (address->sa_family == AF_INET) {
    uint32_t bits = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (bits & mask) == network_bits;
  }
  if (address->sa_family == AF_INET6) {
    std::optional<uint32_t> embedded =
        EmbeddedIpv4(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return embedded.has_value() && (*embedded & mask) == network_bits;
  }
  KLOG_ERROR << "Unsupported network address family: " << address->sa_family;
  return false;
}

bool Ipv6NetworkContains(const struct in6_addr& network, std::optional<int> prefix,
                         const struct sockaddr* address) {
  // There is no conversion in this direction: an IPv4 address does not match an IPv6 network, not
  // even one covering the mapped range.
  if (address->sa_family != AF_INET6) return false;
  const uint8_t* bits = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
  const uint8_t* network_bits = network.s6_addr;
  int length = prefix.value_or(128);
  if (length < 0) return true;
  if (length > 128) length = 128;
  int whole_bytes = length / 8;
  if (memcmp(bits, network_bits, whole_bytes) != 0) return false;
  int rest = length % 8;
  // Besides ending whole-byte prefixes, this return keeps a /128 from reading a byte past the
  // sixteen of the address.
  if (rest == 0) return true;
  // For /61, seven whole bytes are already equal and 5 bits remain, so the mask is 0xff << 3 cut
  // to one byte, 0xf8.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (bits[whole_bytes] & mask) == (network_bits[whole_bytes] & mask);
}

}  // namespace

bool NetworkContainsIp(const std::string& network, const struct sockaddr* address) {
  KCHECK(address != nullptr) << "no address given for network " << network;
  std::vector<std::string> pieces = SplitString(network, "/", false);
  std::string network_address = pieces.empty() ? "" : pieces[0];
  std::optional<int> prefix;
  if (pieces.size() >= 2) prefix = std::stoi(pieces[1]);

  struct in_addr ipv4;
  if (!pieces.empty() && inet_pton(AF_INET, network_address.c_str(), &ipv4) == 1) {
    return Ipv4NetworkContains(ipv4, prefix, network, address);
  }
  struct in6_addr ipv6;
  if (!pieces.empty() && inet_pton(AF_INET6, network_address.c_str(), &ipv6) == 1) {
    return Ipv6NetworkContains(ipv6, prefix, address);
  }
  KLOG_ERROR << "Unknown network address family: " << network;
  return false;
}

std::string SocketAddressToString(const struct sockaddr* address) {
  const void* raw = nullptr;
  if (address->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  } else {
    KLOG_ERROR << "Error converting socket address: "
               << "Unsupported protocol familiy " << address->sa_family;
    return "";
  }
  // INET6_ADDRSTRLEN holds the longest text of either family, including the terminating null.
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(address->sa_family, raw, text, sizeof(text)) == nullptr) {
    KLOG_ERROR << "Error converting socket address: " << ErrnoToString(errno);
    return "";
  }
  return text;
}

std::expected<HostAndPort, std::string> ParseHostAndPort(const std::string& text) {
  // The last colon is the separator, since an IPv6 host contains colons itself.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(text + " doesn't contain a ':'");

  std::string port_text = text.substr(colon + 1);
  std::string port_error;
  unsigned long port = 0;
  try {
    size_t parsed = 0;
    // stoul stops at the first character that is no digit and reports how far it got: "80x"
    // converts to 80 with 2 of 3 characters parsed, which the length comparison below rejects.
    port = std::stoul(port_text, &parsed);
    // The range comes first: "99999x" is too large rather than malformed.
    if (port > kMaxPort) {
      port_error = "max: " + std::to_string(kMaxPort) + " value: " + port_text;
    } else if (parsed != port_text.size()) {
      port_error = "Could only parse value " + port_text + " up to position " +
                   std::to_string(parsed);
    }
  } catch (const std::out_of_range& e) {
    port_error = "Could not parse value " + port_text + ": " + e.what();
  } catch (const std::invalid_argument& e) {
    // An empty port, as in "host:", ends up here because stoul finds no digits.
    port_error = "Could not parse invalid value " + port_text + ": " + e.what();
  }
  if (!port_error.empty()) return std::unexpected("Failed to parse " + text + ":" + port_error);

  HostAndPort result;
  // The range check above makes this narrowing lossless; port 0 is accepted.
  result.port = static_cast<uint16_t>(port);
  if (StartsWith(text, "[")) {
    if (colon < 2 || text[colon - 1] != ']') {
      return std::unexpected("Failed to parse " + text + ": Not a valid IPv6 (missing ])");
    }
    // In "[::1]:80" the last colon is at index 5, so the host is the 3 characters from index 1,
    // without the brackets.
    result.host = text.substr(1, colon - 2);
  } else {
    result.host = text.substr(0, colon);
  }
  return result;
}

}  // namespace kelvane
