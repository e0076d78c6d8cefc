#include "net/resolve_latency.h"

#include <gtest/gtest.h>

#include "testing/after_static_destructors.h"

namespace kelvane {
namespace resolve_latency_test {

TEST(ResolveLatencyTest, MetricOutlivesTheStaticObjects) {
  // A resolution that ends while the process exits still records its latency.
  EXPECT_EXIT(testing::ExitAndCheckAfterStaticDestructors([] {
                LatencyHistogramMetric& metric = GetDnsResolveLatencyMetric();
                const int64_t before = metric.GetSum();
                metric.Add(7, 1);
                return metric.GetSum() == before + 7 ? 0 : 3;
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace resolve_latency_test
}  // namespace kelvane
