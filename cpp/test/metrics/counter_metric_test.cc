/*
 * Tests a single counter through its whole life: counting, resetting, reporting and being frozen
 * while metrics are disabled. One sum lies behind Get, the text and HTML rows, the stream sample
 * and the note filters, and the tests check that these agree. The fake clock is installed only
 * where a timestamp is compared.
 */
#include "metrics/counter_metric.h"

#include <gtest/gtest.h>

#include "testing/scoped_metrics_disabled.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace counter_metric_test {

TEST(CounterMetricTest, ResetSubtractsTheSum) {
  CounterMetric counter("/test/counter/reset", "Counts.");
  for (int i = 0; i < 3; ++i) counter.Increment();
  EXPECT_EQ(counter.Get(), 3);
  counter.Reset();
  EXPECT_EQ(counter.Get(), 0);
  // Counting goes on from zero after a reset, with nothing left of the earlier 3.
  counter.Increment();
  EXPECT_EQ(counter.Get(), 1);
}

TEST(CounterMetricTest, ReportsTheSumInEveryForm) {
  FakeClock::Install();
  FakeClock::SetMillis(1700000000123);
  CounterMetric counter("/test/counter/rows", "Counts.", metrics::MetricDescription::BYTES);
  counter.IncrementBy(42);
  // Rows print the sum as an integer, while the stream sample below carries it as a double.
  EXPECT_EQ(counter.ToKeyValueText(),
            (std::vector<std::pair<std::string, std::string>>{{"/test/counter/rows", "42"}}));
  auto html = counter.ToKeyValueHtml();
  ASSERT_EQ(html.size(), 1u);
  EXPECT_FALSE(html[0].is_zero);
  EXPECT_EQ(html[0].value, "42");
  metrics::MetricStream stream;
  counter.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).double_value(), 42.0);
  EXPECT_EQ(stream.sample(0).timestamp_millis(), 1700000000123);
  metrics::MetricDescription description = counter.GetDescription();
  EXPECT_EQ(description.name(), "/test/counter/rows");
  EXPECT_EQ(description.value_type(), metrics::MetricDescription::COUNTER);
  EXPECT_EQ(description.unit(), metrics::MetricDescription::BYTES);
  FakeClock::Shutdown();
}

TEST(CounterMetricTest, ZeroRowIsMarked) {
  CounterMetric counter("/test/counter/zero", "");
  // A counter at zero still produces its row, only with the flag set, so indexing the first
  // element works here.
  EXPECT_TRUE(counter.ToKeyValueHtml()[0].is_zero);
}

TEST(CounterMetricTest, NoteFiltersSeeTheSum) {
  CounterMetric counter("/test/counter/notes", "Should stay 0.",
                        {new MetricUpperLimit(kLogError, 0), new MetricUpperLimit(kLogInfo, 5)});
  // Both limits are checked strictly: a sum of 0 is not above the limit of 0.
  EXPECT_TRUE(counter.EvaluateNoteFilters().empty());
  counter.IncrementBy(2);
  auto notes = counter.EvaluateNoteFilters();
  // The sum 2 is above 0 but not above 5, so only the first filter reports.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].severity, kLogError);
  EXPECT_EQ(notes[0].text, "Value above limit of 0 current value: 2");
}

TEST(CounterMetricTest, DisabledMetricsKeepTheOldValue) {
  CounterMetric counter("/test/counter/disabled", "");
  counter.IncrementBy(7);
  {
    ScopedMetricsDisabled disabled;
    // All three updates are dropped, Reset too, while GetData keeps reporting the 7 from before
    // the scope.
    counter.Increment();
    counter.IncrementBy(5);
    counter.Reset();
    metrics::MetricStream stream;
    counter.GetData(&stream);
    EXPECT_EQ(stream.sample(0).double_value(), 7.0);
  }
  counter.Increment();
  // 7 + 1: the six increments attempted while disabled are not made up for later.
  EXPECT_EQ(counter.Get(), 8);
}

}  // namespace counter_metric_test
}  // namespace kelvane
