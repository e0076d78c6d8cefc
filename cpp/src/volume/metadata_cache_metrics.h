// The metrics of the metadata cache and its entries: registered once, at load, and shared by
// the caches of all volumes (only "too_small" is kept per volume, by qualifier). Never
// destroyed, because caches may still be torn down at exit.
#pragma once

#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/qualified_metric.h"

namespace kelvane {

struct MetadataCacheMetrics {
  GaugeMetricWithStats size;
  CounterMetric enoent_dentries;
  CounterMetric no_stat_for_cached_dentry;
  DynamicQualifiedCounterMetric too_small;  // qualifier "volume-uuid=" + the volume UUID
  CounterMetric enoent_cached_response;
  CounterMetric mtime_invalidates_dentries;
  CounterMetric ctime_invalidates_stat;
  CounterMetric ctime_invalidates_dentries;
  GaugeMetric pinned_entries;
  CounterMetric prefetch_stat_dropped_concurrent_modification;
  CounterMetric prefetch_lookup_entry_dropped_concurrent_modification;
  CounterMetric prefetch_dir_entries_dropped_concurrent_modification;

  MetadataCacheMetrics();
};

MetadataCacheMetrics& GetMetadataCacheMetrics();

}  // namespace kelvane
