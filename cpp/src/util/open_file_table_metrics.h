// The metrics and the feature flag of the open-file table: the top consumers its periodic
// analysis publishes, and the counts of closes and of updatedb. Each is created on first use
// and never destroyed (files close during exit). Thread-safe.
#pragma once

#include <string>

#include "metrics/map_metric.h"
#include "util/hierarchical_counter.h"

namespace kelvane {

class CounterMetric;
class FeatureFlag;
class LatencyHistogramMetric;

// Labels "volume-uuid", "user", "process", "directory", "file"; the value is a rate per second.
using TopConsumerMetric = GaugeMapMetric<std::string, 5>;

// "/client/top_iops", "/client/top_throughput", "/client/top_opens", "/client/top_creates",
// "/client/top_deletes", "/client/top_stats" or "/client/top_readdir": the biggest consumers
// of `kind` at the last analysis.
TopConsumerMetric& GetTopConsumerMetric(HierarchicalCounter::Kind kind);

// "/client/file_kept_open_duration": the age of each closing record, in nanoseconds.
LatencyHistogramMetric& GetFileKeptOpenDurationMetric();
// "/client/closed_file_without_io".
CounterMetric& GetClosedFileWithoutIoMetric();
// "/client/access_by_updatedb".
CounterMetric& GetAccessByUpdatedbMetric();
// "oft-job-id-aggregation": a batch job's id and name prefix its processes' names.
FeatureFlag& GetOftJobIdAggregationFlag();

}  // namespace kelvane
