// The resolver of clients without registry: which targets it resolves, how, and that every
// other target ends in exactly one RESOLVED answer without endpoint.
#include "rpc/target_resolver.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/host_name.h"
#include "base/network_address.h"
#include "testing/log_capture.h"
#include "testing/resolve_now.h"

namespace kelvane::rpc {
namespace target_resolver_test {

using Answer = testing::ResolveAnswer;
constexpr auto Resolve = testing::ResolveNow;

TEST(DirectOnlyTargetResolverTest, Prefixes) {
  EXPECT_EQ(kDirectTargetPrefix, "direct:");
  EXPECT_EQ(kRdmaTargetPrefix, "rdma:");
}

// Both forms read the rest of the target as host:port and differ only in use_rdma. In
// direct:[fe80::1]:7861 the brackets keep the address's colons apart from the port's, and the
// endpoint's address is fe80::1 without them. Ports 1 and 65535 are the ends of the range that
// gives endpoints.
TEST(DirectOnlyTargetResolverTest, AddressTargetsResolveWithoutTheRegistry) {
  const struct {
    const char* target;
    std::vector<std::string> addresses;
    uint16_t port;
    bool rdma;
  } kCases[] = {
      {"direct:10.0.0.7:7861", {"10.0.0.7"}, 7861, false},
      {"rdma:10.0.0.7:7861", {"10.0.0.7"}, 7861, true},
      {"direct:[fe80::1]:7861", {"fe80::1"}, 7861, false},
      {"rdma:[::1]:1", {"::1"}, 1, true},
      {"direct:10.0.0.7:65535", {"10.0.0.7"}, 65535, false},
      // Looked up through /etc/hosts.
      {"direct:localhost:7861", {"127.0.0.1"}, 7861, false},
  };
  DirectOnlyTargetResolver resolver;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const Answer answer = Resolve(&resolver, c.target);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.target, c.target);
    EXPECT_EQ(answer.result, ResolveTargetResult::RESOLVED);
    // The checks in the loop also pass when there is no endpoint at all. Comparing the collected
    // list as a whole catches missing, extra and misordered ones.
    std::vector<std::string> addresses;
    for (const ServiceEndpoint& endpoint : answer.endpoints) {
      addresses.push_back(endpoint.address());
      EXPECT_EQ(endpoint.port(), c.port);
      EXPECT_EQ(endpoint.traffic_encryption(), '?');
      EXPECT_EQ(endpoint.use_rdma(), c.rdma);
      EXPECT_EQ(endpoint.qos_settings(), QosSettings());
    }
    EXPECT_EQ(addresses, c.addresses);
  }
}

TEST(DirectOnlyTargetResolverTest, AHostNameGivesOneEndpointPerAddressInTextOrder) {
  const std::set<std::string> expected = ResolveHostname("localhost");
  // Two empty lists would compare equal below, and the test would pass without having checked an
  // address.
  ASSERT_FALSE(expected.empty());
  DirectOnlyTargetResolver resolver;
  const Answer answer = Resolve(&resolver, "direct:localhost:9");
  std::vector<std::string> addresses;
  for (const ServiceEndpoint& endpoint : answer.endpoints) addresses.push_back(endpoint.address());
  EXPECT_EQ(addresses, std::vector<std::string>(expected.begin(), expected.end()));
}

// A target without an exact prefix, case and leading space included, is quoted whole in the
// message. After a matching prefix only the rest is quoted: direct:storage1 logs storage1 and the
// parser's error. That error is taken from ParseHostAndPort, so its wording can change without a
// change here.
TEST(DirectOnlyTargetResolverTest, OtherTargetsAreResolvedWithoutEndpointAndLogged) {
  const std::string kOtherForm = "Can only resolve direct: and rdma: targets, but not ";
  const std::string kNoHostPort = "Can only resolve host:port, but not ";
  const struct {
    const char* target;
    std::string message;
  } kCases[] = {
      {"registry:", kOtherForm + "registry:"},
      {"registry-client:", kOtherForm + "registry-client:"},
      {"9f6c1a52-1b55-4f06-b1a5-6c1d4c2f1c01", kOtherForm + "9f6c1a52-1b55-4f06-b1a5-6c1d4c2f1c01"},
      {"DIRECT:10.0.0.7:7861", kOtherForm + "DIRECT:10.0.0.7:7861"},
      {"Rdma:10.0.0.7:7861", kOtherForm + "Rdma:10.0.0.7:7861"},
      {" direct:10.0.0.7:7861", kOtherForm + " direct:10.0.0.7:7861"},
      {"", kOtherForm},
      {"direct:storage1", kNoHostPort + "storage1: " + ParseHostAndPort("storage1").error()},
      {"rdma:", kNoHostPort + ": " + ParseHostAndPort("").error()},
      {"direct:10.0.0.7:65536",
       kNoHostPort + "10.0.0.7:65536: " + ParseHostAndPort("10.0.0.7:65536").error()},
      {"direct:10.0.0.7:port",
       kNoHostPort + "10.0.0.7:port: " + ParseHostAndPort("10.0.0.7:port").error()},
      {"direct:[fe80::1:7861",
       kNoHostPort + "[fe80::1:7861: " + ParseHostAndPort("[fe80::1:7861").error()},
      // Parses, but would make endpoints that IsValid rejects.
      {"direct:10.0.0.7:0", kNoHostPort + "10.0.0.7:0: port 0"},
  };
  DirectOnlyTargetResolver resolver;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    // Made before the resolve and anew for each case, so the count below is about this target
    // alone.
    testing::LogCapture log;
    const Answer answer = Resolve(&resolver, c.target);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.target, c.target);
    EXPECT_EQ(answer.result, ResolveTargetResult::RESOLVED);
    EXPECT_TRUE(answer.endpoints.empty());
    EXPECT_EQ(log.Count(c.message), 1) << ::testing::PrintToString(log.lines());
  }
}

TEST(DirectOnlyTargetResolverTest, TheOtherOperationsChangeNothing) {
  DirectOnlyTargetResolver resolver;
  resolver.Start(nullptr);
  resolver.SetFailureDomain("/rack1");
  resolver.InvalidateTarget("direct:10.0.0.7:7861");

  std::vector<std::string> targets;
  for (int i = 0; i < 50; ++i) targets.push_back("direct:10.0.0." + std::to_string(50 - i) + ":1");
  targets.push_back("registry:");
  targets.push_back("direct:10.0.0.1:1");  // repeated
  EXPECT_EQ(resolver.MaybeReorderTargets(targets), targets);
  EXPECT_EQ(resolver.MaybeReorderTargets({}), std::vector<std::string>{});

  EXPECT_EQ(Resolve(&resolver, "direct:10.0.0.7:7861").endpoints,
            ServiceEndpoints{ServiceEndpoint("10.0.0.7", 7861)});
  resolver.Shutdown();
}

TEST(DirectOnlyTargetResolverDeathTest, AskingForTheRegistryAddressesIsFatal) {
  DirectOnlyTargetResolver resolver;
  // The call runs in a child process, so its death does not end the test run. The text is matched
  // as a regular expression against the child's stderr.
  EXPECT_DEATH(resolver.GetRegistryAddresses(), "Can only resolve direct targets, but not registry:");
}

}  // namespace target_resolver_test
}  // namespace kelvane::rpc
