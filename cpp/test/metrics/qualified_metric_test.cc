/*
 * Checks counters and gauges that keep one number per qualifier string, where a qualifier is a
 * comma-separated list of key=value elements. Tests update a locally built metric, then read it
 * back through Get, the exported samples or the HTML rows. Samples() turns the exported stream
 * into a sorted list, so whole contents can be compared at once. Further cases cover text
 * cleaning, parallel updates, stripe sizing and qualifiers that end the process.
 */
#include "metrics/qualified_metric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/scoped_metrics_disabled.h"
#include "time/clock.h"

namespace kelvane {
namespace qualified_metric_test {

// (qualifier elements, value) of every sample, sorted: the map's order is unspecified.
std::vector<std::pair<std::vector<std::string>, double>> Samples(const Metric& metric) {
  metrics::MetricStream stream;
  metric.GetData(&stream);
  std::vector<std::pair<std::vector<std::string>, double>> samples;
  for (const auto& sample : stream.sample()) {
    samples.emplace_back(
        std::vector<std::string>(sample.qualifier().begin(), sample.qualifier().end()),
        sample.double_value());
  }
  // Pairs compare by element list first and value second, so expected lists must be written in
  // that order: "code=5" before "url=x" before "volume-uuid=a".
  std::sort(samples.begin(), samples.end());
  return samples;
}

using SampleList = std::vector<std::pair<std::vector<std::string>, double>>;

TEST(QualifiedMetricTest, CountsPerQualifierAndSplitsElementsInSamples) {
  // The fake clock must be in place before GetData runs, because the timestamp check below expects
  // exactly the millisecond set here.
  FakeClock::Install();
  FakeClock::SetMillis(1700000000456);
  DynamicQualifiedCounterMetric counter("/test/qualified/count", "help");
  counter.IncrementBy("volume-uuid=a", 2);
  counter.IncrementBy("volume-uuid=b", 1);
  counter.IncrementBy("volume-uuid=a", 3);
  // Element order is part of the key. These two qualifiers hold the same elements but stay
  // separate entries, ending at -1 and -4 rather than a joint -5.
  counter.Decrement("code=5,url=x");
  counter.DecrementBy("url=x,code=5", 4);
  EXPECT_EQ(counter.Get("volume-uuid=a"), 5);
  // Reading an unknown qualifier gives 0 and adds no entry; the sample list below has no
  // "volume-uuid=c".
  EXPECT_EQ(counter.Get("volume-uuid=c"), 0);
  EXPECT_EQ(Samples(counter), (SampleList{{{"code=5", "url=x"}, -1.0},
                                          {{"url=x", "code=5"}, -4.0},
                                          {{"volume-uuid=a"}, 5.0},
                                          {{"volume-uuid=b"}, 1.0}}));
  metrics::MetricStream stream;
  counter.GetData(&stream);
  EXPECT_EQ(stream.sample(0).timestamp_millis(), 1700000000456);
  EXPECT_TRUE(counter.ToKeyValueText().empty());
  EXPECT_EQ(counter.GetDescription().value_type(), metrics::MetricDescription::COUNTER);
  FakeClock::Shutdown();
}

TEST(QualifiedMetricTest, ResetRemovesEveryEntry) {
  DynamicQualifiedCounterMetric counter("/test/qualified/reset", "help",
                                        metrics::MetricDescription::BYTES);
  // An empty metric still yields one HTML row, so index 0 is valid before the first update and
  // after Reset.
  EXPECT_TRUE(counter.ToKeyValueHtml()[0].is_zero);
  counter.IncrementBy("errno=5", 7);
  EXPECT_FALSE(counter.ToKeyValueHtml()[0].is_zero);
  // The exact string can be compared because there is a single entry; with several, the row order
  // would be unspecified.
  EXPECT_EQ(counter.ToKeyValueHtml()[0].value,
            "<table><tr><td>errno=5</td><td>7</td></tr></table>");
  counter.Reset();
  std::vector<MetricHtmlRow> html = counter.ToKeyValueHtml();
  EXPECT_TRUE(html[0].is_zero);
  EXPECT_EQ(html[0].value, "<table></table>");
  EXPECT_TRUE(Samples(counter).empty());
  counter.IncrementBy("errno=5", 1);
  EXPECT_EQ(counter.Get("errno=5"), 1);
  EXPECT_EQ(counter.GetDescription().unit(), metrics::MetricDescription::BYTES);
}

TEST(QualifiedMetricTest, GaugeStoresAndKeepsCountingWhileMetricsAreDisabled) {
  DynamicQualifiedGaugeMetric gauge("/test/qualified/gauge", "help");
  EXPECT_EQ(gauge.GetDescription().value_type(), metrics::MetricDescription::GAUGE);
  // Stays in force until the test ends, so the updates, the export and Reset all run with metrics
  // disabled.
  ScopedMetricsDisabled disabled;
  gauge.IncrementBy("stream-type=a", 5);
  // Set replaces the stored value, giving 42 and not 47, while an increment after Set builds on
  // it: -3 + 1 = -2.
  gauge.Set("stream-type=a", 42);
  gauge.Set("stream-type=b", -3);
  gauge.IncrementBy("stream-type=b", 1);
  EXPECT_EQ(Samples(gauge), (SampleList{{{"stream-type=a"}, 42.0}, {{"stream-type=b"}, -2.0}}));
  gauge.Reset();
  EXPECT_TRUE(Samples(gauge).empty());
}

TEST(QualifiedMetricTest, OutsideTextIsEscapedInHtmlAndRawInSamples) {
  DynamicQualifiedCounterMetric counter("/test/qualified/html", "help");
  counter.IncrementBy("username=<script>&", 1);
  EXPECT_EQ(counter.ToKeyValueHtml()[0].value,
            "<table><tr><td>username=&lt;script&gt;&amp;</td><td>1</td></tr></table>");
  EXPECT_EQ(Samples(counter), (SampleList{{{"username=<script>&"}, 1.0}}));
}

TEST(QualifiedMetricTest, SanitizedFreeTextMakesOneValidElement) {
  const struct {
    std::string text;
    std::string value;
  } kCases[] = {
      {"plain", "plain"}, {"a,b", "a_b"}, {"k=v,x_y:z/w=1", "k_v_x_y:z/w_1"},
      {",,", "__"},       {"", ""},
  };
  DynamicQualifiedCounterMetric counter("/test/qualified/sanitized", "help");
  for (const auto& c : kCases) {
    std::string value = SanitizeQualifierValue(c.text);
    EXPECT_EQ(value, c.value) << c.text;
    // Would end the process if a ',' or a bad key slipped through.
    counter.IncrementBy("url=" + value, 1);
    metrics::MetricStream stream;
    counter.GetData(&stream);
    for (const auto& sample : stream.sample()) EXPECT_EQ(sample.qualifier_size(), 1) << c.text;
    // Clears the entry so the next case's samples, and the text printed on failure, concern that
    // case alone.
    counter.Reset();
  }
}

TEST(QualifiedMetricTest, ConcurrentUpdatesAreNotLost) {
  DynamicQualifiedCounterMetric counter("/test/qualified/threads", "help");
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share the counter by reference, so they must be joined before it is read or
    // destroyed. All four cycle through the same eight keys, so they compete both to create
    // entries and to update them.
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; ++i) counter.IncrementBy("code=" + std::to_string(i % 8), 1);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int q = 0; q < 8; ++q) {
    // Each thread hits each key 2000 / 8 = 250 times, so four threads give 1000. kRounds must stay
    // a multiple of 8 for this even split.
    EXPECT_EQ(counter.Get("code=" + std::to_string(q)), kThreads * kRounds / 8) << q;
  }
}

TEST(QualifiedMetricTest, StripesScaleWithCpusUpToTheBucketCount) {
  const struct {
    int cpus;
    // Twenty stripes per CPU, capped at 1024: 51 CPUs give 1020, while 52 would give 1040 and are
    // held at 1024.
    uint64_t stripes;
  } kCases[] = {{1, 20}, {8, 160}, {51, 1020}, {52, 1024}, {256, 1024}};
  for (const auto& c : kCases) {
    EXPECT_EQ(DynamicQualifiedCounterMetric::StripeCount(c.cpus), c.stripes) << c.cpus;
  }
}

// GoogleTest runs suites whose name ends in "DeathTest" first, ahead of the test above that starts
// threads, so keep the suffix.
TEST(QualifiedMetricDeathTest, QualifierBreakingTheRulesIsFatal) {
  const struct {
    std::string qualifier;
    std::string message;
  } kCases[] = {
      {"volume", "qualifier.find\\('='\\) != std::string::npos: volume"},
      {"", "qualifier.find\\('='\\) != std::string::npos: "},
      {"code=5,", "qualifier.find\\('='\\) != std::string::npos: "},
      {"volume_uuid=a", "source_name.find\\(\"_\"\\) == std::string::npos: volume_uuid"},
      {"code=5,a/b=1", "source_name.find\\(\"/\"\\) == std::string::npos: a/b"},
      {"a:b=x_y", "source_name.find\\(\":\"\\) == std::string::npos: a:b"},
  };
  DynamicQualifiedGaugeMetric gauge("/test/qualified/fatal", "help");
  for (const auto& c : kCases) {
    // The statement runs in a child process, so this process survives each fatal check and the
    // loop goes on with an unchanged gauge.
    EXPECT_DEATH(gauge.IncrementBy(c.qualifier, 1), c.message) << c.qualifier;
  }
  EXPECT_DEATH(gauge.Set("volume_uuid=a", 1), "source_name.find");
}

}  // namespace qualified_metric_test
}  // namespace kelvane
