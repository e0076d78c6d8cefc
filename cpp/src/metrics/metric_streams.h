// What the consumers outside the library (the Java services' serialisers, the pusher) take
// from the registry: one description per registered metric and one stream of samples per
// wanted metric, in name order. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/Metrics.pb.h"

namespace kelvane {

// One description (name, value type, unit) per registered metric.
metrics::MetricDescriptionList DescribeRegisteredMetrics();

// One stream per registered metric whose name is in `wanted`, or per registered metric when
// `wanted` is empty; names that match no metric are ignored. Each stream carries the name and
// what the metric's GetData appends.
metrics::MetricStreamList CollectMetricStreams(const std::vector<std::string>& wanted);

}  // namespace kelvane
