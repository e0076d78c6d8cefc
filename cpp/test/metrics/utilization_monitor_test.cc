#include "metrics/utilization_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/log_capture.h"
#include "time/clock.h"

namespace kelvane {
namespace utilization_monitor_test {

// Runs every test on a fake clock that starts well after time 0.
class UtilizationMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    Advance(1000);
    monitor_.Refresh();  // measures from time 0: idle
    EXPECT_EQ(monitor_.GetUtilization(), 0);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  void Advance(int64_t millis) {
    now_ms_ += millis;
    FakeClock::SetMillis(now_ms_);
  }

  int64_t now_ms_ = 0;
  UtilizationMonitor monitor_;
};

TEST_F(UtilizationMonitorTest, BusyThroughoutConvergesTowardsFull) {
  monitor_.Enter();
  Advance(100);
  monitor_.Refresh();
  EXPECT_EQ(monitor_.GetUtilization(), 819);  // (0 + 4 * 1024 + 2) / 5
  Advance(100);
  monitor_.Refresh();
  EXPECT_EQ(monitor_.GetUtilization(), 983);  // (819 + 4 * 1024 + 2) / 5
  EXPECT_DOUBLE_EQ(monitor_.GetUtilizationFraction(), 983.0 / 1024);
  monitor_.Leave();
  Advance(100);
  monitor_.Refresh();
  EXPECT_EQ(monitor_.GetUtilization(), 197);  // (983 + 0 + 2) / 5
}

TEST_F(UtilizationMonitorTest, OnlyIdleBusyTransitionsAreTimed) {
  enum Op { kEnter, kLeave, kWait };
  struct Step {
    Op op;
    int64_t ms = 0;
  };
  // Each case spans one 100 ms interval; the refresh folds its sample into 0.
  const struct {
    const char* name;
    std::vector<Step> steps;
    int64_t sample;
  } kCases[] = {
      {"idle", {{kWait, 100}}, 0},
      {"half busy", {{kEnter}, {kWait, 50}, {kLeave}, {kWait, 50}}, 512},
      {"nested activities are one period",
       {{kEnter}, {kWait, 10}, {kEnter}, {kWait, 10}, {kLeave}, {kWait, 10}, {kLeave}, {kWait, 70}},
       307},
      {"two periods add up",
       {{kEnter}, {kWait, 25}, {kLeave}, {kWait, 25}, {kEnter}, {kWait, 25}, {kLeave}, {kWait, 25}},
       512},
  };
  for (const auto& c : kCases) {
    UtilizationMonitor monitor;
    monitor.Refresh();
    for (const Step& step : c.steps) {
      if (step.op == kEnter) monitor.Enter();
      if (step.op == kLeave) monitor.Leave();
      if (step.op == kWait) Advance(step.ms);
    }
    monitor.Refresh();
    EXPECT_EQ(monitor.GetUtilization(), (4 * c.sample + 2) / 5) << c.name;
    EXPECT_EQ(monitor.active(), 0) << c.name;
  }
}

TEST_F(UtilizationMonitorTest, RefreshSplitsAnOpenPeriodAtTheRefresh) {
  Advance(50);
  monitor_.Enter();
  Advance(50);
  monitor_.Refresh();  // half of this interval busy
  EXPECT_EQ(monitor_.GetUtilization(), (0 + 4 * 512 + 2) / 5);
  Advance(25);
  monitor_.Leave();
  Advance(75);
  monitor_.Refresh();  // a quarter of this one; the first half is not counted twice
  EXPECT_EQ(monitor_.GetUtilization(), (410 + 4 * 256 + 2) / 5);
}

TEST_F(UtilizationMonitorTest, RefreshAtTheSameInstantIsRefused) {
  monitor_.Enter();
  Advance(100);
  monitor_.Refresh();
  testing::LogCapture log;
  monitor_.Refresh();
  EXPECT_EQ(log.Count("UtilizationMonitor::Refresh called too fast, ignoring refresh"), 1);
  EXPECT_EQ(monitor_.GetUtilization(), 819);
  // The refused refresh left the interval open: the next sample still covers it.
  Advance(100);
  monitor_.Refresh();
  EXPECT_EQ(monitor_.GetUtilization(), 983);
}

TEST_F(UtilizationMonitorTest, ScopedActivityIsLeftExactlyOnce) {
  ScopedUtilization handed_over;
  {
    ScopedUtilization sending(&monitor_);
    EXPECT_EQ(monitor_.active(), 1);
    sending.Release();  // the completion handler takes over
  }
  EXPECT_EQ(monitor_.active(), 1);
  handed_over.Adopt(&monitor_);
  {
    ScopedUtilization moved(std::move(handed_over));
    EXPECT_EQ(monitor_.active(), 1);
  }
  EXPECT_EQ(monitor_.active(), 0);
  {
    ScopedUtilization empty;
    ScopedUtilization null_monitor(nullptr);
  }
  EXPECT_EQ(monitor_.active(), 0);
}

TEST_F(UtilizationMonitorTest, ReplacingAHeldActivityLeavesIt) {
  UtilizationMonitor other;
  {
    ScopedUtilization holder(&monitor_);
    holder = ScopedUtilization(&other);
    EXPECT_EQ(monitor_.active(), 0);
    EXPECT_EQ(other.active(), 1);
    other.Enter();
    holder.Adopt(&monitor_);  // an activity entered elsewhere
    EXPECT_EQ(other.active(), 1);
    monitor_.Enter();
  }
  EXPECT_EQ(monitor_.active(), 0);
  other.Leave();
  EXPECT_EQ(other.active(), 0);
}

}  // namespace utilization_monitor_test
}  // namespace kelvane
