/*
 * Checks how a metric backed by a callback turns the returned sample into text rows, HTML rows and
 * stream samples. The kind of value in the sample decides the output, and a sample without a value
 * yields no rows. Stream samples also need a timestamp, taken from the callback if it set one and
 * otherwise from the clock.
 */
#include "metrics/callback_metric.h"

#include <gtest/gtest.h>

#include "time/clock.h"

namespace kelvane {
namespace callback_metric_test {

metrics::ValueSample DoubleSample(double value) {
  metrics::ValueSample sample;
  sample.set_double_value(value);
  return sample;
}

TEST(CallbackMetricTest, RowsFromTheCallbackSample) {
  metrics::ValueSample text_sample;
  text_sample.set_text_value("a<b");
  const struct {
    // Doubles print with six decimals. Text is escaped only in HTML, and a sample with no value
    // set gives no row in either form.
    metrics::ValueSample sample;
    std::vector<std::pair<std::string, std::string>> text;
    std::string html;
  } kCases[] = {
      {DoubleSample(1.5), {{"/test/callback/rows", "1.500000"}}, "1.500000"},
      {text_sample, {{"/test/callback/rows", "a<b"}}, "a&lt;b"},
      {metrics::ValueSample(), {}, ""},
  };
  for (const auto& c : kCases) {
    CallbackMetric metric("/test/callback/rows", "", [&] { return c.sample; });
    EXPECT_EQ(metric.ToKeyValueText(), c.text);
    auto html = metric.ToKeyValueHtml();
    ASSERT_EQ(html.size(), c.text.size());
    // The last case has no rows, and html[0] on an empty vector would be undefined.
    if (!html.empty()) {
      EXPECT_EQ(html[0].value, c.html);
    }
  }
}

TEST(CallbackMetricTest, SampleKeepsItsTimestampOrGetsOne) {
  FakeClock::Install();
  FakeClock::SetMillis(5000);
  int calls = 0;
  CallbackMetric stamped("/test/callback/stamped", "", [&] {
    ++calls;
    metrics::ValueSample sample = DoubleSample(2);
    sample.set_timestamp_millis(17);
    return sample;
  });
  CallbackMetric unstamped("/test/callback/unstamped", "", [] { return DoubleSample(3); });
  metrics::MetricStream stream;
  stamped.GetData(&stream);
  unstamped.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 2);
  // The callback's own 17 wins over the clock's 5000, which only fills the gap in the second
  // sample.
  EXPECT_EQ(stream.sample(0).timestamp_millis(), 17);
  EXPECT_EQ(stream.sample(1).timestamp_millis(), 5000);
  EXPECT_EQ(stream.sample(1).double_value(), 3.0);
  // A single GetData runs the callback exactly once.
  EXPECT_EQ(calls, 1);
  FakeClock::Shutdown();
}

TEST(CallbackMetricDeathTest, EmptyCallbackIsFatal) {
  // The constructor itself rejects an empty callback, so the mistake shows before any read.
  EXPECT_DEATH(CallbackMetric("/test/callback/empty", "", nullptr), "Assertion has failed cb_");
}

}  // namespace callback_metric_test
}  // namespace kelvane
