/*
 * Builds addresses from text, raw bytes and socket structures and checks that these routes agree
 * on version, bytes and printed form. A valid address has version 4 or 6; an invalid one has
 * version 0, zero bytes and prints as "<unknown>". Text that does not parse is logged and leaves
 * an invalid address, while a wrong byte count or converting an invalid address ends the process.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace kelvane::rpc {
namespace ip_address_test {

using Bytes = IpAddress::Bytes;

// An IPv4 case lists four bytes and the rest of the array is zero, so the comparison also requires
// a cleared tail. "::" has only zero bytes and is still valid: validity follows from the version,
// not the bytes.
TEST(IpAddressTest, ParsesNumericTextsOfBothFamilies) {
  const struct {
    std::string text;
    uint8_t version;
    Bytes bytes;
    std::string printed;
  } cases[] = {
      {"10.0.0.1", 4, {10, 0, 0, 1}, "10.0.0.1"},
      {"255.255.255.255", 4, {255, 255, 255, 255}, "255.255.255.255"},
      {"::1", 6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {"::", 6, {}, "::"},
      {"FE80:0:0:0:0:0:0:1", 6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
      {"::ffff:192.168.1.2", 6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2},
       "::ffff:192.168.1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const IpAddress address(c.text);
    EXPECT_EQ(address.version(), c.version);
    EXPECT_TRUE(address.IsValid());
    EXPECT_EQ(address.bytes(), c.bytes);
    EXPECT_EQ(address.ToString(), c.printed);
    std::ostringstream out;
    out << address;
    EXPECT_EQ(out.str(), c.printed);
  }
}

TEST(IpAddressTest, TextThatIsNoNumericAddressLeavesAnInvalidAddress) {
  // The last text needs its explicit length of 13 (8 characters, a NUL and 4 more). Without it the
  // string would end at the NUL and hold a valid address.
  const std::vector<std::string> texts = {
      "", "localhost", "10.0.0", "10.0.0.256", "1.2.3.4 ", "::1%lo", "1::2::3", "10.0.0.1/8",
      std::string("10.0.0.1\0junk", 13)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // A new capture for each text, so the expected count stays 1.
    testing::LogCapture log;
    const IpAddress address(text);
    EXPECT_FALSE(address.IsValid());
    EXPECT_EQ(address.version(), 0);
    EXPECT_EQ(address.bytes(), Bytes{});
    EXPECT_EQ(address.ToString(), "<unknown>");
    EXPECT_EQ(log.Count("Unable to parse IP address: "), 1);
  }
}

TEST(IpAddressTest, ConstructorsFromBytesAndSocketAddressesAgree) {
  const uint8_t v4[] = {192, 168, 1, 2};
  in_addr in4{};
  ASSERT_EQ(inet_pton(AF_INET, "192.168.1.2", &in4), 1);
  in6_addr in6{};
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &in6), 1);
  // inet_pton stores network byte order, so the structure's memory already is the 16 address bytes
  // in sequence.
  const uint8_t* v6 = reinterpret_cast<const uint8_t*>(&in6);

  EXPECT_EQ(IpAddress(v4, IpAddress::IPV4_NUM_BYTES), IpAddress("192.168.1.2"));
  EXPECT_EQ(IpAddress(in4), IpAddress("192.168.1.2"));
  EXPECT_EQ(IpAddress(in4).version(), 4);
  EXPECT_EQ(IpAddress(v6, IpAddress::IPV6_NUM_BYTES), IpAddress("2001:db8::7"));
  EXPECT_EQ(IpAddress(in6), IpAddress("2001:db8::7"));
  EXPECT_EQ(IpAddress(in6).version(), 6);
  // Differs in the last byte only, so equality must look at the whole address.
  EXPECT_NE(IpAddress("192.168.1.2"), IpAddress("192.168.1.3"));
}

// The mapped form is ten zero bytes, two of 0xff, then the four IPv4 bytes, here 192, 168, 1, 2.
TEST(IpAddressTest, Ipv6FormMapsIpv4AndKeepsIpv6) {
  const IpAddress v4("192.168.1.2");
  const IpAddress mapped = v4.ToIpv6Address();
  EXPECT_EQ(mapped.version(), 6);
  EXPECT_EQ(mapped.ToString(), "::ffff:192.168.1.2");
  EXPECT_EQ(mapped, IpAddress("::ffff:192.168.1.2"));
  // Different versions: never equal, though they name the same host.
  EXPECT_NE(v4, mapped);
  const IpAddress v6("2001:db8::7");
  EXPECT_EQ(v6.ToIpv6Address(), v6);
}

TEST(IpAddressTest, DefaultAddressIsInvalid) {
  const IpAddress address;
  EXPECT_FALSE(address.IsValid());
  EXPECT_EQ(address.version(), 0);
  EXPECT_EQ(address.ToString(), "<unknown>");
  // Equality does not require validity: two invalid addresses compare equal.
  EXPECT_EQ(address, IpAddress());
}

TEST(IpAddressDeathTest, ProgramErrorsAreFatal) {
  const uint8_t bytes[8] = {};
  // 8 is neither the 4 bytes of IPv4 nor the 16 of IPv6.
  EXPECT_DEATH(IpAddress(bytes, 8),
               "Assertion has failed size == IPV4_NUM_BYTES \\|\\| size == IPV6_NUM_BYTES: ");
  EXPECT_DEATH(IpAddress().ToIpv6Address(),
               "Assertion has failed version_ == 4 \\|\\| version_ == 6: ");
}

}  // namespace ip_address_test
}  // namespace kelvane::rpc
