/*
 * Checks a gauge that keeps one number per label value and renders the entries as text, HTML and
 * stream samples. Updates go through the key or through a cell handle obtained once with GetCell,
 * and both reach the same number.
 */
#include "metrics/map_metric.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_metrics_disabled.h"

namespace kelvane {
namespace map_metric_test {

using PoolGauge = GaugeMapMetric<std::string, 1>;

TEST(MapMetricTest, EntriesAppearInKeyOrderInTextHtmlAndSamples) {
  PoolGauge gauge("/test/map_metric/order", "help", metrics::MetricDescription::GAUGE,
                  metrics::MetricDescription::NO_UNIT, {"pool"});
  // Inserted out of order on purpose: output is sorted by key, and '<' sorts before letters. HTML
  // escapes the key while text does not, and an increment by 0 still creates its entry.
  gauge.IncrementBy({"timer"}, 2);
  gauge.IncrementBy({"default"}, 3);
  gauge.IncrementBy({"<b>"}, -1);
  gauge.IncrementBy({"zero"}, 0);
  EXPECT_EQ(gauge.ToKeyValueText()[0].second,
            "pool:<b>=-1 pool:default=3 pool:timer=2 pool:zero=0 ");
  EXPECT_EQ(gauge.ToKeyValueHtml()[0].value,
            "<table><tr><td>pool=&lt;b&gt;</td><td>-1</td></tr><tr><td>pool=default</td><td>3"
            "</td></tr><tr><td>pool=timer</td><td>2</td></tr><tr><td>pool=zero</td><td>0</td>"
            "</tr></table>");
  metrics::MetricStream stream;
  gauge.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 4);
  EXPECT_EQ(stream.sample(1).qualifier(0), "pool=default");
  EXPECT_EQ(stream.sample(1).double_value(), 3.0);
}

TEST(MapMetricTest, GaugeResetKeepsKeysAndCellsSurviveClear) {
  PoolGauge gauge("/test/map_metric/cells", "help", metrics::MetricDescription::GAUGE,
                  metrics::MetricDescription::NO_UNIT, {"pool"});
  PoolGauge::Cell cell = gauge.GetCell({"default"});
  PoolGauge::IncrementCellBy(cell, 5);
  gauge.IncrementBy({"default"}, 1);
  EXPECT_EQ(gauge.Get({"default"}), 6);
  // Reset sets the value to 0 and keeps the key; Clear below removes the key itself.
  gauge.Reset();
  EXPECT_EQ(gauge.ToKeyValueText()[0].second, "pool:default=0 ");
  gauge.Clear();
  PoolGauge::IncrementCellBy(cell, 1);  // dropped from the metric, still safe to update
  EXPECT_EQ(gauge.ToKeyValueText()[0].second, "");
}

TEST(MapMetricTest, DisabledMetricsChangeNothing) {
  PoolGauge gauge("/test/map_metric/disabled", "help", metrics::MetricDescription::GAUGE,
                  metrics::MetricDescription::NO_UNIT, {"pool"});
  PoolGauge::Cell cell = gauge.GetCell({"a"});
  gauge.IncrementBy({"a"}, 4);
  {
    ScopedMetricsDisabled disabled;
    gauge.IncrementBy({"a"}, 1);
    // While metrics are disabled, a new key is not even created, so "b" must be missing from the
    // text below. Reading still works.
    gauge.IncrementBy({"b"}, 1);
    PoolGauge::IncrementCellBy(cell, 1);
    gauge.Set({"a"}, 9);
    gauge.Reset();
    gauge.Clear();
    EXPECT_EQ(gauge.ToKeyValueText()[0].second, "pool:a=4 ");
  }
}

// The abort comes from the underscore in the label name; metric names may contain one, as the
// other tests show.
TEST(MapMetricTest, LabelNameWithUnderscoreIsFatal) {
  EXPECT_DEATH(PoolGauge("/test/map_metric/bad_label", "help",
                         metrics::MetricDescription::GAUGE,
                         metrics::MetricDescription::NO_UNIT, {"pool_name"}),
               "Assertion has failed");
}

}  // namespace map_metric_test
}  // namespace kelvane
