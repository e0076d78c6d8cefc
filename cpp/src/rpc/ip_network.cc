/*
 * Turns the text of an address or network into a 16-byte IPv6 form and tests whether one such
 * value lies inside another. Parse picks the family by counting colons, tries the prefix form when
 * there is a '/', and falls back to the plain address parser. The helpers report failure through
 * std::expected, so a bad text yields a reason and no object. The containment test masks both
 * sides at comparison time, because stored addresses keep their host bits.
 */
#include "rpc/ip_network.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <charconv>
#include <utility>

namespace kelvane::rpc {

namespace {

struct ParsedNetwork {
  IpNetwork::Bytes address;
  uint32_t scope_id = 0;
  int prefix_length = 128;
};

std::expected<ParsedNetwork, std::string> ParseAddressV6(const std::string& text) {
  asio::error_code error;
  asio::ip::address_v6 address = asio::ip::make_address_v6(text, error);
  if (error) return std::unexpected(error.message());
  return ParsedNetwork{address.to_bytes(), static_cast<uint32_t>(address.scope_id()), 128};
}

std::expected<ParsedNetwork, std::string> ParseAddressV4(const std::string& text) {
  asio::error_code error;
  asio::ip::address_v4 address = asio::ip::make_address_v4(text, error);
  if (error) return std::unexpected(error.message());
  // Mapping to ::ffff:a.b.c.d lets one masking and comparison routine serve both families.
  asio::ip::address_v6 mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, address);
  return ParsedNetwork{mapped.to_bytes(), 0, 128};
}

// "address/prefix": a '/' that is not the last character, digits only after it, a prefix of
// at most `max_prefix`. The digits are read without overflow, so that a long run of digits
// never wraps around to a small prefix.
std::expected<ParsedNetwork, std::string> ParseNetwork(
    const std::string& text, int max_prefix,
    std::expected<ParsedNetwork, std::string> (*parse_address)(const std::string&)) {
  const std::string invalid = asio::error_code(asio::error::invalid_argument).message();
  size_t slash = text.find('/');
  if (slash == std::string::npos || slash == text.size() - 1) return std::unexpected(invalid);
  std::string digits = text.substr(slash + 1);
  // Also keeps out a sign: from_chars would read "-1" as a negative number, which passes the upper
  // bound check below.
  if (digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected(invalid);
  }
  std::expected<ParsedNetwork, std::string> parsed = parse_address(text.substr(0, slash));
  if (!parsed) return parsed;
  int prefix = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  // A number too large for int sets `error`, so it is refused like a prefix above the limit.
  if (error != std::errc() || end != digits.data() + digits.size() || prefix > max_prefix) {
    return std::unexpected(invalid);
  }
  parsed->prefix_length = prefix;
  return parsed;
}

// The address with every bit past `prefix_length` cleared.
IpNetwork::Bytes Masked(const IpNetwork::Bytes& address, int prefix_length) {
  IpNetwork::Bytes masked = address;
  for (int i = 0; i < 16; ++i) {
    if (prefix_length <= i * 8) {
      masked[i] = 0;
    } else if (prefix_length < (i + 1) * 8) {
      // Only the byte that the prefix ends inside gets here, so the remainder is 1 to 7. For
      // prefix 108, byte 13 has remainder 4: 0xFF00 >> 4 is 0x0FF0, cut to 0xF0, which keeps the
      // upper four bits.
      masked[i] &= static_cast<uint8_t>(0xFF00 >> (prefix_length % 8));
    }
  }
  return masked;
}

}  // namespace

IpNetwork::IpNetwork(const Bytes& address, uint32_t scope_id, int prefix_length, std::string text,
                     uint16_t port)
    : address_(address),
      scope_id_(scope_id),
      prefix_length_(prefix_length),
      text_(std::move(text)),
      port_(port) {}

std::expected<IpNetwork, std::string> IpNetwork::Parse(const std::string& text, uint16_t port) {
  std::expected<ParsedNetwork, std::string> parsed;
  // Without a '/' the network form cannot parse: plain addresses skip it (and its message).
  const bool has_prefix = text.find('/') != std::string::npos;
  if (std::count(text.begin(), text.end(), ':') > 1) {
    if (has_prefix) parsed = ParseNetwork(text, 128, &ParseAddressV6);
    // After a failed network parse this replaces the error, so the caller sees the address
    // parser's reason.
    if (!has_prefix || !parsed) parsed = ParseAddressV6(text);
  } else {
    if (has_prefix) parsed = ParseNetwork(text, 32, &ParseAddressV4);
    if (has_prefix && parsed) {
      parsed->prefix_length += 96;
    } else {
      parsed = ParseAddressV4(text);
    }
  }
  if (!parsed) return std::unexpected(parsed.error());
  return IpNetwork(parsed->address, parsed->scope_id, parsed->prefix_length, text, port);
}

bool IpNetwork::IsEqualOrSubnetOf(const IpNetwork& other) const {
  if (address_ == other.address_ && scope_id_ == other.scope_id_ &&
      prefix_length_ == other.prefix_length_) {
    return true;
  }
  if (other.prefix_length_ >= prefix_length_) return false;
  return scope_id_ == other.scope_id_ &&
         Masked(address_, other.prefix_length_) == Masked(other.address_, other.prefix_length_);
}

}  // namespace kelvane::rpc
