// Address texts: network membership of a socket address, numeric texts of socket
// addresses, and "host:port" texts. Stateless and thread-safe.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>

namespace kelvane {

struct HostAndPort {
  std::string host;
  uint16_t port = 0;
};

// True when `address` (IPv4 or IPv6) lies in `network`: an address, optionally followed by
// "/" and a prefix length. IPv4 networks also contain IPv4-mapped and IPv4-compatible IPv6
// addresses. Throws std::invalid_argument or std::out_of_range ("stoi") for a prefix that
// is no number. An unknown network or family gives false (logged).
bool NetworkContainsIp(const std::string& network, const struct sockaddr* address);

// The numeric text of an IPv4 or IPv6 address; empty (logged) otherwise.
std::string SocketAddressToString(const struct sockaddr* address);

// Splits "host:port" at the last ':'; "[v6-address]:port" gives the address without the
// brackets. Never throws: problems are the error text.
std::expected<HostAndPort, std::string> ParseHostAndPort(const std::string& text);

}  // namespace kelvane
