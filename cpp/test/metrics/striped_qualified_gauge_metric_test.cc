#include "metrics/striped_qualified_gauge_metric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvane {
namespace striped_qualified_gauge_metric_test {

using SampleList = std::vector<std::pair<std::vector<std::string>, double>>;

SampleList Samples(const Metric& metric) {
  metrics::MetricStream stream;
  metric.GetData(&stream);
  SampleList samples;
  for (const auto& sample : stream.sample()) {
    samples.emplace_back(
        std::vector<std::string>(sample.qualifier().begin(), sample.qualifier().end()),
        sample.double_value());
  }
  std::sort(samples.begin(), samples.end());
  return samples;
}

TEST(StripedQualifiedGaugeMetricTest, ThreadsUpdatingKeptEntriesLoseNoChange) {
  StripedQualifiedGaugeMetric gauge("/test/striped_qualified/threads", "help");
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&gauge, t] {
      // Each thread takes the entries itself, as the callers that keep them do.
      StripedQualifiedGaugeMetric::Entry* shared = gauge.GetEntry("op=READ");
      StripedQualifiedGaugeMetric::Entry* own = gauge.GetEntry("op=T" + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        shared->IncrementBy(2);
        shared->DecrementBy(1);
        own->IncrementBy(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(gauge.Get("op=READ"), kThreads * kRounds);
  EXPECT_EQ(gauge.Get("op=T3"), kRounds);
  EXPECT_EQ(gauge.Get("op=missing"), 0);
  EXPECT_EQ(gauge.GetEntry("op=READ"), gauge.GetEntry("op=READ"));
  EXPECT_EQ(gauge.GetEntry("op=READ")->qualifier(), "op=READ");
}

TEST(StripedQualifiedGaugeMetricTest, SamplesHtmlAndResetKeepEntriesInPlace) {
  StripedQualifiedGaugeMetric gauge("/test/striped_qualified/report", "help");
  EXPECT_EQ(gauge.GetDescription().value_type(), metrics::MetricDescription::GAUGE);
  EXPECT_TRUE(gauge.ToKeyValueHtml()[0].is_zero);
  StripedQualifiedGaugeMetric::Entry* entry = gauge.GetEntry("op=OPEN,user=<a>");
  entry->IncrementBy(5);
  gauge.GetEntry("op=CLOSE")->DecrementBy(2);
  EXPECT_EQ(Samples(gauge), (SampleList{{{"op=CLOSE"}, -2.0}, {{"op=OPEN", "user=<a>"}, 5.0}}));
  EXPECT_EQ(gauge.ToKeyValueHtml()[0].value,
            "<table><tr><td>op=CLOSE</td><td>-2</td></tr>"
            "<tr><td>op=OPEN,user=&lt;a&gt;</td><td>5</td></tr></table>");
  EXPECT_TRUE(gauge.ToKeyValueText().empty());
  gauge.Reset();
  EXPECT_EQ(Samples(gauge), (SampleList{{{"op=CLOSE"}, 0.0}, {{"op=OPEN", "user=<a>"}, 0.0}}));
  // A kept entry still counts in the metric after the reset.
  entry->IncrementBy(1);
  EXPECT_EQ(gauge.Get("op=OPEN,user=<a>"), 1);
  EXPECT_EQ(gauge.GetEntry("op=OPEN,user=<a>"), entry);
}

}  // namespace striped_qualified_gauge_metric_test
}  // namespace kelvane
