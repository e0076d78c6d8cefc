/*
 * Runs name resolution, domain splitting and local host name lookup against the machine's own
 * resolver, so localhost and loopback must work where the tests run. Resolution returns a set of
 * address texts and adds to a shared latency histogram, which is therefore read as a difference.
 * The local name override is shared too, so the test that sets it also undoes it.
 */
#include "net/host_name.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include "net/resolve_latency.h"
#include "testing/log_capture.h"
#include "util/logging.h"

namespace kelvane {
namespace host_name_test {

TEST(HostNameTest, Ipv4LiteralIsReturnedAsGiven) {
  EXPECT_EQ(ResolveHostname("127.0.0.1"), std::set<std::string>{"127.0.0.1"});
}

TEST(HostNameTest, Ipv6LiteralComesBackInCanonicalForm) {
  EXPECT_EQ(ResolveHostname("::1"), std::set<std::string>{"::1"});
  EXPECT_EQ(ResolveHostname("0:0:0::0:1"), std::set<std::string>{"::1"});
}

TEST(HostNameTest, LocalhostResolvesToEachAddressOnce) {
  std::set<std::string> addresses = ResolveHostname("localhost");
  EXPECT_TRUE(addresses.contains("127.0.0.1"));
  // Without hints the lookup gives every address once per socket type.
  struct addrinfo* results = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, nullptr, &results), 0);
  size_t raw_count = 0;
  for (struct addrinfo* result = results; result != nullptr; result = result->ai_next) {
    ++raw_count;
  }
  freeaddrinfo(results);
  EXPECT_LT(addresses.size(), raw_count);
}

TEST(HostNameTest, EmptyNameResolvesToNothing) {
  // Must exist before the lookup, or the warning would go uncounted.
  testing::LogCapture log;
  EXPECT_TRUE(ResolveHostname("").empty());
  EXPECT_EQ(log.Count("Could not resolve : "), 1);
}

// Sums the buckets, since a lookup may land in a different one each time depending on how long it
// took.
int64_t CountResolutions() {
  const LatencyHistogramMetric& histogram = GetDnsResolveLatencyMetric();
  int64_t count = 0;
  for (size_t i = 0; i < histogram.bounds().size(); ++i) count += histogram.GetBucketCount(i);
  return count;
}

// A numeric literal counts as a resolution just like a name.
TEST(HostNameTest, EveryResolutionIsTimed) {
  int64_t before = CountResolutions();
  ResolveHostname("127.0.0.1");
  ResolveHostname("localhost");
  EXPECT_EQ(CountResolutions(), before + 2);
}

// The cut is at the first dot: "node1.example.org" gives "example.org", not "org".
TEST(HostNameTest, DomainName) {
  struct Case {
    const char* hostname;
    const char* domain;
  };
  const Case kCases[] = {
      {"node1.example.org", "example.org"},
      {"node1", ""},
      {"node1.", ""},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(GetDomainName(c.hostname), c.domain) << c.hostname;
}

TEST(HostNameTest, LocalHostnameIsTheCanonicalNameOrTheOverride) {
  std::string canonical = GetLocalHostname();
  EXPECT_FALSE(canonical.empty());
  EXPECT_FALSE(ResolveHostname(canonical).empty()) << canonical;

  // Setting an override asserts that logging is initialised, so this has to come first.
  Logging::Get()->InitializeConsoleIfNeeded(kLogWarning);
  SetLocalHostnameOverride("node1.example.org");
  EXPECT_EQ(GetLocalHostname(), "node1.example.org");
  EXPECT_EQ(GetLocalDomainName(), "example.org");
  SetLocalHostnameOverride("");
  EXPECT_EQ(GetLocalHostname(), canonical);
}

TEST(HostNameDeathTest, OverrideNeedsInitialisedLogging) {
  // The death test runs in a fresh process, where logging was never initialised.
  EXPECT_DEATH(SetLocalHostnameOverride("x"),
               "Assertion has failed Logging::Get\\(\\)->IsInitialized\\(\\)");
}

// Tests membership only, because the other interfaces differ between machines.
TEST(HostNameTest, InterfaceAddressesHoldLoopback) {
  std::set<std::string> addresses = GetLocalInterfaceAddresses();
  EXPECT_TRUE(addresses.contains("127.0.0.1"));
}

}  // namespace host_name_test
}  // namespace kelvane
