// The latency histogram of DNS resolutions ("/resolver/resolve_latency/dns"), shared by the
// host-name and SRV lookups. Registered at load, never destroyed (threads may resolve names
// while the process exits); thread-safe.
#pragma once

#include "metrics/latency_histogram_metric.h"

namespace kelvane {

LatencyHistogramMetric& GetDnsResolveLatencyMetric();

}  // namespace kelvane
