// The resolver's target cache: what counts as a changed answer, the refresh passes over the
// positive and the negative entries, the uncached-target query, the registry resolution text,
// the refresh times on the process clock and the two TTL settings.
#include "rpc/target_cache.h"

#include <algorithm>
#include <latch>
#include <thread>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "time/clock.h"

namespace kelvane::rpc {
namespace target_cache_test {

// RESOLVED does not promise endpoints: the tests below also store it with an empty list, and the
// refresh passes then treat the entry as negative, like NO_ENTITY.
constexpr auto RESOLVED = ResolveTargetResult::RESOLVED;
constexpr auto NO_ENTITY = ResolveTargetResult::NO_ENTITY;

// Puts the result of a refresh pass into a fixed order, so that tests comparing several targets do
// not depend on the order in which the cache returns them.
std::vector<std::string> Sorted(std::vector<std::string> targets) {
  std::sort(targets.begin(), targets.end());
  return targets;
}

// Whether the cache holds `target`; like any query, this marks a held entry used.
bool Has(TargetCache* cache, const std::string& target) {
  // The list must start out empty, since GetUncachedTargets aborts on a list that already has
  // elements.
  std::vector<std::string> not_cached;
  cache->GetUncachedTargets({target}, &not_cached);
  return not_cached.empty();
}

TEST(TargetCacheTest, UpdateReportsChangesOfResultAndAddressesOnly) {
  const ServiceEndpoints kAB = {ServiceEndpoint("a", 1), ServiceEndpoint("b", 2)};
  const struct {
    const char* name;
    ResolveTargetResult result;
    ServiceEndpoints endpoints;
    // Expected return of the second Update, measured against a stored RESOLVED answer with
    // endpoints a:1 and b:2. The comparison goes position by position, so the same two endpoints
    // swapped count as a change.
    bool changed;
  } kCases[] = {
      {"same answer", RESOLVED, kAB, false},
      {"other result", NO_ENTITY, kAB, true},
      {"endpoint less", RESOLVED, {ServiceEndpoint("a", 1)}, true},
      {"endpoint more", RESOLVED, {ServiceEndpoint("a", 1), ServiceEndpoint("b", 2),
                                   ServiceEndpoint("c", 3)}, true},
      {"other port", RESOLVED, {ServiceEndpoint("a", 1), ServiceEndpoint("b", 3)}, true},
      {"other address", RESOLVED, {ServiceEndpoint("a", 1), ServiceEndpoint("c", 2)}, true},
      {"other order", RESOLVED, {ServiceEndpoint("b", 2), ServiceEndpoint("a", 1)}, true},
      {"no endpoints", RESOLVED, {}, true},
      {"other encryption, RDMA and QoS", RESOLVED,
       {ServiceEndpoint("a", 1, 'E', true, QosSettings(1, 2, 3)), ServiceEndpoint("b", 2, 'P', false)},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TargetCache cache;
    EXPECT_TRUE(cache.Update("t", RESOLVED, kAB));  // new
    EXPECT_EQ(cache.Update("t", c.result, c.endpoints), c.changed);
    // The new answer is stored whether it counted as a change or not.
    ServiceEndpoints endpoints;
    // Starts as the opposite of what most rows expect, so a RESOLVED seen afterwards must have
    // been written by Lookup.
    ResolveTargetResult result = NO_ENTITY;
    ASSERT_TRUE(cache.Lookup("t", &endpoints, &result));
    EXPECT_EQ(result, c.result);
    // A size mismatch has to stop the test here, because the loop below indexes both lists by the
    // same position.
    ASSERT_EQ(endpoints.size(), c.endpoints.size());
    for (size_t i = 0; i < endpoints.size(); ++i) {
      EXPECT_EQ(endpoints[i], c.endpoints[i]);
      // Endpoint equality covers address and port alone, so the remaining fields need their own
      // checks. They matter for the last row: Update returns false there, yet the new encryption,
      // RDMA and QoS values must have replaced the old ones.
      EXPECT_EQ(endpoints[i].traffic_encryption(), c.endpoints[i].traffic_encryption());
      EXPECT_EQ(endpoints[i].use_rdma(), c.endpoints[i].use_rdma());
      EXPECT_EQ(endpoints[i].qos_settings(), c.endpoints[i].qos_settings());
    }
  }
}

TEST(TargetCacheTest, ATargetThatBecomesResolvableIsLoggedOnce) {
  // The endpoints are joined by a bare comma, with no space after it.
  const std::string kMessage =
      "Resolver: resolved address for previously unresolvable target mrc1: 10.0.0.1:7861,10.0.0.2:7861";
  const ServiceEndpoints endpoints = {ServiceEndpoint("10.0.0.1", 7861),
                                      ServiceEndpoint("10.0.0.2", 7861)};
  testing::LogCapture log;
  TargetCache cache;
  EXPECT_TRUE(cache.Update("mrc1", RESOLVED, endpoints));  // new, not "previously unresolvable"
  // Going from resolved to unresolvable is a change but does not produce the message; it sets up
  // the negative entry that the next resolved answer replaces.
  EXPECT_TRUE(cache.Update("mrc1", NO_ENTITY, {}));
  EXPECT_EQ(log.Count("previously unresolvable"), 0);
  EXPECT_TRUE(cache.Update("mrc1", RESOLVED, endpoints));
  // The entry is already resolved by now, so repeating the answer is neither a change nor a reason
  // to log again.
  EXPECT_FALSE(cache.Update("mrc1", RESOLVED, endpoints));
  EXPECT_EQ(log.Count(kMessage), 1);
  // Counting the fragment as well as the full text shows that no second line with other endpoints
  // was written.
  EXPECT_EQ(log.Count("previously unresolvable"), 1);
}

TEST(TargetCacheTest, LookupCopiesTheEntry) {
  TargetCache cache;
  // Both outputs are filled beforehand so that a miss can be seen to leave them alone. Callers
  // must go by the return value, since stale contents look like an answer.
  ServiceEndpoints endpoints = {ServiceEndpoint("x", 9)};
  ResolveTargetResult result = NO_ENTITY;
  EXPECT_FALSE(cache.Lookup("t", &endpoints, &result));
  EXPECT_EQ(endpoints.size(), 1u);  // untouched on a miss
  EXPECT_EQ(result, NO_ENTITY);

  cache.Update("t", RESOLVED, {ServiceEndpoint("a", 1)});
  cache.Update("gone", NO_ENTITY, {});
  EXPECT_TRUE(cache.Lookup("t", &endpoints, &result));
  EXPECT_EQ(endpoints, ServiceEndpoints{ServiceEndpoint("a", 1)});
  EXPECT_EQ(result, RESOLVED);
  // A negative entry is a hit. The return value says whether the target is cached; whether it can
  // be reached follows from the result and the endpoints, which are overwritten with an empty list
  // here.
  EXPECT_TRUE(cache.Lookup("gone", &endpoints, &result));
  EXPECT_TRUE(endpoints.empty());
  EXPECT_EQ(result, NO_ENTITY);
  // Keys are compared byte for byte.
  EXPECT_FALSE(cache.Lookup("T", &endpoints, &result));
  EXPECT_FALSE(cache.Lookup("t ", &endpoints, &result));

  // LookupUnmutexed leaves the locking to its caller, so the cache's mutex is held around the
  // call. The lock lasts to the end of the test.
  MutexLock lock(cache.mutex());
  EXPECT_TRUE(cache.LookupUnmutexed("t", &endpoints, &result));
  EXPECT_EQ(endpoints, ServiceEndpoints{ServiceEndpoint("a", 1)});
}

// The argument picks the kind: false for entries with endpoints, true for those without, whatever
// their result. A pass returns the entries used since the previous pass of that kind and clears
// their mark. Unused positive entries stay in the cache, unused negative ones are removed.
TEST(TargetCacheTest, RefreshPassesReturnUsedEntriesAndDropUnusedNegativeOnes) {
  TargetCache cache;
  EXPECT_TRUE(cache.GetTargetsToRefresh(false).empty());
  EXPECT_TRUE(cache.GetTargetsToRefresh(true).empty());

  const ServiceEndpoints one = {ServiceEndpoint("a", 1)};
  cache.Update("p1", RESOLVED, one);
  cache.Update("p2", RESOLVED, one);
  cache.Update("n1", RESOLVED, {});  // exists, no endpoint at the moment
  cache.Update("n2", NO_ENTITY, {});

  // Insertion counts as use, so the first pass of each kind returns every entry of its kind.
  EXPECT_EQ(Sorted(cache.GetTargetsToRefresh(false)), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(Sorted(cache.GetTargetsToRefresh(true)), (std::vector<std::string>{"n1", "n2"}));

  // Nothing was used since: the positive entries stay without refresh, the negative ones go.
  EXPECT_TRUE(cache.GetTargetsToRefresh(false).empty());
  // This second negative pass returns nothing but has an effect: it removes n1 and n2, as the Has
  // checks below confirm. Those checks come after the passes because asking would itself have
  // marked the entries used.
  EXPECT_TRUE(cache.GetTargetsToRefresh(true).empty());
  EXPECT_TRUE(Has(&cache, "p1"));
  EXPECT_TRUE(Has(&cache, "p2"));
  EXPECT_FALSE(Has(&cache, "n1"));
  EXPECT_FALSE(Has(&cache, "n2"));
  // Has asked for p1 and p2, which counts as use.
  EXPECT_EQ(Sorted(cache.GetTargetsToRefresh(false)), (std::vector<std::string>{"p1", "p2"}));

  // A used negative entry survives one pass more; an update keeps the flag as it was.
  cache.Update("n3", NO_ENTITY, {});
  // The insertion mark lets n3 through this pass, which also clears it. Without a lookup in
  // between, the next negative pass drops the entry.
  EXPECT_EQ(cache.GetTargetsToRefresh(true), std::vector<std::string>{"n3"});
  // If storing a refresh's answer counted as use, every negative entry would keep itself alive
  // through its own refreshes.
  EXPECT_FALSE(cache.Update("n3", NO_ENTITY, {}));  // the refresh's answer: not a use
  EXPECT_TRUE(cache.GetTargetsToRefresh(true).empty());
  EXPECT_FALSE(Has(&cache, "n3"));

  // Only a lookup marks use again; an entry changes kind with its endpoints.
  ServiceEndpoints endpoints;
  ResolveTargetResult result;
  ASSERT_TRUE(cache.Lookup("p1", &endpoints, &result));
  // The last positive pass cleared p2's mark, and this update empties its endpoints without
  // setting the mark again. So p2 is now an unused negative entry: the positive pass skips it and
  // the negative pass removes it.
  cache.Update("p2", RESOLVED, {});
  EXPECT_EQ(cache.GetTargetsToRefresh(false), std::vector<std::string>{"p1"});
  EXPECT_TRUE(cache.GetTargetsToRefresh(true).empty());  // p2 unused: dropped
  EXPECT_FALSE(Has(&cache, "p2"));
}

TEST(TargetCacheTest, GetUncachedTargetsKeepsInputOrderAndMarksHeldEntriesUsed) {
  TargetCache cache;
  std::vector<std::string> not_cached;
  cache.GetUncachedTargets({"c", "a", "b"}, &not_cached);
  EXPECT_EQ(not_cached, (std::vector<std::string>{"c", "a", "b"}));

  cache.Update("a", RESOLVED, {ServiceEndpoint("a", 1)});
  cache.Update("n", NO_ENTITY, {});
  // These two passes use up the marks that insertion gave to a and n. What the passes at the end
  // return is then due to the query alone.
  cache.GetTargetsToRefresh(false);
  cache.GetTargetsToRefresh(true);
  not_cached.clear();
  cache.GetUncachedTargets({"c", "a", "n", "b"}, &not_cached);
  // The unresolvable target n is missing from the list because a cached negative answer counts as
  // held; asking the resolver about it again is left to the refresh pass.
  EXPECT_EQ(not_cached, (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(cache.GetTargetsToRefresh(false), std::vector<std::string>{"a"});
  EXPECT_EQ(cache.GetTargetsToRefresh(true), std::vector<std::string>{"n"});
}

// The output list must be given and must be empty. The second pattern escapes the parentheses
// because the expected text is a regular expression.
TEST(TargetCacheDeathTest, GetUncachedTargetsNeedsAnEmptyList) {
  TargetCache cache;
  EXPECT_DEATH(cache.GetUncachedTargets({"a"}, nullptr), "not_cached != nullptr");
  std::vector<std::string> full = {"x"};
  EXPECT_DEATH(cache.GetUncachedTargets({"a"}, &full), "not_cached->empty\\(\\)");
}

TEST(TargetCacheTest, InvalidateForgetsTheTarget) {
  TargetCache cache;
  cache.Update("a", RESOLVED, {ServiceEndpoint("a", 1)});
  cache.Update("b", RESOLVED, {ServiceEndpoint("b", 1)});
  cache.Invalidate("a");
  // Invalidating an unknown target does nothing.
  cache.Invalidate("never stored");
  EXPECT_FALSE(Has(&cache, "a"));
  EXPECT_TRUE(Has(&cache, "b"));
  // The forgotten target must be gone from the refresh pass too, or a refresh would go on asking
  // for it.
  EXPECT_EQ(cache.GetTargetsToRefresh(false), std::vector<std::string>{"b"});
}

// The text moves from empty to "set to" once addresses are given, and to "resolved to" once an
// answer for the registry target is stored.
TEST(TargetCacheTest, RegistryResolutionText) {
  TargetCache cache;
  EXPECT_EQ(cache.GetRegistryResolution(), "");
  cache.SetRegistryAddresses("r1:7861,r2:7861");
  EXPECT_EQ(cache.GetRegistryResolution(), "set to r1:7861,r2:7861");

  const struct {
    const char* target;
    ServiceEndpoints endpoints;
    const char* text;
  } kSteps[] = {
      {"registry:", {ServiceEndpoint("10.0.0.1", 7861), ServiceEndpoint("10.0.0.2", 7862)},
       "resolved to 10.0.0.1:7861,10.0.0.2:7862"},
      // Only the exact target counts.
      {"registry:x", {ServiceEndpoint("10.0.0.9", 1)}, "resolved to 10.0.0.1:7861,10.0.0.2:7862"},
      {"registry-client:", {ServiceEndpoint("10.0.0.9", 1)},
       "resolved to 10.0.0.1:7861,10.0.0.2:7862"},
      {"Registry:", {ServiceEndpoint("10.0.0.9", 1)}, "resolved to 10.0.0.1:7861,10.0.0.2:7862"},
      {"registry:", {}, "resolved to "},
  };
  // All steps share one cache and their order matters: the three similar names must leave the text
  // of the first step in place, and the last step shows that an empty answer does replace it.
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.target);
    cache.Update(step.target, RESOLVED, step.endpoints);
    EXPECT_EQ(cache.GetRegistryResolution(), step.text);
  }
}

TEST(TargetCacheTest, RefreshTimesAreSteadyCoarseReadingsPerKind) {
  // The fake clock goes in before the cache is built and used, so that each reading comes from the
  // times set below.
  FakeClock::Install();
  TargetCache cache;
  EXPECT_EQ(cache.GetLastPositiveRefreshTime(), TargetCache::kNeverRefreshed);
  EXPECT_EQ(cache.GetLastNegativeRefreshTime(), TargetCache::kNeverRefreshed);
  FakeClock::SetMillis(5000);
  cache.SetLastRefreshTime(false);
  // Refresh times are in nanoseconds: 5000 ms times 1,000,000 is 5,000,000,000. That exceeds a
  // 32-bit int, hence the LL suffix.
  EXPECT_EQ(cache.GetLastPositiveRefreshTime(), 5000LL * 1000000);
  EXPECT_EQ(cache.GetLastNegativeRefreshTime(), TargetCache::kNeverRefreshed);
  FakeClock::SetMillis(7000);
  // Stamping the negative pass must leave the positive time at 5000 ms, since the two kinds are
  // refreshed on separate schedules.
  cache.SetLastRefreshTime(true);
  EXPECT_EQ(cache.GetLastPositiveRefreshTime(), 5000LL * 1000000);
  EXPECT_EQ(cache.GetLastNegativeRefreshTime(), 7000LL * 1000000);
  // The fake clock is shared by the process and must be taken out again for later tests. The
  // checks above are all EXPECT, so a failed one still gets here.
  FakeClock::Shutdown();
}

// A number outside the enum, above or below it, is taken as RESOLVED and logged with its value;
// the two known numbers convert without that message.
TEST(TargetCacheTest, ResultNumbersConvertSafely) {
  const struct {
    int value;
    ResolveTargetResult expected;
    bool logged;
  } kCases[] = {
      {0, RESOLVED, false}, {1, NO_ENTITY, false}, {2, RESOLVED, true}, {-1, RESOLVED, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    testing::LogCapture log;
    EXPECT_EQ(ConvertResolveTargetResult(c.value), c.expected);
    EXPECT_EQ(log.Count("Unknown target resolution result " + std::to_string(c.value)),
              c.logged ? 1 : 0);
  }
}

TEST(TargetCacheTest, ConcurrentAnswersLookupsAndPassesKeepEveryEntryWhole) {
  // Answers, lookups, invalidations and passes from several threads at once, as resolver
  // completions, senders and timers make them: every lookup sees one whole answer.
  TargetCache cache;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // Holds the threads back until all have started, so that their rounds overlap. The count must
  // equal the number of threads, or they would wait forever.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The cache and the latch can be
    // captured by reference since the threads are joined before either goes out of scope.
    threads.emplace_back([&cache, &start, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::string target = "t" + std::to_string(i % 16);
        // Ranges over 1 to 3 and differs between neighbouring threads in the same round, so
        // answers of different sizes compete for one target. For i = 5 and t = 2 it is 1 + 7 % 3 =
        // 2, giving two endpoints with port 2.
        const uint16_t port = static_cast<uint16_t>(1 + (i + t) % 3);
        // An answer has `port` endpoints, all with that port.
        ServiceEndpoints answer(port, ServiceEndpoint("h", port));
        // In five successive rounds a thread makes two updates, one lookup, one pass and one
        // invalidation. The offset t makes threads in the same round do different things to the
        // same target.
        switch ((i + t) % 5) {
          case 0:
          case 1:
            cache.Update(target, RESOLVED, answer);
            break;
          case 2: {
            ServiceEndpoints endpoints;
            ResolveTargetResult result;
            // A miss is normal here, as the target may not be stored yet or may just have been
            // invalidated.
            if (cache.Lookup(target, &endpoints, &result)) {
              ASSERT_FALSE(endpoints.empty());
              // Size and port were equal when the answer was built, so three endpoints with port 2
              // in front would mean that two answers were mixed.
              EXPECT_EQ(endpoints.size(), endpoints.front().port());
            }
            break;
          }
          case 3:
            // Even rounds run the negative pass. Every stored answer has at least one endpoint, so
            // it finds nothing to drop and entries disappear through Invalidate alone.
            cache.GetTargetsToRefresh(i % 2 == 0);
            break;
          default:
            cache.Invalidate(target);
        }
      }
    });
  }
  // From here on the cache is used by one thread, so the query and the pass below see the same set
  // of entries.
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> targets;
  for (int i = 0; i < 16; ++i) targets.push_back("t" + std::to_string(i));
  std::vector<std::string> not_cached;
  cache.GetUncachedTargets(targets, &not_cached);
  // Every held entry was just marked used, so the positive pass returns exactly them.
  EXPECT_EQ(cache.GetTargetsToRefresh(false).size(), targets.size() - not_cached.size());
}

// Resolved entries default to 21600 s, which is six hours, and unresolvable ones to 20 s, so a
// target that appears later is not held back for long by an old negative answer.
TEST(TargetCacheTest, TtlSettingsAreRegisteredWithTheirDefaultsAndHelp) {
  const struct {
    const GlobalConstant<int>* constant;
    const char* name;
    int value;
    const char* help;
  } kCases[] = {
      {&kRpcTargetCacheTtlS, "rpc-target-cache-ttl-s", 21600,
       "TTL (s) of resolved RPC target cache entries"},
      {&kRpcNegativeTargetCacheTtlS, "rpc-negative-target-cache-ttl-s", 20,
       "TTL (s) of unresolvable RPC target cache entries"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.constant->GetName(), c.name);
    EXPECT_EQ(c.constant->GetDefault(), c.value);
    EXPECT_EQ(GetGlobalConstantDefaultValue(c.name), std::to_string(c.value));
    // The false argument turns off matching by prefix, so the option has to be registered under
    // exactly this name. An unknown name gives null, which the assertion stops before the
    // description is read.
    const auto* option = GetInternalOptions().find_nothrow(c.name, false);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->description(), c.help);
  }
}

}  // namespace target_cache_test
}  // namespace kelvane::rpc
