/*
 * Defines the metrics and the named constants that steer file access, locking, erasure coding and
 * prefetch. Each metric group is one object, built by its getter on first use and shared by the
 * whole process. References at namespace scope call these getters while the library loads, and
 * they stand between the constants because globals of one source file are initialized from top to
 * bottom. The helpers at the top supply note limits and histogram bounds to the metric
 * constructors. WritePatternGauge picks one of three gauges for a write pattern number.
 */
#include "file/file_options.h"

#include <cstdint>
#include <vector>

#include "base/time_units.h"
#include "metrics/metric_status_page_note_filter.h"
#include "util/logging.h"

// The shared library links the whole core archive, so everything here registers at load even
// when no code of this file is referenced. Definitions are in registration order.

namespace kelvane {

namespace {

// A lock RPC slower than a second is worth a look; one near the lock timeout is an error.
MetricNoteFilters LockRpcLatencyNotes() {
  // The limits are in nanoseconds and rise with severity. A renewal that took 12 s is past the
  // info and warning limits but not the error limit. Every call allocates new filters, so
  // renew_latency and unlock_latency share none.
  return {new MetricUpperLimit(kLogInfo, 1 * kNanosPerSecond),
          new MetricUpperLimit(kLogWarning, 10 * kNanosPerSecond),
          new MetricUpperLimit(kLogError, 30 * kNanosPerSecond)};
}

// Data operations and coding-row work.
MetricNoteFilters DataLatencyNotes() {
  // The same three steps as for lock RPCs, but at 5 s, 30 s and 120 s. A sync of 45 s is past the
  // info and warning limits here, while the lock limits would already make it an error.
  return {new MetricUpperLimit(kLogInfo, 5 * kNanosPerSecond),
          new MetricUpperLimit(kLogWarning, 30 * kNanosPerSecond),
          new MetricUpperLimit(kLogError, 120 * kNanosPerSecond)};
}

// With a limit of 0 the first event is enough: a value of 0 is within the limit, 1 is above it.
// This fits both event counts and numbers of waiting threads, which return to 0 when the last
// waiter leaves.
MetricNoteFilters InfoAboveZero() { return {new MetricUpperLimit(kLogInfo, 0)}; }
// The same limit at debug level, for values that are above zero in normal work, such as open files
// or lock renewals in flight.
MetricNoteFilters DebugAboveZero() { return {new MetricUpperLimit(kLogDebug, 0)}; }
// The same limit at error level, for events of which a single one matters, such as an open that
// failed because of an inconsistent file size.
MetricNoteFilters ErrorAboveZero() { return {new MetricUpperLimit(kLogError, 0)}; }

// Bounds in nanoseconds, in ascending order. They lie closest together near zero, where a lock was
// almost lost: a renewal with 700 ms left falls between the 500 ms and 1 s bounds, one with 25 s
// left between 20 s and 30 s.
std::vector<int64_t> TimeToTimeoutBounds() {
  return {0,
          1 * kNanosPerMilli,
          500 * kNanosPerMilli,
          1 * kNanosPerSecond,
          5 * kNanosPerSecond,
          10 * kNanosPerSecond,
          20 * kNanosPerSecond,
          30 * kNanosPerSecond};
}

// Shared by the renew, setlock and unlock histograms, so their help text is the same and only the
// path tells them apart.
constexpr char kLockRpcLatencyHelp[] = "Histogram of times a renew lock RPC took";

}  // namespace

// Each metric takes its path and help text first, then optionally note filters or, for
// time_to_timeout, histogram bounds. For replay waits, block_waiting_for_replay is the number of
// threads blocked now and block_waiting_for_replay_events how often it happened. Three renew_wait_
// metrics separate the reasons why a waiter got no notification: locks refreshed anyway, timer not
// scheduled, timer set for later. C++ constructs members in the order the class declares them,
// whatever the order of this list, so a metric's place in the class decides when it is
// constructed.
LockMetrics::LockMetrics()
    : waiting_for_lock("/client/locks/waiting_for_lock",
                       "Number of threads currently blocked waiting for a file lock",
                       InfoAboveZero()),
      waiting_for_local_lock("/client/locks/waiting_for_local_lock",
                             "Number of threads currently blocked waiting for a local file lock",
                             InfoAboveZero()),
      nr_of_lock_retries(
          "/client/locks/nr_of_lock_retries",
          "Number of retry attemps by the client in order to get a lock the application waits "
          "for",
          InfoAboveZero()),
      local_lock_conflicts("/client/locks/local_lock_conflicts",
                           "Number of lock conflicts detected locally", InfoAboveZero()),
      lock_conflicts("/client/locks/lock_conflicts",
                     "Number of lock conflicts reported by data service", InfoAboveZero()),
      lock_interrupts("/client/locks/lock_interrupts", "Number of locks interrupted",
                      InfoAboveZero()),
      periodic_renews_in_flight("/client/locks/periodic_renews_in_flight",
                                "Current number of periodic lock renewals in flight",
                                DebugAboveZero()),
      renew_failed_due_conflict("/client/locks/renew_failed_due_conflict",
                                "Number of periodic lock renewals failed due to a lock conflict",
                                InfoAboveZero()),
      renew_failed_due_rpc_error(
          "/client/locks/renew_failed_due_rpc_error",
          "Number of periodic lock renewals failed due to a RPC error. These are being retried "
          "after a short amount of time.",
          InfoAboveZero()),
      block_waiting_for_replay_events(
          "/client/locks/block_waiting_for_replay_events",
          "Number of times a thread was blocked waiting for locks to be replayed", InfoAboveZero()),
      block_waiting_for_replay(
          "/client/locks/block_waiting_for_replay",
          "Number of threads currently blocked waiting for locks to be replayed", InfoAboveZero()),
      lost_locks("/client/locks/lost_locks", "Number of times IO was declined due to a lost lock",
                 InfoAboveZero()),
      renew_wait_without_notification(
          "/client/locks/renew_wait_without_notification",
          "Some threads were waiting for a renew notification that did not arrive although the "
          "timed out locks were refreshed.",
          ErrorAboveZero()),
      renew_wait_during_canceled_timer(
          "/client/locks/renew_wait_during_canceled_timer",
          "Some threads were waiting for a renew notification that did not arrive because the "
          "timer was not scheduled.",
          ErrorAboveZero()),
      renew_wait_timer_scheduled_in(
          "/client/locks/renew_wait_timer_scheduled_in",
          "Some threads were waiting for a renew notification that did not arrive because the "
          "timer is scheduled in the future."),
      time_to_timeout("/client/locks/time_to_timeout",
                      "Histogram of remaining time before a lock timed out when it was renewed",
                      TimeToTimeoutBounds()),
      renew_latency("/client/locks/renew_latency", kLockRpcLatencyHelp, LockRpcLatencyNotes()),
      setlock_latency("/client/locks/setlock_latency", kLockRpcLatencyHelp),
      unlock_latency("/client/locks/unlock_latency", kLockRpcLatencyHelp, LockRpcLatencyNotes()) {}

// Builds the metrics on the first call and returns the same object from then on. C++ runs the
// initialization once even if several threads arrive together. A static initializer in another
// source file may call it too, because the pointer lives in the function and cannot be read before
// it is set.
LockMetrics& GetLockMetrics() {
  // Held by pointer and not deleted, so no destructor runs at exit. Threads and static destructors
  // that still update a metric then find it alive.
  static LockMetrics* const metrics = new LockMetrics();
  return *metrics;
}

// Separates failures by how far a request got: the connect, ssl and curl metrics are for
// connections that failed, http_status_code and access_forbidden for answers that arrived. None of
// these metrics has note limits.
ExternalLocationMetrics::ExternalLocationMetrics()
    : read_latency("/client/external_location/read_latency",
                   "Latency histogram of reading from external locations"),
      bytes_read("/client/external_location/bytes_read",
                 "Number of bytes read from an external location"),
      read_operations("/client/external_location/read_operations",
                      "Number of read operations to an external location"),
      curl_error_codes("/client/external_location/curl_error_codes",
                       "Number of connection errors to the external location by curl error code"),
      connect_errors("/client/external_location/connect_errors",
                     "Number of connection errors to the external location"),
      ssl_errors("/client/external_location/ssl_errors",
                 "Number of connection errors to the external location due to SSL issues"),
      http_status_code(
          "/client/external_location/http_status_code",
          "Number of times a http response code is received from the external location"),
      access_forbidden("/client/external_location/access_forbidden",
                       "Number of forbidden responses from the external location") {}

// Created once, like the lock metrics. Callers may keep the reference, since the object lives
// until the process ends.
ExternalLocationMetrics& GetExternalLocationMetrics() {
  static ExternalLocationMetrics* const metrics = new ExternalLocationMetrics();
  return *metrics;
}

// The four histograms of coding-row work use the data latency limits, each with filters of its
// own. inconsistent_erasure_coding and broken_recovery_inputs have an error limit of 0, as each
// count means that stored data did not allow a repair or recovery. wait_for_coding_row is the
// number of threads waiting now and falls back to 0, whereas waited_for_coding_row is a running
// total. Members starting with consistency_ are published one level deeper, under
// consistency_checks/, without that prefix: consistency_repaired becomes
// consistency_checks/repaired.
ErasureCodingMetrics::ErasureCodingMetrics()
    : recovered_objects("/client/erasure_coding/recovered_objects",
                        "Number of objects that could were recovered"),
      partial_ec_commits("/client/erasure_coding/partial_ec_commits",
                         "EC Commit operations with unhealthy or unavailable stripes"),
      failed_ec_commits("/client/erasure_coding/failed_ec_commits",
                        "Failed EC Commit operations due to unhealthy or unavailable stripes"),
      retried_ec_commits("/client/erasure_coding/retried_ec_commits",
                         "Retries of EC Commit operations"),
      restored_segments("/client/erasure_coding/restored_segments",
                        "Calls to restore a dirty segment"),
      catchedup_segments("/client/erasure_coding/catchedup_segments",
                         "Calls to catchup for segment"),
      catchedup_segments_fails("/client/erasure_coding/catchedup_segments_fails",
                               "Calls to catchup for segment which failed"),
      direct_or_sync_ec_writes("/client/erasure_coding/direct_or_sync_ec_writes",
                               "Number of direct or sync writes to an ec file."),
      async_commits_triggered("/client/erasure_coding/async_commits_triggered",
                              "Async commits triggered on fully written coding rows."),
      aborted_reads("/client/erasure_coding/aborted_reads",
                    "Number of irrecoverable aborted reads on ec files."),
      error_on_getfile_size("/client/erasure_coding/error_on_getfile_size",
                            "Number of errors when fetching the latest file size."),
      consistency_executed("/client/erasure_coding/consistency_checks/executed",
                           "Number of segment consistency checks executed."),
      consistency_inconsistency_detected(
          "/client/erasure_coding/consistency_checks/inconsistency_detected",
          "Number of consistency checks repaired a segment."),
      consistency_repaired("/client/erasure_coding/consistency_checks/repaired",
                           "Number of consistency checks repaired a segment."),
      consistency_unable_to_repair("/client/erasure_coding/consistency_checks/unable_to_repair",
                                   "Number of consistency checks failed to repair a segment."),
      consistency_skip_too_small("/client/erasure_coding/consistency_checks/skip_too_small",
                                 "Number of consistency checks failed to repair a segment."),
      consistency_skip_too_large("/client/erasure_coding/consistency_checks/skip_too_large",
                                 "Number of consistency checks failed to repair a segment."),
      consistency_found_incomplete_stripe(
          "/client/erasure_coding/consistency_checks/found_incomplete_stripe",
          "Number of times an incomplete stripe was found during a consistency check"),
      encode_and_writeback_latency_histo(
          "/client/erasure_coding/encode_and_writeback_latency_histo",
          "Time spent in EncodeAndWriteback per Coding Row", DataLatencyNotes()),
      ec_encode_latency_histo("/client/erasure_coding/ec_encode_latency_histo",
                              "Time spent in Encode Group on Coding Rows", DataLatencyNotes()),
      ec_writeback_latency_histo("/client/erasure_coding/ec_writeback_latency_histo",
                                 "Time spent in Writeback Group on Coding Rows",
                                 DataLatencyNotes()),
      recover_coding_row_time_histo("/client/erasure_coding/recover_coding_row_time_histo",
                                    "Time spent on Recover for a CodingRow", DataLatencyNotes()),
      recovered_stripes("/client/erasure_coding/recovered_stripes",
                        "Number of Stripes rebuilt from Erasure Coding"),
      force_dropped_objects("/client/erasure_coding/force_dropped_objects",
                            "Number of dropped pinned objects"),
      recover_to_buffer_count("/client/erasure_coding/recover_to_buffer_count",
                              "Number of calls to RecoverToBuffer"),
      recover_row_count("/client/erasure_coding/recover_row_count",
                        "Number of calls to RecoverRow"),
      rmw_on_coding_row("/client/erasure_coding/rmw_on_coding_row",
                        "Number of Read-Modify-Write cycles on coding rows"),
      conflicting_ec_writes("/client/erasure_coding/conflicting_ec_writes",
                            "Number of errors caused by parallel writes from multiple clients"),
      inconsistent_erasure_coding(
          "/client/erasure_coding/inconsistent_erasure_coding",
          "Number of times the client aborted a repair due to inconsistent erasure coding",
          ErrorAboveZero()),
      broken_recovery_inputs(
          "/client/erasure_coding/broken_recovery_inputs",
          "Number of times stored data a recovery relied on was missing or unusable",
          ErrorAboveZero()),
      fully_marked_coding_rows_released("/client/erasure_coding/fully_marked_coding_rows_released",
                                        "Number of CodingRows that were fully written"),
      overflow_encodes_triggered("/client/erasure_coding/overflow_encodes_triggered",
                                 "Encode tasks triggered due to back pressure"),
      wait_for_coding_row("/client/erasure_coding/wait_for_coding_row",
                          "Number of threads waiting for a free coding row", InfoAboveZero()),
      waited_for_coding_row("/client/erasure_coding/waited_for_coding_row",
                            "Total number of threads which have waited for a free coding row"),
      active_coding_rows("/client/erasure_coding/active_coding_rows",
                         "Number of coding rows currently in use"),
      created_coding_rows("/client/erasure_coding/created_coding_rows",
                          "Total number of newly created coding rows"),
      wait_for_global_cache("/client/erasure_coding/wait_for_global_cache",
                            "Creation of new coding rows have to wait for free client cache"),
      piggybacked_ec_commits("/client/erasure_coding/piggybacked_ec_commits",
                             "Number of writes with commit"),
      rewrite_to_flushed_uncommitted_row(
          "/client/erasure_coding/rewrite_to_flushed_uncommitted_row",
          "Number of writes to already flushed but uncommitted coding rows"),
      async_encode_and_writeback(
          "/client/erasure_coding/async_encode_and_writeback",
          "Number of async triggers to encode and write back a dirty coding row"),
      async_flush_and_commit("/client/erasure_coding/async_flush_and_commit",
                             "Number of async triggers to flush and commit a a coding row") {}

// If code in another source file asks for these metrics before this file's globals are
// initialized, they are built then, and the reference further down just receives the existing
// object.
ErasureCodingMetrics& GetErasureCodingMetrics() {
  static ErasureCodingMetrics* const metrics = new ErasureCodingMetrics();
  return *metrics;
}

// Paths do not share one prefix and need not match the member names: read_size is published as
// /client/read/size, current_open_files under /files/ and deferred_writeback under /file/. Whoever
// looks up a metric depends on the path, so keep it when renaming a member. The read, write and
// sync latencies include the wait at the barrier, so a high value need not mean slow storage. The
// three current_write_ gauges are the ones WritePatternGauge chooses from.
FileIoMetrics::FileIoMetrics()
    : current_file_handles("/files/current_file_handles", "Number of file handles open.",
                           DebugAboveZero()),
      current_open_files("/files/current_open_files", "Number of files open.", DebugAboveZero()),
      reopen_lazily_closed_file("/file/reopen_lazily_closed_file",
                                "Number of time a lazily closed file was reopened"),
      deferred_writeback("/file/deferred_writeback",
                         "Number of time a writeback of a file was deferred"),
      object_spanning_writes("/client/file/object_spanning_writes",
                             "Write operations that span more than one object"),
      object_spanning_reads("/client/file/object_spanning_reads",
                            "Read operations that span more than one object"),
      inconsistent_filesize("/client/file/inconsistent_filesize",
                            "Number of open operations failed due to inconsistent filesize",
                            ErrorAboveZero()),
      write_operations("/client/file/write_operations", "Number of write operations"),
      write_operations_sync("/client/file/write_operations_sync",
                            "Number of synchronous write operations"),
      write_operations_sync_effective("/client/file/write_operations_sync_effective",
                                      "Number of effective synchronous write operations"),
      current_write_sync("/client/file/current_write_sync", "Open files with sync IO pattern"),
      current_write_nonsync("/client/file/current_write_nonsync",
                            "Open files with non-sync IO pattern"),
      current_write_undecided("/client/file/current_write_undecided",
                              "Open files with undecided sync IO pattern"),
      read_size("/client/read/size", "Histogram of read sizes"),
      read_latency("/client/read/latency", "Read latency (including barrier wait) histogram",
                   DataLatencyNotes()),
      write_size("/client/write/size", "Histogram of write sizes"),
      write_latency("/client/write/latency", "Write latency (including barrier wait) histogram",
                    DataLatencyNotes()),
      sync_latency("/client/sync/latency", "Sync latency (including barrier wait) histogram",
                   DataLatencyNotes()),
      poll_file_size("/client/file/poll_file_size",
                     "Number of times the current file size was polled from the data service."),
      poll_file_size_failed(
          "/client/file/poll_file_size_failed",
          "Number of times the current file size could not be polled from the data service."),
      current_open_file_io("/file/current_open_file_io", "Number of FileIOs currently open.",
                           DebugAboveZero()) {}

FileIoMetrics& GetFileIoMetrics() {
  static FileIoMetrics* const metrics = new FileIoMetrics();
  return *metrics;
}

// An overlay's own storage holds only what was written since the freeze, so reads of older data
// are expected to miss there and be retried at an underlay. A rising read_misses is therefore no
// sign of failure by itself, and none of these metrics has note limits.
SnapshotMetrics::SnapshotMetrics()
    : cache_transfer_latency("/client/file/snapshot/cache_transfer_latency",
                             "Time required to move cache from frozen file to overlay"),
      overlay_add_latency("/client/file/snapshot/overlay_add_latency",
                          "Total time required to add a new overlay"),
      read_misses("/client/file/snapshot/read_misses",
                  "Number of times a read had to be retried at an underlay"),
      write_copy_to_overlay("/client/file/snapshot/write_copy_to_overlay",
                            "Number of times data had to be copied to an overlay") {}

SnapshotMetrics& GetSnapshotMetrics() {
  static SnapshotMetrics* const metrics = new SnapshotMetrics();
  return *metrics;
}

// ---- Registration at load, in this order ----
namespace {
// Initializing the reference is what makes the getter run at load. Nothing reads it, hence
// maybe_unused, but without it the metrics would register at their first use, if there is one.
[[maybe_unused]] const LockMetrics& kLockMetricsAtLoad = GetLockMetrics();
// Runs after the line above, so the lock metrics register first. Swapping the two swaps that
// order, unless another source file called a getter earlier.
[[maybe_unused]] const ExternalLocationMetrics& kExternalLocationMetricsAtLoad =
    GetExternalLocationMetrics();
}  // namespace

// The arguments are the name, the value and the help text. This switch is true, while the
// consistency checks and the repair below are all false.
GlobalConstant<bool> kEnableFixGracefulClosedOnOpen(
    "enable_fix_graceful_closed_on_open", true,
    "If a file with ungracefully closed but healthy ec stripes is opened, recommit the stripes");
// Checks on open, of sparse files on open and on first access are three separate values, so
// setting this one leaves the other two as they are.
GlobalConstant<bool> kEnableEcConsistencyCheckOnOpen("enable_ec_consistency_check_on_open", false,
                                                     "Check EC consistency on open");
GlobalConstant<bool> kEnableEcConsistencyCheckOfSparseFiles(
    "enable_ec_consistency_check_of_sparse_files", false, "Check EC consistency of sparse on open");
GlobalConstant<bool> kEnableEcConsistencyCheckOnFirstAccess(
    "enable_ec_consistency_check_on_first_access", false, "Check EC consistency on first access");
// Concerns repair only; the switches above ask for checks.
GlobalConstant<bool> kEnableEcRepairInconsistentStripes("enable_ec_repair_inconsistent_stripes",
                                                        false,
                                                        "Try to repair inconsistentent EC stripes");
// In seconds, unlike the layout and file size constants further down, which count milliseconds.
GlobalConstant<int> kEcReleaseUnusedLeaseAfterS(
    "ec.release_unused_lease_after_s", 60,
    "Number of seconds to wait until an unused lease is returned");
// The ec_stripes and ec_async_stripes executors are sized separately, 8 threads each and 16
// together. Raising one value gives the other executor no more threads.
GlobalConstant<int> kThreadsEcStripes("threads.ec_stripes", 8,
                                      "Number of threads for the ec stripes executor");
GlobalConstant<int> kThreadsEcAsyncStripes("threads.ec_async_stripes", 8,
                                           "Number of threads for the async ec stripes executor");

namespace {
// Its place matters: the erasure coding metrics are constructed after the constants above and
// before those below. Moving this line up to the other references would change the registration
// order.
[[maybe_unused]] const ErasureCodingMetrics& kErasureCodingMetricsAtLoad =
    GetErasureCodingMetrics();
}  // namespace

// 2020-10-08 00:00:00 UTC.
GlobalConstant<int> kInstallTimestamp17582S(
    "17582_install_timestamp_s", 1602115200,
    "Timestamp when version 2.27 or any later version earlier than 2.31 was installed");
GlobalConstant<bool> kObjectLevelEc("object_level_ec", false,
                                    "Enable object level EC (unfinished feature)");
// Eight times the size of either stripe executor, so up to 64 coding row tasks can run at once.
GlobalConstant<int> kThreadsCodingRows("threads.coding_rows", 64,
                                       "Number of threads for the coding_rows executor");
GlobalConstant<bool> kEcEncodeWithLegacyZeroBlockEncryption(
    "ec.encode_with_legacy_zero_block_encryption", false, "Legacy as in wrong o_O");
// The upper end of the idle time, with ec_min_idle_secs_before_writeback as the lower end. Keep it
// at least as large as that one; the values here span 1 to 30 seconds.
GlobalConstant<int> kEcMaxIdleSecsBeforeWriteback(
    "ec_max_idle_secs_before_writeback", 30,
    "Max number of seconds an application can stop writing before the EC file is written back "
    "to release the cache");
// Short pauses between writes do not count as idle: with 1 here, a gap of half a second is below
// the minimum.
GlobalConstant<int> kEcMinIdleSecsBeforeWriteback(
    "ec_min_idle_secs_before_writeback", 1,
    "Min number of seconds an application can stop writing before the EC file is written back "
    "to release the cache");
// A fraction, not a percentage: 0.5 stands for a half-used cache. A lower value starts the more
// aggressive write-back sooner.
GlobalConstant<double> kEcAdaptiveWritebackAtCacheUsage(
    "ec_adaptive_writeback_at_cache_usage", 0.5,
    "The cache usage when EC files are written back more aggressively to reduce cache "
    "footprint");
GlobalConstant<bool> kEcEnableFastOverwrites("ec_enable_fast_overwrites", true,
                                             "Maintains EC consistency on write back");
// What it logs is file content before encryption, so switching it on puts user data into the log.
GlobalConstant<bool> kEcDebugDumpBlockData(
    "ec.debug_dump_block_data", false,
    "Debugging: log the first bytes of unencrypted blocks when a coding row fails a check");

namespace {
// File I/O metrics come before snapshot metrics, and both after the erasure coding constants
// above.
[[maybe_unused]] const FileIoMetrics& kFileIoMetricsAtLoad = GetFileIoMetrics();
[[maybe_unused]] const SnapshotMetrics& kSnapshotMetricsAtLoad = GetSnapshotMetrics();
}  // namespace

// The limit is per segment, not per file: a file with four segments in use can reach 4 * 5 = 20
// open rows.
GlobalConstant<int> kMaxOpenCodingRowsPerSegment("max_open_coding_rows_per_segment", 5,
                                                 "Max open coding rows per segment");

// Decides which preopen prefetch constant counts, according to their help texts:
// prefetch_on_preopen while the flag is off, prefetch_size_on_preopen when it is on.
FeatureFlag kPatternDetectorNg("pattern_detector_ng", false);

// One comma-separated string, each entry with its leading dot and no spaces. A name such as
// data.tar.gz does not end in .tar, so .tar.gz needs an entry of its own.
GlobalConstant<std::string> kArchiveFileExtensions("archive_file_extensions",
                                                   ".zip,.npz,.lza,.tar,.tar.gz,.tgz",
                                                   "File name extensions for aggressive prefetch");
// A zip archive keeps its directory of entries at the end, and an npz file is a zip archive, so a
// reader needs the last bytes first. Tar files have no such directory, which is why the list is
// shorter than the one above.
GlobalConstant<std::string> kPrefetchEndOfFileExtensions(
    "prefetch_end_of_file_extensions", ".zip,.npz",
    "File name extensions to prefetch last bytes on open");

// Counted from the open, so a file that is closed again within a second does not reach the point
// where stat() may ask the data service.
GlobalConstant<long> kUpdateOpenFileSizeGraceMs(
    "update_open_file_size_grace_ms", 1000,
    "Timespan [ms] a file has to be open before stat() calls may sync the filesize with the "
    "data service");
// A number of calls, not a time. It comes on top of the grace period above: according to the help
// texts, five quick stat() calls within the first 100 ms do not yet allow a sync.
GlobalConstant<int> kUpdateOpenFileSizeAfterStats(
    "update_open_file_size_after_stats", 5,
    "Number of required stat() callsto enable file size polling.");
// Bounds the polling rate: at 500 ms, a program calling stat() in a tight loop causes at most
// about two size syncs per second for a file.
GlobalConstant<long> kUpdateOpenFileSizeIntervalMs(
    "update_open_file_size_interval_ms", 500,
    "Minimum time interval [ms] between two stat() calls that may sync the file size with the "
    "data service");
// Counts objects, so the number of bytes prefetched depends on the object size, unlike the
// constant below.
GlobalConstant<int> kPrefetchOnPreopen(
    "prefetch_on_preopen", 10,
    "Prefetch the first x objects on preopening a file which matched the filename pattern. NOT "
    "usable for feature pattern_detector_ng");
// 80 * 1024 * 1024 is 83886080 bytes. The L suffix makes the multiplication use long: a value of
// 4096 MiB would be 4294967296, too large for a 32-bit int.
GlobalConstant<long> kPrefetchSizeOnPreopen(
    "prefetch_size_on_preopen", 80L * 1024 * 1024,
    "Prefetch the first x bytes on preopening a file which matched the filename pattern. ONLY "
    "usable for feature pattern_detector_ng");
// The segments and segments_async executors are separate, with 10 threads each; a change here
// leaves the other one at its size.
GlobalConstant<int> kThreadsSegments("threads.segments", 10,
                                     "Number of threads for the segments executor");
GlobalConstant<int> kThreadsSegmentsAsync("threads.segments_async", 10,
                                          "Number of threads for the segments_async executor");
// 10000 ms is 10 seconds. A longer time saves layout requests, but a changed layout may go
// unnoticed for as long.
GlobalConstant<int> kFileCachedLayoutTtlMs(
    "file.cached_layout_ttl_ms", 10000,
    "Timespan [ms] for which a received file layout may be cached.");

// Returns the gauge without changing it. When a file's pattern changes, the caller has to take it
// off the gauge of the old number and add it to that of the new one, or the three counts drift.
GaugeMetric& WritePatternGauge(int32_t pattern) {
  FileIoMetrics& metrics = GetFileIoMetrics();
  switch (pattern) {
    // The cases are plain numbers that must agree with the caller's pattern values: 1 is non-sync,
    // 2 is sync. Renumbering the patterns elsewhere would move files to the wrong gauge without
    // any error.
    case 1:
      return metrics.current_write_nonsync;
    case 2:
      return metrics.current_write_sync;
    // Takes 0, negative numbers and any value added later, so the function returns a valid gauge
    // for every input.
    default:
      return metrics.current_write_undecided;
  }
}

}  // namespace kelvane
