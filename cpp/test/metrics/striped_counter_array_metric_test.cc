#include "metrics/striped_counter_array_metric.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "testing/scoped_metrics_disabled.h"

namespace kelvane {
namespace striped_counter_array_metric_test {

constexpr std::array<const char*, 4> kPatterns = {"undecided", "random", "expecting sequential",
                                                  "sequential"};

std::vector<double> SampleValues(const Metric& metric) {
  metrics::MetricStream stream;
  metric.GetData(&stream);
  std::vector<double> values;
  for (const auto& sample : stream.sample()) {
    EXPECT_EQ(sample.qualifier_size(), 1);
    values.push_back(sample.double_value());
  }
  return values;
}

TEST(StripedCounterArrayMetricTest, CountsOfManyThreadsAddUpInEveryReading) {
  StripedCounterArrayMetric<4> patterns("/test/striped_array_metric/patterns", "help", kPatterns);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        patterns.Increment(3);
        if (t % 2 == 0) patterns.IncrementBy(1, 2);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(patterns.Get(3), kThreads * kRounds);
  EXPECT_EQ(patterns.Get(1), kThreads / 2 * kRounds * 2);
  EXPECT_EQ(patterns.ToKeyValueText()[0].second,
            "undecided=0 random=16000 expecting sequential=0 sequential=16000 ");
  EXPECT_EQ(patterns.ToKeyValueHtml()[0].value,
            "<table><tr><td>key=random</td><td>16000</td></tr>"
            "<tr><td>key=sequential</td><td>16000</td></tr></table>");
  EXPECT_EQ(SampleValues(patterns), (std::vector<double>{0.0, 16000.0, 0.0, 16000.0}));
  EXPECT_EQ(patterns.GetDescription().value_type(), metrics::MetricDescription::COUNTER);

  patterns.Reset();
  patterns.Increment(0);
  EXPECT_EQ(SampleValues(patterns), (std::vector<double>{1.0, 0.0, 0.0, 0.0}));
  {
    ScopedMetricsDisabled disabled;
    patterns.IncrementBy(2, 5);
    patterns.Reset();
  }
  EXPECT_EQ(patterns.ToKeyValueText()[0].second,
            "undecided=1 random=0 expecting sequential=0 sequential=0 ");
}

TEST(StripedGaugeArrayMetricTest, RaisesAndLowersOfManyThreadsLeaveTheBalance) {
  StripedGaugeArrayMetric<4> in_flight("/test/striped_array_metric/in_flight", "help", kPatterns);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Raises and lowers race on the one cell; only each thread's last raise stays.
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        in_flight.Increment(2);
        in_flight.IncrementBy(2, -1);
      }
      in_flight.Increment(2);
    });
  }
  for (std::thread& thread : threads) thread.join();
  in_flight.IncrementBy(0, -3);

  EXPECT_EQ(in_flight.Get(2), kThreads);
  EXPECT_EQ(SampleValues(in_flight), (std::vector<double>{-3.0, 0.0, 8.0, 0.0}));
  EXPECT_EQ(in_flight.GetDescription().value_type(), metrics::MetricDescription::GAUGE);
}

TEST(StripedCounterArrayMetricDeathTest, IndexOutsideTheArrayIsFatal) {
  StripedCounterArrayMetric<4> patterns("/test/striped_array_metric/range", "help", kPatterns);
  for (int index : {4, -1}) {
    EXPECT_DEATH(patterns.IncrementBy(index, 1),
                 "key out of range: " + std::to_string(index) + " for array metric of size 4");
  }
  EXPECT_DEATH(patterns.Get(4), "key out of range: 4 for array metric of size 4");
}

}  // namespace striped_counter_array_metric_test
}  // namespace kelvane
