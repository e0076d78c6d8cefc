#include "metrics/gauge_metric_with_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "testing/scoped_metrics_disabled.h"

namespace kelvane {
namespace gauge_metric_with_stats_test {

enum class Op {
  kSet,
  kIncrement,
  kIncrementBy,
  kBaseIncrementBy,
  kBaseDecrementBy,
  kUpdateMax,
  kReset
};

// One gauge driven through a sequence of operations; value and maximum after each step.
TEST(GaugeMetricWithStatsTest, MaximumFollowsTheTable) {
  const struct {
    Op op;
    int64_t argument;
    int64_t value;
    int64_t max;
  } kSteps[] = {
      {Op::kSet, 10, 10, 10},
      {Op::kSet, 3, 3, 10},
      {Op::kReset, 0, 3, 3},
      {Op::kIncrement, 0, 4, 4},
      {Op::kIncrementBy, 6, 10, 10},
      {Op::kBaseDecrementBy, 8, 2, 10},  // the base operations leave the maximum alone
      {Op::kBaseIncrementBy, 20, 22, 10},
      {Op::kUpdateMax, 15, 22, 15},
      {Op::kUpdateMax, 12, 22, 15},  // never falls except by reset
      {Op::kReset, 0, 22, 22},
      {Op::kSet, -5, -5, 22},
      {Op::kReset, 0, -5, -5},
  };
  GaugeMetricWithStats gauge("/test/gauge_stats/table", "");
  GaugeMetric& base = gauge;
  for (const auto& step : kSteps) {
    switch (step.op) {
      case Op::kSet:
        gauge.Set(step.argument);
        break;
      case Op::kIncrement:
        gauge.Increment();
        break;
      case Op::kIncrementBy:
        gauge.IncrementBy(step.argument);
        break;
      case Op::kBaseIncrementBy:
        base.IncrementBy(step.argument);
        break;
      case Op::kBaseDecrementBy:
        base.DecrementBy(step.argument);
        break;
      case Op::kUpdateMax:
        gauge.UpdateMax(step.argument);
        break;
      case Op::kReset:
        gauge.Reset();
        break;
    }
    EXPECT_EQ(gauge.Get(), step.value) << static_cast<int>(step.op) << " " << step.argument;
    EXPECT_EQ(gauge.GetMax(), step.max) << static_cast<int>(step.op) << " " << step.argument;
  }
}

TEST(GaugeMetricWithStatsTest, RowsShowValueAndMaximumStreamsOnlyTheValue) {
  GaugeMetricWithStats gauge("/test/gauge_stats/rows", "");
  gauge.Set(10);
  gauge.Set(3);
  EXPECT_EQ(gauge.ToKeyValueText(),
            (std::vector<std::pair<std::string, std::string>>{
                {"/test/gauge_stats/rows", "3"}, {"/test/gauge_stats/rows_max", "10"}}));
  auto html = gauge.ToKeyValueHtml();
  ASSERT_EQ(html.size(), 2u);
  EXPECT_EQ(html[1].name, "/test/gauge_stats/rows_max");
  EXPECT_EQ(html[1].value, "10");
  metrics::MetricStream stream;
  gauge.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).double_value(), 3.0);
}

TEST(GaugeMetricWithStatsTest, ConcurrentIncrementsReachTheMaximum) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 10000;
  GaugeMetricWithStats gauge("/test/gauge_stats/concurrent", "");
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kIncrements; ++i) gauge.Increment();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(gauge.Get(), kThreads * kIncrements);
  EXPECT_EQ(gauge.GetMax(), kThreads * kIncrements);
}

// Each step on a thread of its own: what one thread lowered, another raises again without a
// new maximum; the maximum moves only past the earlier peak.
TEST(GaugeMetricWithStatsTest, UpdatesFromDifferentThreadsKeepValueAndPeak) {
  const struct {
    int64_t increment;  // negative: a decrement
    int64_t value;
    int64_t max;
  } kSteps[] = {
      {5, 5, 5}, {-5, 0, 5}, {3, 3, 5},  {4, 7, 7},   {-2, 5, 7}, {-1, 4, 7},
      {2, 6, 7}, {2, 8, 8},  {-8, 0, 8}, {-2, -2, 8}, {10, 8, 8}, {1, 9, 9},
  };
  GaugeMetricWithStats gauge("/test/gauge_stats/threads", "");
  const GaugeMetric& base = gauge;  // how generic readers see it
  for (const auto& step : kSteps) {
    std::thread([&] {
      if (step.increment >= 0) {
        gauge.IncrementBy(step.increment);
      } else {
        gauge.DecrementBy(-step.increment);
      }
    }).join();
    EXPECT_EQ(gauge.Get(), step.value) << step.increment;
    EXPECT_EQ(base.Get(), step.value) << step.increment;
    EXPECT_EQ(gauge.GetMax(), step.max) << step.increment;
  }
  gauge.DecrementBy(4);
  gauge.Reset();  // the maximum becomes the value, and the next rise past it counts
  EXPECT_EQ(gauge.GetMax(), 5);
  std::thread([&] { gauge.IncrementBy(1); }).join();
  EXPECT_EQ(gauge.Get(), 6);
  EXPECT_EQ(gauge.GetMax(), 6);
}

// Handles opened on one thread and closed on another: the value ends exact and the maximum
// stays near the true peak (at most `kSlots` + 1 held at once) instead of drifting with the
// number of handoffs.
TEST(GaugeMetricWithStatsTest, HandoffsBetweenThreadsDoNotInflateTheMaximum) {
  constexpr int kSlots = 4;
  constexpr int kHandoffs = 50000;
  constexpr int kPairs = 2;
  GaugeMetricWithStats gauge("/test/gauge_stats/handoff", "");
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<std::counting_semaphore<kSlots>>> free_slots;
  std::vector<std::unique_ptr<std::counting_semaphore<kSlots>>> held;
  for (int p = 0; p < kPairs; ++p) {
    free_slots.push_back(std::make_unique<std::counting_semaphore<kSlots>>(kSlots));
    held.push_back(std::make_unique<std::counting_semaphore<kSlots>>(0));
  }
  for (int p = 0; p < kPairs; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kHandoffs; ++i) {
        free_slots[p]->acquire();
        gauge.Increment();
        held[p]->release();
      }
    });
    threads.emplace_back([&, p] {
      for (int i = 0; i < kHandoffs; ++i) {
        held[p]->acquire();
        gauge.DecrementBy(1);
        free_slots[p]->release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(gauge.Get(), 0);
  // A peak of kPairs * (kSlots + 1), plus at most one racing decrement per thread.
  EXPECT_GE(gauge.GetMax(), 1);
  EXPECT_LE(gauge.GetMax(), kPairs * (kSlots + 1) + 2 * kPairs);
}

// Readers racing with threads that each open and close one handle at a time, one thread
// closing what another opened: no read shows a value below zero or above the maximum.
TEST(GaugeMetricWithStatsTest, ReadsDuringUpdatesStayBetweenZeroAndTheMaximum) {
  constexpr int kPairs = 3;
  constexpr int kHandoffs = 10000;
  GaugeMetricWithStats gauge("/test/gauge_stats/readers", "");
  std::atomic<int> writers_left{2 * kPairs};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<std::binary_semaphore>> free_slot;
  std::vector<std::unique_ptr<std::binary_semaphore>> held;
  for (int p = 0; p < kPairs; ++p) {
    free_slot.push_back(std::make_unique<std::binary_semaphore>(1));
    held.push_back(std::make_unique<std::binary_semaphore>(0));
  }
  for (int p = 0; p < kPairs; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kHandoffs; ++i) {
        free_slot[p]->acquire();
        gauge.Increment();
        held[p]->release();
      }
      writers_left.fetch_sub(1);
    });
    threads.emplace_back([&, p] {
      for (int i = 0; i < kHandoffs; ++i) {
        held[p]->acquire();
        gauge.DecrementBy(1);
        free_slot[p]->release();
      }
      writers_left.fetch_sub(1);
    });
  }
  std::atomic<int64_t> below_zero{0};
  std::atomic<int64_t> above_max{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writers_left.load() > 0) {
        const int64_t value = gauge.Get();
        const int64_t max = gauge.GetMax();
        if (value < 0) below_zero.fetch_add(1);
        if (value > max) above_max.fetch_add(1);
        // Spinning readers would starve the writers' hand-offs on a machine of two cores.
        std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(below_zero.load(), 0);
  EXPECT_EQ(above_max.load(), 0);
  EXPECT_EQ(gauge.Get(), 0);
}

TEST(GaugeMetricWithStatsTest, DisabledMetricsKeepValueAndMaximum) {
  GaugeMetricWithStats gauge("/test/gauge_stats/disabled", "");
  gauge.Set(4);
  gauge.Set(2);
  {
    ScopedMetricsDisabled disabled;
    gauge.Set(9);
    gauge.Increment();
    gauge.UpdateMax(50);
    gauge.Reset();
  }
  EXPECT_EQ(gauge.Get(), 2);
  EXPECT_EQ(gauge.GetMax(), 4);
}

}  // namespace gauge_metric_with_stats_test
}  // namespace kelvane
