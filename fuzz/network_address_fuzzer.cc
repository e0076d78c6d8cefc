// Address texts from options: "host:port" and the preferred networks ("10.1.0.0/16"). A
// "host:port" problem is an error value; a network whose prefix is no number throws
// std::invalid_argument or std::out_of_range.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "base/network_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = kelvane::fuzz::ToText(data, size);
  kelvane::ParseHostAndPort(text);

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  for (const sockaddr* address :
       {reinterpret_cast<const sockaddr*>(&v4), reinterpret_cast<const sockaddr*>(&v6)}) {
    try {
      kelvane::NetworkContainsIp(text, address);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
  }
  return 0;
}
