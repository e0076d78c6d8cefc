#include "time/time_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "time/clock.h"

namespace kelvane {

class TimeSyncTestPeer {
 public:
  // A fresh instance that reads the current process clock, apart from the process-wide one.
  static std::unique_ptr<TimeSync> Make() { return std::unique_ptr<TimeSync>(new TimeSync()); }
};

namespace {

// A process clock whose monotonic and wall readings differ; every reading advances both by
// `step_ns`, so that the order of readings shows.
class ScriptedClock : public Clock {
 public:
  ScriptedClock(int64_t steady_ns, int64_t realtime_ns, int64_t step_ns)
      : steady_ns_(steady_ns), realtime_ns_(realtime_ns), step_ns_(step_ns) {}

  int64_t SteadyCoarseNow() const override { return steady_ns_ + Tick(); }
  int64_t SteadyNow() const override { return steady_ns_ + Tick(); }
  int64_t RealtimeCoarseNow() const override { return realtime_ns_ + Tick(); }
  int64_t RealtimeNow() const override { return realtime_ns_ + Tick(); }

  // Makes a scripted clock the process clock for a scope.
  class Scope {
   public:
    Scope(int64_t steady_ns, int64_t realtime_ns, int64_t step_ns)
        : previous_(Exchange(std::make_unique<ScriptedClock>(steady_ns, realtime_ns, step_ns))) {}
    ~Scope() { Retired().push_back(Exchange(std::move(previous_))); }

   private:
    std::unique_ptr<Clock> previous_;
  };

 private:
  int64_t Tick() const { return step_ns_ * reads_.fetch_add(1); }
  // Readers may still be inside a replaced clock, so none is destroyed.
  static std::vector<std::unique_ptr<Clock>>& Retired() {
    static auto* const retired = new std::vector<std::unique_ptr<Clock>>();
    return *retired;
  }

  const int64_t steady_ns_;
  const int64_t realtime_ns_;
  const int64_t step_ns_;
  mutable std::atomic<int64_t> reads_{0};
};

TEST(TimeSyncTest, OffsetAndConversionsFollowTheClocksAtConstruction) {
  constexpr int64_t kMs = 1000000;
  struct Case {
    const char* name;
    int64_t steady_ns, realtime_ns, step_ns;
    int64_t offset_ms, global_ms, global_s;
  };
  const Case cases[] = {
      {"wall clock ahead", 5000 * kMs, 1700000000000 * kMs, 0, 1699999995000, 1700000000000,
       1700000000},
      {"wall clock behind", 2000 * kMs, 500 * kMs, 0, -1500, 500, 0},
      {"negative global time truncates toward zero", 0, -1500 * kMs, 0, -1500, -1500, -1},
      {"offset truncates toward zero", 0, -1500000, 0, -1, -1, 0},
      // Each reading advances 1 ms: the monotonic clock (0 ms) is read before the wall
      // clock (1 ms); the global reading then sees the monotonic clock at 2 ms.
      {"monotonic clock read first", 0, 0, kMs, 1, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock::Scope scope(c.steady_ns, c.realtime_ns, c.step_ns);
    std::unique_ptr<TimeSync> time_sync = TimeSyncTestPeer::Make();
    EXPECT_EQ(time_sync->GlobalToLocalTimeMs(0), -c.offset_ms);
    EXPECT_EQ(time_sync->GetGlobalTimeMs(), c.global_ms);
    if (c.step_ns == 0) {
      EXPECT_EQ(time_sync->GetGlobalTimeS(), c.global_s);
      EXPECT_EQ(time_sync->GlobalToLocalTimeMs(c.global_ms), c.steady_ns / kMs);
    }
  }
}

TEST(TimeSyncTest, ProcessInstanceShowsTheWallClock) {
  TimeSync* time_sync = TimeSync::GetInstance();
  EXPECT_EQ(TimeSync::GetInstance(), time_sync);
  Clock* clock = Clock::Get();
  const int64_t wall_ms = clock->GetRealtimeCoarseMillis();
  const int64_t global_ms = time_sync->GetGlobalTimeMs();
  // Unsynchronised, the global clock is the wall clock as of construction carried on by the
  // monotonic clock; both are coarse, so allow a little slack.
  EXPECT_LT(std::llabs(global_ms - wall_ms), 2000);
  EXPECT_LT(std::llabs(time_sync->GetGlobalTimeS() - wall_ms / 1000), 3);
  EXPECT_LT(std::llabs(time_sync->GlobalToLocalTimeMs(global_ms) -
                       clock->GetSteadyCoarseMillis()),
            2000);
}

TEST(TimeSyncTest, ProcessInstanceRegistersTheGlobalClockMetric) {
  TimeSync* time_sync = TimeSync::GetInstance();
  const MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find("/metrics/global_now_millis");
  ASSERT_NE(it, snapshot.end());
  EXPECT_EQ(it->second->help(), "Current timestamp in milliseconds");
  const int64_t before_ms = time_sync->GetGlobalTimeMs();
  const int64_t wall_before_ms = Clock::Get()->GetRealtimeCoarseMillis();
  metrics::MetricStream stream;
  it->second->GetData(&stream);
  const int64_t after_ms = time_sync->GetGlobalTimeMs();
  const int64_t wall_after_ms = Clock::Get()->GetRealtimeCoarseMillis();
  ASSERT_EQ(stream.sample_size(), 1);
  const metrics::ValueSample& sample = stream.sample(0);
  EXPECT_GE(sample.double_value(), static_cast<double>(before_ms));
  EXPECT_LE(sample.double_value(), static_cast<double>(after_ms));
  EXPECT_GE(sample.timestamp_millis(), wall_before_ms);
  EXPECT_LE(sample.timestamp_millis(), wall_after_ms);
  EXPECT_FALSE(sample.has_text_value());
}

}  // namespace
}  // namespace kelvane
