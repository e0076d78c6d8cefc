#include "net/resolve_latency.h"

#include "metrics/metric_status_page_note_filter.h"

namespace kelvane {

namespace {

// Slow resolutions show on the status page: a note from 0.5 s, a warning from 1 s, an error
// from 10 s.
LatencyHistogramMetric kDnsResolveLatency(
    "/resolver/resolve_latency/dns", "Latency histogram of attempts to resolve names with DNS",
    {new MetricUpperLimit(6, 500000000), new MetricUpperLimit(4, 1000000000),
     new MetricUpperLimit(3, 10000000000)});

}  // namespace

LatencyHistogramMetric& GetDnsResolveLatencyMetric() { return kDnsResolveLatency; }

}  // namespace kelvane
