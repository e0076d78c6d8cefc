#include "metrics/string_metric.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_metrics_disabled.h"

namespace kelvane {
namespace string_metric_test {

TEST(StringMetricTest, NeverSetSendsNoSampleButHasARow) {
  StringMetric text("/test/string/unset", "");
  metrics::MetricStream stream;
  text.GetData(&stream);
  EXPECT_EQ(stream.sample_size(), 0);
  EXPECT_EQ(text.ToKeyValueText(),
            (std::vector<std::pair<std::string, std::string>>{{"/test/string/unset", ""}}));
  EXPECT_TRUE(text.ToKeyValueHtml()[0].is_zero);
  EXPECT_EQ(text.GetDescription().value_type(), metrics::MetricDescription::STRING);
}

TEST(StringMetricTest, EmptyTextOnceSetIsSent) {
  StringMetric text("/test/string/empty", "");
  text.Set("");
  metrics::MetricStream stream;
  text.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_TRUE(stream.sample(0).has_text_value());
  EXPECT_EQ(stream.sample(0).text_value(), "");
}

TEST(StringMetricTest, AppendAndEscapedHtml) {
  StringMetric text("/test/string/html", "");
  {
    ScopedMetricsDisabled disabled;  // text metrics keep working
    text.Set("<b>host");
    text.Append("&1</b>");
  }
  EXPECT_EQ(text.ToKeyValueText()[0].second, "<b>host&1</b>");
  auto html = text.ToKeyValueHtml();
  EXPECT_FALSE(html[0].is_zero);
  EXPECT_EQ(html[0].value, "<pre>&lt;b&gt;host&amp;1&lt;/b&gt;</pre>");
}

TEST(StringMetricTest, AppendKeepingLastLinesDropsTheOldestLines) {
  struct Case {
    const char* before;
    const char* appended;
    size_t max_lines;
    const char* after;
  };
  const Case cases[] = {
      {"", "1\n", 2, "1\n"},
      {"1\n", "2\n", 2, "1\n2\n"},
      {"1\n2\n", "3\n", 2, "2\n3\n"},
      {"1\n2\n", "3\n4\n5\n", 2, "4\n5\n"},
      {"1\n2\n", "tail", 2, "2\ntail"},
      {"1\n", "2\n", 0, ""},
  };
  for (const Case& c : cases) {
    StringMetric text("/test/string/bounded", "");
    text.Set(c.before);
    text.AppendKeepingLastLines(c.appended, c.max_lines);
    EXPECT_EQ(text.ToKeyValueText()[0].second, c.after)
        << "before \"" << c.before << "\" appended \"" << c.appended << "\"";
  }
}

TEST(StringMetricTest, ManyAppendsStayBounded) {
  StringMetric text("/test/string/bounded_many", "");
  for (int i = 0; i < 1000; ++i) text.AppendKeepingLastLines(std::to_string(i) + "\n", 100);
  const std::string value = text.ToKeyValueText()[0].second;
  EXPECT_EQ(std::count(value.begin(), value.end(), '\n'), 100);
  EXPECT_TRUE(value.starts_with("900\n")) << value.substr(0, 20);
  EXPECT_TRUE(value.ends_with("999\n"));
}

}  // namespace string_metric_test
}  // namespace kelvane
