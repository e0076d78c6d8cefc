#include "util/open_file_table_metrics.h"

#include "base/feature_flag.h"
#include "metrics/counter_metric.h"
#include "metrics/latency_histogram_metric.h"

namespace kelvane {

LatencyHistogramMetric& GetFileKeptOpenDurationMetric() {
  static LatencyHistogramMetric* const metric = new LatencyHistogramMetric(
      "/client/file_kept_open_duration", "The time for which files have been kept open");
  return *metric;
}

CounterMetric& GetClosedFileWithoutIoMetric() {
  static CounterMetric* const metric =
      new CounterMetric("/client/closed_file_without_io",
                        "Number of files that have been closed without having done IO");
  return *metric;
}

CounterMetric& GetAccessByUpdatedbMetric() {
  static CounterMetric* const metric = new CounterMetric(
      "/client/access_by_updatedb", "Number of times access by updatedb was recognized");
  return *metric;
}

FeatureFlag& GetOftJobIdAggregationFlag() {
  static FeatureFlag* const flag = new FeatureFlag("oft-job-id-aggregation", true);
  return *flag;
}

namespace {

// Registered at load, like every metric and flag, so that they are listed and settable before
// the first file closes.
[[maybe_unused]] const bool open_file_table_items_registered = [] {
  GetFileKeptOpenDurationMetric();
  GetClosedFileWithoutIoMetric();
  GetAccessByUpdatedbMetric();
  GetOftJobIdAggregationFlag();
  return true;
}();

}  // namespace

}  // namespace kelvane
