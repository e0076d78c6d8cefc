#include "file/read_latency.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "time/clock.h"

namespace kelvane::file::read_latency_test {
namespace {

class ReadLatencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetMillis(1000);
  }
  void TearDown() override { FakeClock::Shutdown(); }
};

TEST_F(ReadLatencyTest, TimerCompletesItsFutureOnceAtTheLatestWhenDestroyed) {
  ReadLatencyFuture measured;
  ReadLatencyFuture explicit_value;
  {
    ReadLatencyTimer timer;
    measured = timer.GetFuture();
    EXPECT_TRUE(measured.valid());
    EXPECT_FALSE(measured.IsReady());
    EXPECT_EQ(measured.Get(), -1);
    FakeClock::SetMillis(1003);
  }
  EXPECT_TRUE(measured.IsReady());
  EXPECT_EQ(measured.Get(), 3000000);
  {
    ReadLatencyTimer timer;
    explicit_value = timer.GetFuture();
    timer.Complete(42);
    timer.Complete(43);
    FakeClock::SetMillis(2000);
  }
  EXPECT_EQ(explicit_value.Get(), 42);
  EXPECT_FALSE(ReadLatencyFuture().valid());
  EXPECT_FALSE(ReadLatencyFuture().IsReady());
  EXPECT_EQ(ReadLatencyFuture::Ready(-5).Get(), 0);
}

}  // namespace
}  // namespace kelvane::file::read_latency_test
