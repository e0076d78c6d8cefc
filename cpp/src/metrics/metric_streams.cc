/*
 * Copies the registry's current metrics into protobuf lists, working on a snapshot and letting
 * each metric fill in its own entry.
 */
#include "metrics/metric_streams.h"

#include <set>

#include "metrics/metric.h"
#include "metrics/metric_registry.h"

namespace kelvane {

metrics::MetricDescriptionList DescribeRegisteredMetrics() {
  metrics::MetricDescriptionList list;
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  for (const auto& [name, metric] : snapshot) *list.add_description() = metric->GetDescription();
  return list;
}

metrics::MetricStreamList CollectMetricStreams(const std::vector<std::string>& wanted) {
  // Duplicates in `wanted` collapse here; output order and count follow the snapshot, not the
  // request.
  const std::set<std::string> wanted_names(wanted.begin(), wanted.end());
  metrics::MetricStreamList list;
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  for (const auto& [name, metric] : snapshot) {
    if (!wanted_names.empty() && !wanted_names.contains(name)) continue;
    // The list owns the new stream; GetData fills it in place.
    metrics::MetricStream* stream = list.add_stream();
    stream->set_name(name);
    metric->GetData(stream);
  }
  return list;
}

}  // namespace kelvane
