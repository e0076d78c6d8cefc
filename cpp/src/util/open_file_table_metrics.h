// The metrics and the feature flag of the open-file table that do not belong to its periodic
// analysis. Each is created on first use and never destroyed (files close during exit).
// Thread-safe.
#pragma once

namespace kelvane {

class CounterMetric;
class FeatureFlag;
class LatencyHistogramMetric;

// "/client/file_kept_open_duration": the age of each closing record, in nanoseconds.
LatencyHistogramMetric& GetFileKeptOpenDurationMetric();
// "/client/closed_file_without_io".
CounterMetric& GetClosedFileWithoutIoMetric();
// "/client/access_by_updatedb".
CounterMetric& GetAccessByUpdatedbMetric();
// "oft-job-id-aggregation": a batch job's id and name prefix its processes' names.
FeatureFlag& GetOftJobIdAggregationFlag();

}  // namespace kelvane
