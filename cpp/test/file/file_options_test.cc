/*
 * Pins down what the file layer registers: its options, one feature flag and its metrics, with
 * names, defaults, help texts and note limits. The option tests compare the constants page and the
 * parser with the declared option objects. The metric tests share the table from
 * FileLayerMetrics(), which is checked first against the registry and then against the Prometheus
 * text, where SampleValue() picks out single numbers. Options, registry and histograms belong to
 * the whole process, so a test that changes them has to put them back for the tests that follow.
 */
#include "file/file_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/feature_flag.h"
#include "metrics/metric_registry.h"
#include "metrics/prometheus_exporter.h"
#include "metrics/qualified_metric.h"
#include "options/options.h"
#include "testing/registration_checks.h"
#include "testing/scoped_option.h"

namespace kelvane {
namespace file_options_test {

using testing::ExpectedMetric;
using testing::MetricKind;

// The product 1000000000 still fits a 32-bit int. The constant itself is 64 bits wide, so limits
// built from it, such as 120 * kSecond = 120000000000, do not overflow.
constexpr int64_t kSecond = 1000 * 1000 * 1000;  // in nanoseconds

TEST(FileOptionsTest, ConstantsPageListsEverySettingWithDefaultAndHelp) {
  // The test programs' main lowers these pools; the page shows values as they are.
  const testing::ScopedDeclaredValue<int> ec_stripes(&kThreadsEcStripes);
  // These guards are named locals so that they live until the end of the test. As temporaries they
  // would be gone before the page is checked. The rows below expect 8 threads for both ec pools
  // and 10 for both segment pools.
  const testing::ScopedDeclaredValue<int> ec_async_stripes(&kThreadsEcAsyncStripes);
  const testing::ScopedDeclaredValue<int> segments(&kThreadsSegments);
  const testing::ScopedDeclaredValue<int> segments_async(&kThreadsSegmentsAsync);
  // Each row holds the option object, its name, its default as the page prints it, and its help
  // text. Defaults are compared as text: switches appear as 1 or 0, the cache usage with six
  // decimals as 0.500000, and the preopen size in bytes, where 83886080 is 80 * 1024 * 1024. A
  // changed default or help text in the options has to be changed here as well.
  testing::ExpectOptionsOnConstantsPage({
      {&kEnableFixGracefulClosedOnOpen, "enable_fix_graceful_closed_on_open", "1",
       "If a file with ungracefully closed but healthy ec stripes is opened, recommit the "
       "stripes"},
      {&kEnableEcConsistencyCheckOnOpen, "enable_ec_consistency_check_on_open", "0",
       "Check EC consistency on open"},
      {&kEnableEcConsistencyCheckOfSparseFiles, "enable_ec_consistency_check_of_sparse_files", "0",
       "Check EC consistency of sparse on open"},
      {&kEnableEcConsistencyCheckOnFirstAccess, "enable_ec_consistency_check_on_first_access", "0",
       "Check EC consistency on first access"},
      {&kEnableEcRepairInconsistentStripes, "enable_ec_repair_inconsistent_stripes", "0",
       "Try to repair inconsistentent EC stripes"},
      {&kEcReleaseUnusedLeaseAfterS, "ec.release_unused_lease_after_s", "60",
       "Number of seconds to wait until an unused lease is returned"},
      {&kThreadsEcStripes, "threads.ec_stripes", "8",
       "Number of threads for the ec stripes executor"},
      {&kThreadsEcAsyncStripes, "threads.ec_async_stripes", "8",
       "Number of threads for the async ec stripes executor"},
      {&kInstallTimestamp17582S, "17582_install_timestamp_s", "1602115200",
       "Timestamp when version 2.27 or any later version earlier than 2.31 was installed"},
      {&kObjectLevelEc, "object_level_ec", "0", "Enable object level EC (unfinished feature)"},
      {&kThreadsCodingRows, "threads.coding_rows", "64",
       "Number of threads for the coding_rows executor"},
      {&kEcEncodeWithLegacyZeroBlockEncryption, "ec.encode_with_legacy_zero_block_encryption", "0",
       "Legacy as in wrong o_O"},
      {&kEcMaxIdleSecsBeforeWriteback, "ec_max_idle_secs_before_writeback", "30",
       "Max number of seconds an application can stop writing before the EC file is written "
       "back to release the cache"},
      {&kEcMinIdleSecsBeforeWriteback, "ec_min_idle_secs_before_writeback", "1",
       "Min number of seconds an application can stop writing before the EC file is written "
       "back to release the cache"},
      {&kEcAdaptiveWritebackAtCacheUsage, "ec_adaptive_writeback_at_cache_usage", "0.500000",
       "The cache usage when EC files are written back more aggressively to reduce cache "
       "footprint"},
      {&kEcEnableFastOverwrites, "ec_enable_fast_overwrites", "1",
       "Maintains EC consistency on write back"},
      {&kMaxOpenCodingRowsPerSegment, "max_open_coding_rows_per_segment", "5",
       "Max open coding rows per segment"},
      {&kArchiveFileExtensions, "archive_file_extensions", ".zip,.npz,.lza,.tar,.tar.gz,.tgz",
       "File name extensions for aggressive prefetch"},
      {&kPrefetchEndOfFileExtensions, "prefetch_end_of_file_extensions", ".zip,.npz",
       "File name extensions to prefetch last bytes on open"},
      {&kUpdateOpenFileSizeGraceMs, "update_open_file_size_grace_ms", "1000",
       "Timespan [ms] a file has to be open before stat() calls may sync the filesize with the "
       "data service"},
      {&kUpdateOpenFileSizeAfterStats, "update_open_file_size_after_stats", "5",
       "Number of required stat() callsto enable file size polling."},
      {&kUpdateOpenFileSizeIntervalMs, "update_open_file_size_interval_ms", "500",
       "Minimum time interval [ms] between two stat() calls that may sync the file size with "
       "the data service"},
      {&kPrefetchOnPreopen, "prefetch_on_preopen", "10",
       "Prefetch the first x objects on preopening a file which matched the filename pattern. "
       "NOT usable for feature pattern_detector_ng"},
      {&kPrefetchSizeOnPreopen, "prefetch_size_on_preopen", "83886080",
       "Prefetch the first x bytes on preopening a file which matched the filename pattern. "
       "ONLY usable for feature pattern_detector_ng"},
      {&kThreadsSegments, "threads.segments", "10", "Number of threads for the segments executor"},
      {&kThreadsSegmentsAsync, "threads.segments_async", "10",
       "Number of threads for the segments_async executor"},
      {&kFileCachedLayoutTtlMs, "file.cached_layout_ttl_ms", "10000",
       "Timespan [ms] for which a received file layout may be cached."},
  });
}

TEST(FileOptionsTest, PatternDetectorNgIsARegisteredFlagThatStartsOff) {
  EXPECT_EQ(kPatternDetectorNg.GetName(), "pattern_detector_ng");
  EXPECT_FALSE(kPatternDetectorNg.IsEnabled());
  // The checks above look at the flag object alone. Finding its name in the global list shows that
  // the flag can also be looked up among the registered features.
  const std::vector<std::string> names = GetFeatureNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "pattern_detector_ng"), names.end());
}

// Nothing reads these two, but configurations that set them must still parse.
TEST(FileOptionsTest, UnreadConsistencySwitchesAreAcceptedAsOptions) {
  Options options;
  // The options object is local, but the parsed values land in the global option variables, which
  // is why the checks below read those. The parse itself must return an empty result.
  EXPECT_TRUE(options
                  .ParseOptionList({"--enable_ec_consistency_check_on_open=true",
                                    "--enable_ec_repair_inconsistent_stripes=true"})
                  .empty());
  // Both switches are declared with default 0, as the constants page test expects, so a true value
  // here can come only from the parse above.
  EXPECT_TRUE(kEnableEcConsistencyCheckOnOpen.Get());
  EXPECT_TRUE(kEnableEcRepairInconsistentStripes.Get());
  // A parse without them restores the declared values.
  Options().ParseOptionList({});
  // This also keeps the test from leaking state: with the switches left on, a later test in the
  // same process that expects the declared defaults would fail.
  EXPECT_FALSE(kEnableEcConsistencyCheckOnOpen.Get());
  EXPECT_FALSE(kEnableEcRepairInconsistentStripes.Get());
}

// Note filters as (severity, limit): 3 error, 4 warning, 6 info, 7 debug.
const std::vector<testing::ExpectedNote> kInfoAboveZero = {{6, 0}};
// A limit of 0 means that any positive value is above it. The rows that use this filter are gauges
// which are normally positive while files are in use, so they carry the least severe level.
const std::vector<testing::ExpectedNote> kDebugAboveZero = {{7, 0}};
const std::vector<testing::ExpectedNote> kErrorAboveZero = {{3, 0}};
// Limits rise as the severity number falls. A call of 12 s is above the info limit of 1 s and the
// warning limit of 10 s, but below the error limit of 30 s.
const std::vector<testing::ExpectedNote> kLockRpcNotes = {
    {6, 1 * kSecond}, {4, 10 * kSecond}, {3, 30 * kSecond}};
// The same three levels with wider limits, used for reads, writes, syncs and the work on coding
// rows. The lowest limits of this list and the one above, 5 s and 1 s, are repeated in the cases
// of LatencyNotesShowOnlyAboveTheLowestLimit, so change them together.
const std::vector<testing::ExpectedNote> kDataNotes = {
    {6, 5 * kSecond}, {4, 30 * kSecond}, {3, 120 * kSecond}};

// Each of these three texts serves several rows of the table below: this one three, kRepairedHelp
// two and kUnableHelp three.
constexpr char kLockRpcHelp[] = "Histogram of times a renew lock RPC took";
constexpr char kRepairedHelp[] = "Number of consistency checks repaired a segment.";
constexpr char kUnableHelp[] = "Number of consistency checks failed to repair a segment.";

// Every metric of the file layer but the qualified counters, in registration order.
const std::vector<ExpectedMetric>& FileLayerMetrics() {
  // Built on the first call and never deleted, so no destructor runs at exit while something might
  // still hold the reference. The first call comes from a running test, when the note lists above,
  // which are themselves set up at program start, are ready to be copied. Each row gives path,
  // kind, help and notes, and an empty last field means that the metric must have no note filters.
  static const auto* const metrics = new std::vector<ExpectedMetric>{
      {"/client/locks/waiting_for_lock", MetricKind::kGauge,
       "Number of threads currently blocked waiting for a file lock", kInfoAboveZero},
      {"/client/locks/waiting_for_local_lock", MetricKind::kGauge,
       "Number of threads currently blocked waiting for a local file lock", kInfoAboveZero},
      {"/client/locks/nr_of_lock_retries", MetricKind::kCounter,
       "Number of retry attemps by the client in order to get a lock the application waits for",
       kInfoAboveZero},
      {"/client/locks/local_lock_conflicts", MetricKind::kCounter,
       "Number of lock conflicts detected locally", kInfoAboveZero},
      {"/client/locks/lock_conflicts", MetricKind::kCounter,
       "Number of lock conflicts reported by data service", kInfoAboveZero},
      {"/client/locks/lock_interrupts", MetricKind::kCounter, "Number of locks interrupted",
       kInfoAboveZero},
      {"/client/locks/periodic_renews_in_flight", MetricKind::kGauge,
       "Current number of periodic lock renewals in flight", kDebugAboveZero},
      {"/client/locks/renew_failed_due_conflict", MetricKind::kCounter,
       "Number of periodic lock renewals failed due to a lock conflict", kInfoAboveZero},
      {"/client/locks/renew_failed_due_rpc_error", MetricKind::kCounter,
       "Number of periodic lock renewals failed due to a RPC error. These are being retried "
       "after a short amount of time.",
       kInfoAboveZero},
      {"/client/locks/block_waiting_for_replay_events", MetricKind::kCounter,
       "Number of times a thread was blocked waiting for locks to be replayed", kInfoAboveZero},
      {"/client/locks/block_waiting_for_replay", MetricKind::kGaugeWithStats,
       "Number of threads currently blocked waiting for locks to be replayed", kInfoAboveZero},
      {"/client/locks/lost_locks", MetricKind::kCounter,
       "Number of times IO was declined due to a lost lock", kInfoAboveZero},
      {"/client/locks/renew_wait_without_notification", MetricKind::kCounter,
       "Some threads were waiting for a renew notification that did not arrive although the "
       "timed out locks were refreshed.",
       kErrorAboveZero},
      {"/client/locks/renew_wait_during_canceled_timer", MetricKind::kCounter,
       "Some threads were waiting for a renew notification that did not arrive because the "
       "timer was not scheduled.",
       kErrorAboveZero},
      {"/client/locks/renew_wait_timer_scheduled_in",
       MetricKind::kLatency,
       "Some threads were waiting for a renew notification that did not arrive because the "
       "timer is scheduled in the future.",
       {}},
      {"/client/locks/time_to_timeout",
       MetricKind::kLatency,
       "Histogram of remaining time before a lock timed out when it was renewed",
       {}},
      {"/client/locks/renew_latency", MetricKind::kLatency, kLockRpcHelp, kLockRpcNotes},
      {"/client/locks/setlock_latency", MetricKind::kLatency, kLockRpcHelp, {}},
      {"/client/locks/unlock_latency", MetricKind::kLatency, kLockRpcHelp, kLockRpcNotes},
      {"/client/external_location/read_latency",
       MetricKind::kLatency,
       "Latency histogram of reading from external locations",
       {}},
      {"/client/erasure_coding/recovered_objects",
       MetricKind::kCounter,
       "Number of objects that could were recovered",
       {}},
      {"/client/erasure_coding/partial_ec_commits",
       MetricKind::kCounter,
       "EC Commit operations with unhealthy or unavailable stripes",
       {}},
      {"/client/erasure_coding/failed_ec_commits",
       MetricKind::kCounter,
       "Failed EC Commit operations due to unhealthy or unavailable stripes",
       {}},
      {"/client/erasure_coding/retried_ec_commits",
       MetricKind::kCounter,
       "Retries of EC Commit operations",
       {}},
      {"/client/erasure_coding/restored_segments",
       MetricKind::kCounter,
       "Calls to restore a dirty segment",
       {}},
      {"/client/erasure_coding/catchedup_segments",
       MetricKind::kCounter,
       "Calls to catchup for segment",
       {}},
      {"/client/erasure_coding/catchedup_segments_fails",
       MetricKind::kCounter,
       "Calls to catchup for segment which failed",
       {}},
      {"/client/erasure_coding/direct_or_sync_ec_writes",
       MetricKind::kCounter,
       "Number of direct or sync writes to an ec file.",
       {}},
      {"/client/erasure_coding/async_commits_triggered",
       MetricKind::kCounter,
       "Async commits triggered on fully written coding rows.",
       {}},
      {"/client/erasure_coding/aborted_reads",
       MetricKind::kCounter,
       "Number of irrecoverable aborted reads on ec files.",
       {}},
      {"/client/erasure_coding/error_on_getfile_size",
       MetricKind::kCounter,
       "Number of errors when fetching the latest file size.",
       {}},
      {"/client/erasure_coding/consistency_checks/executed",
       MetricKind::kCounter,
       "Number of segment consistency checks executed.",
       {}},
      {"/client/erasure_coding/consistency_checks/inconsistency_detected",
       MetricKind::kCounter,
       kRepairedHelp,
       {}},
      {"/client/erasure_coding/consistency_checks/repaired",
       MetricKind::kCounter,
       kRepairedHelp,
       {}},
      {"/client/erasure_coding/consistency_checks/unable_to_repair",
       MetricKind::kCounter,
       kUnableHelp,
       {}},
      {"/client/erasure_coding/consistency_checks/skip_too_small",
       MetricKind::kCounter,
       kUnableHelp,
       {}},
      {"/client/erasure_coding/consistency_checks/skip_too_large",
       MetricKind::kCounter,
       kUnableHelp,
       {}},
      {"/client/erasure_coding/consistency_checks/found_incomplete_stripe",
       MetricKind::kCounter,
       "Number of times an incomplete stripe was found during a consistency check",
       {}},
      {"/client/erasure_coding/encode_and_writeback_latency_histo", MetricKind::kLatency,
       "Time spent in EncodeAndWriteback per Coding Row", kDataNotes},
      {"/client/erasure_coding/ec_encode_latency_histo", MetricKind::kLatency,
       "Time spent in Encode Group on Coding Rows", kDataNotes},
      {"/client/erasure_coding/ec_writeback_latency_histo", MetricKind::kLatency,
       "Time spent in Writeback Group on Coding Rows", kDataNotes},
      {"/client/erasure_coding/recover_coding_row_time_histo", MetricKind::kLatency,
       "Time spent on Recover for a CodingRow", kDataNotes},
      {"/client/erasure_coding/recovered_stripes",
       MetricKind::kCounter,
       "Number of Stripes rebuilt from Erasure Coding",
       {}},
      {"/client/erasure_coding/force_dropped_objects",
       MetricKind::kCounter,
       "Number of dropped pinned objects",
       {}},
      {"/client/erasure_coding/recover_to_buffer_count",
       MetricKind::kCounter,
       "Number of calls to RecoverToBuffer",
       {}},
      {"/client/erasure_coding/recover_row_count",
       MetricKind::kCounter,
       "Number of calls to RecoverRow",
       {}},
      {"/client/erasure_coding/rmw_on_coding_row",
       MetricKind::kCounter,
       "Number of Read-Modify-Write cycles on coding rows",
       {}},
      {"/client/erasure_coding/conflicting_ec_writes",
       MetricKind::kCounter,
       "Number of errors caused by parallel writes from multiple clients",
       {}},
      {"/client/erasure_coding/inconsistent_erasure_coding", MetricKind::kCounter,
       "Number of times the client aborted a repair due to inconsistent erasure coding",
       kErrorAboveZero},
      {"/client/erasure_coding/fully_marked_coding_rows_released",
       MetricKind::kCounter,
       "Number of CodingRows that were fully written",
       {}},
      {"/client/erasure_coding/overflow_encodes_triggered",
       MetricKind::kCounter,
       "Encode tasks triggered due to back pressure",
       {}},
      {"/client/erasure_coding/wait_for_coding_row", MetricKind::kGauge,
       "Number of threads waiting for a free coding row", kInfoAboveZero},
      {"/client/erasure_coding/waited_for_coding_row",
       MetricKind::kCounter,
       "Total number of threads which have waited for a free coding row",
       {}},
      {"/client/erasure_coding/active_coding_rows",
       MetricKind::kGaugeWithStats,
       "Number of coding rows currently in use",
       {}},
      {"/client/erasure_coding/created_coding_rows",
       MetricKind::kCounter,
       "Total number of newly created coding rows",
       {}},
      {"/client/erasure_coding/wait_for_global_cache",
       MetricKind::kCounter,
       "Creation of new coding rows have to wait for free client cache",
       {}},
      {"/client/erasure_coding/piggybacked_ec_commits",
       MetricKind::kCounter,
       "Number of writes with commit",
       {}},
      {"/client/erasure_coding/rewrite_to_flushed_uncommitted_row",
       MetricKind::kCounter,
       "Number of writes to already flushed but uncommitted coding rows",
       {}},
      {"/client/erasure_coding/async_encode_and_writeback",
       MetricKind::kCounter,
       "Number of async triggers to encode and write back a dirty coding row",
       {}},
      {"/client/erasure_coding/async_flush_and_commit",
       MetricKind::kCounter,
       "Number of async triggers to flush and commit a a coding row",
       {}},
      {"/files/current_file_handles", MetricKind::kGaugeWithStats, "Number of file handles open.",
       kDebugAboveZero},
      {"/files/current_open_files", MetricKind::kGaugeWithStats, "Number of files open.",
       kDebugAboveZero},
      {"/file/reopen_lazily_closed_file",
       MetricKind::kCounter,
       "Number of time a lazily closed file was reopened",
       {}},
      {"/file/deferred_writeback",
       MetricKind::kCounter,
       "Number of time a writeback of a file was deferred",
       {}},
      {"/client/file/object_spanning_writes",
       MetricKind::kCounter,
       "Write operations that span more than one object",
       {}},
      {"/client/file/object_spanning_reads",
       MetricKind::kCounter,
       "Read operations that span more than one object",
       {}},
      {"/client/file/inconsistent_filesize", MetricKind::kCounter,
       "Number of open operations failed due to inconsistent filesize", kErrorAboveZero},
      {"/client/file/write_operations", MetricKind::kCounter, "Number of write operations", {}},
      {"/client/file/write_operations_sync",
       MetricKind::kCounter,
       "Number of synchronous write operations",
       {}},
      {"/client/file/write_operations_sync_effective",
       MetricKind::kCounter,
       "Number of effective synchronous write operations",
       {}},
      {"/client/file/current_write_sync",
       MetricKind::kGauge,
       "Open files with sync IO pattern",
       {}},
      {"/client/file/current_write_nonsync",
       MetricKind::kGauge,
       "Open files with non-sync IO pattern",
       {}},
      {"/client/file/current_write_undecided",
       MetricKind::kGauge,
       "Open files with undecided sync IO pattern",
       {}},
      {"/client/read/size", MetricKind::kSize, "Histogram of read sizes", {}},
      {"/client/read/latency", MetricKind::kLatency,
       "Read latency (including barrier wait) histogram", kDataNotes},
      {"/client/write/size", MetricKind::kSize, "Histogram of write sizes", {}},
      {"/client/write/latency", MetricKind::kLatency,
       "Write latency (including barrier wait) histogram", kDataNotes},
      {"/client/sync/latency", MetricKind::kLatency,
       "Sync latency (including barrier wait) histogram", kDataNotes},
      {"/client/file/poll_file_size",
       MetricKind::kCounter,
       "Number of times the current file size was polled from the data service.",
       {}},
      {"/client/file/poll_file_size_failed",
       MetricKind::kCounter,
       "Number of times the current file size could not be polled from the data service.",
       {}},
      {"/file/current_open_file_io", MetricKind::kGaugeWithStats,
       "Number of FileIOs currently open.", kDebugAboveZero},
      {"/client/file/snapshot/cache_transfer_latency", MetricKind::kLatency,
       "Time required to move cache from frozen file to overlay", {}},
      {"/client/file/snapshot/overlay_add_latency", MetricKind::kLatency,
       "Total time required to add a new overlay", {}},
      {"/client/file/snapshot/read_misses", MetricKind::kCounter,
       "Number of times a read had to be retried at an underlay", {}},
      {"/client/file/snapshot/write_copy_to_overlay", MetricKind::kCounter,
       "Number of times data had to be copied to an overlay", {}},
  };
  // The reference stays valid for the rest of the process, and each caller gets the same vector.
  return *metrics;
}

// Expected path and help of a qualified counter. Kind and notes are not part of the row because
// they are the same for the whole list: the type must be DynamicQualifiedCounterMetric and the
// note filters must be empty. The export test walks FileLayerMetrics() and therefore does not
// cover these counters.
struct QualifiedCounter {
  const char* path;
  const char* help;
};
const QualifiedCounter kQualifiedCounters[] = {
    {"/client/external_location/bytes_read", "Number of bytes read from an external location"},
    {"/client/external_location/read_operations",
     "Number of read operations to an external location"},
    {"/client/external_location/curl_error_codes",
     "Number of connection errors to the external location by curl error code"},
    {"/client/external_location/connect_errors",
     "Number of connection errors to the external location"},
    {"/client/external_location/ssl_errors",
     "Number of connection errors to the external location due to SSL issues"},
    {"/client/external_location/http_status_code",
     "Number of times a http response code is received from the external location"},
    {"/client/external_location/access_forbidden",
     "Number of forbidden responses from the external location"},
};

// Registered at load: the registry is read before any test touches the metrics objects.
TEST(FileMetricsTest, EveryMetricIsRegisteredWithItsKindHelpAndNotes) {
  // Covers the metrics of the shared table. The qualified counters are checked by hand in the loop
  // below, since they need a comparison of the concrete class.
  testing::ExpectRegisteredMetrics(FileLayerMetrics());

  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  for (const QualifiedCounter& c : kQualifiedCounters) {
    auto it = snapshot.find(c.path);
    // Reports the missing path and goes on, so one run lists each counter that is absent. The
    // continue is also needed because the end iterator must not be dereferenced below.
    if (it == snapshot.end()) {
      ADD_FAILURE() << c.path << " is not registered";
      continue;
    }
    // typeid yields the dynamic type only for an object or reference of a polymorphic class.
    // Applied to the pointer in the snapshot it would give the pointer's type instead. The
    // comparison is exact, so a class derived from DynamicQualifiedCounterMetric would fail too.
    const Metric& metric = *it->second;
    EXPECT_EQ(typeid(metric), typeid(DynamicQualifiedCounterMetric)) << c.path;
    EXPECT_EQ(it->second->help(), c.help) << c.path;
    EXPECT_TRUE(it->second->note_filters().empty()) << c.path;
  }
}

TEST(FileMetricsTest, TimeToTimeoutHasItsOwnBoundsAndTheOthersTheDefaults) {
  // In nanoseconds: 0, 1 ms, 0.5 s, 1 s, 5 s, 10 s, 20 s and 30 s. The order matters, as the
  // vectors are compared element by element.
  const std::vector<int64_t> kTimeToTimeoutBounds = {
      0, 1000000, 500000000, 1000000000, 5000000000, 10000000000, 20000000000, 30000000000};
  EXPECT_EQ(GetLockMetrics().time_to_timeout.bounds(), kTimeToTimeoutBounds);
  // One latency and one size histogram stand for the rest here; the bounds of the other histograms
  // are not compared one by one.
  EXPECT_EQ(GetLockMetrics().renew_latency.bounds(), LatencyHistogramMetric::DefaultBounds());
  EXPECT_EQ(GetFileIoMetrics().read_size.bounds(), SizeHistogramMetric::Bounds());
}

// The value of the first sample line of `series` ("<series> 1.0 <ts>" or "<series>{...} 1.0
// <ts>"); NaN when the text has none.
double SampleValue(const std::string& text, const std::string& series) {
  // The newline in front ties a match to the start of a line, so a series name inside a help text
  // or a label is passed over. It also means that a sample on the very first line of the text is
  // not found. After a rejected match the search resumes one character further on.
  for (size_t at = text.find("\n" + series); at != std::string::npos;
       at = text.find("\n" + series, at + 1)) {
    // The extra 1 skips the newline. In "\nfoo 1.0 5" with series "foo", at is 0 and end is 4, the
    // blank after the name.
    const size_t end = at + 1 + series.size();
    // Rejects longer names that merely begin with the series: a search for "foo" also hits
    // "foo_count 3", where the next character is '_'. A match that ends the text has no value
    // behind it and is skipped as well, which keeps text[end] in range.
    if (end >= text.size() || (text[end] != ' ' && text[end] != '{')) continue;
    // Without labels the value starts right after the blank, in the example above at 5. With
    // labels it starts after the closing brace and its blank: in "\nfoo{a=\"b\"} 1.0 5" the brace
    // is at 10, so the value is at 12.
    size_t value_at = text[end] == '{' ? text.find("} ", end) + 2 : end + 1;
    // Cuts out the rest of this line. On a last line without a newline, find returns npos, and the
    // count is still large enough for substr to stop at the end of the text.
    std::istringstream line(text.substr(value_at, text.find('\n', value_at) - value_at));
    double value;
    // Extraction stops at the blank before the timestamp, so only the value is read. If the text
    // there is no number, the loop tries the next match.
    if (line >> value) return value;
  }
  // NaN is unequal to every number, itself included, so a comparison with 0.0 fails for a missing
  // series. Returning 0 would let a metric that is not exported pass as one that was never
  // updated.
  return std::numeric_limits<double>::quiet_NaN();
}

TEST(FileMetricsTest, EveryMetricIsExportedAndTheNeverUpdatedOnesReadZero) {
  // One page serves both loops below, so the type lines and the sample values come from the same
  // export.
  const std::string page = PrometheusMetricsExporterPage::GetInstance()->GenerateText("");
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  for (const ExpectedMetric& c : FileLayerMetrics()) {
    auto it = snapshot.find(c.path);
    // Ends the test on a missing metric, because the next statement dereferences the iterator.
    ASSERT_NE(it, snapshot.end()) << c.path;
    // The exported name depends on the metric's unit as well as its path, so it is derived from
    // the registered object and not written down in the table.
    const std::string name = ConvertToPrometheusMetricNameIdiomatic(c.path, it->second->unit());
    // The newline and the blank after the name make this a match of the whole name. Without the
    // blank, the type line of a longer name with the same beginning would be enough to pass.
    EXPECT_NE(page.find("\n# TYPE " + name + " "), std::string::npos) << c.path;
  }

  // These must still read 0 when this test runs. The values belong to the process, so a test that
  // runs earlier and updates one of them makes this one fail.
  const struct {
    const char* path;
    // This is a suffix added to the converted name. It is empty for the counters, whose sample
    // carries the plain name, and "_count" for the one histogram in the list, whose number of
    // recorded values is what has to be 0.
    const char* series;  // the exported series that reads 0
  } kNeverUpdated[] = {
      {"/client/erasure_coding/recovered_objects", ""},
      {"/client/erasure_coding/partial_ec_commits", ""},
      {"/client/erasure_coding/failed_ec_commits", ""},
      {"/client/erasure_coding/retried_ec_commits", ""},
      {"/client/erasure_coding/catchedup_segments_fails", ""},
      {"/client/erasure_coding/consistency_checks/skip_too_small", ""},
      {"/client/erasure_coding/consistency_checks/skip_too_large", ""},
      {"/client/erasure_coding/ec_writeback_latency_histo", "_count"},
      {"/client/erasure_coding/recovered_stripes", ""},
      {"/client/erasure_coding/force_dropped_objects", ""},
      {"/client/erasure_coding/conflicting_ec_writes", ""},
      {"/client/erasure_coding/piggybacked_ec_commits", ""},
      {"/client/file/object_spanning_writes", ""},
      {"/client/file/object_spanning_reads", ""},
  };
  for (const auto& c : kNeverUpdated) {
    auto it = snapshot.find(c.path);
    ASSERT_NE(it, snapshot.end()) << c.path;
    const std::string series =
        ConvertToPrometheusMetricNameIdiomatic(c.path, it->second->unit()) + c.series;
    // The whole page goes into the failure message, which tells a sample that is missing, read as
    // NaN, from one with another value.
    EXPECT_EQ(SampleValue(page, series), 0.0) << series << "\n" << page;
  }
}

// Values at a histogram's lowest limit raise no note; values in a bucket wholly above it do.
TEST(FileMetricsTest, LatencyNotesShowOnlyAboveTheLowestLimit) {
  // Holds pointers because the test changes the process's own histograms. Each value in the last
  // column also stays below the warning limit of its histogram: 10 s against 30 s for the data
  // operations, 2 s against 10 s for the lock calls. The check for the absence of a warning
  // depends on that.
  const struct {
    LatencyHistogramMetric* histogram;
    int64_t lowest_limit;
    int64_t above;  // lies in a bucket whose lower bound is above the lowest limit
  } kCases[] = {
      {&GetFileIoMetrics().read_latency, 5 * kSecond, 10 * kSecond},
      {&GetFileIoMetrics().write_latency, 5 * kSecond, 10 * kSecond},
      {&GetFileIoMetrics().sync_latency, 5 * kSecond, 10 * kSecond},
      {&GetLockMetrics().renew_latency, 1 * kSecond, 2 * kSecond},
      {&GetLockMetrics().unlock_latency, 1 * kSecond, 2 * kSecond},
      {&GetErasureCodingMetrics().ec_encode_latency_histo, 5 * kSecond, 10 * kSecond},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.histogram->name());
    // The histograms are the process's: a slow call of an earlier test in this process may
    // have left a value above the limit.
    c.histogram->Reset();
    // The start of a note line up to the blank before the severity word. The first check below
    // wants no such line at all, while the later ones append the expected severity.
    const std::string note_line =
        "# NOTE " +
        ConvertToPrometheusMetricNameIdiomatic(c.histogram->name(), c.histogram->unit()) + " ";
    // For a limit of 5 s this records 2.5 s and then exactly 5 s. The second value is the edge
    // case: a note is due only for values above the limit, not for one equal to it.
    c.histogram->Add(c.lowest_limit / 2, 1);
    c.histogram->Add(c.lowest_limit, 1);
    std::string text;
    ConvertMetric(*c.histogram, &text);
    EXPECT_EQ(text.find(note_line), std::string::npos) << text;

    c.histogram->Add(c.above, 1);
    // Emptied so that the checks below see nothing but the output of the second conversion.
    text.clear();
    ConvertMetric(*c.histogram, &text);
    // The limit is printed in nanoseconds, so 5 s appears as 5000000000. The match ends before the
    // current value, which leaves the exact number reported for the bucket open.
    EXPECT_NE(text.find(note_line + "Info Value above limit of " + std::to_string(c.lowest_limit) +
                        " current value: "),
              std::string::npos)
        << text;
    // Only the lowest limit is passed.
    EXPECT_EQ(text.find(note_line + "Warning"), std::string::npos) << text;

    // Takes back the three values added above, with the same arguments. The histogram outlives the
    // test, and a value left above the limit would make it show a note in any later export from
    // this process.
    c.histogram->Remove(c.above, 1);
    c.histogram->Remove(c.lowest_limit, 1);
    c.histogram->Remove(c.lowest_limit / 2, 1);
  }
}

}  // namespace file_options_test
}  // namespace kelvane
