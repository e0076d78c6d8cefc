// A parsed service address list such as "pbrpcs://reg1:7861,reg2,[fe80::1%eth0]:7862": one
// scheme for the whole list and a host and port per entry. A plain value object, owned by
// its user; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

class PbrpcUrl {
 public:
  // Parses a comma-separated list; entries without a scheme or port take the defaults.
  // Appends to the hosts and ports already held and sets the scheme. Throws
  // InvalidURLException at the first bad entry (entries before it stay appended).
  void ParseAddresses(const std::string& addresses, const std::string& default_scheme,
                      uint16_t default_port);
  // One "host:port" per entry, in input order; IPv6 hosts without brackets.
  std::vector<std::string> GetAddresses() const;

  const std::string& protocol() const { return protocol_; }
  const std::vector<std::string>& servers() const { return servers_; }
  const std::vector<uint16_t>& ports() const { return ports_; }

 private:
  std::string protocol_;
  std::vector<std::string> servers_;
  std::vector<uint16_t> ports_;  // same length as servers_
};

}  // namespace kelvane
