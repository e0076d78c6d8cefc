// The back-off wait and the erasure-coding options and metrics it shares with the leases.
#include "ec/ec_back_off.h"

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "ec/ec_options.h"
#include "testing/test_operation_context.h"

namespace kelvane {
namespace ec_back_off_test {

// The returned value is the delay for the next wait, 1.5 times the one passed in: 0.05 s gives
// 0.075 s.
TEST(EcBackOffTest, SubSecondDelaysAreWaitedAndGrow) {
  const int64_t waited_before = GetEcMetrics().waited_for_devices.Get();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FLOAT_EQ(BackOff("f", 0.05f), 0.075f);
  // Only a lower bound is checked, because a busy machine can stretch the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // The counter outlives a single test, so it is compared with its earlier value, while the gauge
  // must be back at zero.
  EXPECT_EQ(GetEcMetrics().waited_for_devices.Get(), waited_before + 1);
  EXPECT_EQ(GetEcMetrics().waiting_for_devices.Get(), 0);
  // Growth is by multiplication, so a delay of zero stays zero.
  EXPECT_FLOAT_EQ(BackOff("f", 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(BackOff("f", false, 0.001f), 0.0015f);
}

TEST(EcBackOffTest, InterruptionEndsTheWaitWithEintr) {
  // An interrupted operation ends a long wait after its first slice of a second.
  testing::TestOperationContext context;
  context.Cancel();
  SetCurrentOperationContext(&context);
  try {
    BackOff("file-x", 100.0f);
    FAIL();
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINTR);
    EXPECT_STREQ(e.what(), "Operation interrupted file-x");
  }
  // The context is a local of this test, so its registration must not outlast it.
  ClearCurrentOperationContext();
  // Leaving the wait by exception must still take it off the gauge.
  EXPECT_EQ(GetEcMetrics().waiting_for_devices.Get(), 0);
}

TEST(EcOptionsTest, OptionsHaveTheirDefaultsAndTakeFloatDelays) {
  // These read the live options, so a test that changes one without restoring it can break the
  // checks.
  EXPECT_EQ(kEcEstimatedRoundTripTimeMs.Get(), 250);
  EXPECT_EQ(kEcLeaseRenewalIntervalMs.Get(), 15000);
  EXPECT_EQ(kEcThrottleAfterNumAttempts.Get(), 10);
  EXPECT_EQ(kEcInteractiveTimeToWaitS.Get(), 15);
  EXPECT_EQ(kEcMaxCancelTimeoutMs.Get(), 1000);
  EXPECT_TRUE(kEcThrowOnIllegalStateOnDebug.Get());
  EXPECT_TRUE(kEcInitialRetryDelay.SetValueFromString("2.5"));
  EXPECT_FLOAT_EQ(kEcInitialRetryDelay.Get(), 2.5f);
  kEcInitialRetryDelay.Set(1.0f);
}

TEST(EcOptionsTest, BlockedWaitingUsersAreBounded) {
  CountBlockedWaitingForLease("");
  EXPECT_GE(GetEcMetrics().blocked_waiting_for_lease.Get("username=unknown"), 1);
  // User names become metric labels, so their number is capped: 1100 distinct names exceed the
  // cap, and late ones such as user1099 are counted under "other" without an entry of their own.
  for (int i = 0; i < 1100; ++i) CountBlockedWaitingForLease("user" + std::to_string(i));
  EXPECT_GE(GetEcMetrics().blocked_waiting_for_lease.Get("username=other"), 1);
  EXPECT_EQ(GetEcMetrics().blocked_waiting_for_lease.Get("username=user1099"), 0);
}

}  // namespace ec_back_off_test
}  // namespace kelvane
