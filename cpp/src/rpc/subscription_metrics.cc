/*
 * Builds each shared metric on its first request and hands out the same object afterwards. The
 * references at the end request both while the library loads, so they exist without waiting for a
 * stream's first response or failure.
 */
#include "rpc/subscription_metrics.h"

#include "metrics/qualified_metric.h"

namespace kelvane {

DynamicQualifiedGaugeMetric& SubscriptionLastUpdateMetric() {
  // A function-local static is built once, even when several threads make the first call.
  static DynamicQualifiedGaugeMetric* const metric = new DynamicQualifiedGaugeMetric(
      "/client/subscription/last_update", "Timestamp of last update received");
  return *metric;
}

DynamicQualifiedCounterMetric& SubscriptionStreamFailureMetric() {
  static DynamicQualifiedCounterMetric* const metric = new DynamicQualifiedCounterMetric(
      "/client/subscription/stream_failure", "Count of stream failures");
  return *metric;
}

std::string SubscriptionQualifier(const std::string& stream_type) {
  return "stream-type=" + SanitizeQualifierValue(stream_type);
}

namespace {
// Registered at load, like every metric of the library.
[[maybe_unused]] DynamicQualifiedGaugeMetric& kLastUpdateAtLoad = SubscriptionLastUpdateMetric();
[[maybe_unused]] DynamicQualifiedCounterMetric& kStreamFailureAtLoad =
    SubscriptionStreamFailureMetric();
}  // namespace

}  // namespace kelvane
