// The settings, the feature flag and the metrics of the file layer (cpp/src/file), registered
// once at load in the order the constants page and the metrics pages show them, and never
// destroyed (lock renewals, size updates and prefetch completions may still update them at
// exit). Settings are read at each use, except the executor sizes, which their pools read
// once when first created. Metrics marked "never updated" are registered and exported but
// nothing changes them. Updates are thread-safe.
//
// The options and metrics of the sequential windows and the pattern detector are declared by
// those components (file/sequential_window.h, file/pattern_detector.h).
#pragma once

#include <string>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/qualified_metric.h"
#include "metrics/size_histogram_metric.h"

namespace kelvane {

// ---- Settings (name, default) ----
extern GlobalConstant<bool> kEnableFixGracefulClosedOnOpen;      // "enable_fix_graceful_closed_on_open", true
extern GlobalConstant<bool> kEnableEcConsistencyCheckOnOpen;     // "enable_ec_consistency_check_on_open", false; no reader
extern GlobalConstant<bool> kEnableEcConsistencyCheckOfSparseFiles;  // "enable_ec_consistency_check_of_sparse_files", false
extern GlobalConstant<bool> kEnableEcConsistencyCheckOnFirstAccess;  // "enable_ec_consistency_check_on_first_access", false
extern GlobalConstant<bool> kEnableEcRepairInconsistentStripes;  // "enable_ec_repair_inconsistent_stripes", false; no reader
extern GlobalConstant<int> kEcReleaseUnusedLeaseAfterS;          // "ec.release_unused_lease_after_s", 60
extern GlobalConstant<int> kThreadsEcStripes;                    // "threads.ec_stripes", 8
extern GlobalConstant<int> kThreadsEcAsyncStripes;               // "threads.ec_async_stripes", 8
extern GlobalConstant<int> kInstallTimestamp17582S;              // "17582_install_timestamp_s", 1602115200
extern GlobalConstant<bool> kObjectLevelEc;                      // "object_level_ec", false
extern GlobalConstant<int> kThreadsCodingRows;                   // "threads.coding_rows", 64
extern GlobalConstant<bool> kEcEncodeWithLegacyZeroBlockEncryption;  // "ec.encode_with_legacy_zero_block_encryption", false
extern GlobalConstant<int> kEcMaxIdleSecsBeforeWriteback;        // "ec_max_idle_secs_before_writeback", 30
extern GlobalConstant<int> kEcMinIdleSecsBeforeWriteback;        // "ec_min_idle_secs_before_writeback", 1
extern GlobalConstant<double> kEcAdaptiveWritebackAtCacheUsage;  // "ec_adaptive_writeback_at_cache_usage", 0.5
extern GlobalConstant<bool> kEcEnableFastOverwrites;             // "ec_enable_fast_overwrites", true
extern GlobalConstant<int> kMaxOpenCodingRowsPerSegment;         // "max_open_coding_rows_per_segment", 5
extern GlobalConstant<bool> kEcDebugDumpBlockData;               // "ec.debug_dump_block_data", false
extern GlobalConstant<std::string> kArchiveFileExtensions;       // "archive_file_extensions"
extern GlobalConstant<std::string> kPrefetchEndOfFileExtensions; // "prefetch_end_of_file_extensions"
extern GlobalConstant<long> kUpdateOpenFileSizeGraceMs;          // "update_open_file_size_grace_ms", 1000
extern GlobalConstant<int> kUpdateOpenFileSizeAfterStats;        // "update_open_file_size_after_stats", 5
extern GlobalConstant<long> kUpdateOpenFileSizeIntervalMs;       // "update_open_file_size_interval_ms", 500
extern GlobalConstant<int> kPrefetchOnPreopen;                   // "prefetch_on_preopen", 10
extern GlobalConstant<long> kPrefetchSizeOnPreopen;              // "prefetch_size_on_preopen", 80 MiB
extern GlobalConstant<int> kThreadsSegments;                     // "threads.segments", 10
extern GlobalConstant<int> kThreadsSegmentsAsync;                // "threads.segments_async", 10
extern GlobalConstant<int> kFileCachedLayoutTtlMs;               // "file.cached_layout_ttl_ms", 10000

// "pattern_detector_ng", off by default: plain files made while it is on use the rule-based
// detector (until that exists they take the classic one).
extern FeatureFlag kPatternDetectorNg;

// ---- Metrics ----
struct LockMetrics {
  GaugeMetric waiting_for_lock;                        // "/client/locks/waiting_for_lock"
  GaugeMetric waiting_for_local_lock;                  // "/client/locks/waiting_for_local_lock"
  CounterMetric nr_of_lock_retries;                    // "/client/locks/nr_of_lock_retries"
  CounterMetric local_lock_conflicts;                  // "/client/locks/local_lock_conflicts"
  CounterMetric lock_conflicts;                        // "/client/locks/lock_conflicts"
  CounterMetric lock_interrupts;                       // "/client/locks/lock_interrupts"
  GaugeMetric periodic_renews_in_flight;               // "/client/locks/periodic_renews_in_flight"
  CounterMetric renew_failed_due_conflict;             // "/client/locks/renew_failed_due_conflict"
  CounterMetric renew_failed_due_rpc_error;            // "/client/locks/renew_failed_due_rpc_error"
  CounterMetric block_waiting_for_replay_events;       // "/client/locks/block_waiting_for_replay_events"
  GaugeMetricWithStats block_waiting_for_replay;       // "/client/locks/block_waiting_for_replay"
  CounterMetric lost_locks;                            // "/client/locks/lost_locks"
  CounterMetric renew_wait_without_notification;       // "/client/locks/renew_wait_without_notification"
  CounterMetric renew_wait_during_canceled_timer;      // "/client/locks/renew_wait_during_canceled_timer"
  LatencyHistogramMetric renew_wait_timer_scheduled_in;  // "/client/locks/renew_wait_timer_scheduled_in"
  LatencyHistogramMetric time_to_timeout;              // "/client/locks/time_to_timeout"
  LatencyHistogramMetric renew_latency;                // "/client/locks/renew_latency"
  LatencyHistogramMetric setlock_latency;              // "/client/locks/setlock_latency"
  LatencyHistogramMetric unlock_latency;               // "/client/locks/unlock_latency"

  LockMetrics();
};

struct ExternalLocationMetrics {
  LatencyHistogramMetric read_latency;              // "/client/external_location/read_latency"
  DynamicQualifiedCounterMetric bytes_read;         // "/client/external_location/bytes_read"
  DynamicQualifiedCounterMetric read_operations;    // "/client/external_location/read_operations"
  DynamicQualifiedCounterMetric curl_error_codes;   // "/client/external_location/curl_error_codes"
  DynamicQualifiedCounterMetric connect_errors;     // "/client/external_location/connect_errors"
  DynamicQualifiedCounterMetric ssl_errors;         // "/client/external_location/ssl_errors"
  DynamicQualifiedCounterMetric http_status_code;   // "/client/external_location/http_status_code"
  DynamicQualifiedCounterMetric access_forbidden;   // "/client/external_location/access_forbidden"

  ExternalLocationMetrics();
};

// Under "/client/erasure_coding/"; consistency_* under ".../consistency_checks/".
struct ErasureCodingMetrics {
  CounterMetric recovered_objects;                   // never updated
  CounterMetric partial_ec_commits;                  // never updated
  CounterMetric failed_ec_commits;                   // never updated
  CounterMetric retried_ec_commits;                  // never updated
  CounterMetric restored_segments;
  CounterMetric catchedup_segments;
  CounterMetric catchedup_segments_fails;            // never updated
  CounterMetric direct_or_sync_ec_writes;
  CounterMetric async_commits_triggered;
  CounterMetric aborted_reads;
  CounterMetric error_on_getfile_size;
  CounterMetric consistency_executed;                // ".../consistency_checks/executed"
  CounterMetric consistency_inconsistency_detected;  // ".../consistency_checks/inconsistency_detected"
  CounterMetric consistency_repaired;                // ".../consistency_checks/repaired"
  CounterMetric consistency_unable_to_repair;        // ".../consistency_checks/unable_to_repair"
  CounterMetric consistency_skip_too_small;          // never updated
  CounterMetric consistency_skip_too_large;          // never updated
  CounterMetric consistency_found_incomplete_stripe; // ".../consistency_checks/found_incomplete_stripe"
  LatencyHistogramMetric encode_and_writeback_latency_histo;
  LatencyHistogramMetric ec_encode_latency_histo;
  LatencyHistogramMetric ec_writeback_latency_histo;  // never updated
  LatencyHistogramMetric recover_coding_row_time_histo;
  CounterMetric recovered_stripes;                   // never updated
  CounterMetric force_dropped_objects;               // never updated
  CounterMetric recover_to_buffer_count;
  CounterMetric recover_row_count;
  CounterMetric rmw_on_coding_row;
  CounterMetric conflicting_ec_writes;               // never updated
  CounterMetric inconsistent_erasure_coding;
  CounterMetric broken_recovery_inputs;               // "/client/erasure_coding/broken_recovery_inputs"
  CounterMetric fully_marked_coding_rows_released;
  CounterMetric overflow_encodes_triggered;
  GaugeMetric wait_for_coding_row;
  CounterMetric waited_for_coding_row;
  GaugeMetricWithStats active_coding_rows;
  CounterMetric created_coding_rows;
  CounterMetric wait_for_global_cache;
  CounterMetric piggybacked_ec_commits;              // never updated
  CounterMetric rewrite_to_flushed_uncommitted_row;
  CounterMetric async_encode_and_writeback;
  CounterMetric async_flush_and_commit;

  ErasureCodingMetrics();
};

struct FileIoMetrics {
  GaugeMetricWithStats current_file_handles;        // "/files/current_file_handles"
  GaugeMetricWithStats current_open_files;          // "/files/current_open_files"
  CounterMetric reopen_lazily_closed_file;          // "/file/reopen_lazily_closed_file"
  CounterMetric deferred_writeback;                 // "/file/deferred_writeback"
  CounterMetric object_spanning_writes;             // "/client/file/object_spanning_writes", never updated
  CounterMetric object_spanning_reads;              // "/client/file/object_spanning_reads", never updated
  CounterMetric inconsistent_filesize;              // "/client/file/inconsistent_filesize"
  CounterMetric write_operations;                   // "/client/file/write_operations"
  CounterMetric write_operations_sync;              // "/client/file/write_operations_sync"
  CounterMetric write_operations_sync_effective;    // "/client/file/write_operations_sync_effective"
  GaugeMetric current_write_sync;                   // "/client/file/current_write_sync"
  GaugeMetric current_write_nonsync;                // "/client/file/current_write_nonsync"
  GaugeMetric current_write_undecided;              // "/client/file/current_write_undecided"
  SizeHistogramMetric read_size;                    // "/client/read/size"
  LatencyHistogramMetric read_latency;              // "/client/read/latency"
  SizeHistogramMetric write_size;                   // "/client/write/size"
  LatencyHistogramMetric write_latency;             // "/client/write/latency"
  LatencyHistogramMetric sync_latency;              // "/client/sync/latency"
  CounterMetric poll_file_size;                     // "/client/file/poll_file_size"
  CounterMetric poll_file_size_failed;              // "/client/file/poll_file_size_failed"
  GaugeMetricWithStats current_open_file_io;        // "/file/current_open_file_io"

  FileIoMetrics();
};

// The snapshotted file's: read-through to underlays, copies into overlays, overlay switches.
struct SnapshotMetrics {
  LatencyHistogramMetric cache_transfer_latency;  // "/client/file/snapshot/cache_transfer_latency"
  LatencyHistogramMetric overlay_add_latency;     // "/client/file/snapshot/overlay_add_latency"
  CounterMetric read_misses;                      // "/client/file/snapshot/read_misses"
  CounterMetric write_copy_to_overlay;            // "/client/file/snapshot/write_copy_to_overlay"

  SnapshotMetrics();
};

// The gauge counting open files of a write pattern: 0 undecided, 1 non-synchronous, 2
// synchronous (any other value counts as undecided).
GaugeMetric& WritePatternGauge(int32_t pattern);

// Each is created at load, in the order lock, external-location, erasure-coding, file and I/O,
// then snapshot metrics, and lives as long as the process.
LockMetrics& GetLockMetrics();
ExternalLocationMetrics& GetExternalLocationMetrics();
ErasureCodingMetrics& GetErasureCodingMetrics();
FileIoMetrics& GetFileIoMetrics();
SnapshotMetrics& GetSnapshotMetrics();

}  // namespace kelvane
