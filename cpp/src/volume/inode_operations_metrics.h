// The metrics and internal options of the inode operations: registered once, at load, and
// shared by the inode operations of all volumes. Never destroyed, because volumes may still
// be torn down at exit.
#pragma once

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/latency_histogram_metric.h"

namespace kelvane {

struct InodeOperationsMetrics {
  GaugeMetric lookup_table_size;                  // "/lowlevel/lookup_table_size"
  LatencyHistogramMetric read_latency;            // "/lowlevel/metadata/read/latency"
  LatencyHistogramMetric write_latency;           // "/lowlevel/metadata/write/latency"
  CounterMetric lookups;                          // "/metadata/lowlevel/lookups"
  CounterMetric cached_lookups;                   // "/metadata/lowlevel/cached_lookups"
  CounterMetric updates;                          // "/metadata/lowlevel/updates"
  CounterMetric keep_by_policy;                   // "/lowlevel/page_cache/keep_by_policy"
  CounterMetric keep_by_mount_time;               // "/lowlevel/page_cache/keep_by_mount_time"
  CounterMetric keep_by_open_time;                // "/lowlevel/page_cache/keep_by_open_time"
  CounterMetric readdir_cache_hit;                // "/lowlevel/metadata/readdir_cache_hit"
  CounterMetric readdir_cache_miss;               // "/lowlevel/metadata/readdir_cache_miss"
  GaugeMetric readdir_prefetch_in_flight;         // "/lowlevel/metadata/readdir_prefetch_in_flight"
  GaugeMetric readdir_prefetch_skipped;           // "/lowlevel/metadata/readdir_prefetch_skipped"
  CounterMetric readdir_prefetch;                 // "/lowlevel/metadata/readdir_prefetch"
  CounterMetric readdir_prefetch_cached;          // "/lowlevel/metadata/readdir_prefetch_cached"
  CounterMetric getacl_cache_hit;                 // "/lowlevel/metadata/getacl/cache_hit"
  CounterMetric getacl_cache_miss;                // "/lowlevel/metadata/getacl/cache_miss"
  HistogramMetric readdir_chunk_size;             // "/client/readdir/chunk_size"
  // "/client/volume_list/stat_volume_calls", shared with the multi-volume root: declared
  // once, with the client's settings (kStatVolumeCallsMetric).
  CounterMetric& stat_volume_calls;

  InodeOperationsMetrics();
};

InodeOperationsMetrics& GetInodeOperationsMetrics();

// "disable_external_location_io": opens of files kept at external locations fail with EIO.
extern GlobalConstant<bool> kDisableExternalLocationIo;
// "disable-readdir-prefetch": PrefetchReadDirChunk does nothing.
extern GlobalConstant<bool> kDisableReaddirPrefetch;
// "force-disable-page-cache": every open's page-cache decision is 0.
extern GlobalConstant<bool> kForceDisablePageCache;
// "deprioritize-readdir": readdir requests go one priority below the control's.
extern FeatureFlag kDeprioritizeReaddir;

}  // namespace kelvane
