/*
 * Checks the conversion of metrics to the Prometheus text format: names, labels, escaping, header
 * lines, histograms and the page that joins them all. Most tests convert a single metric with
 * ConvertMetric under a fixed clock and compare the exact text, using FixedSamplesMetric where a
 * real kind can't produce the wanted samples. The peer tests at the end feed the text to promtool
 * and to the Python client's parser, then compare the parsed values with those set on the metrics.
 * They are skipped where these programs are not installed.
 */
#include "metrics/prometheus_exporter.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/global_constant.h"
#include "metrics/array_metric.h"
#include "metrics/callback_metric.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/map_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "metrics/qualified_metric.h"
#include "metrics/string_metric.h"
#include "testing/log_capture.h"
#include "testing/scoped_temp_dir.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace prometheus_exporter_test {

using metrics::MetricDescription;

// In milliseconds, as the trailing timestamp of a sample line expects.
constexpr int64_t kNow = 1700000000123;

// A metric that reports the samples it was given, of any value type and unit.
class FixedSamplesMetric : public Metric {
 public:
  FixedSamplesMetric(std::string name, std::string help, MetricValueType value_type,
                     MetricUnit unit, std::vector<metrics::ValueSample> samples)
      : Metric(std::move(name), std::move(help), value_type, unit, {}, Publication::kByKind),
        samples_(std::move(samples)) {
    // Comes after samples_ is initialised, because a reader on another thread may call GetData()
    // from here on.
    MakeVisibleToReaders();
  }
  // Waits for readers while samples_ still exists; members are destroyed after the destructor
  // body.
  ~FixedSamplesMetric() override { UnregisterAndWaitForReaders(); }

  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override {
    return {};
  }
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override { return {}; }
  // Hands out the stored samples unchanged on every call, including odd qualifiers and histogram
  // entries out of order. The other two views stay empty because the exporter's input is the
  // stream.
  void GetData(metrics::MetricStream* stream) const override {
    for (const metrics::ValueSample& sample : samples_) *stream->add_sample() = sample;
  }

 private:
  // Const after construction, so several readers can copy from it without a lock.
  const std::vector<metrics::ValueSample> samples_;
};

// Qualifiers are passed through in the given order and unchecked, which lets a test supply
// malformed ones or repeated keys.
metrics::ValueSample Sample(double value, std::vector<std::string> qualifiers = {}) {
  metrics::ValueSample sample;
  sample.set_timestamp_millis(kNow);
  sample.set_double_value(value);
  for (std::string& qualifier : qualifiers) sample.add_qualifier(std::move(qualifier));
  return sample;
}

// A histogram sample from (lower bound, count) entries.
metrics::ValueSample HistogramSample(std::vector<std::pair<int64_t, int64_t>> entries,
                                     int64_t sum, int64_t count) {
  metrics::ValueSample sample;
  sample.set_timestamp_millis(kNow);
  for (const auto& [label, n] : entries) {
    auto* entry = sample.mutable_counter_map()->add_entry();
    entry->set_label(label);
    entry->set_count(n);
  }
  // Set apart from the entries and not computed from them, so a test can give a total that differs
  // from the sum of the buckets. These calls also create the counter map when there are no
  // entries, so the sample still counts as a histogram.
  sample.mutable_counter_map()->set_sample_sum(sum);
  sample.mutable_counter_map()->set_sample_count(count);
  return sample;
}

// ConvertMetric appends to its output, so each call starts with an empty string to get the text of
// one metric.
std::string Convert(const Metric& metric, const std::vector<std::string>& globals = {}) {
  std::string text;
  ConvertMetric(metric, globals, &text);
  return text;
}

// Switches the process-wide constant for legacy names on for one scope. The destructor sets it to
// "false" rather than to its earlier value, so an inner scope would switch legacy names off for
// the rest of an outer one.
class ScopedLegacyNames {
 public:
  ScopedLegacyNames() { SetGlobalConstantValue("prometheus-legacy-metrics", "true"); }
  ~ScopedLegacyNames() { SetGlobalConstantValue("prometheus-legacy-metrics", "false"); }
};

// With the clock fixed at kNow, real metrics carry the same timestamp as the hand-made samples,
// and whole lines can be compared.
class PrometheusExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetMillis(kNow);
  }
  void TearDown() override { FakeClock::Shutdown(); }
};

// The name is "kelvane", then the path with '/' turned into '_', then a suffix for the unit: "/a"
// in bytes gives "kelvane_a_bytes". Thanks to the prefix a path like "/1st" needs no extra
// character before its digit.
TEST(PrometheusNameTest, IdiomaticNames) {
  struct Case {
    const char* path;
    MetricUnit unit;
    const char* expected;
  };
  // A literal such as "\xc3\xbc" is split before "cke" because a hex escape takes in every hex
  // digit that follows, and 'c' is one. The two bytes of that letter give two underscores.
  const Case cases[] = {
      {"/client/file/prefetcher_detected_patterns", MetricDescription::NO_UNIT,
       "kelvane_client_file_prefetcher_detected_patterns"},
      {"/client/storage/read_latency", MetricDescription::NANOSECONDS,
       "kelvane_client_storage_read_latency_nanos"},
      {"/a", MetricDescription::BYTES, "kelvane_a_bytes"},
      {"/a", MetricDescription::SECONDS, "kelvane_a_seconds"},
      {"/a", MetricDescription::MILLISECONDS, "kelvane_a_millis"},
      {"/a", MetricDescription::MICROSECONDS, "kelvane_a_micros"},
      {"/executor/latency(pool)", MetricDescription::NO_UNIT, "kelvane_executor_latency_pool_"},
      // Everything outside the exposition alphabet becomes '_'; ':' is in it.
      {"/a.b c=d\"e\n", MetricDescription::NO_UNIT, "kelvane_a_b_c_d_e_"},
      {"/ns:x", MetricDescription::NO_UNIT, "kelvane_ns:x"},
      {"/br\xc3\xbc""cke", MetricDescription::NO_UNIT, "kelvane_br__cke"},
      {"/1st", MetricDescription::NO_UNIT, "kelvane_1st"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic(c.path, c.unit), c.expected) << c.path;
  }
}

// The legacy form drops the leading slash, turns the other slashes into ':' and has no prefix.
// That is why a leading digit needs a '_' in front here, and why "/" alone, which leaves nothing,
// becomes "_".
TEST(PrometheusNameTest, LegacyNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/rpc_client/connection_state", "rpc_client:connection_state"},
      {"/executor/latency(pool)", "executor:latency_pool_"},
      {"/a.b-c", "a_b_c"},
      {"/1st/x", "_1st:x"},  // a name may not start with a digit
      {"/", "_"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(ConvertToPrometheusMetricNameLegacy(path), expected) << path;
  }
}

// Both converters insist on the leading slash, and an empty name fails the check as well.
TEST(PrometheusNameDeathTest, NameWithoutLeadingSlashIsFatal) {
  EXPECT_DEATH(ConvertToPrometheusMetricNameIdiomatic("a/b", MetricDescription::NO_UNIT),
               "a/b");
  EXPECT_DEATH(ConvertToPrometheusMetricNameLegacy(""), "Assertion has failed");
}

TEST(PrometheusNameTest, LabelNamesAreAlwaysValid) {
  // Label names follow stricter rules than metric names: ':' is not allowed, and names starting
  // with two underscores are reserved by Prometheus. So "__name__" loses one underscore, and the
  // two bytes "\xc3\xbc" first become "__" and then "_". Two sources can end up equal, as
  // "volume-uuid" and "volume_uuid" do.
  const std::pair<const char*, const char*> cases[] = {
      {"volume-uuid", "volume_uuid"},
      {"pool", "pool"},
      // Keys the program would never declare, but a sample may carry: mapped, never fatal.
      {"volume_uuid", "volume_uuid"},
      {"a/b", "a_b"},
      {"a:b", "a_b"},
      {"user name", "user_name"},
      {"9lives", "_9lives"},
      {"__name__", "_name__"},
      {"\xc3\xbc", "_"},
      {"", ""},
  };
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(ConvertToPrometheusLabelName(source), expected) << source;
  }
}

TEST(PrometheusNameTest, LabelValueEscapes) {
  // A line break must not reach the output raw, as it would end the sample line. "\r\n" counts as
  // one break, but "\n\r" as two, because the pair is recognised only in that order. The NUL case
  // is built with an explicit length of 8, since a plain literal would stop at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"default", "default"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir", "C:\\\\dir"},
      {"a\r\nb", "a\\nb"},
      {"a\rb", "a\\nb"},
      {"a\nb", "a\\nb"},
      {"a\n\rb", "a\\n\\nb"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"br\xc3\xbc""cke \xe2\x82\xac \xf0\x9f\x98\x80", "br\xc3\xbc""cke \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},                                       // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                       // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},       // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {std::string("nul\0tab\t", 8), std::string("nul\0tab\t", 8)},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(EscapePrometheusLabelValue(text), expected) << text;
  }
}

// The header lines come once, then the value with six decimals and the timestamp. An empty line
// closes the sample.
TEST_F(PrometheusExporterTest, CounterWithoutLabels) {
  CounterMetric counter("/prom_test/plain/requests", "Requests served.");
  counter.IncrementBy(12);
  EXPECT_EQ(Convert(counter),
            "# UNIT kelvane_prom_test_plain_requests none\n"
            "# HELP kelvane_prom_test_plain_requests Requests served.\n"
            "# TYPE kelvane_prom_test_plain_requests counter\n"
            "kelvane_prom_test_plain_requests 12.000000 1700000000123\n\n");
}

TEST_F(PrometheusExporterTest, SampleLabels) {
  const std::vector<std::string> pusher_globals = {"client-uuid=c1", "hostname=h1",
                                                   "service-uuid=s1"};
  struct Case {
    std::vector<std::string> globals;
    std::vector<std::string> qualifiers;
    const char* expected_labels;  // "" for none
  };
  // Global labels come before the sample's own. A qualifier is split at its single '='; one
  // without '=' becomes the value of the label "key" in a sample but is dropped among the globals.
  // Empty qualifiers, empty keys and texts with two '=' are dropped in both places where they are
  // tried. Names are compared after conversion, so "volume-uuid=a" wins over a later
  // "volume_uuid=b".
  const Case cases[] = {
      {pusher_globals, {}, "client_uuid=\"c1\",hostname=\"h1\",service_uuid=\"s1\""},
      {pusher_globals, {"pool=default"},
       "client_uuid=\"c1\",hostname=\"h1\",service_uuid=\"s1\",pool=\"default\""},
      {{}, {"pool=default"}, "pool=\"default\""},
      {{}, {"CONNECTING"}, "key=\"CONNECTING\""},
      {{}, {"a=b=c", "", "x=1"}, "x=\"1\""},
      {{}, {"code=5", "url=http://h/a?b"}, "code=\"5\",url=\"http://h/a?b\""},
      {{}, {"k=\"q\" \\ \r\n"}, "k=\"\\\"q\\\" \\\\ \\n\""},
      {{}, {"k="}, "k=\"\""},
      // A global qualifier without '=' or with two is dropped.
      {{"bare", "a=b=c", "z=1"}, {}, "z=\"1\""},
      // The first of two labels with one name wins: a global one over a sample's own.
      {{"hostname=h1"}, {"hostname=other", "hostname=third"}, "hostname=\"h1\""},
      {{}, {"volume-uuid=a", "volume_uuid=b"}, "volume_uuid=\"a\""},
      {{}, {"ONE", "TWO"}, "key=\"ONE\""},
      // Keys the program would not choose come out valid instead of ending the process.
      {{}, {"net/dev:x=eth0", "=v", "__name__=n", "9=nine"},
       "net_dev_x=\"eth0\",_name__=\"n\",_9=\"nine\""},
  };
  for (const Case& c : cases) {
    FixedSamplesMetric gauge("/prom_test/labels/g", "", MetricDescription::GAUGE,
                             MetricDescription::NO_UNIT, {Sample(-2, c.qualifiers)});
    // Without labels the braces are left out altogether, hence the two forms of the expected line.
    std::string labels = c.expected_labels;
    std::string line = labels.empty()
                           ? "kelvane_prom_test_labels_g -2.000000 1700000000123\n\n"
                           : "kelvane_prom_test_labels_g {" + labels +
                                 "} -2.000000 1700000000123\n\n";
    std::string text = Convert(gauge, c.globals);
    // If the text were shorter, the unsigned subtraction below would wrap round and substr() would
    // throw.
    ASSERT_GE(text.size(), line.size());
    // Compares just the end of the text; the header lines have their own test.
    EXPECT_EQ(text.substr(text.size() - line.size()), line) << c.expected_labels;
  }
}

TEST_F(PrometheusExporterTest, HeaderLines) {
  struct Case {
    MetricUnit unit;
    const char* unit_line;
  };
  // The unit appears twice in different words: a suffix in the name, such as "_millis", and the
  // full word at the end of the line. A unit number outside the known ones leaves an empty line in
  // place of the unit line.
  const Case cases[] = {
      {MetricDescription::NO_UNIT, "# UNIT kelvane_prom_test_header_x none\n"},
      {MetricDescription::BYTES, "# UNIT kelvane_prom_test_header_x_bytes bytes\n"},
      {MetricDescription::SECONDS, "# UNIT kelvane_prom_test_header_x_seconds seconds\n"},
      {MetricDescription::MILLISECONDS,
       "# UNIT kelvane_prom_test_header_x_millis milliseconds\n"},
      {MetricDescription::MICROSECONDS,
       "# UNIT kelvane_prom_test_header_x_micros microseconds\n"},
      {MetricDescription::NANOSECONDS, "# UNIT kelvane_prom_test_header_x_nanos nanoseconds\n"},
      {static_cast<MetricUnit>(7), "\n"},
  };
  for (const Case& c : cases) {
    FixedSamplesMetric gauge("/prom_test/header/x", "", MetricDescription::GAUGE, c.unit,
                             {Sample(1)});
    std::string text = Convert(gauge);
    // Cuts out the first line with its line feed. If there were none, npos + 1 would wrap to 0 and
    // give an empty string, which matches no case.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.unit_line) << c.unit;
  }

  // Quotes stay in help texts; backslashes and line breaks are escaped.
  GaugeMetric gauge("/prom_test/header/noted", "Says \"hi\"\r\nfrom C:\\",
                    {new MetricUpperLimit(kLogWarning, 0), new MetricUpperLimit(kLogError, 5),
                     new MetricUpperLimit(kLogInfo, 1)});
  // The value 3 exceeds the limits 0 and 1 but not 5, so the Warning and Info notes appear, in
  // filter order and ahead of the header lines.
  gauge.Set(3);
  EXPECT_EQ(Convert(gauge),
            "# NOTE kelvane_prom_test_header_noted Warning Value above limit of 0 current "
            "value: 3\n"
            "# NOTE kelvane_prom_test_header_noted Info Value above limit of 1 current value: "
            "3\n"
            "# UNIT kelvane_prom_test_header_noted none\n"
            "# HELP kelvane_prom_test_header_noted Says \"hi\"\\nfrom C:\\\\\n"
            "# TYPE kelvane_prom_test_header_noted gauge\n"
            "kelvane_prom_test_header_noted 3.000000 1700000000123\n\n");
}

// A Prometheus sample value is a number, so a text value can't be a real sample. Each line is
// turned into a comment that parsers ignore, while labels and the escaped value remain readable
// for people.
TEST_F(PrometheusExporterTest, StringMetricLinesAreAllComments) {
  StringMetric text("/prom_test/string/version", "Build \"id\"");
  text.Set("v1 \"beta\"\nline2");
  EXPECT_EQ(Convert(text, {"hostname=h"}),
            "# # # UNIT kelvane_prom_test_string_version none\n"
            "# # HELP kelvane_prom_test_string_version Build \"id\"\n"
            "# # TYPE kelvane_prom_test_string_version string\n"
            "# kelvane_prom_test_string_version {hostname=\"h\"} \"v1 \\\"beta\\\"\\nline2\" "
            "1700000000123\n\n");
}

// The bucket bounds are lower bounds, while "le" is an upper one, so each bucket is labelled with
// the next bound and the last with "+Inf". The counts 1, 2 and 1 add up to 1, 1 + 2 = 3 and 3 + 1
// = 4. Each Add() call contributes its value once to the sum, 100 + 5000 + 40000 = 45100, while
// its second argument goes into the count.
TEST_F(PrometheusExporterTest, HistogramBucketsAreCumulative) {
  HistogramMetric histogram("/prom_test/histogram/size", "Sizes.", MetricDescription::BYTES,
                            {0, 4096, 32768});
  histogram.Add(100, 1);
  histogram.Add(5000, 2);
  histogram.Add(40000, 1);
  EXPECT_EQ(Convert(histogram),
            "# UNIT kelvane_prom_test_histogram_size_bytes bytes\n"
            "# HELP kelvane_prom_test_histogram_size_bytes Sizes.\n"
            "# TYPE kelvane_prom_test_histogram_size_bytes histogram\n"
            "kelvane_prom_test_histogram_size_bytes_bucket{le=\"4096\"} 1 1700000000123\n"
            "kelvane_prom_test_histogram_size_bytes_bucket{le=\"32768\"} 3 1700000000123\n"
            "kelvane_prom_test_histogram_size_bytes_bucket{le=\"+Inf\"} 4 1700000000123\n"
            "kelvane_prom_test_histogram_size_bytes_sum 45100 1700000000123\n"
            "kelvane_prom_test_histogram_size_bytes_count 4 1700000000123\n\n\n");

  // Entries come in any order and are sorted as signed numbers; a sample's own "le" label
  // would clash with the bucket bound and is left out.
  FixedSamplesMetric unordered(
      "/prom_test/histogram/signed", "", MetricDescription::COUNTER_MAP,
      MetricDescription::NO_UNIT,
      {HistogramSample({{10, 1}, {-5, 2}, {0, 3}}, 7, 6), HistogramSample({}, 0, 0)});
  // Sorted, the entries are -5, 0 and 10 with counts 2, 3 and 1, so the totals are 2 up to 0, then
  // 5 up to 10, then 6. Compared as unsigned numbers, -5 would come last and shift every bucket.
  std::string text = Convert(unordered, {"le=1", "pool=p"});
  EXPECT_NE(text.find("kelvane_prom_test_histogram_signed_bucket{pool=\"p\",le=\"0\"} 2 "
                      "1700000000123\n"
                      "kelvane_prom_test_histogram_signed_bucket{pool=\"p\",le=\"10\"} 5 "
                      "1700000000123\n"
                      "kelvane_prom_test_histogram_signed_bucket{pool=\"p\",le=\"+Inf\"} 6 "
                      "1700000000123\n"
                      "kelvane_prom_test_histogram_signed_sum{pool=\"p\"} 7 1700000000123\n"
                      "kelvane_prom_test_histogram_signed_count{pool=\"p\"} 6 1700000000123\n"
                      "\n\n"
                      // A sample without entries has only its sum and count.
                      "kelvane_prom_test_histogram_signed_sum{pool=\"p\"} 0 1700000000123\n"
                      "kelvane_prom_test_histogram_signed_count{pool=\"p\"} 0 1700000000123\n"
                      "\n\n"),
            std::string::npos)
      << text;
}

// The first bucket already holds the largest int64 value. Adding the 1 of the next would overflow,
// so the total stays at the maximum, a comment line marks the bucket and a warning is logged.
// Adding 0 for "+Inf" does not overflow, so that line has no remark.
TEST_F(PrometheusExporterTest, HistogramOverflowFallsBackToLargestCount) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  FixedSamplesMetric histogram("/prom_test/histogram/huge", "", MetricDescription::COUNTER_MAP,
                               MetricDescription::NO_UNIT,
                               {HistogramSample({{0, kMax}, {10, 1}, {20, 0}}, 1, kMax)});
  // Has to exist before the conversion, which writes the log line counted at the end.
  testing::LogCapture capture;
  std::string text = Convert(histogram);
  EXPECT_NE(text.find("kelvane_prom_test_histogram_huge_bucket{le=\"10\"} 9223372036854775807 "
                      "1700000000123\n"
                      "# kelvane_prom_test_histogram_huge_bucket{le=\"20\"} WARNING: Metric "
                      "cumulative count overflow. Value may be larger\n"
                      "kelvane_prom_test_histogram_huge_bucket{le=\"20\"} 9223372036854775807 "
                      "1700000000123\n"
                      "kelvane_prom_test_histogram_huge_bucket{le=\"+Inf\"} "
                      "9223372036854775807 1700000000123\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(capture.Count("Metric conversion warning. Comulative count to large. Falling back "
                          "to max int64. Metric: kelvane_prom_test_histogram_huge Bucket: 20"),
            1);
}

// These metrics leave out their header lines too. A map without cells and a string that was never
// set have no samples, and a time series has one but is of a type that is not exported.
TEST_F(PrometheusExporterTest, MetricsWithoutSamplesOrOfOtherTypesWriteNothing) {
  GaugeMapMetric<std::string, 1> empty_map("/prom_test/none/map", "Empty.",
                                           MetricDescription::GAUGE, MetricDescription::NO_UNIT,
                                           {"pool"});
  StringMetric unset("/prom_test/none/text", "Never set.");
  FixedSamplesMetric series("/prom_test/none/series", "", MetricDescription::TIME_SERIES,
                            MetricDescription::NO_UNIT, {Sample(1)});
  EXPECT_EQ(Convert(empty_map, {"hostname=h"}), "");
  EXPECT_EQ(Convert(unset), "");
  EXPECT_EQ(Convert(series), "");
}

// The cell names carry no '=', so they end up under the label "key"; the space in one of them is
// fine in a label value. Cells that are still 0 are written as well, and the header appears once
// for all of them.
TEST_F(PrometheusExporterTest, ArrayCellsBecomeKeyLabels) {
  CounterArrayMetric<4> patterns(
      "/prom_test/array/patterns", "Patterns.",
      {"undecided", "random", "expecting sequential", "sequential"});
  patterns.IncrementBy(1, 5);
  patterns.IncrementBy(3, 2);
  std::string text = Convert(patterns);
  EXPECT_NE(text.find("# TYPE kelvane_prom_test_array_patterns counter\n"
                      "kelvane_prom_test_array_patterns {key=\"undecided\"} 0.000000 "
                      "1700000000123\n\n"
                      "kelvane_prom_test_array_patterns {key=\"random\"} 5.000000 "
                      "1700000000123\n\n"
                      "kelvane_prom_test_array_patterns {key=\"expecting sequential\"} 0.000000 "
                      "1700000000123\n\n"
                      "kelvane_prom_test_array_patterns {key=\"sequential\"} 2.000000 "
                      "1700000000123\n\n"),
            std::string::npos)
      << text;
}

// The metric has a unit, yet the legacy name gets no "_millis"; the unit shows only in the header
// line. Label names are converted the same way in both modes.
TEST_F(PrometheusExporterTest, LegacyNamesKeepLabelConversion) {
  DynamicQualifiedCounterMetric errors("/prom_test/legacy/errors", "Errors.",
                                       MetricDescription::MILLISECONDS);
  errors.IncrementBy("volume-uuid=v1", 4);
  {
    ScopedLegacyNames legacy;
    EXPECT_EQ(Convert(errors, {"client-uuid=c"}),
              "# UNIT prom_test:legacy:errors milliseconds\n"
              "# HELP prom_test:legacy:errors Errors.\n"
              "# TYPE prom_test:legacy:errors counter\n"
              "prom_test:legacy:errors {client_uuid=\"c\",volume_uuid=\"v1\"} 4.000000 "
              "1700000000123\n\n");
  }
  // Outside the scope the same metric is converted under its idiomatic name again, so the mode is
  // looked up at each conversion and not fixed when the metric is created.
  EXPECT_NE(Convert(errors).find("kelvane_prom_test_legacy_errors_millis {volume_uuid=\"v1\"}"),
            std::string::npos);
}

TEST(PrometheusExporterPageTest, IsTheHiddenTextPageUnderPrometheus) {
  PrometheusMetricsExporterPage* page = PrometheusMetricsExporterPage::GetInstance();
  EXPECT_EQ(page, PrometheusMetricsExporterPage::GetInstance());
  EXPECT_EQ(page->GetUri(), "/prometheus");
  EXPECT_EQ(page->GetTitle(), "Prometheus");
  EXPECT_TRUE(page->IsHidden());
  EXPECT_EQ(page->GetContentType(""), kText);
  EXPECT_EQ(page->GetContentType("/json"), kText);
}

TEST_F(PrometheusExporterTest, PageListsMetricsInNameOrderAndSkipsTakenNames) {
  // Created in the order b, a so that the listing order can't come from creation.
  // "/prom_test/page/a" sorts before "/prom_test/page_a" because '/' is smaller than '_', and it
  // therefore gets the shared name.
  CounterMetric b("/prom_test/page/b", "");
  CounterMetric a("/prom_test/page/a", "");
  // Both become kelvane_prom_test_page_a: only the first in name order is written.
  CounterMetric a_again("/prom_test/page_a", "");
  // A histogram's series names are taken too: a later kelvane_prom_test_page_h_count family
  // would make the text invalid.
  HistogramMetric h("/prom_test/page/h", "", MetricDescription::NO_UNIT, {0});
  GaugeMetric h_count("/prom_test/page/h_count", "");
  // Text metrics are comments only and never clash.
  StringMetric a_text("/prom_test/page_a/", "");
  // A string metric without a value would write nothing, and its line could not be found below.
  a_text.Set("t");
  h.Add(1, 1);

  std::string text = PrometheusMetricsExporterPage::GetInstance()->GenerateText("/any");
  // Sample lines carry whatever global qualifiers the process has; match up to the labels.
  size_t a_at = text.find("\nkelvane_prom_test_page_a ");
  // The line feed in front excludes comment lines and the space behind excludes longer names, so
  // this finds sample lines of exactly this name.
  size_t b_at = text.find("\nkelvane_prom_test_page_b ");
  ASSERT_NE(a_at, std::string::npos) << text;
  ASSERT_NE(b_at, std::string::npos) << text;
  EXPECT_LT(a_at, b_at);
  EXPECT_EQ(text.find("\nkelvane_prom_test_page_a ", a_at + 1), std::string::npos);
  EXPECT_NE(text.find("# Skipped /prom_test/page_a: the name kelvane_prom_test_page_a is taken "
                      "by an earlier metric\n"),
            std::string::npos);
  // The first check finds the count series of the histogram. The next one shows that the gauge of
  // the same name did not open a family of its own.
  EXPECT_NE(text.find("\nkelvane_prom_test_page_h_count"), std::string::npos);
  EXPECT_EQ(text.find("# TYPE kelvane_prom_test_page_h_count"), std::string::npos);
  EXPECT_NE(text.find("# Skipped /prom_test/page/h_count: the name "
                      "kelvane_prom_test_page_h_count is taken by an earlier metric\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n# kelvane_prom_test_page_a_ "), std::string::npos);
}

// ---- Real scrapers' parsers -------------------------------------------------------------

struct CommandResult {
  // Stays -1 when the command can't be started or is ended by a signal, so neither case looks like
  // a normal exit.
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Runs `command` through the shell with the file `input` on standard input.
CommandResult RunWithInput(const std::string& command, const std::string& input) {
  CommandResult result;
  // Standard error is merged so that a tool's complaint ends up in the failure message.
  std::string line = command + " < " + input + " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  // pclose() returns a wait status, not the exit code; the code is only defined after a normal
  // exit.
  int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Absolute paths make the check for installed programs and the later commands refer to the same
// files.
constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr char kPython[] = "/usr/bin/python3";

// promtool exits 1 on a text it cannot parse and 3 when it only has style remarks (our names
// carry no "_total" suffix, help texts may be empty).
void ExpectPromtoolAccepts(const std::string& path) {
  CommandResult result = RunWithInput(std::string(kPromtool) + " check metrics", path);
  EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 3) << result.output;
  EXPECT_EQ(result.output.find("parsing error"), std::string::npos) << result.output;
}

// The families the Python client's parser reads: name -> list of (sample name, labels,
// value, timestamp in seconds).
nlohmann::json ParseWithPython(const std::string& path) {
  // Prints one JSON object that maps a family name to its samples. The position in each inner list
  // matters to ValueOf: 0 is the sample name, 1 the labels, 2 the value and 3 the timestamp.
  static const char kScript[] =
      "import json, sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "text = sys.stdin.buffer.read().decode('utf-8')\n"
      "print(json.dumps({f.name: [[s.name, s.labels, s.value, s.timestamp]\n"
      "                           for s in f.samples]\n"
      "                  for f in text_string_to_metric_families(text)}))\n";
  // Must outlive the command below, which reads the script from this directory.
  testing::ScopedTempDir dir;
  std::string script = dir.WriteFile("parse.py", kScript);
  CommandResult result = RunWithInput(std::string(kPython) + " " + script, path);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The last argument turns exceptions off: bad input gives a discarded value, which is reported
  // here along with the program's output.
  nlohmann::json families = nlohmann::json::parse(result.output, nullptr, false);
  EXPECT_FALSE(families.is_discarded()) << result.output;
  // An empty object keeps later lookups well defined; they then report a missing family instead of
  // crashing the test.
  return families.is_discarded() ? nlohmann::json::object() : families;
}

// The value of the sample of `family` named `sample_name` whose labels include `labels`.
double ValueOf(const nlohmann::json& families, const std::string& family,
               const std::string& sample_name, const std::map<std::string, std::string>& labels) {
  // Checked first because operator[] on a const JSON object requires the key to exist.
  if (!families.contains(family)) {
    ADD_FAILURE() << "no family " << family;
    return -1;
  }
  for (const auto& sample : families[family]) {
    // The Python parser names counter samples with a "_total" suffix.
    if (sample[0] != sample_name && sample[0] != sample_name + "_total") continue;
    bool match = true;
    // The wanted labels need only be a subset, so a caller can leave out labels it does not know.
    // With an empty map the first sample of that name matches.
    for (const auto& [key, value] : labels) {
      if (!sample[1].contains(key) || sample[1][key] != value) match = false;
    }
    if (match) return sample[2].get<double>();
  }
  // A non-fatal failure: the caller's remaining comparisons still run after a miss.
  ADD_FAILURE() << "no sample " << sample_name << " of " << family;
  return -1;
}

// Every metric kind, with odd names, qualifier keys and label values.
class PrometheusPeerTest : public PrometheusExporterTest {
 protected:
  void SetUp() override {
    // Installs the fake clock first, so the values set below are stamped with kNow.
    PrometheusExporterTest::SetUp();
    if (access(kPromtool, X_OK) != 0 || access(kPython, X_OK) != 0) {
      // Leaves SetUp() at once, so the values below are not set and the test body does not run.
      // TearDown() still runs and removes the fake clock.
      GTEST_SKIP() << "promtool or the Python client is not installed";
    }
    counter_.IncrementBy(12);
    gauge_.Set(-7);
    text_.Set("multi\nline \"text\" \xff");
    // Nanoseconds: once 1.5 ms and twice 3 s.
    latency_.Add(1500000, 1);
    latency_.Add(3000000000, 2);
    sizes_.Add(100, 3);
    qualified_.IncrementBy("volume-uuid=v1", 5);
    // One qualifier text with a comma stands for two labels, volume_uuid and rpc_target.
    qualified_.IncrementBy("volume-uuid=v2,rpc-target=10.0.0.1:32223", 1);
    qualified_gauge_.Set("stream-type=odd \"\\\n value", 9);
    states_.IncrementBy(1, 3);
    pools_.Set({"default"}, 4);
    pools_.Set({"we\"ird\\ \xc3\xbc\n"}, 1);
    // The five parts belong, in order, to the keys volume-uuid, user, process, directory and file.
    top_.Set({"v", "alice", "dd", "", "/a b=c"}, 11);
    odd_name_.IncrementBy(1);
  }

  // Our metrics as ConvertMetric writes them with the global qualifiers of a pusher, one
  // of them clashing with a sample's own key.
  std::string ConvertOwnMetrics() {
    const std::vector<std::string> globals = {"client-uuid=c", "hostname=h\"1",
                                              "service-uuid=s"};
    std::string text;
    for (const Metric* metric : std::initializer_list<const Metric*>{
             &counter_, &gauge_, &text_, &latency_, &sizes_, &qualified_, &qualified_gauge_,
             &states_, &pools_, &top_, &odd_labels_, &odd_name_, &overflow_}) {
      // Appends, so the result is one text with all families in the order of the list.
      ConvertMetric(*metric, globals, &text);
    }
    return text;
  }

  CounterMetric counter_{"/prom_test/peer/counter", "A \"counter\"\nwith a C:\\ path"};
  GaugeMetric gauge_{"/prom_test/peer/gauge", "", MetricDescription::BYTES,
                     {new MetricUpperLimit(kLogWarning, 0)}};
  StringMetric text_{"/prom_test/peer/text", "Text."};
  LatencyHistogramMetric latency_{"/prom_test/peer/latency", "Latency."};
  HistogramMetric sizes_{"/prom_test/peer/sizes", "Sizes.", MetricDescription::BYTES,
                         {0, 4096, 32768}};
  DynamicQualifiedCounterMetric qualified_{"/prom_test/peer/qualified", "Per volume."};
  DynamicQualifiedGaugeMetric qualified_gauge_{"/prom_test/peer/qualified_gauge", ""};
  GaugeArrayMetric<4> states_{"/prom_test/peer/states", "States.",
                              {"INITIALIZED", "CONNECTING", "ALIVE", "CLOSED"},
                              {new MetricUpperLimit(kLogDebug, 0)}};
  GaugeMapMetric<std::string, 1> pools_{"/prom_test/peer/pools", "Pools.",
                                        MetricDescription::GAUGE, MetricDescription::NO_UNIT,
                                        {"pool"}};
  GaugeMapMetric<std::string, 5> top_{"/prom_test/peer/top", "Top.", MetricDescription::GAUGE,
                                      MetricDescription::BYTES,
                                      {"volume-uuid", "user", "process", "directory", "file"}};
  // Collects difficult keys in one sample. "c/d:e" becomes "c_d_e", "__name__" becomes "_name__",
  // "9x" becomes "_9x", and "=5" is dropped for its empty key. "le" is kept, because this is not a
  // histogram. "hostname=7" yields to the global hostname of ConvertOwnMetrics, and the stray byte
  // \xfe turns into U+FFFD.
  CallbackMetric odd_labels_{"/prom_test/peer/odd_labels", "", [] {
                               return Sample(2.5, {"a_b=1", "c/d:e=2", "__name__=3", "le=4",
                                                   "=5", "9x=6", "hostname=7", "x=\xfe"});
                             }};
  CounterMetric odd_name_{"/prom_test/peer/odd.name(1) \xc3\xbc", ""};
  // The largest int64 value plus 5 overflows at the "+Inf" bucket, so the parsers also see the
  // remark written for that case.
  FixedSamplesMetric overflow_{
      "/prom_test/peer/overflow", "", MetricDescription::COUNTER_MAP, MetricDescription::NO_UNIT,
      {HistogramSample({{0, std::numeric_limits<int64_t>::max()}, {1, 5}}, 1, 1)}};
};

// Takes the whole page, with whatever metrics and global qualifiers the process has at this point.
// The lookups therefore ask for no labels at all.
TEST_F(PrometheusPeerTest, PromtoolAndPythonParserAcceptThePage) {
  testing::ScopedTempDir dir;
  std::string page =
      dir.WriteFile("page.txt", PrometheusMetricsExporterPage::GetInstance()->GenerateText(""));
  ExpectPromtoolAccepts(page);
  nlohmann::json families = ParseWithPython(page);
  EXPECT_EQ(ValueOf(families, "kelvane_prom_test_peer_counter", "kelvane_prom_test_peer_counter",
                    {}),
            12);
  EXPECT_EQ(ValueOf(families, "kelvane_prom_test_peer_gauge_bytes",
                    "kelvane_prom_test_peer_gauge_bytes", {}),
            -7);
  {
    // The legacy page goes through the same two parsers within this scope, and the constant is
    // switched back at its end.
    ScopedLegacyNames legacy;
    std::string legacy_page = dir.WriteFile(
        "legacy.txt", PrometheusMetricsExporterPage::GetInstance()->GenerateText(""));
    ExpectPromtoolAccepts(legacy_page);
    nlohmann::json legacy_families = ParseWithPython(legacy_page);
    EXPECT_EQ(ValueOf(legacy_families, "prom_test:peer:counter", "prom_test:peer:counter", {}),
              12);
  }
}

TEST_F(PrometheusPeerTest, ParsedValuesEqualTheMetrics) {
  testing::ScopedTempDir dir;
  std::string path = dir.WriteFile("own.txt", ConvertOwnMetrics());
  ExpectPromtoolAccepts(path);
  nlohmann::json f = ParseWithPython(path);
  const std::map<std::string, std::string> globals = {
      {"client_uuid", "c"}, {"hostname", "h\"1"}, {"service_uuid", "s"}};
  // Merges the expected global labels into a case's own. insert() leaves existing keys alone, so a
  // label given by the case would take precedence.
  auto with = [&](std::map<std::string, std::string> labels) {
    labels.insert(globals.begin(), globals.end());
    return labels;
  };

  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_counter", "kelvane_prom_test_peer_counter",
                    globals),
            12);
  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_gauge_bytes", "kelvane_prom_test_peer_gauge_bytes",
                    globals),
            -7);
  // Latency: 1.5 ms and twice 3 s.
  const std::string latency = "kelvane_prom_test_peer_latency_nanos";
  // 1 + 2 = 3 values, and a sum of 1500000 + 3000000000, as each Add() call contributes its value
  // once.
  EXPECT_EQ(ValueOf(f, latency, latency + "_count", globals), 3);
  EXPECT_EQ(ValueOf(f, latency, latency + "_sum", globals), 3001500000.0);
  EXPECT_EQ(ValueOf(f, latency, latency + "_bucket", with({{"le", "+Inf"}})), 3);
  const std::string sizes = "kelvane_prom_test_peer_sizes_bytes";
  // All three values are 100 and fall below 4096, so this bucket and "+Inf" have the same count.
  EXPECT_EQ(ValueOf(f, sizes, sizes + "_bucket", with({{"le", "4096"}})), 3);
  EXPECT_EQ(ValueOf(f, sizes, sizes + "_bucket", with({{"le", "+Inf"}})), 3);
  EXPECT_EQ(ValueOf(f, sizes, sizes + "_sum", globals), 100);
  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_qualified", "kelvane_prom_test_peer_qualified",
                    with({{"volume_uuid", "v1"}})),
            5);
  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_qualified", "kelvane_prom_test_peer_qualified",
                    with({{"volume_uuid", "v2"}, {"rpc_target", "10.0.0.1:32223"}})),
            1);
  // The label value comes back with its quote, backslash and line break, which shows that the
  // parser undoes the escaping exactly.
  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_qualified_gauge",
                    "kelvane_prom_test_peer_qualified_gauge",
                    with({{"stream_type", "odd \"\\\n value"}})),
            9);
  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_states", "kelvane_prom_test_peer_states",
                    with({{"key", "CONNECTING"}})),
            3);
  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_pools", "kelvane_prom_test_peer_pools",
                    with({{"pool", "default"}})),
            4);
  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_pools", "kelvane_prom_test_peer_pools",
                    with({{"pool", "we\"ird\\ \xc3\xbc\n"}})),
            1);
  // The file component holds '=' and is left out; the empty directory gives no label.
  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_top_bytes", "kelvane_prom_test_peer_top_bytes",
                    with({{"volume_uuid", "v"}, {"user", "alice"}, {"process", "dd"}})),
            11);
  // "le" and the converted names are expected next to the globals; hostname must have the global
  // value h"1 and not the sample's 7.
  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_odd_labels", "kelvane_prom_test_peer_odd_labels",
                    with({{"a_b", "1"},
                          {"c_d_e", "2"},
                          {"_name__", "3"},
                          {"le", "4"},
                          {"_9x", "6"},
                          {"x", "\xef\xbf\xbd"}})),
            2.5);
  // The four underscores at the end stand for ')', the space and the two bytes of the last letter.
  const std::string odd_name = "kelvane_prom_test_peer_odd_name_1____";
  EXPECT_EQ(ValueOf(f, odd_name, odd_name, globals), 1);
  // The parser reads values as double, which can't hold 2^63 - 1 and rounds it to 2^63. The
  // expected value is cast so that it is rounded in the same way.
  EXPECT_EQ(ValueOf(f, "kelvane_prom_test_peer_overflow", "kelvane_prom_test_peer_overflow_bucket",
                    with({{"le", "+Inf"}})),
            static_cast<double>(std::numeric_limits<int64_t>::max()));
}

}  // namespace prometheus_exporter_test
}  // namespace kelvane
