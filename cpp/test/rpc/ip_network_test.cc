// Parsing addresses and networks the way the resolver's preference list and endpoints are
// read, and the subnet test that matches an endpoint against a preference entry.
#include "rpc/ip_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>

namespace kelvane::rpc {
namespace ip_network_test {

IpNetwork::Bytes Bytes(const std::string& ipv6_text) {
  IpNetwork::Bytes bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, ipv6_text.c_str(), bytes.data()), 1) << ipv6_text;
  return bytes;
}

IpNetwork Net(const std::string& text) {
  std::expected<IpNetwork, std::string> network = IpNetwork::Parse(text);
  if (!network) {
    ADD_FAILURE() << text << ": " << network.error();
    return *IpNetwork::Parse("::");
  }
  return *network;
}

TEST(IpNetworkTest, ParsesAddressesAndNetworks) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    std::string text;
    std::string address;  // expected bytes as IPv6 text
    uint32_t scope_id;
    int prefix_length;
  };
  const Case kCases[] = {
      {"10.1.2.3", "::ffff:10.1.2.3", 0, 128},
      {"10.1.0.0/16", "::ffff:10.1.0.0", 0, 112},
      // Kept as written, not masked to the prefix.
      {"10.1.2.3/24", "::ffff:10.1.2.3", 0, 120},
      {"10.1.2.3/32", "::ffff:10.1.2.3", 0, 128},
      {"0.0.0.0/0", "::ffff:0.0.0.0", 0, 96},
      {"10.1.2.3/0008", "::ffff:10.1.2.3", 0, 104},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3", 0, 128},
      {"2001:db8::1", "2001:db8::1", 0, 128},
      {"2001:db8::/32", "2001:db8::", 0, 32},
      {"2001:db8::1/128", "2001:db8::1", 0, 128},
      {"::/0", "::", 0, 0},
      // Zones: an interface name for link-local unicast and multicast, else a number.
      {"fe80::1%lo", "fe80::1", lo, 128},
      {"fe80::1%lo/64", "fe80::1", lo, 64},
      {"ff02::1%lo", "ff02::1", lo, 128},
      {"fe80::1%7", "fe80::1", 7, 128},
      {"fe80::1%no-such-if", "fe80::1", 0, 128},
      {"2001:db8::1%lo", "2001:db8::1", 0, 128},
      {"2001:db8::1%5", "2001:db8::1", 5, 128},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::expected<IpNetwork, std::string> network = IpNetwork::Parse(c.text, 7861);
    ASSERT_TRUE(network.has_value()) << network.error();
    EXPECT_EQ(network->address_bytes(), Bytes(c.address));
    EXPECT_EQ(network->scope_id(), c.scope_id);
    EXPECT_EQ(network->prefix_length(), c.prefix_length);
    EXPECT_EQ(network->text(), c.text);
    EXPECT_EQ(network->port(), 7861);
  }
  EXPECT_EQ(IpNetwork::Parse("10.1.2.3")->port(), 0);
}

TEST(IpNetworkTest, RejectsWhatIsNeitherAddressNorNetwork) {
  const std::string kCases[] = {
      "",
      "registry.example.com",
      "10.1.2",
      "256.1.1.1",
      "10.1.2.3:7861",  // one ':' is read as IPv4
      "10.1.2.3/33",
      "10.1.2.3/",
      "10.1.2.3/x",
      "10.1.2.3/+8",
      "10.1.2.3/-1",
      "10.1.2.3/8/8",
      "/24",
      // Too many digits for any prefix; must not wrap around to /8.
      "10.1.2.3/4294967304",
      "2001:db8::/129",
      "2001:db8::/18446744073709551648",
      "2001:db8::g",
      "2001:db8::1/",
      "[2001:db8::1]",
      "1:2",
  };
  for (const std::string& text : kCases) {
    SCOPED_TRACE(text);
    std::expected<IpNetwork, std::string> network = IpNetwork::Parse(text);
    ASSERT_FALSE(network.has_value());
    EXPECT_FALSE(network.error().empty());
  }
}

TEST(IpNetworkTest, IsEqualOrSubnetOf) {
  struct Case {
    std::string network;
    std::string other;
    bool expected;
  };
  const Case kCases[] = {
      {"10.1.0.5", "10.1.0.0/24", true},
      {"10.1.0.5", "10.1.0.5", true},
      {"10.1.0.5", "10.1.0.5/32", true},
      {"10.1.1.5", "10.1.0.0/24", false},
      {"10.1.0.0/24", "10.1.0.0/24", true},
      // Equal prefix but other address: not equal, and not a strict subnet.
      {"10.1.0.5/24", "10.1.0.9/24", false},
      // Wider than the other.
      {"10.1.0.0/16", "10.1.0.0/24", false},
      {"10.1.0.0/24", "10.1.0.0/16", true},
      // The other's host bits are ignored.
      {"10.1.0.5", "10.1.0.77/24", true},
      {"192.168.7.9", "0.0.0.0/0", true},
      {"192.168.7.9", "192.168.0.0/17", true},
      {"192.168.128.9", "192.168.0.0/17", false},
      // IPv4 through its mapped form.
      {"10.1.0.5", "::ffff:0:0/96", true},
      {"10.1.0.5", "::/0", true},
      {"10.1.0.5", "2001:db8::/32", false},
      {"2001:db8::5", "10.0.0.0/8", false},
      {"2001:db8::5", "2001:db8::/32", true},
      {"2001:db9::5", "2001:db8::/32", false},
      {"2001:db8::5", "2001:db8::/127", false},
      {"2001:db8::1", "2001:db8::/127", true},
      // Scope ids must agree.
      {"fe80::1%lo", "fe80::/10", false},
      {"fe80::1%lo", "fe80::%lo/10", true},
      {"fe80::1%lo", "fe80::1%lo", true},
      {"fe80::1%lo", "fe80::1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.network + " in " + c.other);
    EXPECT_EQ(Net(c.network).IsEqualOrSubnetOf(Net(c.other)), c.expected);
  }
}

}  // namespace ip_network_test
}  // namespace kelvane::rpc
