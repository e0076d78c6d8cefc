// The resolver's network preference: which list it builds from local addresses and preferred
// subnets, how it orders one target's endpoints, and how it scores and orders alternative
// targets by their live endpoints.
#include "rpc/endpoint_preference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/metric_values.h"

namespace kelvane::rpc {
namespace endpoint_preference_test {

constexpr char kEndpointMetric[] = "/resolver/reordering/endpoints";
constexpr char kTargetMetric[] = "/resolver/reordering/targets";

std::vector<std::string> Texts(const std::vector<IpNetwork>& networks) {
  std::vector<std::string> texts;
  for (const IpNetwork& network : networks) texts.push_back(network.text());
  return texts;
}

// "address" (port 7861) or "address@port", so that IPv6 addresses need no brackets.
ServiceEndpoint Endpoint(const std::string& text) {
  size_t at = text.find('@');
  if (at == std::string::npos) return ServiceEndpoint(text, 7861);
  return ServiceEndpoint(text.substr(0, at), static_cast<uint16_t>(std::stoi(text.substr(at + 1))));
}

ServiceEndpoints Endpoints(const std::vector<std::string>& texts) {
  ServiceEndpoints endpoints;
  for (const std::string& text : texts) endpoints.push_back(Endpoint(text));
  return endpoints;
}

// Dead endpoints as "address:port" texts.
IsEndpointDeadFunction DeadSet(std::set<std::string> dead) {
  return [dead = std::move(dead)](const std::string& address, uint16_t port) {
    return dead.contains(address + ":" + std::to_string(port));
  };
}

TEST(EndpointPreferenceTest, MetricsAreRegisteredAtLoad) {
  EXPECT_GE(testing::MetricValue(kEndpointMetric), 0);
  EXPECT_GE(testing::MetricValue(kTargetMetric), 0);
}

TEST(EndpointPreferenceTest, BuildsLocalAddressesThenSubnetsAndLogsWhatDoesNotParse) {
  testing::LogCapture log;
  std::vector<IpNetwork> networks = BuildPreferredNetworks(
      {"10.0.0.2", "10.0.0.10", "bogus", "fe80::1%lo"},
      {"192.168.0.0/16", "", "10.0.0.0/33", "2001:db8::/129", "2001:db8::/32", "10.0.0.0/8"});
  EXPECT_EQ(Texts(networks),
            (std::vector<std::string>{"10.0.0.10", "10.0.0.2", "fe80::1%lo", "192.168.0.0/16",
                                      "2001:db8::/32", "10.0.0.0/8"}));
  for (const IpNetwork& network : networks) EXPECT_EQ(network.port(), 0);

  const std::string kFailures[] = {
      "Failed parsing local address bogus: ", "Failed parsing subnet 10.0.0.0/33: ",
      "Failed parsing subnet 2001:db8::/129: "};
  for (const std::string& failure : kFailures) {
    ASSERT_EQ(log.Count(failure), 1) << failure << ::testing::PrintToString(log.lines());
  }
  // Errors, and nothing for the empty entry.
  int failures = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("Failed parsing") == std::string::npos) continue;
    ++failures;
    EXPECT_EQ(line.rfind("[ E ", 0), 0u) << line;
  }
  EXPECT_EQ(failures, 3);
}

TEST(EndpointPreferenceTest, BuildsFromTheLocalInterfaces) {
  testing::LogCapture log;
  std::vector<std::string> texts = Texts(BuildPreferredNetworks({"192.168.0.0/16"}));
  // Every interface address parses, link-local ones with their "%interface" zone too.
  EXPECT_EQ(log.Count("Failed parsing"), 0) << ::testing::PrintToString(log.lines());
  ASSERT_GE(texts.size(), 2u);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1"), texts.end());
  EXPECT_EQ(texts.back(), "192.168.0.0/16");
}

TEST(EndpointPreferenceTest, OrdersEndpoints) {
  struct Case {
    std::string name;
    std::set<std::string> local;
    std::vector<std::string> subnets;
    std::vector<std::string> endpoints;
    std::set<std::string> dead;
    std::vector<std::string> expected;
    bool counted;
  };
  const std::vector<std::string> kSubnets = {"192.168.0.0/16", "10.1.0.0/24"};
  const Case kCases[] = {
      {"no preference: only the dead move",
       {},
       {},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
       {"10.0.0.2:7861", "10.0.0.1:7861"},
       {"10.0.0.3", "10.0.0.4", "10.0.0.1", "10.0.0.2"},
       false},
      {"subnets in their order",
       {},
       kSubnets,
       {"10.1.0.5", "192.168.7.9", "10.1.0.6"},
       {},
       {"192.168.7.9", "10.1.0.5", "10.1.0.6"},
       true},
      {"a local address first",
       {"10.1.0.6"},
       kSubnets,
       {"10.1.0.5", "192.168.7.9", "10.1.0.6"},
       {},
       {"10.1.0.6", "192.168.7.9", "10.1.0.5"},
       true},
      {"unmatched after matched",
       {},
       kSubnets,
       {"172.16.0.1", "10.1.0.5", "172.16.0.2"},
       {},
       {"10.1.0.5", "172.16.0.1", "172.16.0.2"},
       true},
      {"a matching dead endpoint goes last",
       {},
       kSubnets,
       {"192.168.7.9", "172.16.0.1", "10.1.0.5"},
       {"192.168.7.9:7861"},
       {"10.1.0.5", "172.16.0.1", "192.168.7.9"},
       true},
      {"dead is per port",
       {},
       {},
       {"10.0.0.1@1", "10.0.0.1@2", "10.0.0.3"},
       {"10.0.0.1:1"},
       {"10.0.0.1@2", "10.0.0.3", "10.0.0.1@1"},
       false},
      {"a host name keeps the input order",
       {},
       kSubnets,
       {"10.1.0.5", "registry.example.com", "192.168.7.9"},
       {"10.1.0.5:7861"},
       {"10.1.0.5", "registry.example.com", "192.168.7.9"},
       false},
      {"one endpoint is left alone, dead or not",
       {},
       kSubnets,
       {"10.1.0.5"},
       {"10.1.0.5:7861"},
       {"10.1.0.5"},
       false},
      {"IPv6 subnets",
       {},
       {"2001:db8:2::/48", "10.0.0.0/8"},
       {"10.0.0.1", "2001:db8:1::5", "2001:db8:2::5"},
       {},
       {"2001:db8:2::5", "10.0.0.1", "2001:db8:1::5"},
       true},
      {"IPv4 matches IPv4 entries only",
       {},
       {"2001:db8::/32"},
       {"10.0.0.1", "2001:db8::5"},
       {},
       {"2001:db8::5", "10.0.0.1"},
       true},
      {"all dead",
       {},
       kSubnets,
       {"10.1.0.5", "192.168.7.9"},
       {"10.1.0.5:7861", "192.168.7.9:7861"},
       {"10.1.0.5", "192.168.7.9"},
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<IpNetwork> preferred = BuildPreferredNetworks(c.local, c.subnets);
    const int64_t before = testing::MetricValue(kEndpointMetric);
    ServiceEndpoints ordered =
        OrderEndpointsByPreference(preferred, Endpoints(c.endpoints), DeadSet(c.dead));
    EXPECT_EQ(ordered, Endpoints(c.expected));
    EXPECT_EQ(testing::MetricValue(kEndpointMetric) - before, c.counted ? 1 : 0);
  }
}

TEST(EndpointPreferenceTest, EndpointsKeepTheirFields) {
  std::vector<IpNetwork> preferred = BuildPreferredNetworks({}, {"10.1.0.0/24"});
  ServiceEndpoints endpoints = {ServiceEndpoint("172.16.0.1", 1, 'P', false),
                                ServiceEndpoint("10.1.0.5", 2, 'E', true)};
  ServiceEndpoints ordered = OrderEndpointsByPreference(preferred, endpoints, DeadSet({}));
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].traffic_encryption(), 'E');
  EXPECT_TRUE(ordered[0].use_rdma());
  EXPECT_EQ(ordered[1].traffic_encryption(), 'P');
}

// After the resolver's shutdown there is no channel to ask about liveness.
TEST(EndpointPreferenceTest, WithoutLivenessEndpointsAreOrderedByPreferenceOnly) {
  std::vector<IpNetwork> preferred = BuildPreferredNetworks({}, {"192.168.0.0/16", "10.1.0.0/24"});
  EXPECT_EQ(OrderEndpointsByPreference(
                preferred, Endpoints({"10.1.0.5", "172.16.0.1", "192.168.7.9"}), nullptr),
            Endpoints({"192.168.7.9", "10.1.0.5", "172.16.0.1"}));
}

// Endpoint texts (as Endpoint reads them) per target.
using EndpointTable = std::map<std::string, std::vector<std::string>>;

// Resolves from a fixed table and counts the calls per target.
class FakeResolution {
 public:
  explicit FakeResolution(EndpointTable table) : table_(std::move(table)) {}
  FakeResolution(const FakeResolution&) = delete;
  FakeResolution& operator=(const FakeResolution&) = delete;

  ResolveEndpointsFunction Function() {
    return [this](const std::string& target, ServiceEndpoints* endpoints) {
      ++calls_[target];
      auto it = table_.find(target);
      *endpoints = it == table_.end() ? ServiceEndpoints() : Endpoints(it->second);
    };
  }
  const std::map<std::string, int>& calls() const { return calls_; }

 private:
  EndpointTable table_;
  std::map<std::string, int> calls_;
};

TEST(EndpointPreferenceTest, ScoresTargets) {
  using Scores = std::vector<ScoredTarget>;
  struct Case {
    std::string name;
    std::vector<std::string> subnets;
    EndpointTable endpoints;
    std::set<std::string> dead;
    std::vector<std::string> targets;
    Scores expected;
    bool counted;
  };
  // Entry 0 and entry 1.
  const std::vector<std::string> kSubnets = {"10.1.0.0/24", "192.168.0.0/16"};
  const EndpointTable kAbcd = {{"B", {"172.16.0.1"}}, {"C", {"10.1.0.5"}}, {"D", {"192.168.7.9"}}};
  const Case kCases[] = {
      {"entries first, then live unmatched, then no endpoint",
       kSubnets,
       kAbcd,
       {},
       {"A", "B", "C", "D"},
       {{8, "C"}, {4, "D"}, {2, "B"}, {-1, "A"}},
       true},
      {"equal scores in descending text order",
       kSubnets,
       {{"alpha", {"10.1.0.5"}}, {"beta", {"10.1.0.6"}}},
       {},
       {"alpha", "beta"},
       {{4, "beta"}, {4, "alpha"}},
       true},
      {"equal scores, other input order",
       kSubnets,
       {{"alpha", {"10.1.0.5"}}, {"beta", {"10.1.0.6"}}},
       {},
       {"beta", "alpha"},
       {{4, "beta"}, {4, "alpha"}},
       true},
      {"a direct target scores 0 and ties with the last position",
       {},
       {{"b", {"172.16.0.1"}}, {"c", {"172.16.0.2"}}, {"d", {"172.16.0.3"}}},
       {},
       {"direct:10.0.0.1:7861", "b", "c", "d"},
       {{2, "b"}, {1, "c"}, {0, "direct:10.0.0.1:7861"}, {0, "d"}},
       false},
      {"a direct target is not matched against the entries",
       kSubnets,
       {},
       {},
       {"direct:10.1.0.5:7861", "x"},
       {{0, "direct:10.1.0.5:7861"}, {-2, "x"}},
       false},
      {"dead only and no endpoint keep their relative order",
       kSubnets,
       {{"x", {"10.1.0.5", "172.16.0.1"}}, {"z", {"172.16.0.9"}}},
       {"10.1.0.5:7861", "172.16.0.1:7861"},
       {"x", "y", "z"},
       {{0, "z"}, {-1, "x"}, {-2, "y"}},
       false},
      {"a dead matching endpoint does not count, a live one does",
       kSubnets,
       {{"x", {"10.1.0.5", "192.168.7.9"}}, {"y", {"172.16.0.1"}}},
       {"10.1.0.5:7861"},
       {"y", "x"},
       {{2, "x"}, {1, "y"}},
       true},
      {"the last live matching endpoint decides",
       kSubnets,
       {{"x", {"10.1.0.5", "192.168.7.9"}}, {"y", {"172.16.0.1", "10.1.0.6"}}},
       {},
       {"x", "y"},
       {{4, "y"}, {2, "x"}},
       true},
      {"an unparsable endpoint ends the look at that target",
       kSubnets,
       {{"x", {"registry.example.com", "10.1.0.5"}},
        {"y", {"10.1.0.6", "host"}},
        {"z", {"172.16.0.1"}}},
       {},
       {"x", "y", "z"},
       {{6, "y"}, {0, "z"}, {-1, "x"}},
       true},
      {"a repeated target keeps its first position",
       {},
       {{"a", {"172.16.0.1"}}, {"b", {"172.16.0.2"}}},
       {},
       {"b", "a", "b", "a"},
       {{1, "b"}, {0, "a"}},
       false},
  };
  // Past 16 targets the ranking leaves the stack: 17 distinct ones, one of them repeated.
  Case long_list{"a long list with a repeated target", {}, {}, {}, {}, {}, false};
  constexpr int kLongList = 17;
  for (int i = 0; i < kLongList; ++i) {
    const std::string target = "t" + std::to_string(100 + i);
    long_list.endpoints[target] = {"172.16.1." + std::to_string(i + 1)};
    long_list.targets.push_back(target);
    long_list.expected.push_back({kLongList - 1 - i, target});
  }
  long_list.targets.push_back("t103");
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  cases.push_back(long_list);
  int already_ordered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    std::vector<IpNetwork> preferred = BuildPreferredNetworks({}, c.subnets);
    FakeResolution resolution(c.endpoints);
    const int64_t before = testing::MetricValue(kTargetMetric);
    Scores scores =
        ScoreTargetsByPreference(preferred, c.targets, resolution.Function(), DeadSet(c.dead));
    EXPECT_EQ(scores, c.expected);
    EXPECT_EQ(testing::MetricValue(kTargetMetric) - before, c.counted ? 1 : 0);
    // Every distinct target without a second ':' is resolved exactly once.
    std::set<std::string> resolved;
    for (const std::string& target : c.targets) {
      if (target.find(':') == target.rfind(':')) resolved.insert(target);
    }
    EXPECT_EQ(resolution.calls().size(), resolved.size());
    for (const auto& [target, calls] : resolution.calls()) {
      EXPECT_TRUE(resolved.contains(target)) << target;
      EXPECT_EQ(calls, 1) << target;
    }
    std::vector<std::string> expected_order;
    for (const ScoredTarget& scored : c.expected) expected_order.push_back(scored.target);
    FakeResolution again(c.endpoints);
    EXPECT_EQ(OrderTargetsByPreference(preferred, c.targets, again.Function(), DeadSet(c.dead)),
              expected_order);
    // Without moving: nothing for a list in that order already, else the ordered copy.
    FakeResolution unmoved(c.endpoints);
    const std::optional<std::vector<std::string>> reordered =
        ReorderedTargets(preferred, c.targets, unmoved.Function(), DeadSet(c.dead));
    if (expected_order == c.targets) {
      EXPECT_FALSE(reordered.has_value());
      ++already_ordered;
    } else {
      EXPECT_EQ(reordered, expected_order);
    }
  }
  // Both answers of ReorderedTargets were met.
  EXPECT_GT(already_ordered, 0);
  EXPECT_LT(already_ordered, static_cast<int>(cases.size()));
}

TEST(EndpointPreferenceTest, LogsTheEndpointItCannotParse) {
  testing::LogCapture log;
  std::vector<IpNetwork> preferred = BuildPreferredNetworks({}, {});
  FakeResolution resolution(EndpointTable{{"x", {"registry.example.com"}}});
  OrderTargetsByPreference(preferred, {"x", "y"}, resolution.Function(), DeadSet({}));
  std::vector<std::string> lines = log.lines();
  auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& text) {
    return text.find("Failed to parse address ServiceEndpoint{ip_port=registry.example.com:7861") !=
           std::string::npos;
  });
  ASSERT_NE(line, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(line->rfind("[ I ", 0), 0u) << *line;
}

TEST(EndpointPreferenceTest, WithoutLivenessTargetsAreOrderedByPreferenceOnly) {
  std::vector<IpNetwork> preferred = BuildPreferredNetworks({}, {"10.1.0.0/24"});
  FakeResolution resolution(EndpointTable{{"x", {"172.16.0.1"}}, {"y", {"10.1.0.5"}}});
  EXPECT_EQ(OrderTargetsByPreference(preferred, {"x", "y", "z"}, resolution.Function(), nullptr),
            (std::vector<std::string>{"y", "x", "z"}));
}

TEST(EndpointPreferenceTest, AtMostOneTargetIsNotResolved) {
  std::vector<IpNetwork> preferred = BuildPreferredNetworks({}, {"10.1.0.0/24"});
  FakeResolution resolution(EndpointTable{{"x", {"10.1.0.5"}}});
  for (const std::vector<std::string>& targets :
       {std::vector<std::string>{}, std::vector<std::string>{"x"}}) {
    EXPECT_EQ(OrderTargetsByPreference(preferred, targets, resolution.Function(), DeadSet({})),
              targets);
    EXPECT_FALSE(
        ReorderedTargets(preferred, targets, resolution.Function(), DeadSet({})).has_value());
  }
  EXPECT_TRUE(resolution.calls().empty());
}

TEST(EndpointPreferenceTest, ResolutionErrorsReachTheCaller) {
  std::vector<IpNetwork> preferred = BuildPreferredNetworks({}, {});
  const int64_t before = testing::MetricValue(kTargetMetric);
  EXPECT_THROW(
      OrderTargetsByPreference(
          preferred, {"x", "y"},
          [](const std::string&, ServiceEndpoints*) { throw std::runtime_error("resolver down"); },
          DeadSet({})),
      std::runtime_error);
  EXPECT_EQ(testing::MetricValue(kTargetMetric), before);
}

// The lists of a busy client repeat: the scores of the same lists, asked again in any order
// and across more addresses than a thread keeps parsed, are those of the first time, and an
// address that does not parse is logged every time it is met.
TEST(EndpointPreferenceTest, RepeatedListsScoreAsTheFirstTime) {
  const std::vector<IpNetwork> preferred =
      BuildPreferredNetworks({}, {"10.1.0.0/24", "192.168.0.0/16"});
  EndpointTable table;
  std::vector<std::string> all;
  const char* const kPrefixes[] = {"10.1.0.", "192.168.3.", "172.16.0."};
  for (int i = 0; i < 12; ++i) {
    const std::string target = "t" + std::to_string(i);
    const std::string address = kPrefixes[i % 3] + std::to_string(10 + i);
    // Two ports of one address, and a second address for some.
    table[target] = {address + "@" + std::to_string(7000 + i), address + "@7861"};
    if (i % 4 == 0) table[target].push_back("10.1.0." + std::to_string(100 + i));
    all.push_back(target);
  }
  table["bad"] = {"no-such-host.invalid"};
  FakeResolution resolution(table);
  const std::vector<std::vector<std::string>> kLists = {{"t0", "t1", "t2"},
                                                        {"t3", "t4", "t5", "bad"},
                                                        {"t6", "t7", "t8"},
                                                        {"t9", "t10", "t11"},
                                                        all,
                                                        {"t11", "t0", "t5", "bad", "t2"}};
  std::vector<std::vector<ScoredTarget>> first;
  for (const std::vector<std::string>& list : kLists) {
    first.push_back(ScoreTargetsByPreference(preferred, list, resolution.Function(), DeadSet({})));
  }
  for (int round = 0; round < 3; ++round) {
    testing::LogCapture log;
    for (size_t k = kLists.size(); k-- > 0;) {
      EXPECT_EQ(ScoreTargetsByPreference(preferred, kLists[k], resolution.Function(),
                                         DeadSet({"172.16.0.12:7861"})),
                ScoreTargetsByPreference(preferred, kLists[k], resolution.Function(),
                                         DeadSet({"172.16.0.12:7861"})))
          << k;
      EXPECT_EQ(ScoreTargetsByPreference(preferred, kLists[k], resolution.Function(), DeadSet({})),
                first[k])
          << "round " << round << ", list " << k;
    }
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find(
                                         "Failed to parse address "
                                         "ServiceEndpoint{ip_port=no-such-host.invalid") !=
                                     std::string::npos;
                            }),
              6)
        << ::testing::PrintToString(lines);
  }
}

}  // namespace endpoint_preference_test
}  // namespace kelvane::rpc
