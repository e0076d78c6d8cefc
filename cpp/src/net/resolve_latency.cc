#include "net/resolve_latency.h"

#include "metrics/metric_status_page_note_filter.h"

namespace kelvane {

LatencyHistogramMetric& GetDnsResolveLatencyMetric() {
  // Never destroyed: resolutions and status pages may still use it while the process exits.
  // Slow resolutions show on the status page: a note from 0.5 s, a warning from 1 s, an error
  // from 10 s.
  static LatencyHistogramMetric* metric = new LatencyHistogramMetric(
      "/resolver/resolve_latency/dns", "Latency histogram of attempts to resolve names with DNS",
      {new MetricUpperLimit(6, 500000000), new MetricUpperLimit(4, 1000000000),
       new MetricUpperLimit(3, 10000000000)});
  return *metric;
}

namespace {

// Registered at load, so that the metric is listed before the first resolution.
[[maybe_unused]] const LatencyHistogramMetric& kDnsResolveLatencyAtLoad =
    GetDnsResolveLatencyMetric();

}  // namespace

}  // namespace kelvane
