// The process-wide metrics of the object cache: every stripe cache, cached object, eviction,
// write-back and the memory budget update these. Each member is named after its path below
// "/client/" with '/' turned into '_'. Registered at load and never destroyed, because caches
// and their completions may still run at exit. Updates are thread-safe (see the metric kinds).
#pragma once

#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/size_histogram_metric.h"

namespace kelvane {

struct ObjectCacheMetrics {
  // The object table, eviction and the memory budget.
  CounterMetric cache_cached_as_full_object;
  CounterMetric cache_cached_as_blocks;
  GaugeMetric cache_current_cache_size_objects;
  CounterMetric cache_full_object_instead_of_blocked;
  CounterMetric cache_blocked_object_instead_of_full;
  GaugeMetricWithStats cache_current_active_caches;
  GaugeMetric cache_max_cache_size_bytes;
  GaugeMetricWithStats cache_current_cache_size_bytes;
  SizeHistogramMetric cache_allocation_size;
  CounterMetric cache_blocked_waiting_for_memory;
  LatencyHistogramMetric cache_blocked_waiting_for_memory_time;
  GaugeMetric cache_current_blocked_waiting_for_memory;
  CounterMetric cache_evict_object;
  CounterMetric cache_evict_nothing_found;
  CounterMetric cache_evict_dirty_object;
  CounterMetric cache_evict_unused_object;
  CounterMetric cache_evict_fully_read_object;
  LatencyHistogramMetric cache_evict_for_object_allocation;
  CounterMetric cache_evict_chose_dirty_object;
  CounterMetric cache_evict_chose_clean_object;
  CounterMetric cache_evict_chose_prefetched_discarded_object;
  CounterMetric cache_allocation_wait;
  CounterMetric cache_eviction_failed;

  // The read and write entry points of a stripe cache.
  CounterMetric cache_read_operations;
  CounterMetric cache_read_operations_direct;
  CounterMetric cache_read_operations_bytes;
  CounterMetric cache_unaligned_direct_read;
  CounterMetric cache_write_operations;
  CounterMetric cache_write_operations_bytes;
  CounterMetric cache_write_operations_sync;
  CounterMetric cache_write_operations_sync_effective;
  CounterMetric cache_write_operations_direct;
  CounterMetric cache_unaligned_direct_write;
  CounterMetric cache_unaligned_direct_appends;
  CounterMetric cache_async_writes;

  // The cached objects: reads from storage, CRC checks, prefetched data.
  GaugeMetric cache_current_full_objects_cached;
  GaugeMetric cache_current_blocked_objects_cached;
  CounterMetric cache_blocked_waiting_for_async_write;
  CounterMetric cache_prefetched_but_unused_objects;
  LatencyHistogramMetric cache_cache_read_latency;
  LatencyHistogramMetric cache_pagecache_injection_time;
  CounterMetric storage_read_from_osd_full_object;
  CounterMetric storage_read_from_osd_blocks;
  CounterMetric storage_full_object_read_gaps;
  CounterMetric storage_read_cache_misses;
  CounterMetric storage_read_modify_write;
  CounterMetric cache_read_crc_errors;
  CounterMetric cache_read_crc_errors_fatal;
  GaugeMetricWithStats cache_current_dirty_objects;
  CounterMetric erasure_coding_rmw_preloaded_bytes;
  CounterMetric erasure_coding_recovery_preloaded_bytes;
  CounterMetric cache_objects_prefetched;
  GaugeMetric cache_prefetches_in_flight;
  CounterMetric cache_partially_read_full_objects;
  LatencyHistogramMetric cache_accessed_after_prefetch;

  // Write-back, truncation, flush, sync and storage traffic.
  LatencyHistogramMetric storage_write_latency;
  LatencyHistogramMetric storage_read_latency;
  LatencyHistogramMetric storage_deallocate_latency;
  LatencyHistogramMetric storage_sync_latency;
  SizeHistogramMetric storage_read_size;
  SizeHistogramMetric storage_write_size;
  CounterMetric storage_bytes_written;
  CounterMetric storage_write_operations;
  CounterMetric storage_bytes_read;
  CounterMetric storage_read_operations;
  CounterMetric storage_write_with_sync;
  CounterMetric storage_sync_operations;
  CounterMetric storage_unaligned_write;
  GaugeMetricWithStats cache_writes_in_progress;
  CounterMetric cache_concurrent_modification_errors;
  CounterMetric cache_handled_concurrent_modification_errors;
  CounterMetric cache_truncate_operations;
  CounterMetric cache_reordered_truncate_operations;
  CounterMetric cache_replayed_truncate_operations;
  CounterMetric cache_encrypted_write_truncate;
  CounterMetric cache_sync_operations;
  CounterMetric cache_flush_operations;
  CounterMetric cache_notify_close_sent;
  CounterMetric cache_notify_close_failed;
  CounterMetric qemu_migration_sync;
  CounterMetric cache_update_filesize_with_dirty_eof;
  CounterMetric cache_quorum_read;
  CounterMetric cache_quorum_read_fallback;
  CounterMetric cache_quorum_read_bytes;

  // Block locks and prefetching.
  GaugeMetricWithStats cache_blocked_waiting_for_same_block_direct_io;
  CounterMetric cache_prefetch_operations;

  // Registered for the status page and the exporters; nothing here changes them.
  CounterMetric cache_offloaded_crc;
  CounterMetric cache_dropped_data_due_to_close_error;
  CounterMetric unaligned_direct_op_rejected;
  CounterMetric cache_stash_read_bytes;
  CounterMetric cache_stash_write_bytes;

  ObjectCacheMetrics();
};

// The metrics, created on first use (or at load, whichever comes first).
ObjectCacheMetrics& GetObjectCacheMetrics();

// Counts a write in "/client/cache/writes_in_progress" while it is in flight.
class WriteInProgress {
 public:
  WriteInProgress() { GetObjectCacheMetrics().cache_writes_in_progress.IncrementBy(1); }
  ~WriteInProgress() { GetObjectCacheMetrics().cache_writes_in_progress.DecrementBy(1); }
  WriteInProgress(const WriteInProgress&) = delete;
  WriteInProgress& operator=(const WriteInProgress&) = delete;
};

}  // namespace kelvane
