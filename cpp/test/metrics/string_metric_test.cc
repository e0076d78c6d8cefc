#include "metrics/string_metric.h"

#include <gtest/gtest.h>

#include "testing/scoped_metrics_disabled.h"

namespace kelvane {
namespace {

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

}  // namespace
}  // namespace kelvane
