/*
 * Builds the single set of counters, gauges and histograms in which the cache code records its
 * operations, sizes, waits and storage latencies. The constructor ties each member to a published
 * path and a help text, and gives some of them limits at which a value deserves a note of a given
 * log level. Callers reach the set through one accessor, which creates it on first use and hands
 * out the same object from then on. An initializer at the end makes that first call while the
 * program loads, so no caller has to set anything up or keep to an order.
 */
#include "cache/object_cache_metrics.h"

#include <cstdint>

#include "metrics/metric_status_page_note_filter.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Time limits here are in nanoseconds, the unit that the help text of cache_cache_read_latency
// names, so one millisecond is 1,000,000. A limit is just a number to the filter: the code that
// records a time must use the same unit, or the thresholds shift by the factor between the two
// units without any error. Limits on metrics that count events, such as the 0 given to
// cache_evict_nothing_found, are plain counts and must not be multiplied by these constants.
constexpr uint64_t kMillisecond = 1000000;
// This comes to 1,000,000,000. The 64-bit type matters: the largest limit built from it, 120 *
// kSecond, is 120,000,000,000 and would not fit in 32 bits, where the maximum is 4,294,967,295.
// Because the constant is a uint64_t, the int factors beside it are converted before the
// multiplication, so the product is computed in 64 bits as well. The division in kSecond / 2 is an
// integer division but loses nothing here, and gives 500,000,000, half a second.
constexpr uint64_t kSecond = 1000 * kMillisecond;

// Storage round trips: a note from 5 s, a warning from 30 s, an error from 120 s. The filters
// belong to the metric, so every histogram gets its own.
MetricNoteFilters StorageLatencyLimits() {
  // Each call allocates three new filters, and the constructor calls this once for each of the
  // write, read, deallocate and sync latency histograms. Keeping the list in a static or passing
  // one copy to all four would give several metrics the same pointers, which breaks the ownership
  // described above. As an example, a sync of 40 s is recorded as 40,000,000,000: it is above the
  // info limit of 5 s and the warning limit of 30 s, but below the error limit of 120 s. A change
  // to these numbers moves the thresholds of all four histograms together.
  return {new MetricUpperLimit(kLogInfo, 5 * kSecond), new MetricUpperLimit(kLogWarning, 30 * kSecond),
          new MetricUpperLimit(kLogError, 120 * kSecond)};
}

}  // namespace

// Members are initialized in the order the class declares them, whatever the order of this list,
// so no entry should rely on one above it. The compiler does not compare a path with its member,
// so a copied entry needs its path changed by hand; qemu_migration_sync, for one, sits directly
// under /client. A limit of 0 is exceeded by the first event: one eviction that finds nothing
// takes cache_evict_nothing_found from 0 to 1 and past its warning limit. Where several limits are
// given, they rise with the severity. Only cache_cache_read_latency passes histogram bounds of its
// own, ahead of its filters.
ObjectCacheMetrics::ObjectCacheMetrics()
    : cache_cached_as_full_object("/client/cache/cached_as_full_object",
                                  "Number of objects cached as full objects"),
      cache_cached_as_blocks("/client/cache/cached_as_blocks",
                             "Number of objects cached as blocks"),
      cache_current_cache_size_objects("/client/cache/current_cache_size_objects",
                                       "Number of objects currently cached"),
      cache_full_object_instead_of_blocked(
          "/client/cache/full_object_instead_of_blocked",
          "Number of times a CachedFullObject was cached but IO suggested to cache in blocks"),
      cache_blocked_object_instead_of_full("/client/cache/blocked_object_instead_of_full",
                                           "Number of times a CachedBlockedObject was cached but "
                                           "IO suggested to cache a full object"),
      cache_current_active_caches("/client/cache/current_active_caches",
                                  "Number of currently active caches"),
      cache_max_cache_size_bytes("/client/cache/max_cache_size_bytes",
                                 "Maximum number of bytes available for caching"),
      cache_current_cache_size_bytes("/client/cache/current_cache_size_bytes",
                                     "Number of bytes currently cached"),
      cache_allocation_size("/client/cache/allocation_size", ""),
      cache_blocked_waiting_for_memory(
          "/client/cache/blocked_waiting_for_memory",
          "Number of times an object allocation had to wait for memory to become available",
          {new MetricUpperLimit(kLogInfo, 0)}),
      cache_blocked_waiting_for_memory_time(
          "/client/cache/blocked_waiting_for_memory_time",
          "Histogram of times an IO calls were blocked waiting for memory",
          {new MetricUpperLimit(kLogInfo, 2 * kSecond), new MetricUpperLimit(kLogWarning, 15 * kSecond),
           new MetricUpperLimit(kLogError, 60 * kSecond)}),
      cache_current_blocked_waiting_for_memory(
          "/client/cache/current_blocked_waiting_for_memory",
          "Number object allocations waiting for memory to become available",
          {new MetricUpperLimit(kLogInfo, 0)}),
      cache_evict_object("/client/cache/evict_object", "Number of object evictions"),
      cache_evict_nothing_found("/client/cache/evict_nothing_found",
                                "Number of object evictions that did not find an object to evict",
                                {new MetricUpperLimit(kLogWarning, 0)}),
      cache_evict_dirty_object("/client/cache/evict_dirty_object",
                               "Number of object dirty evictions (require write-back)"),
      cache_evict_unused_object("/client/cache/evict_unused_object",
                                "Number of unused object evictions"),
      cache_evict_fully_read_object("/client/cache/evict_fully_read_object",
                                    "Number of object evictions of fully read objects"),
      cache_evict_for_object_allocation(
          "/client/cache/evict_for_object_allocation", "Delay observed in object allocation",
          {new MetricUpperLimit(kLogInfo, kSecond / 2), new MetricUpperLimit(kLogWarning, 10 * kSecond),
           new MetricUpperLimit(kLogError, 60 * kSecond)}),
      cache_evict_chose_dirty_object("/client/cache/evict_chose_dirty_object",
                                     "Number of evicts that chose a dirty object"),
      cache_evict_chose_clean_object("/client/cache/evict_chose_clean_object",
                                     "Number of evicts that chose a clean object"),
      cache_evict_chose_prefetched_discarded_object(
          "/client/cache/evict_chose_prefetched_discarded_object",
          "Number of evicts that chose an object that was prefetched and then later discarded as "
          "the read stream moved forward."),
      cache_allocation_wait(
          "/client/cache/allocation_wait",
          "Number of times an object allocation had to wait because it could not evict any objects",
          {new MetricUpperLimit(kLogInfo, 0)}),
      cache_eviction_failed("/client/cache/eviction_failed",
                            "Number of times eviction failed because object was modified",
                            {new MetricUpperLimit(kLogInfo, 0)}),
      cache_read_operations("/client/cache/read_operations", "Number of read operations"),
      cache_read_operations_direct("/client/cache/read_operations_direct",
                                   "Number of O_DIRECT read operations"),
      cache_read_operations_bytes("/client/cache/read_operations_bytes", "Number of bytes read"),
      cache_unaligned_direct_read("/client/cache/unaligned_direct_read",
                                  "Number of unaligned O_DIRECT read operations"),
      cache_write_operations("/client/cache/write_operations", "Number of total write operations"),
      cache_write_operations_bytes("/client/cache/write_operations_bytes",
                                   "Number of bytes written"),
      cache_write_operations_sync("/client/cache/write_operations_sync",
                                  "Number of synchronous write operations"),
      cache_write_operations_sync_effective("/client/cache/write_operations_sync_effective",
                                            "Number of effective synchronous write operations"),
      cache_write_operations_direct("/client/cache/write_operations_direct",
                                    "Number of total O_DIRECT write operations"),
      cache_unaligned_direct_write("/client/cache/unaligned_direct_write",
                                   "Number of unaligned O_DIRECT write operations"),
      cache_unaligned_direct_appends(
          "/client/cache/unaligned_direct_appends",
          "Number of unaligned O_DIRECT append writes requiring two RPC round-trips)"),
      cache_async_writes("/client/cache/async_writes", "Number of async. write-backs"),
      cache_current_full_objects_cached("/client/cache/current_full_objects_cached",
                                        "Number of objects cached as full objects"),
      cache_current_blocked_objects_cached("/client/cache/current_blocked_objects_cached",
                                           "Number of objects cached as blocks"),
      cache_blocked_waiting_for_async_write(
          "/client/cache/blocked_waiting_for_async_write",
          "Number of times a write had to wait for an async. write"),
      cache_prefetched_but_unused_objects("/client/cache/prefetched_but_unused_objects",
                                          "Number of prefetched objects, which were not used",
                                          {new MetricUpperLimit(kLogInfo, 0)}),
      cache_cache_read_latency("/client/cache/cache_read_latency",
                               "Cached read latency in nanoseconds",
                               LatencyHistogramMetric::ProcessingTimeBounds(),
                               {new MetricUpperLimit(kLogInfo, 1 * kMillisecond),
                                new MetricUpperLimit(kLogWarning, 100 * kMillisecond),
                                new MetricUpperLimit(kLogError, 1 * kSecond)}),
      cache_pagecache_injection_time("/client/cache/pagecache_injection_time",
                                     "Latency of pagecache injection"),
      storage_read_from_osd_full_object("/client/storage/read_from_osd_full_object",
                                        "Number of object reads on storage server"),
      storage_read_from_osd_blocks("/client/storage/read_from_osd_blocks",
                                   "Number of block reads on storage server"),
      storage_full_object_read_gaps(
          "/client/storage/full_object_read_gaps",
          "Number of times a full object was read while some data was already present"),
      storage_read_cache_misses(
          "/client/storage/read_cache_misses",
          "Read operations (not prefetch) that trigger reads from Storage Devices"),
      storage_read_modify_write(
          "/client/storage/read_modify_write",
          "Number of times data needed to be read in order to execute a write"),
      cache_read_crc_errors("/client/cache/read_crc_errors",
                            "Number of read crc errors, potentially solved by re-read",
                            {new MetricUpperLimit(kLogInfo, 0)}),
      cache_read_crc_errors_fatal("/client/cache/read_crc_errors_fatal",
                                  "Number of read crc errors that could not be resolved",
                                  {new MetricUpperLimit(kLogWarning, 0)}),
      cache_current_dirty_objects("/client/cache/current_dirty_objects", "Number of dirty objects"),
      erasure_coding_rmw_preloaded_bytes(
          "/client/erasure_coding/rmw_preloaded_bytes",
          "Total preloaded bytes required for Read-Modify-Write cycles"),
      erasure_coding_recovery_preloaded_bytes(
          "/client/erasure_coding/recovery_preloaded_bytes",
          "Total preloaded bytes required for Recovery operations"),
      cache_objects_prefetched("/client/cache/objects_prefetched",
                               "Number of objects prefetched into the cache"),
      cache_prefetches_in_flight("/client/cache/prefetches_in_flight",
                                 "Number of prefetch reads in flight to the storage service.",
                                 {new MetricUpperLimit(kLogDebug, 0)}),
      cache_partially_read_full_objects(
          "/client/cache/partially_read_full_objects",
          "Number of full cached objects that have been read partially"),
      cache_accessed_after_prefetch(
          "/client/cache/accessed_after_prefetch",
          "Histogram of time elapsed after prefetch until data was accessed"),
      storage_write_latency("/client/storage/write_latency", "OSD write latency histogram",
                            StorageLatencyLimits()),
      storage_read_latency("/client/storage/read_latency", "OSD read latency histogram",
                           StorageLatencyLimits()),
      storage_deallocate_latency("/client/storage/deallocate_latency",
                                 "OSD deallocate latency histogram", StorageLatencyLimits()),
      storage_sync_latency("/client/storage/sync_latency", "OSD sync latency histogram",
                           StorageLatencyLimits()),
      storage_read_size("/client/storage/read_size", "Histogram of data sizes read from OSD"),
      storage_write_size("/client/storage/write_size", "Histogram of data sizes written to OSD"),
      storage_bytes_written("/client/storage/bytes_written", "Bytes written to Storage Devices"),
      storage_write_operations("/client/storage/write_operations",
                               "Write operations to Storage Devices"),
      storage_bytes_read("/client/storage/bytes_read", "Bytes read from Storage Devices"),
      storage_read_operations("/client/storage/read_operations",
                              "Read operation from Storage Devices"),
      storage_write_with_sync("/client/storage/write_with_sync",
                              "Number of block writes on storage server"),
      storage_sync_operations("/client/storage/sync_operations",
                              "Number of sync operations sent to disk"),
      storage_unaligned_write("/client/storage/unaligned_write",
                              "Number of unaligned write operations"),
      cache_writes_in_progress("/client/cache/writes_in_progress", "Number of writes in progress",
                               {new MetricUpperLimit(kLogDebug, 0)}),
      cache_concurrent_modification_errors(
          "/client/cache/concurrent_modification_errors",
          "Number of times the data service rejected a non-block-aligned write due to concurrent "
          "modification by another client",
          {new MetricUpperLimit(kLogInfo, 0)}),
      cache_handled_concurrent_modification_errors(
          "/client/cache/handled_concurrent_modification_errors",
          "Number of times the client handled a non-block-aligned write that was rejected by the "
          "data service due to concurrent modification by another client",
          {new MetricUpperLimit(kLogInfo, 0)}),
      cache_truncate_operations("/client/cache/truncate_operations",
                                "Number of truncate operations"),
      cache_reordered_truncate_operations("/client/cache/reordered_truncate_operations",
                                          "Number of reordered truncate operations"),
      cache_replayed_truncate_operations("/client/cache/replayed_truncate_operations",
                                         "Number of replayed truncate operations"),
      cache_encrypted_write_truncate("/client/cache/encrypted_write_truncate",
                                     "Number piggy-backed truncate on writes"),
      cache_sync_operations("/client/cache/sync_operations", "Number of sync operations"),
      cache_flush_operations("/client/cache/flush_operations", "Number of flush operations"),
      cache_notify_close_sent("/client/cache/notify_close_sent",
                              "Number of time a notify close RPC was sent"),
      cache_notify_close_failed("/client/cache/notify_close_failed",
                                "Number of times a notify close RPC failed"),
      qemu_migration_sync("/client/qemu_migration_sync",
                          "Number of times a QEMU live-migration was presumed"),
      cache_update_filesize_with_dirty_eof(
          "/client/cache/update_filesize_with_dirty_eof",
          "Number of times a new file size was discovered while the old EOF object was dirty"),
      cache_quorum_read("/client/cache/quorum_read",
                        "Number of times a client attempted a quorum read"),
      cache_quorum_read_fallback("/client/cache/quorum_read_fallback",
                                 "Number of times a client failed a quorum read"),
      cache_quorum_read_bytes("/client/cache/quorum_read_bytes",
                              "Number of bytes read from storage devices by quorum reads"),
      cache_blocked_waiting_for_same_block_direct_io(
          "/client/cache/blocked_waiting_for_same_block_direct_io",
          "Number of IO operations that are currently blocked waiting for a concurrent direct "
          "read/write on same block",
          {new MetricUpperLimit(kLogInfo, 0)}),
      cache_prefetch_operations("/client/cache/prefetch_operations",
                                "Number of prefetch operations"),
      cache_offloaded_crc("/client/cache/offloaded_crc",
                          "Number of crcs that were computed with workers"),
      cache_dropped_data_due_to_close_error(
          "/client/cache/dropped_data_due_to_close_error",
          "Number of dirty objects that had to be dropped due to errors",
          {new MetricUpperLimit(kLogWarning, 0)}),
      unaligned_direct_op_rejected("/client/unaligned_direct_op_rejected",
                                   "Number of unaligned direct IO operations (O_DIRECT)",
                                   {new MetricUpperLimit(kLogInfo, 0)}),
      cache_stash_read_bytes("/client/cache/stash_read_bytes", "Bytes read from stash area"),
      cache_stash_write_bytes("/client/cache/stash_write_bytes", "Bytes written to stash area") {}

// The set is created inside the function and not as a global object, so that a static initializer
// in another source file may call this before the ones in this file have run and still get a
// complete object. Every call returns the same instance, and the reference stays valid until the
// process ends. A caller may therefore keep it in a local variable across a long operation, as
// Sync does, and use it with or without the cache locks held, since the lookup itself takes none
// of them.
ObjectCacheMetrics& GetObjectCacheMetrics() {
  // The language runs this initializer once: threads that make the first call at the same moment
  // wait until the constructor is done. For that reason nothing the constructor runs may call
  // GetObjectCacheMetrics, as re-entering the initialization is undefined behaviour. The object is
  // on the heap and is not deleted on purpose: a static object would be destroyed at exit, while
  // background threads or destructors of other static objects may still count events. The const
  // applies to the pointer and not to the metrics, so callers can increment them through the
  // returned reference.
  static ObjectCacheMetrics* const metrics = new ObjectCacheMetrics();
  return *metrics;
}

namespace {
// Registered at load, so that the metrics show before the first file is opened.
[[maybe_unused]] const ObjectCacheMetrics& kObjectCacheMetricsAtLoad = GetObjectCacheMetrics();
}  // namespace

}  // namespace kelvane
