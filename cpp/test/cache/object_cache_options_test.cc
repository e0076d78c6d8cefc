/*
 * Pins the operator-visible side of the object cache: the names, defaults and help texts of its
 * tunable constants, and the path, type, help and alert notes of its metrics. Two tests are
 * table-driven: a row holds the expected texts and the loop compares them with what the status
 * page, the option registry or a metric snapshot reports. Small helpers turn an option name into
 * its help text and a table tag into a concrete metric class. Two shorter tests cover a feature
 * flag and the histogram bucket choice. The tests compare exact strings and numbers, so changing a
 * default, a help text or a limit needs the matching edit here.
 */
#include "cache/object_cache_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "cache/object_cache_metrics.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/metric_status_page_note_filter.h"
#include "util/global_constant_status_page.h"

namespace kelvane {
namespace {

// The help text an option shows in "Internal Options"; "<missing>" for an unknown option.
std::string HelpOf(const std::string& name) {
  // The second argument switches off approximate matching, so a mere prefix such as "threads.pre"
  // does not find "threads.prefetch".
  const auto* option = GetInternalOptions().find_nothrow(name, false);
  // An unknown name gives a placeholder instead of a null dereference. The placeholder equals none
  // of the help texts in the table below, so a missing option shows up as an ordinary string
  // mismatch in the caller.
  return option == nullptr ? "<missing>" : option->description();
}

// Each row is checked through three routes: the constant object itself, the rendered status page
// and the option registry. The check runs from the table outwards, so a new constant is covered
// only once it has a row here.
TEST(ObjectCacheOptionsTest, ConstantsPageListsEveryOptionWithDefaultAndHelp) {
  const struct {
    // Points at the namespace-level constant through its common interface, which lets constants of
    // differing value types share one table. The table only borrows these objects.
    const GlobalConstantInterface* constant;
    const char* name;
    // The value exactly as the page prints it: switches appear as 0 or 1 and sizes as plain byte
    // counts without a unit. The quorum read limit of 2 MiB, for instance, must read 2097152 (2 *
    // 1024 * 1024).
    const char* shown_default;
    // Compared character by character with the registered description, including punctuation and a
    // trailing full stop where there is one.
    const char* help;
  } kCases[] = {
      {&kDisableQuorumRead, "disable-quorum-read", "0", "Disable quorum read"},
      {&kSendDirectFlag, "send-direct-flag", "1", "Send direct flag with IO"},
      {&kEnableExperimentalPagecacheInjection, "enable-experimental-pagecache-injection", "0",
       "Enable injecting data into the pagecache."},
      {&kForceBlockLevelCaching, "force-block-level-caching", "0", "Force block level caching."},
      {&kQuorumReadFileSizeLimit, "quorum-read-file-size-limit", "2097152",
       "Maximum file size to read data with quorum reads"},
      {&kVerifyCrcAfterRead, "verify-crc-after-read", "1", "Verify CRC after read"},
      {&kThreadsPagecache, "threads.pagecache", "4",
       "Number of worker threads that synchronously push data into the pagecache."},
      {&kForceBlockCachingUpToBytes, "force-block-caching-up-to-bytes", "131072",
       "Do block level caching if first IO is smaller than this"},
      {&kCacheCleanupIntervalS, "cache-cleanup-interval-s", "5",
       "Interval to cleanup object cache"},
      {&kEvictPrefetchedDataTimeoutS, "evict-prefetched-data-timeout-s", "60",
       "Interval to cleanup object cache"},
      {&kCacheCleanupDirtyDataTimeoutS, "cache-cleanup-dirty-data-timeout-s", "5",
       "Time after which dirty cached data is written back automatically"},
      {&kCacheCleanupBypassSwitcherTimeoutS, "cache-cleanup-bypass-switcher-timeout-s", "5",
       "Time after witch unused bypass switchers are removed"},
      {&kCacheMaxWritebackDelayMs, "cache-max-writeback-delay-ms", "1000",
       "Maximum time that a writeback may be delayed after the last access of the object "
       "before creating backpressure and synchronously writing it back."},
      {&kCacheMaxDirtyObjects, "cache-max-dirty-objects", "600",
       "Maximum number of dirty objects that the cache can hold."},
      {&kPagecacheInjectionThresholdBytes, "pagecache-injection-threshold-bytes", "6553600",
       "Do not inject the fastread object if it is smaller than this."},
      {&kEnableUnalignedDirectIo, "enable-unaligned-direct-io", "1",
       "Offloads read-modify-write cycles for unaligned write to data service"},
      {&kThreadsPrefetch, "threads.prefetch", "192", "Number of threads for the prefetch executor"},
  };
  // Rendered once before the loop, so all rows are searched in the same page text.
  const std::string page = GlobalConstantStatusPage().GenerateStatusPage("");
  // The body uses only non-fatal EXPECT checks, so one run reports every mismatching row instead
  // of stopping at the first.
  for (const auto& c : kCases) {
    // Ties the C++ symbol to its option name. The two checks further down look things up by name
    // alone and would not notice a row that pairs a name with the wrong constant.
    EXPECT_EQ(c.constant->GetName(), c.name);
    // Builds the complete table row, with the value in both cells after the name. For
    // "threads.pagecache" the three cells must read threads.pagecache, 4 and 4, so the check fails
    // if the two value cells differ. The surrounding tags anchor the match: an expected 5 cannot
    // be satisfied by a 50, nor a name by a longer one that contains it. The row's class and style
    // attributes are part of the match too, so a change to the page layout breaks every row.
    const std::string row = std::string("<tr class='mainTable' style=''><td>") + c.name +
                            "</td><td>" + c.shown_default + "</td><td>" + c.shown_default +
                            "</td></tr>";
    // The name is streamed because all rows fail on the same source line and could not be told
    // apart otherwise.
    EXPECT_NE(page.find(row), std::string::npos) << c.name;
    EXPECT_EQ(HelpOf(c.name), c.help) << c.name;
  }
}

// Kept apart from the table above because this flag is queried through IsEnabled rather than by a
// printed value. Nothing in these tests switches it beforehand, so the state read is the one the
// process starts with.
TEST(ObjectCacheOptionsTest, PiggybackedTruncateOnWriteIsEnabledByDefault) {
  EXPECT_EQ(kEncryptionPiggybackTruncateOnWrite.GetName(),
            "encryption_piggyback_truncate_on_write");
  EXPECT_TRUE(kEncryptionPiggybackTruncateOnWrite.IsEnabled());
}

// Tags that let a table row name its expected metric class. A new tag also needs a case in
// IsOfKind, otherwise rows using it fail.
enum Kind { kCounter, kGauge, kGaugeWithStats, kLatency, kSize };

// Compares the dynamic type for exact equality, which is stricter than a dynamic_cast: a class
// derived from the expected one is rejected. A plain gauge and a gauge with stats therefore cannot
// stand in for each other, whatever their inheritance relation.
bool IsOfKind(const Metric& metric, Kind kind) {
  switch (kind) {
    case kCounter:
      return typeid(metric) == typeid(CounterMetric);
    case kGauge:
      return typeid(metric) == typeid(GaugeMetric);
    case kGaugeWithStats:
      return typeid(metric) == typeid(GaugeMetricWithStats);
    case kLatency:
      return typeid(metric) == typeid(LatencyHistogramMetric);
    case kSize:
      return typeid(metric) == typeid(SizeHistogramMetric);
  }
  // Reached only for a value without a case. Leaving out a default label lets compilers warn when
  // an enumerator is not handled.
  return false;
}

// Registered at load: this test never touches the metrics object itself. A note with
// severity s and limit l marks the metric while its value is above l.
TEST(ObjectCacheMetricsTest, EveryMetricIsRegisteredWithItsKindHelpAndNotes) {
  struct Note {
    // Where a metric has several notes, the severity number falls as the limit rises, for example
    // 6, then 4, then 3.
    int32_t severity;
    // Expressed in the metric's own unit; for the cached read latency, in nanoseconds, 1000000 is
    // 1 ms. It has to be 64 bits wide because limits such as 120000000000 exceed the 32-bit
    // maximum of 4294967295. A limit of 0 means that any non-zero value triggers the note.
    uint64_t limit;
  };
  const struct {
    // The full registry key, matched exactly. Most sit below a cache or storage group, but a few
    // hang directly under the client root, so the prefix cannot be factored out of the table.
    const char* path;
    // Needed besides the help text, since two metrics can share one: "Number of objects cached as
    // full objects" belongs to both a counter and a gauge.
    Kind kind;
    const char* help;
    // Order matters, because entries are compared by index with the metric's filters. An empty
    // list is an expectation of its own: the metric must carry no note at all.
    std::vector<Note> notes;
  } kCases[] = {
      {"/client/cache/cached_as_full_object",
       kCounter,
       "Number of objects cached as full objects",
       {}},
      {"/client/cache/cached_as_blocks", kCounter, "Number of objects cached as blocks", {}},
      {"/client/cache/current_cache_size_objects",
       kGauge,
       "Number of objects currently cached",
       {}},
      {"/client/cache/full_object_instead_of_blocked",
       kCounter,
       "Number of times a CachedFullObject was cached but IO suggested to cache in blocks",
       {}},
      {"/client/cache/blocked_object_instead_of_full",
       kCounter,
       "Number of times a CachedBlockedObject was cached but IO suggested to cache a full object",
       {}},
      {"/client/cache/current_active_caches",
       kGaugeWithStats,
       "Number of currently active caches",
       {}},
      {"/client/cache/max_cache_size_bytes",
       kGauge,
       "Maximum number of bytes available for caching",
       {}},
      {"/client/cache/current_cache_size_bytes",
       kGaugeWithStats,
       "Number of bytes currently cached",
       {}},
      {"/client/cache/allocation_size", kSize, "", {}},
      {"/client/cache/blocked_waiting_for_memory",
       kCounter,
       "Number of times an object allocation had to wait for memory to become available",
       {{6, 0}}},
      {"/client/cache/blocked_waiting_for_memory_time",
       kLatency,
       "Histogram of times an IO calls were blocked waiting for memory",
       {{6, 2000000000}, {4, 15000000000}, {3, 60000000000}}},
      {"/client/cache/current_blocked_waiting_for_memory",
       kGauge,
       "Number object allocations waiting for memory to become available",
       {{6, 0}}},
      {"/client/cache/evict_object", kCounter, "Number of object evictions", {}},
      {"/client/cache/evict_nothing_found",
       kCounter,
       "Number of object evictions that did not find an object to evict",
       {{4, 0}}},
      {"/client/cache/evict_dirty_object",
       kCounter,
       "Number of object dirty evictions (require write-back)",
       {}},
      {"/client/cache/evict_unused_object", kCounter, "Number of unused object evictions", {}},
      {"/client/cache/evict_fully_read_object",
       kCounter,
       "Number of object evictions of fully read objects",
       {}},
      {"/client/cache/evict_for_object_allocation",
       kLatency,
       "Delay observed in object allocation",
       {{6, 500000000}, {4, 10000000000}, {3, 60000000000}}},
      {"/client/cache/evict_chose_dirty_object",
       kCounter,
       "Number of evicts that chose a dirty object",
       {}},
      {"/client/cache/evict_chose_clean_object",
       kCounter,
       "Number of evicts that chose a clean object",
       {}},
      {"/client/cache/evict_chose_prefetched_discarded_object",
       kCounter,
       "Number of evicts that chose an object that was prefetched and then later discarded as the "
       "read stream moved forward.",
       {}},
      {"/client/cache/allocation_wait",
       kCounter,
       "Number of times an object allocation had to wait because it could not evict any objects",
       {{6, 0}}},
      {"/client/cache/eviction_failed",
       kCounter,
       "Number of times eviction failed because object was modified",
       {{6, 0}}},
      {"/client/cache/read_operations", kCounter, "Number of read operations", {}},
      {"/client/cache/read_operations_direct", kCounter, "Number of O_DIRECT read operations", {}},
      {"/client/cache/read_operations_bytes", kCounter, "Number of bytes read", {}},
      {"/client/cache/unaligned_direct_read",
       kCounter,
       "Number of unaligned O_DIRECT read operations",
       {}},
      {"/client/cache/write_operations", kCounter, "Number of total write operations", {}},
      {"/client/cache/write_operations_bytes", kCounter, "Number of bytes written", {}},
      {"/client/cache/write_operations_sync",
       kCounter,
       "Number of synchronous write operations",
       {}},
      {"/client/cache/write_operations_sync_effective",
       kCounter,
       "Number of effective synchronous write operations",
       {}},
      {"/client/cache/write_operations_direct",
       kCounter,
       "Number of total O_DIRECT write operations",
       {}},
      {"/client/cache/unaligned_direct_write",
       kCounter,
       "Number of unaligned O_DIRECT write operations",
       {}},
      {"/client/cache/unaligned_direct_appends",
       kCounter,
       "Number of unaligned O_DIRECT append writes requiring two RPC round-trips)",
       {}},
      {"/client/cache/async_writes", kCounter, "Number of async. write-backs", {}},
      {"/client/cache/current_full_objects_cached",
       kGauge,
       "Number of objects cached as full objects",
       {}},
      {"/client/cache/current_blocked_objects_cached",
       kGauge,
       "Number of objects cached as blocks",
       {}},
      {"/client/cache/blocked_waiting_for_async_write",
       kCounter,
       "Number of times a write had to wait for an async. write",
       {}},
      {"/client/cache/prefetched_but_unused_objects",
       kCounter,
       "Number of prefetched objects, which were not used",
       {{6, 0}}},
      {"/client/cache/cache_read_latency",
       kLatency,
       "Cached read latency in nanoseconds",
       {{6, 1000000}, {4, 100000000}, {3, 1000000000}}},
      {"/client/cache/pagecache_injection_time", kLatency, "Latency of pagecache injection", {}},
      {"/client/storage/read_from_osd_full_object",
       kCounter,
       "Number of object reads on storage server",
       {}},
      {"/client/storage/read_from_osd_blocks",
       kCounter,
       "Number of block reads on storage server",
       {}},
      {"/client/storage/full_object_read_gaps",
       kCounter,
       "Number of times a full object was read while some data was already present",
       {}},
      {"/client/storage/read_cache_misses",
       kCounter,
       "Read operations (not prefetch) that trigger reads from Storage Devices",
       {}},
      {"/client/storage/read_modify_write",
       kCounter,
       "Number of times data needed to be read in order to execute a write",
       {}},
      {"/client/cache/read_crc_errors",
       kCounter,
       "Number of read crc errors, potentially solved by re-read",
       {{6, 0}}},
      {"/client/cache/read_crc_errors_fatal",
       kCounter,
       "Number of read crc errors that could not be resolved",
       {{4, 0}}},
      {"/client/cache/current_dirty_objects", kGaugeWithStats, "Number of dirty objects", {}},
      {"/client/erasure_coding/rmw_preloaded_bytes",
       kCounter,
       "Total preloaded bytes required for Read-Modify-Write cycles",
       {}},
      {"/client/erasure_coding/recovery_preloaded_bytes",
       kCounter,
       "Total preloaded bytes required for Recovery operations",
       {}},
      {"/client/cache/objects_prefetched",
       kCounter,
       "Number of objects prefetched into the cache",
       {}},
      {"/client/cache/prefetches_in_flight",
       kGauge,
       "Number of prefetch reads in flight to the storage service.",
       {{7, 0}}},
      {"/client/cache/partially_read_full_objects",
       kCounter,
       "Number of full cached objects that have been read partially",
       {}},
      {"/client/cache/accessed_after_prefetch",
       kLatency,
       "Histogram of time elapsed after prefetch until data was accessed",
       {}},
      {"/client/storage/write_latency",
       kLatency,
       "OSD write latency histogram",
       {{6, 5000000000}, {4, 30000000000}, {3, 120000000000}}},
      {"/client/storage/read_latency",
       kLatency,
       "OSD read latency histogram",
       {{6, 5000000000}, {4, 30000000000}, {3, 120000000000}}},
      {"/client/storage/deallocate_latency",
       kLatency,
       "OSD deallocate latency histogram",
       {{6, 5000000000}, {4, 30000000000}, {3, 120000000000}}},
      {"/client/storage/sync_latency",
       kLatency,
       "OSD sync latency histogram",
       {{6, 5000000000}, {4, 30000000000}, {3, 120000000000}}},
      {"/client/storage/read_size", kSize, "Histogram of data sizes read from OSD", {}},
      {"/client/storage/write_size", kSize, "Histogram of data sizes written to OSD", {}},
      {"/client/storage/bytes_written", kCounter, "Bytes written to Storage Devices", {}},
      {"/client/storage/write_operations", kCounter, "Write operations to Storage Devices", {}},
      {"/client/storage/bytes_read", kCounter, "Bytes read from Storage Devices", {}},
      {"/client/storage/read_operations", kCounter, "Read operation from Storage Devices", {}},
      {"/client/storage/write_with_sync", kCounter, "Number of block writes on storage server", {}},
      {"/client/storage/sync_operations", kCounter, "Number of sync operations sent to disk", {}},
      {"/client/storage/unaligned_write", kCounter, "Number of unaligned write operations", {}},
      {"/client/cache/writes_in_progress",
       kGaugeWithStats,
       "Number of writes in progress",
       {{7, 0}}},
      {"/client/cache/concurrent_modification_errors",
       kCounter,
       "Number of times the data service rejected a non-block-aligned write due to concurrent "
       "modification by another client",
       {{6, 0}}},
      {"/client/cache/handled_concurrent_modification_errors",
       kCounter,
       "Number of times the client handled a non-block-aligned write that was rejected by the data "
       "service due to concurrent modification by another client",
       {{6, 0}}},
      {"/client/cache/truncate_operations", kCounter, "Number of truncate operations", {}},
      {"/client/cache/reordered_truncate_operations",
       kCounter,
       "Number of reordered truncate operations",
       {}},
      {"/client/cache/replayed_truncate_operations",
       kCounter,
       "Number of replayed truncate operations",
       {}},
      {"/client/cache/encrypted_write_truncate",
       kCounter,
       "Number piggy-backed truncate on writes",
       {}},
      {"/client/cache/sync_operations", kCounter, "Number of sync operations", {}},
      {"/client/cache/flush_operations", kCounter, "Number of flush operations", {}},
      {"/client/cache/notify_close_sent",
       kCounter,
       "Number of time a notify close RPC was sent",
       {}},
      {"/client/cache/notify_close_failed",
       kCounter,
       "Number of times a notify close RPC failed",
       {}},
      {"/client/qemu_migration_sync",
       kCounter,
       "Number of times a QEMU live-migration was presumed",
       {}},
      {"/client/cache/update_filesize_with_dirty_eof",
       kCounter,
       "Number of times a new file size was discovered while the old EOF object was dirty",
       {}},
      {"/client/cache/quorum_read",
       kCounter,
       "Number of times a client attempted a quorum read",
       {}},
      {"/client/cache/quorum_read_fallback",
       kCounter,
       "Number of times a client failed a quorum read",
       {}},
      {"/client/cache/quorum_read_bytes",
       kCounter,
       "Number of bytes read from storage devices by quorum reads",
       {}},
      {"/client/cache/blocked_waiting_for_same_block_direct_io",
       kGaugeWithStats,
       "Number of IO operations that are currently blocked waiting for a concurrent direct "
       "read/write on same block",
       {{6, 0}}},
      {"/client/cache/prefetch_operations", kCounter, "Number of prefetch operations", {}},
      {"/client/cache/offloaded_crc",
       kCounter,
       "Number of crcs that were computed with workers",
       {}},
      {"/client/cache/dropped_data_due_to_close_error",
       kCounter,
       "Number of dirty objects that had to be dropped due to errors",
       {{4, 0}}},
      {"/client/unaligned_direct_op_rejected",
       kCounter,
       "Number of unaligned direct IO operations (O_DIRECT)",
       {{6, 0}}},
      {"/client/cache/stash_read_bytes", kCounter, "Bytes read from stash area", {}},
      {"/client/cache/stash_write_bytes", kCounter, "Bytes written to stash area", {}},
  };
  // One snapshot serves all rows and stays alive for the whole loop, while references to its
  // metrics are in use.
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  for (const auto& c : kCases) {
    auto it = snapshot.find(c.path);
    // Fatal on purpose, since the next step dereferences the iterator. It leaves the whole test,
    // so rows after the first missing path are not checked in that run.
    ASSERT_NE(it, snapshot.end()) << c.path;
    const Metric& metric = *it->second;
    // On failure the actual type is printed as well; its spelling is implementation-defined and
    // may be a mangled name.
    EXPECT_TRUE(IsOfKind(metric, c.kind)) << c.path << " is " << typeid(metric).name();
    EXPECT_EQ(metric.help(), c.help) << c.path;
    const auto& filters = metric.note_filters();
    // Must hold before the loop, which uses the filter count to index the expected notes; a
    // surplus filter would otherwise read past the end of the vector. It also catches missing
    // notes, which the loop alone would skip.
    ASSERT_EQ(filters.size(), c.notes.size()) << c.path;
    for (size_t i = 0; i < filters.size(); ++i) {
      EXPECT_EQ(filters[i]->severity(), c.notes[i].severity) << c.path << " " << i;
      // Together with the next check this pins the threshold from both sides: the limit itself
      // must not match and the next integer must. With a limit of 2000000000, that value stays
      // quiet and 2000000001 triggers. The value is handed straight to the filter, so nothing has
      // to be recorded in the metric.
      EXPECT_FALSE(filters[i]->Matches(c.notes[i].limit)) << c.path << " " << i;
      EXPECT_TRUE(filters[i]->Matches(c.notes[i].limit + 1)) << c.path << " " << i;
    }
  }
}

// Unlike the registry test, this one goes through the metrics object, as it needs the bucket
// bounds of two particular histograms.
TEST(ObjectCacheMetricsTest, CachedReadLatencyUsesTheFineBuckets) {
  // Compared with the bounds function rather than with literal numbers, so retuning the buckets
  // there needs no change here.
  EXPECT_EQ(GetObjectCacheMetrics().cache_cache_read_latency.bounds(),
            LatencyHistogramMetric::ProcessingTimeBounds());
  // The counterpart: a storage latency has to stay on the default buckets, so moving both
  // histograms to the processing-time set would be noticed as long as the two sets differ.
  EXPECT_EQ(GetObjectCacheMetrics().storage_read_latency.bounds(),
            LatencyHistogramMetric::DefaultBounds());
}

}  // namespace
}  // namespace kelvane
