#include "metrics/string_set_metric.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace string_set_metric_test {

TEST(StringSetMetricTest, JoinsInSetOrder) {
  StringSetMetric set("/test/string_set/join", "");
  set.Insert("b");
  set.Insert("a");
  set.Insert("b");
  EXPECT_EQ(set.ToKeyValueText()[0].second, "a,b");
  auto html = set.ToKeyValueHtml();
  EXPECT_FALSE(html[0].is_zero);
  EXPECT_EQ(html[0].value, "<pre>a,\nb</pre>");
  metrics::MetricStream stream;
  set.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).text_value(), "a, b");
}

TEST(StringSetMetricTest, EmptySetAndEscaping) {
  StringSetMetric set("/test/string_set/empty", "");
  metrics::MetricStream stream;
  set.GetData(&stream);
  EXPECT_EQ(stream.sample_size(), 0);
  EXPECT_TRUE(set.ToKeyValueHtml()[0].is_zero);
  EXPECT_EQ(set.ToKeyValueHtml()[0].value, "<pre></pre>");
  set.Insert("<script>");
  EXPECT_EQ(set.ToKeyValueHtml()[0].value, "<pre>&lt;script&gt;</pre>");
  EXPECT_EQ(set.ToKeyValueText()[0].second, "<script>");
}

}  // namespace string_set_metric_test
}  // namespace kelvane
