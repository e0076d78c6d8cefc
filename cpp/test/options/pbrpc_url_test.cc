/*
 * Checks how a comma-separated address list becomes one protocol plus matching lists of servers
 * and ports. Two tables cover accepted lists and refused ones with their exact messages, using a
 * new PbrpcUrl per case because ParseAddresses appends to what the object already holds. The last
 * two tests reuse one object to fix what remains after a failure and after a second call.
 */
#include "options/pbrpc_url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"

namespace kelvane {
namespace pbrpc_url_test {

constexpr uint16_t kDefaultPort = 7861;

TEST(PbrpcUrlTest, ParsesAddressLists) {
  // Whitespace is trimmed around the whole list but not around entries, so "a, b" yields " b".
  // Empty entries and entries without a host, such as ":7861", are skipped. Brackets are removed
  // from the result, and a bare "::1" is taken as a whole address with the default port.
  struct Case {
    const char* text;
    const char* protocol;
    std::vector<std::string> addresses;
  } cases[] = {
      {"reg1,reg2:7862", "pbrpc", {"reg1:7861", "reg2:7862"}},
      {"pbrpcs://a:1,b", "pbrpcs", {"a:1", "b:7861"}},
      {"pbrpcs://a,pbrpcs://b:2", "pbrpcs", {"a:7861", "b:2"}},
      {"pbrpcg://a", "pbrpcg", {"a:7861"}},
      {"pbrpcu://a:65535", "pbrpcu", {"a:65535"}},
      {"  \treg1:1\n", "pbrpc", {"reg1:1"}},
      {"a,,b", "pbrpc", {"a:7861", "b:7861"}},
      {"a, b", "pbrpc", {"a:7861", " b:7861"}},
      {"", "pbrpc", {}},
      {"1.2.3.4:80", "pbrpc", {"1.2.3.4:80"}},
      {"[::1]:7000", "pbrpc", {"::1:7000"}},
      {"::1", "pbrpc", {"::1:7861"}},
      {"fe80::1%eth0", "pbrpc", {"fe80::1%eth0:7861"}},
      {"[fe80::1%2]:9", "pbrpc", {"fe80::1%2:9"}},
      {":7861,a", "pbrpc", {"a:7861"}},
      {"pbrpc://", "pbrpc", {}},
      {"a:00080", "pbrpc", {"a:80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PbrpcUrl url;
    ASSERT_NO_THROW(url.ParseAddresses(c.text, "pbrpc", kDefaultPort));
    EXPECT_EQ(url.protocol(), c.protocol);
    EXPECT_EQ(url.GetAddresses(), c.addresses);
    // The two lists belong together by index, so they must have the same length.
    EXPECT_EQ(url.servers().size(), url.ports().size());
  }
}

TEST(PbrpcUrlTest, RejectsBadListsWithTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"tcp://a", "tcp is not a valid scheme"},
      {"PBRPC://a", "PBRPC is not a valid scheme"},
      {"a,pbrpcs://b",
       "The current client does not support to connect to replicas with different protocols. "
       "Different protocols seen are: pbrpc and: pbrpcs"},
      {"pbrpcs://a,pbrpcu://b",
       "The current client does not support to connect to replicas with different protocols. "
       "Different protocols seen are: pbrpcs and: pbrpcu"},
      {"[::1]", "Invalid address: [::1]"},
      {"a:b:c", "Invalid address: a:b:c"},
      {"[a:b]:80", "Invalid address: a:b"},
      {"a:", "Invalid port: a:"},
      {"pbrpc://a:x", "Invalid port: a:x"},
      {"[::1]:", "Invalid port: [::1]:"},
      {"[::1]:99999", "Invalid port: [::1]:99999"},
      // Ports outside 1..65535 and ports with other characters are never wrapped or cut.
      {"a:70000", "Invalid port: a:70000"},
      {"a:65536", "Invalid port: a:65536"},
      {"a:0", "Invalid port: a:0"},
      {"a:-1", "Invalid port: a:-1"},
      {"a:+80", "Invalid port: a:+80"},
      {"a: 80", "Invalid port: a: 80"},
      {"a:80x", "Invalid port: a:80x"},
      {"a:99999999999", "Invalid port: a:99999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PbrpcUrl url;
    try {
      url.ParseAddresses(c.text, "pbrpc", kDefaultPort);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidURLException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PbrpcUrlTest, EntriesBeforeABadOneStayAppended) {
  PbrpcUrl url;
  // Parsing stops at the third entry. The two before it are kept, "d" is never reached, and
  // nothing is rolled back.
  EXPECT_THROW(url.ParseAddresses("a:1,b:2,c:70000,d", "pbrpc", kDefaultPort),
               InvalidURLException);
  EXPECT_EQ(url.GetAddresses(), (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(PbrpcUrlTest, SecondParseAppendsAndResetsTheScheme) {
  PbrpcUrl url;
  url.ParseAddresses("pbrpcs://a", "pbrpc", kDefaultPort);
  // The new default port 1 goes unused because "b" brings its own port, and "a" keeps the 7861 it
  // got in the first call. Differing protocols are refused within one list, not between calls.
  url.ParseAddresses("b:5", "pbrpcg", 1);
  EXPECT_EQ(url.protocol(), "pbrpcg");
  EXPECT_EQ(url.GetAddresses(), (std::vector<std::string>{"a:7861", "b:5"}));
  EXPECT_EQ(url.ports(), (std::vector<uint16_t>{7861, 5}));
}

}  // namespace pbrpc_url_test
}  // namespace kelvane
