// The tunables and metrics of segments and stripes (cpp/src/io): registered at load, in the
// order the constants page and the metrics pages show them, and never destroyed (stripes,
// renewals and delete completions may still update them at exit). Options are read at each
// use. Updates are thread-safe.
#pragma once

#include "base/global_constant.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/latency_histogram_metric.h"

namespace kelvane {

class Executor;

extern GlobalConstant<int> kThreadsStripes;          // "threads.stripes", 100
extern GlobalConstant<int> kDeleteConcurrencyLimit;  // "delete_concurrency_limit", 100
extern GlobalConstant<int> kDeleteBacklogLimit;      // "delete_backlog_limit", 200

struct SegmentMetrics {
  LatencyHistogramMetric initial_rpc_delay_latency;      // "/file/initial_rpc_delay_latency"
  CounterMetric objects_prefetched;                      // "/client/file/objects_prefetched"
  GaugeMetric prefetches_in_flight;                      // "/client/file/prefetches_in_flight"
  CounterMetric dropped_invalid_capabilty;               // "/client/file/dropped_invalid_capabilty"
  CounterMetric dropped_outdated_capabilty;              // "/client/file/dropped_outdated_capabilty"
  GaugeMetric dropped_outdated_capabilty_timestamp;      // ".._timestamp", seconds
  CounterMetric dropped_outdated_file_layout;            // "/client/file/dropped_outdated_file_layout"
  GaugeMetric dropped_outdated_file_layout_timestamp;    // ".._timestamp", seconds
  GaugeMetricWithStats deletes_in_flight;                // "/client/file/deletes_in_flight"
  GaugeMetricWithStats deletes_in_backlog;               // "/client/file/deletes_in_backlog"
  CounterMetric deletes_failed;                          // "/client/file/deletes_failed"
  CounterMetric stripe_size_fixes;                       // "/client/file/stripe_size_fixes"
  CounterMetric truncate_epoch_fixes;                    // "/client/file/truncate_epoch_fixes"
  CounterMetric stripe_size_unfixed;                     // "/client/file/stripe_size_unfixed"

  SegmentMetrics();
};

SegmentMetrics& GetSegmentMetrics();

// The process-wide "stripes" pool for the whole-stripe tasks of segments: `threads.stripes`
// threads (at least one), created on first use and never destroyed.
Executor* StripesExecutor();

}  // namespace kelvane
