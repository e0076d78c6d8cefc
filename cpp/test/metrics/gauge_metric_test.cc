/*
 * Tests a gauge that may fall below zero, and how its signed value appears in rows and in note
 * filters. It also checks that updates are ignored while metrics are disabled.
 */
#include "metrics/gauge_metric.h"

#include <gtest/gtest.h>

#include "testing/scoped_metrics_disabled.h"
#include "util/logging.h"

namespace kelvane {
namespace gauge_metric_test {

TEST(GaugeMetricTest, DecrementBelowZeroStands) {
  GaugeMetric gauge("/test/gauge/negative", "");
  gauge.Set(5);
  gauge.DecrementBy(7);
  EXPECT_EQ(gauge.Get(), -2);
  auto html = gauge.ToKeyValueHtml();
  ASSERT_EQ(html.size(), 1u);
  EXPECT_FALSE(html[0].is_zero);
  EXPECT_EQ(html[0].name, "/test/gauge/negative");
  EXPECT_EQ(html[0].value, "-2");
  // Reset leaves a gauge as it is, unlike a counter, so the value remains 5 - 7 = -2.
  gauge.Reset();
  EXPECT_EQ(gauge.Get(), -2);
}

TEST(GaugeMetricTest, NegativeValueReachesFiltersAsUnsigned) {
  GaugeMetric gauge("/test/gauge/notes", "", {new MetricUpperLimit(kLogDebug, 100),
                                              new MetricLowerLimit(kLogWarning, 100)});
  // Filters see -1 as an unsigned 64-bit number, 2^64 - 1. That trips the upper limit of 100 and
  // not the lower one.
  gauge.Set(-1);
  auto notes = gauge.EvaluateNoteFilters();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].severity, kLogDebug);
  EXPECT_EQ(notes[0].text, "Value above limit of 100 current value: 18446744073709551615");
}

TEST(GaugeMetricTest, DisabledMetricsIgnoreUpdates) {
  GaugeMetric gauge("/test/gauge/disabled", "");
  gauge.Set(3);
  {
    ScopedMetricsDisabled disabled;
    gauge.Set(10);
    gauge.IncrementBy(1);
    gauge.DecrementBy(1);
  }
  EXPECT_EQ(gauge.Get(), 3);
}

}  // namespace gauge_metric_test
}  // namespace kelvane
