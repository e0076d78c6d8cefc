// The 16-byte global id: its predicates, its byte-string order and its text form, compared with
// python3's ipaddress module for the same addresses.
#include "rdma/global_id.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exec_and_get_output.h"

namespace kelvane::rdma::global_id_test {
namespace {

// Checks the text form, the predicates and the ordering of GlobalId against python3 and against
// fixed tables. Addresses start as IPv6 text, become 16 bytes through inet_pton and then a
// GlobalId, whose printed form is compared with one line of python3 output per address. The two
// tests that use python3 need it to be installed; the predicate test does not.
GlobalId FromText(const std::string& text) {
  GlobalId::Bytes bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), bytes.data()), 1) << text;
  return GlobalId(bytes);
}

// python3's expanded form of each address, with "(a.b.c.d)" for IPv4-mapped ones.
std::vector<std::string> PythonTexts(const std::vector<std::string>& addresses) {
  // The addresses follow the script as arguments and are printed in the same order, so line i of
  // the output belongs to address i.
  std::vector<std::string> command = {
      "python3", "-c",
      "import ipaddress, sys\n"
      "for a in sys.argv[1:]:\n"
      "    ip = ipaddress.IPv6Address(a)\n"
      "    m = ip.ipv4_mapped\n"
      "    print(ip.exploded + ('(%s)' % m if m else ''))\n"};
  command.insert(command.end(), addresses.begin(), addresses.end());
  const ExecOutput python = ExecAndGetOutput(command, std::chrono::seconds(60));
  EXPECT_EQ(python.status, 0) << python.stderr_text;
  std::vector<std::string> texts;
  std::istringstream lines(python.stdout_text);
  // getline drops the newline and yields no extra entry after the last one, so the count of texts
  // equals the count of addresses.
  for (std::string line; std::getline(lines, line);) texts.push_back(line);
  return texts;
}

TEST(GlobalIdTest, TextFormAgreesWithPython) {
  const std::vector<std::string> addresses = {
      "fe80::202:c9ff:fe00:1", "::ffff:10.0.0.1", "::", "::ffff:255.255.255.255",
      "2001:db8::abcd:ef01",   "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::1"};
  const std::vector<std::string> expected = PythonTexts(addresses);
  // Has to stop the test on a mismatch, because the loop indexes `expected` by the position in
  // `addresses`.
  ASSERT_EQ(expected.size(), addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(FromText(addresses[i]).ToString(), expected[i]) << addresses[i];
  }
  EXPECT_EQ(FromText("fe80::202:c9ff:fe00:1").ToString(),
            "fe80:0000:0000:0000:0202:c9ff:fe00:0001");
  EXPECT_EQ(FromText("::ffff:10.0.0.1").ToString(),
            "0000:0000:0000:0000:0000:ffff:0a00:0001(10.0.0.1)");
  std::ostringstream streamed;
  streamed << FromText("::1");
  EXPECT_EQ(streamed.str(), "0000:0000:0000:0000:0000:0000:0000:0001");
}

TEST(GlobalIdTest, Predicates) {
  const struct {
    const char* address;
    bool zero, mapped, link_local;
  } kCases[] = {
      {"::", true, false, false},
      {"::ffff:10.0.0.1", false, true, false},
      {"::ffff:0.0.0.0", false, true, false},
      {"::fffe:10.0.0.1", false, false, false},
      {"fe80::1", false, false, true},
      {"fe80:0:0:1::1", false, false, true},
      {"fe80:1::1", false, false, false},
      {"fec0::1", false, false, false},
      {"::1", false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    const GlobalId gid = FromText(c.address);
    EXPECT_EQ(gid.IsZero(), c.zero);
    EXPECT_EQ(gid.IsIpv4Mapped(), c.mapped);
    EXPECT_EQ(gid.IsLinkLocal(), c.link_local);
  }
  EXPECT_TRUE(GlobalId().IsZero());
  EXPECT_EQ(GlobalId().ToString(), "0000:0000:0000:0000:0000:0000:0000:0000");
}

// python3 sorts addresses by their numeric value, which for big-endian bytes is the same as
// comparing them as unsigned. With signed bytes, fe and ff would count as negative and sort ahead
// of "::".
TEST(GlobalIdTest, OrderIsTheUnsignedByteStringOrderOfPython) {
  const std::vector<std::string> addresses = {
      "fe80::1", "::ffff:255.255.255.255", "fe80::202:c9ff:fe00:1", "::ffff:10.0.0.1",
      "::ffff:0.0.0.1", "2001:db8::1", "ff02::1", "::1", "::", "fe80::ff00:0:0:1"};
  std::vector<GlobalId> ours;
  for (const std::string& a : addresses) ours.push_back(FromText(a));
  std::sort(ours.begin(), ours.end());
  std::vector<std::string> sorted_texts;
  for (const GlobalId& gid : ours) sorted_texts.push_back(gid.ToString());

  // The script sorts before it prints, so its lines can be compared directly with the texts of our
  // sorted values.
  std::vector<std::string> command = {
      "python3", "-c",
      "import ipaddress, sys\n"
      "for ip in sorted(ipaddress.IPv6Address(a) for a in sys.argv[1:]):\n"
      "    m = ip.ipv4_mapped\n"
      "    print(ip.exploded + ('(%s)' % m if m else ''))\n"};
  command.insert(command.end(), addresses.begin(), addresses.end());
  const ExecOutput python = ExecAndGetOutput(command, std::chrono::seconds(60));
  ASSERT_EQ(python.status, 0) << python.stderr_text;
  std::vector<std::string> expected;
  std::istringstream lines(python.stdout_text);
  for (std::string line; std::getline(lines, line);) expected.push_back(line);
  EXPECT_EQ(sorted_texts, expected);

  // Every IPv4-mapped value sorts before every link-local one.
  for (const GlobalId& a : ours) {
    for (const GlobalId& b : ours) {
      // A mapped value begins with byte 00 and a link-local one with fe. Three of each in the list
      // make nine pairs, and both directions are checked.
      if (a.IsIpv4Mapped() && b.IsLinkLocal()) {
        EXPECT_LT(a, b);
        EXPECT_FALSE(b < a);
      }
    }
  }
  // Two spellings of one address parse to the same bytes and must be equal.
  EXPECT_EQ(FromText("fe80::1"), FromText("fe80:0::1"));
  EXPECT_NE(FromText("fe80::1"), FromText("fe80::2"));
}

}  // namespace
}  // namespace kelvane::rdma::global_id_test
