/*
 * Pins down how a bucketed histogram takes in observations and reports them. Values enter through
 * Add and Remove or through a scope timer, land in the bucket BucketIndex picks, and come back as
 * counts, a sum, text, an HTML table, a stream sample or severity notes. The timer tests run on
 * FakeClock and also use operation_readings, which hands start and end times from one timer to
 * another. Its fields outlive a single test, so a test sets those it depends on before building a
 * timer.
 */
#include "metrics/histogram_metric.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/latency_histogram_metric.h"
#include "metrics/size_histogram_metric.h"
#include "testing/scoped_metrics_disabled.h"
#include "threads/operation_readings.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace histogram_metric_test {

const std::string kOpen = "<td style=\"text-align: right\">";
const std::string kClose = "</td>";

std::string Cell(const std::string& content) { return kOpen + content + kClose; }

std::string Table(const std::vector<std::string>& header, const std::vector<std::string>& row) {
  std::string html = "<table><tr>";
  for (const auto& cell : header) html += Cell(cell);
  html += "</tr><tr>";
  for (const auto& cell : row) html += Cell(cell);
  return html + "</tr></table>";
}

// A bucket includes its own bound and ends before the next, so with {0, 10, 20} the value 9 is in
// bucket 0 and 10 in bucket 1. Values under the first bound go to bucket 0 and values past the
// last bound go to the last bucket, rather than being dropped.
TEST(HistogramMetricTest, BucketOfAValue) {
  const struct {
    std::vector<int64_t> bounds;
    int64_t value;
    size_t bucket;
  } kCases[] = {
      {{0, 10, 20}, 9, 0},  {{0, 10, 20}, 10, 1}, {{0, 10, 20}, 20, 2}, {{0, 10, 20}, 1000, 2},
      {{0, 10, 20}, -5, 0}, {{5}, -100, 0},       {{5}, 100, 0},        {{100, 200}, 3, 0},
      {SizeHistogramMetric::Bounds(), 4096, 1},   {SizeHistogramMetric::Bounds(), 4095, 0},
      {LatencyHistogramMetric::DefaultBounds(), 999999999999, 32},
  };
  for (const auto& c : kCases) {
    // A fresh histogram per case means the count of 1 below can come only from this case's Add.
    HistogramMetric histogram("/test/histogram/bucket", "", metrics::MetricDescription::NO_UNIT,
                              c.bounds);
    EXPECT_EQ(histogram.BucketIndex(c.value), c.bucket) << c.value;
    histogram.Add(c.value, 1);
    EXPECT_EQ(histogram.GetBucketCount(c.bucket), 1) << c.value;
  }
}

// Text output names each row by the metric name, an underscore and the bucket's lower bound. Empty
// buckets are listed too, which is why the last row shows 0.
TEST(HistogramMetricTest, SizeHistogramLabelsBucketsByBound) {
  SizeHistogramMetric sizes("/test/histogram/sizes", "");
  sizes.Add(4096, 1);
  sizes.Add(4095, 1);
  auto rows = sizes.ToKeyValueText();
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"/test/histogram/sizes_0", "1"}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"/test/histogram/sizes_4096", "1"}));
  EXPECT_EQ(rows[8], (std::pair<std::string, std::string>{"/test/histogram/sizes_16777216", "0"}));
  EXPECT_EQ(sizes.GetDescription().unit(), metrics::MetricDescription::BYTES);
  EXPECT_EQ(sizes.GetDescription().value_type(), metrics::MetricDescription::COUNTER_MAP);
}

TEST(HistogramMetricTest, AddRemoveAndReset) {
  HistogramMetric histogram("/test/histogram/add", "", metrics::MetricDescription::NO_UNIT,
                            {0, 10, 20});
  // The value is added to the sum once, whatever the count: this raises the bucket by 3 but the
  // sum by 7, not 21. The value stands for the batch as a whole.
  histogram.Add(7, 3);
  EXPECT_EQ(histogram.GetBucketCount(0), 3);
  EXPECT_EQ(histogram.GetSum(), 7);
  histogram.Add(25, 1);
  histogram.Remove(7, 1);
  EXPECT_EQ(histogram.GetBucketCount(0), 2);
  EXPECT_EQ(histogram.GetBucketCount(2), 1);
  EXPECT_EQ(histogram.GetSum(), 25);
  // Zeros count in their bucket and leave the sum alone.
  histogram.Add(0, 4);
  histogram.Remove(0, 1);
  EXPECT_EQ(histogram.GetBucketCount(0), 5);
  EXPECT_EQ(histogram.GetSum(), 25);
  histogram.Reset();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(histogram.GetBucketCount(i), 0);
  EXPECT_EQ(histogram.GetSum(), 0);
}

// Empty buckets get no column, so {5, 25, 27} averages 57 / 3 = 19 and shows no heading for 10 to
// 20. With {5, 15} the filled buckets are neighbours, and the first heading leaves out the upper
// bound that the second one starts with.
TEST(HistogramMetricTest, HtmlTable) {
  using Observations = std::vector<int64_t>;
  // The unit decides how headings and average print: 4096 and 8192 bytes average 6144, shown as
  // 6.00 KiB. The time texts are eight characters wide, so the spaces around them are part of the
  // expected value.
  const struct {
    MetricUnit unit;
    std::vector<int64_t> bounds;
    Observations values;
    bool is_zero;
    std::string html;
  } kCases[] = {
      {metrics::MetricDescription::NO_UNIT, {0, 10, 20}, {}, true, Table({"Average"}, {"0"})},
      {metrics::MetricDescription::NO_UNIT, {0, 10, 20}, {5, 15}, false,
       Table({"Average", "0&hellip;", "10&hellip;20"}, {"10", "1", "1"})},
      {metrics::MetricDescription::NO_UNIT, {0, 10, 20}, {5, 25, 27}, false,
       Table({"Average", "0&hellip;10", "20&hellip;&infin;"}, {"19", "1", "2"})},
      {metrics::MetricDescription::NANOSECONDS, LatencyHistogramMetric::DefaultBounds(), {}, true,
       Table({"Average"}, {"     0ns"})},
      {metrics::MetricDescription::NANOSECONDS, LatencyHistogramMetric::DefaultBounds(),
       {2000000}, false, Table({"Average", "2ms&hellip;3ms"}, {"  2.00ms", "1"})},
      {metrics::MetricDescription::NANOSECONDS, LatencyHistogramMetric::DefaultBounds(),
       {1000000000000}, false, Table({"Average", "15m&hellip;&infin;"}, {" 16.67m ", "1"})},
      {metrics::MetricDescription::MICROSECONDS, LatencyHistogramMetric::DefaultBoundsMicros(),
       {1500}, false, Table({"Average", "1ms&hellip;2ms"}, {"  1.50ms", "1"})},
      {metrics::MetricDescription::BYTES, SizeHistogramMetric::Bounds(), {4096, 8192}, false,
       Table({"Average", "4 KiB&hellip;32 KiB"}, {"6.00 KiB", "2"})},
  };
  for (const auto& c : kCases) {
    HistogramMetric histogram("/test/histogram/html", "", c.unit, c.bounds);
    for (int64_t value : c.values) histogram.Add(value, 1);
    auto rows = histogram.ToKeyValueHtml();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].is_zero, c.is_zero) << c.html;
    EXPECT_EQ(rows[0].name, "/test/histogram/html");
    EXPECT_EQ(rows[0].value, c.html);
  }
}

// A histogram without observations still sends a full sample: its bounds, an entry per bucket, and
// sum and count fields that are set to 0 instead of left unset. An entry is labelled with its
// bucket's lower bound.
TEST(HistogramMetricTest, EmptyHistogramStream) {
  HistogramMetric histogram("/test/histogram/stream", "", metrics::MetricDescription::NO_UNIT,
                            {0, 10});
  metrics::MetricStream stream;
  histogram.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 1);
  const metrics::CounterMap& map = stream.sample(0).counter_map();
  EXPECT_EQ(std::vector<int64_t>(map.entry_label_definition().begin(),
                                 map.entry_label_definition().end()),
            (std::vector<int64_t>{0, 10}));
  ASSERT_EQ(map.entry_size(), 2);
  EXPECT_EQ(map.entry(1).label(), 10);
  EXPECT_EQ(map.entry(1).count(), 0);
  EXPECT_TRUE(map.has_sample_sum());
  EXPECT_EQ(map.sample_sum(), 0);
  EXPECT_TRUE(map.has_sample_count());
  EXPECT_EQ(map.sample_count(), 0);
}

// Unsigned totals up to the int64_t maximum pass unchanged and larger ones are clamped to it. A -3
// read as unsigned is just under 2^64, so it comes out as the maximum, not as a negative count.
TEST(HistogramMetricTest, SampleCountSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    uint64_t total;
    int64_t result;
  } kCases[] = {{0, 0}, {5, 5}, {uint64_t{kMax} - 1, kMax - 1}, {uint64_t{kMax}, kMax},
                {static_cast<uint64_t>(int64_t{-3}), kMax}};
  for (const auto& c : kCases) EXPECT_EQ(SaturateToInt64(c.total), c.result) << c.total;

  HistogramMetric histogram("/test/histogram/saturate", "", metrics::MetricDescription::NO_UNIT,
                            {0});
  histogram.Remove(1, 2);  // a population that went below zero
  metrics::MetricStream stream;
  histogram.GetData(&stream);
  EXPECT_EQ(stream.sample(0).counter_map().sample_count(), kMax);
}

// A filter gives at most one note and judges a filled bucket by its edges. An upper limit needs a
// bucket whose lower bound is above it: for 5, the bucket starting at 0 is passed over and 10 to
// 20 matches. A lower limit needs an upper bound below it, as 10 is for 12.
TEST(HistogramMetricTest, NoteFiltersTakeTheFirstMatchingBucket) {
  HistogramMetric histogram(
      "/test/histogram/notes", "", metrics::MetricDescription::NO_UNIT, {0, 10, 20},
      {new MetricUpperLimit(kLogWarning, 5), new MetricUpperLimit(kLogError, 25),
       new MetricLowerLimit(kLogInfo, 12), new MetricUpperLimit(kLogInfo, 0)});
  EXPECT_TRUE(histogram.EvaluateNoteFilters().empty());
  histogram.Add(5, 1);
  histogram.Add(25, 1);
  histogram.Add(15, 1);
  auto notes = histogram.EvaluateNoteFilters();
  const struct {
    int32_t severity;
    const char* text;
  } kExpected[] = {
      {kLogWarning, "Value above limit of 5 current value: (10;20)"},
      {kLogInfo, "Value below limit of 12 current value: (0;10)"},
      {kLogInfo, "Value above limit of 0 current value: (10;20)"},
  };
  // The error filter stays silent: the highest filled bucket starts at 20, which is not above 25.
  // Notes follow the order in which the filters were passed.
  ASSERT_EQ(notes.size(), std::size(kExpected));
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].severity, kExpected[i].severity);
    EXPECT_EQ(notes[i].text, kExpected[i].text);
  }
  // With 10 to 20 empty, the limit of 5 first matches the last bucket. That one has no next bound,
  // so its upper end prints as the largest unsigned 64-bit number.
  histogram.Remove(15, 1);
  notes = histogram.EvaluateNoteFilters();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].text, "Value above limit of 5 current value: (20;18446744073709551615)");
}

TEST(HistogramMetricTest, DisabledMetricsChangeNothing) {
  LatencyHistogramMetric histogram("/test/histogram/disabled", "");
  histogram.Add(100, 1);
  {
    ScopedMetricsDisabled disabled;
    histogram.Add(200, 1);
    histogram.Remove(100, 1);
    histogram.Reset();
    // Declared after the disabling guard, so it is destroyed first and also ends while metrics are
    // off.
    LatencyHistogramMetric::ScopeTimer timer(&histogram);
  }
  EXPECT_EQ(histogram.GetBucketCount(0), 1);
  EXPECT_EQ(histogram.GetSum(), 100);
}

class ScopeTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeClock::Install(); }
  void TearDown() override { FakeClock::Shutdown(); }
};

// The first timer runs from 1000 to 1005 ms and records 5000000 ns when its scope ends. The second
// is cancelled, so its 1995 ms reach neither the sum nor a bucket.
TEST_F(ScopeTimerTest, RecordsOneObservationUnlessCancelled) {
  LatencyHistogramMetric histogram("/test/histogram/timer", "");
  FakeClock::SetMillis(1000);
  {
    LatencyHistogramMetric::ScopeTimer timer(&histogram);
    FakeClock::SetMillis(1005);
    EXPECT_EQ(timer.ElapsedMillis(), 5);
  }
  {
    LatencyHistogramMetric::ScopeTimer timer(&histogram);
    FakeClock::SetMillis(3000);
    timer.Cancel();
  }
  EXPECT_EQ(histogram.GetSum(), 5000000);
  EXPECT_EQ(histogram.GetBucketCount(histogram.BucketIndex(5000000)), 1);
  EXPECT_EQ(histogram.bounds()[histogram.BucketIndex(5000000)], 5000000);
  int64_t total = 0;
  for (size_t i = 0; i < histogram.bounds().size(); ++i) total += histogram.GetBucketCount(i);
  EXPECT_EQ(total, 1);
}

// A nonzero reading replaces the clock as the start: 1990 to 2003 ms gives 13 ms although the
// timer was built at 2000. Zero means no reading, so the second timer starts at 2003 and adds 1
// ms.
TEST_F(ScopeTimerTest, TimesFromAGivenReadingAndLeavesItsEndForTheThread) {
  LatencyHistogramMetric histogram("/test/histogram/timer_from", "");
  FakeClock::SetMillis(2000);
  operation_readings.latest_end_ns = 0;
  {
    LatencyHistogramMetric::ScopeTimer timer(&histogram, int64_t{1990} * 1000000);
    EXPECT_EQ(timer.ElapsedMillis(), 10);
    FakeClock::SetMillis(2003);
  }
  EXPECT_EQ(operation_readings.latest_end_ns, int64_t{2003} * 1000000);
  {
    // No reading given: the clock's.
    LatencyHistogramMetric::ScopeTimer timer(&histogram, 0);
    FakeClock::SetMillis(2004);
  }
  EXPECT_EQ(operation_readings.latest_end_ns, int64_t{2004} * 1000000);
  EXPECT_EQ(histogram.GetSum(), (13 + 1) * 1000000);
  EXPECT_EQ(histogram.GetBucketCount(histogram.BucketIndex(13000000)), 1);
  EXPECT_EQ(histogram.GetBucketCount(histogram.BucketIndex(1000000)), 1);
}

// A timer from the offered start takes it (a second timer inside the same operation times
// itself) and leaves its end as the offered end when its scope said it returns, not when an
// exception ends it; without an offered start it reads the clock and leaves no offered end.
TEST_F(ScopeTimerTest, TimesFromTheOfferedStartAndLeavesItsEndAsTheOfferedEnd) {
  using Timer = LatencyHistogramMetric::ScopeTimer;
  LatencyHistogramMetric histogram("/test/histogram/timer_offered", "");
  FakeClock::SetMillis(3000);
  operation_readings.offered_start_ns = int64_t{2990} * 1000000;
  operation_readings.offered_end_ns = 0;
  {
    Timer timer(&histogram, Timer::Offered::kStart);
    // The offer is cleared on construction, not at the end of the scope, so a timer nested here
    // would already find none.
    EXPECT_EQ(operation_readings.offered_start_ns, 0);
    FakeClock::SetMillis(3005);
    timer.Returning();
  }
  EXPECT_EQ(operation_readings.offered_end_ns, int64_t{3005} * 1000000);
  EXPECT_EQ(histogram.GetSum(), 15 * 1000000);
  // Cleared by hand so that the check after the next block shows whether the second timer wrote
  // it. That timer finds no offer, starts at 3005 and records 2 ms.
  operation_readings.offered_end_ns = 0;
  {
    Timer timer(&histogram, Timer::Offered::kStart);
    FakeClock::SetMillis(3007);
    timer.Returning();
  }
  EXPECT_EQ(operation_readings.offered_end_ns, 0);
  EXPECT_EQ(operation_readings.latest_end_ns, int64_t{3007} * 1000000);
  EXPECT_EQ(histogram.GetSum(), (15 + 2) * 1000000);
  operation_readings.offered_start_ns = int64_t{3006} * 1000000;
  // Unwinding destroys the timer without a call to Returning. Its 3 ms, from 3006 to 3009, still
  // reach the histogram and latest_end_ns.
  try {
    Timer timer(&histogram, Timer::Offered::kStart);
    FakeClock::SetMillis(3009);
    throw std::runtime_error("the read failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(operation_readings.offered_end_ns, 0);
  EXPECT_EQ(operation_readings.latest_end_ns, int64_t{3009} * 1000000);
  EXPECT_EQ(histogram.GetSum(), (15 + 2 + 3) * 1000000);
}

// The nanosecond and microsecond tables must describe the same bounds index by index, so a change
// to one needs the same change in the other. The bounds must rise strictly, since two equal ones
// would leave a bucket that no value can reach.
TEST(LatencyHistogramMetricTest, BoundTables) {
  const auto& defaults = LatencyHistogramMetric::DefaultBounds();
  const auto& micros = LatencyHistogramMetric::DefaultBoundsMicros();
  const auto& processing = LatencyHistogramMetric::ProcessingTimeBounds();
  ASSERT_EQ(defaults.size(), 33u);
  ASSERT_EQ(micros.size(), 33u);
  ASSERT_EQ(processing.size(), 27u);
  EXPECT_EQ(defaults[4], 500000);
  EXPECT_EQ(defaults.back(), 900000000000);
  for (size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ(micros[i] * 1000, defaults[i]);
    if (i > 0) {
      EXPECT_LT(defaults[i - 1], defaults[i]);
    }
  }
  EXPECT_EQ(processing[6], 8000);
  EXPECT_EQ(processing.back(), 1000000000);
  LatencyHistogramMetric latency("/test/histogram/latency_unit", "");
  EXPECT_EQ(latency.GetDescription().unit(), metrics::MetricDescription::NANOSECONDS);
  EXPECT_EQ(latency.bounds(), defaults);
}

}  // namespace histogram_metric_test
}  // namespace kelvane
