/*
 * Checks the address helpers: splitting "host:port" text, testing whether a network contains an
 * address, and printing a socket address. Parse errors come back as values with exact messages,
 * while a malformed prefix length throws and an unsupported family is logged and yields false or
 * an empty string. The containment and printing tests build their socket addresses from text
 * through one shared helper.
 */
#include "base/network_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace kelvane {
namespace network_address_test {

// A socket address for a numeric IPv4 or IPv6 text.
sockaddr_storage MakeAddress(const std::string& text) {
  // Zeroed so that fields not set below, such as port and scope, have defined values. If neither
  // parse succeeds, the family stays 0 and the test is marked as failed.
  sockaddr_storage storage{};
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr) == 1) {
    ipv4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return storage;
}

bool Contains(const std::string& network, const std::string& address) {
  sockaddr_storage storage = MakeAddress(address);
  return NetworkContainsIp(network, reinterpret_cast<const sockaddr*>(&storage));
}

TEST(ParseHostAndPortTest, Cases) {
  struct Case {
    const char* text;
    const char* host;  // nullptr when an error is expected
    uint16_t port;
    const char* error;
  };
  // The last colon separates the port, so "::1:7861" gives host "::1" without brackets, and an
  // empty host is accepted. The range is checked before trailing characters: "99999x" reports the
  // maximum, while "80x" reports that parsing stopped at position 2. The blank in "host: 42" is
  // skipped by the number conversion.
  const Case kCases[] = {
      {"[::1]:7861", "::1", 7861, nullptr},
      {"::1:7861", "::1", 7861, nullptr},
      {"localhost:80", "localhost", 80, nullptr},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", 443, nullptr},
      {"[]:1", "", 1, nullptr},
      {":80", "", 80, nullptr},
      {"host:0", "host", 0, nullptr},
      {"host:65535", "host", 65535, nullptr},
      {"host: 42", "host", 42, nullptr},
      {"host:", nullptr, 0, "Failed to parse host::Could not parse invalid value : stoul"},
      {"host:x", nullptr, 0, "Failed to parse host:x:Could not parse invalid value x: stoul"},
      {"host:65536", nullptr, 0, "Failed to parse host:65536:max: 65535 value: 65536"},
      {"host:80x", nullptr, 0,
       "Failed to parse host:80x:Could only parse value 80x up to position 2"},
      {"host:99999x", nullptr, 0, "Failed to parse host:99999x:max: 65535 value: 99999x"},
      {"host:99999999999999999999999", nullptr, 0,
       "Failed to parse host:99999999999999999999999:Could not parse value "
       "99999999999999999999999: stoul"},
      {"[::1:80", nullptr, 0, "Failed to parse [::1:80: Not a valid IPv6 (missing ])"},
      {"[:80", nullptr, 0, "Failed to parse [:80: Not a valid IPv6 (missing ])"},
      {"hostname", nullptr, 0, "hostname doesn't contain a ':'"},
      {"", nullptr, 0, " doesn't contain a ':'"},
  };
  for (const Case& c : kCases) {
    auto result = ParseHostAndPort(c.text);
    if (c.host != nullptr) {
      // ASSERT leaves the test here on failure, because the result holds no host or port to read
      // below.
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
      EXPECT_EQ(result->host, c.host) << c.text;
      EXPECT_EQ(result->port, c.port) << c.text;
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text;
    }
  }
}

TEST(NetworkContainsIpTest, Cases) {
  struct Case {
    const char* network;
    const char* address;
    bool contained;
  };
  const Case kCases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:11.1.2.3", false},
      {"10.0.0.0/8", "::1", false},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "192.168.1.1", true},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.0/33", "192.168.1.0", false},
      {"192.168.1.0/-1", "192.168.1.0", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fe80::/10", "10.1.2.3", false},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/-1", "fe80::1", true},
      {"2001:db8::1/200", "2001:db8::1", true},
      {"2001:db8::1/200", "2001:db8::2", false},
      {"", "10.1.2.3", false},
      {"not-an-address/8", "10.1.2.3", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Contains(c.network, c.address), c.contained) << c.network << " " << c.address;
  }
}

TEST(NetworkContainsIpTest, BadPrefixThrowsAndUnknownNetworkLogs) {
  // The exceptions of the number conversion reach the caller: text that is no number gives
  // invalid_argument, a value too large for the integer type gives out_of_range.
  EXPECT_THROW(Contains("10.0.0.0/x", "10.1.2.3"), std::invalid_argument);
  EXPECT_THROW(Contains("10.0.0.0/99999999999", "10.1.2.3"), std::out_of_range);
  testing::LogCapture log;
  EXPECT_FALSE(Contains("", "10.1.2.3"));
  EXPECT_EQ(log.Count("Unknown network address family: "), 1);
}

TEST(NetworkContainsIpTest, UnsupportedAddressFamily) {
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  testing::LogCapture log;
  // The cast works because socket address types share the leading family field, which is read to
  // tell them apart. AF_UNIX is the 1 in the expected message.
  EXPECT_FALSE(NetworkContainsIp("10.0.0.0/8", reinterpret_cast<const sockaddr*>(&unix_address)));
  EXPECT_EQ(log.Count("Unsupported network address family: 1"), 1);
}

TEST(SocketAddressToStringTest, Cases) {
  // These texts are already in the shortest standard form, so converting to binary and back must
  // reproduce them exactly; the mapped address keeps its dotted part.
  for (const char* text : {"127.0.0.1", "::1", "fe80::1", "::ffff:10.1.2.3"}) {
    sockaddr_storage storage = MakeAddress(text);
    EXPECT_EQ(SocketAddressToString(reinterpret_cast<const sockaddr*>(&storage)), text);
  }
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  testing::LogCapture log;
  EXPECT_EQ(SocketAddressToString(reinterpret_cast<const sockaddr*>(&unix_address)), "");
  EXPECT_EQ(log.Count("Error converting socket address: Unsupported protocol familiy 1"), 1);
}

}  // namespace network_address_test
}  // namespace kelvane
