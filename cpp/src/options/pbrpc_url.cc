/*
 * Turns a comma-separated address list into parallel vectors of hosts and ports plus one scheme
 * for the whole list. ParseAddresses splits the text, strips and checks an entry's scheme, tells
 * host from port by counting colons, and appends the pair; GetAddresses joins the pairs again.
 * Ports are parsed strictly, and a host with several colons must be an IPv6 address, or an
 * InvalidURLException ends the parse.
 */
#include "options/pbrpc_url.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <asio/ip/address.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr std::array<const char*, 4> kSchemes = {"pbrpc", "pbrpcs", "pbrpcg", "pbrpcu"};

bool IsValidScheme(const std::string& scheme) {
  return std::any_of(kSchemes.begin(), kSchemes.end(),
                     [&](const char* valid) { return scheme == valid; });
}

// A port is 1 to 65535 written in decimal digits and nothing else: a wrapped or truncated
// number would silently address another service.
uint16_t ParsePort(const std::string& port_text, const std::string& entry) {
  uint32_t port = 0;
  const char* end = port_text.data() + port_text.size();
  auto [parsed_end, error] = std::from_chars(port_text.data(), end, port);
  // from_chars stops at the first non-digit, so "80x" leaves parsed_end before end. "70000" fits
  // the 32-bit value and fails the range test instead of wrapping to 4464.
  if (error != std::errc() || parsed_end != end || port < 1 || port > 65535) {
    throw InvalidURLException("Invalid port: " + entry);
  }
  return static_cast<uint16_t>(port);
}

bool IsIpv6Address(const std::string& host) {
  asio::error_code error;
  asio::ip::address address = asio::ip::make_address(host, error);
  return !error && address.is_v6();
}

}  // namespace

void PbrpcUrl::ParseAddresses(const std::string& address_text,
                              const std::string& default_scheme, uint16_t default_port) {
  std::string text = Trim(address_text);
  protocol_ = default_scheme;
  std::vector<std::string> addresses;
  // Adjacent commas count as one separator, but a leading or trailing comma still yields an empty
  // entry, as does empty text; the host.empty() test below drops those.
  boost::algorithm::split(addresses, text, boost::algorithm::is_any_of(","),
                          boost::algorithm::token_compress_on);
  KCHECK(addresses.size() >= 1);

  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string& entry = addresses[i];
    std::string rest = entry;
    size_t scheme_end = entry.find("://");
    if (scheme_end != std::string::npos) {
      std::string scheme = entry.substr(0, scheme_end);
      rest = entry.substr(scheme_end + 3);
      if (!IsValidScheme(scheme)) throw InvalidURLException(scheme + " is not a valid scheme");
      if (i > 0 && scheme != protocol_) {
        throw InvalidURLException(
            "The current client does not support to connect to replicas with different "
            "protocols. Different protocols seen are: " +
            protocol_ + " and: " + scheme);
      }
      if (i == 0) protocol_ = scheme;
    }

    uint16_t port = default_port;
    std::string host;
    size_t colons = std::count(rest.begin(), rest.end(), ':');
    if (colons > 1) {
      size_t last_colon = rest.rfind(':');
      // In "[::1]:80" the last colon is at 5 and ']' at 4, so the host is substr(1, 3), "::1".
      // Without brackets, "fe80::1:80" is taken whole as the host with the default port, since its
      // last group cannot be told from a port.
      if (rest.starts_with('[') && last_colon > 1 && rest[last_colon - 1] == ']') {
        port = ParsePort(rest.substr(last_colon + 1), rest);
        host = rest.substr(1, last_colon - 2);
      } else {
        host = rest;
      }
      if (!IsIpv6Address(host)) throw InvalidURLException("Invalid address: " + host);
    } else if (colons == 1) {
      size_t colon = rest.find(':');
      port = ParsePort(rest.substr(colon + 1), rest);
      host = rest.substr(0, colon);
    } else {
      host = rest;
    }

    // An empty entry, a bare scheme or a bare ":port" names no server.
    if (host.empty()) continue;
    servers_.push_back(host);
    ports_.push_back(port);
  }
}

std::vector<std::string> PbrpcUrl::GetAddresses() const {
  KCHECK(servers_.size() == ports_.size());
  std::vector<std::string> addresses;
  addresses.reserve(servers_.size());
  for (size_t i = 0; i < servers_.size(); ++i) {
    addresses.push_back(servers_[i] + ":" + std::to_string(ports_[i]));
  }
  return addresses;
}

}  // namespace kelvane
