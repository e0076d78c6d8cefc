/*
 * Tests metrics that hold a fixed array of counters or gauges, one cell per key name. Updates go
 * in by cell index and are read back through text rows, HTML rows, stream samples and note
 * filters, which differ in whether they show zero cells and escape key names. Further tests cover
 * updates while metrics are disabled, padded cells and the fatal check on the index. Most tests
 * share the key names in kPatterns, and each builds its own metric.
 */
#include "metrics/array_metric.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scoped_metrics_disabled.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace array_metric_test {

// The position is the cell index: an update to index 1 shows up under "random".
constexpr std::array<const char*, 4> kPatterns = {"undecided", "random", "expecting sequential",
                                                  "sequential"};

// Reads the cells through the base interface, in stream order, dropping qualifiers and timestamps
// so that a test can compare plain numbers.
std::vector<double> SampleValues(const Metric& metric) {
  metrics::MetricStream stream;
  metric.GetData(&stream);
  std::vector<double> values;
  for (const auto& sample : stream.sample()) values.push_back(sample.double_value());
  return values;
}

TEST(ArrayMetricTest, CellsAppearInIndexOrderInTextHtmlAndSamples) {
  FakeClock::Install();
  // Fixes the time, so the exact timestamp of each sample can be checked below.
  FakeClock::SetMillis(1700000000123);
  CounterArrayMetric<4> patterns("/test/array_metric/patterns", "help", kPatterns);
  patterns.IncrementBy(1, 4);
  patterns.Increment(1);
  patterns.IncrementBy(3, 2);

  // Text lists zero cells too, and each entry ends in a space, even the last. Cell 1 holds 4 + 1 =
  // 5.
  EXPECT_EQ(patterns.ToKeyValueText(),
            (std::vector<std::pair<std::string, std::string>>{
                {"/test/array_metric/patterns",
                 "undecided=0 random=5 expecting sequential=0 sequential=2 "}}));
  std::vector<MetricHtmlRow> html = patterns.ToKeyValueHtml();
  ASSERT_EQ(html.size(), 1u);
  EXPECT_FALSE(html[0].is_zero);
  // HTML leaves out the zero cells, so only two of the four keys get a table row.
  EXPECT_EQ(html[0].value,
            "<table><tr><td>key=random</td><td>5</td></tr>"
            "<tr><td>key=sequential</td><td>2</td></tr></table>");

  metrics::MetricStream stream;
  patterns.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(stream.sample(i).qualifier_size(), 1);
    EXPECT_EQ(stream.sample(i).qualifier(0), kPatterns[i]);
    EXPECT_EQ(stream.sample(i).timestamp_millis(), 1700000000123);
  }
  EXPECT_EQ(SampleValues(patterns), (std::vector<double>{0.0, 5.0, 0.0, 2.0}));
  EXPECT_EQ(patterns.GetDescription().value_type(), metrics::MetricDescription::COUNTER);
  FakeClock::Shutdown();
}

TEST(ArrayMetricTest, GaugeGoesNegativeAndResetKeepsEveryCell) {
  GaugeArrayMetric<4> gauge("/test/array_metric/gauge", "help", kPatterns);
  EXPECT_EQ(gauge.GetDescription().value_type(), metrics::MetricDescription::GAUGE);
  gauge.IncrementBy(0, -1);
  EXPECT_EQ(gauge.Get(0), -1);
  EXPECT_EQ(gauge.ToKeyValueText()[0].second,
            "undecided=-1 random=0 expecting sequential=0 sequential=0 ");
  // Cells are left out for being zero, not for lacking a positive value, so -1 still gets its row.
  EXPECT_EQ(gauge.ToKeyValueHtml()[0].value,
            "<table><tr><td>key=undecided</td><td>-1</td></tr></table>");
  EXPECT_EQ(SampleValues(gauge), (std::vector<double>{-1.0, 0.0, 0.0, 0.0}));

  gauge.IncrementBy(2, 7);
  gauge.Reset();
  // After the reset all four cells are zero and the table is empty, yet the row as a whole is not
  // flagged as zero. The stream still carries four samples.
  EXPECT_EQ(gauge.ToKeyValueHtml()[0].value, "<table></table>");
  EXPECT_FALSE(gauge.ToKeyValueHtml()[0].is_zero);
  EXPECT_EQ(SampleValues(gauge), (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
}

TEST(ArrayMetricTest, KeyNamesAreEscapedOnlyInHtml) {
  CounterArrayMetric<1> metric("/test/array_metric/escape", "help", {"a<b>"});
  metric.Increment(0);
  EXPECT_EQ(metric.ToKeyValueText()[0].second, "a<b>=1 ");
  EXPECT_EQ(metric.ToKeyValueHtml()[0].value,
            "<table><tr><td>key=a&lt;b&gt;</td><td>1</td></tr></table>");
}

TEST(ArrayMetricTest, NoteFiltersRunPerCellInFilterOrder) {
  // The limits differ so that the notes reveal which filter produced them.
  GaugeArrayMetric<4> gauge(
      "/test/array_metric/notes", "help", kPatterns,
      {new MetricUpperLimit(kLogDebug, 0), new MetricUpperLimit(kLogError, 3)});
  // A cell equal to the limit raises no note: all four are 0 and the lower limit is 0.
  EXPECT_TRUE(gauge.EvaluateNoteFilters().empty());
  gauge.IncrementBy(3, 5);
  gauge.IncrementBy(1, 2);
  std::vector<MetricNote> notes = gauge.EvaluateNoteFilters();
  // The first filter goes over all cells before the second starts. Cells 1 and 3 hold 2 and 5:
  // both exceed 0, and only 5 exceeds 3, which makes three notes, in index order within a filter.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].severity, kLogDebug);
  EXPECT_EQ(notes[0].text, "Value above limit of 0 current value: random=2");
  EXPECT_EQ(notes[1].text, "Value above limit of 0 current value: sequential=5");
  EXPECT_EQ(notes[2].severity, kLogError);
  EXPECT_EQ(notes[2].text, "Value above limit of 3 current value: sequential=5");
}

TEST(ArrayMetricTest, DisabledMetricsChangeNothingButReadingsWork) {
  CounterArrayMetric<4> patterns("/test/array_metric/disabled", "help", kPatterns);
  patterns.IncrementBy(2, 3);
  {
    ScopedMetricsDisabled disabled;
    // None of these three calls takes effect, Reset included, so cell 2 keeps its 3 and cell 0
    // stays at 0.
    patterns.Increment(2);
    patterns.IncrementBy(0, 9);
    patterns.Reset();
    EXPECT_EQ(patterns.ToKeyValueText()[0].second,
              "undecided=0 random=0 expecting sequential=3 sequential=0 ");
    EXPECT_EQ(SampleValues(patterns), (std::vector<double>{0.0, 0.0, 3.0, 0.0}));
  }
  // Counting resumes from the kept value once the scope ends: 3 + 1 = 4.
  patterns.Increment(2);
  EXPECT_EQ(patterns.Get(2), 4);
}

TEST(ArrayMetricTest, PaddedCellsTakeALineEachAndCountAlike) {
  // Four cells of 64 bytes take 256, so the padded type must be at least 192 bytes larger than the
  // packed one. This is checked at compile time.
  static_assert(sizeof(GaugeArrayMetric<4, 64>) - sizeof(GaugeArrayMetric<4>) >= 3 * 64);
  GaugeArrayMetric<4, 64> gauge("/test/array_metric/padded", "help", kPatterns);
  gauge.Increment(1);
  gauge.IncrementBy(2, -3);
  EXPECT_EQ(gauge.Get(1), 1);
  EXPECT_EQ(gauge.ToKeyValueText()[0].second,
            "undecided=0 random=1 expecting sequential=-3 sequential=0 ");
}

TEST(ArrayMetricDeathTest, IndexOutsideTheArrayIsFatal) {
  CounterArrayMetric<4> patterns("/test/array_metric/range", "help", kPatterns);
  // Covers one past the end, a negative index, and a bad index while metrics are disabled: the
  // range check must not be skipped along with the update.
  const struct {
    int index;
    bool disabled;
  } kCases[] = {{4, false}, {-1, false}, {4, true}};
  for (const auto& c : kCases) {
    const std::string message =
        "Assertion has failed key >= 0 && key < S: key out of range: " + std::to_string(c.index) +
        " for array metric of size 4";
    // The statement runs in a child process, so disabling metrics there does not carry over to the
    // next case or to other tests.
    EXPECT_DEATH(
        {
          if (c.disabled) SetGlobalConstantValue("disable_metrics", "true");
          patterns.IncrementBy(c.index, 1);
        },
        message)
        << c.index;
  }
  // Reads are range checked like updates.
  EXPECT_DEATH(patterns.Get(4), "key out of range: 4 for array metric of size 4");
}

}  // namespace array_metric_test
}  // namespace kelvane
