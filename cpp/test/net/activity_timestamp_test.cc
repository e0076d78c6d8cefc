#include "net/activity_timestamp.h"

#include <gtest/gtest.h>

#include "time/clock.h"

namespace kelvane {
namespace activity_timestamp_test {

class ActivityTimestampTest : public ::testing::Test {
 protected:
  ActivityTimestampTest() { FakeClock::Install(); }
  ~ActivityTimestampTest() override { FakeClock::Shutdown(); }
};

TEST_F(ActivityTimestampTest, IsStaleOnlyWithWaitingRequestsAfterFifteenSeconds) {
  FakeClock::SetMillis(1000);
  ActivityTimestamp timestamp;
  timestamp.Reset();
  FakeClock::SetMillis(1000 + 15000);
  EXPECT_FALSE(timestamp.IsStale(1));  // exactly 15 s is not more
  FakeClock::SetMillis(1000 + 15001);
  EXPECT_TRUE(timestamp.IsStale(1));
  EXPECT_FALSE(timestamp.IsStale(0));
  EXPECT_FALSE(timestamp.IsStale(-1));
  EXPECT_EQ(timestamp.Touch(), 1000 * 1000000LL);
  EXPECT_FALSE(timestamp.IsStale(1));
}

}  // namespace activity_timestamp_test
}  // namespace kelvane
