/*
 * Gives the inode operations their counters, gauges and histograms, and four internal switches
 * that start as false. The first call of the accessor at the end constructs the metrics struct,
 * which ties each path to its member; later calls return the same object, so the counts add up
 * over all callers in the process. The switches are separate namespace-scope objects, constructed
 * without the struct and readable before the accessor has run.
 */
#include "volume/inode_operations_metrics.h"

#include "metrics/metric_status_page_note_filter.h"
#include "volume/client_settings.h"

namespace kelvane {

namespace {

// A note from 1 s, a warning from 5 s, an error from 30 s; built for each histogram.
MetricNoteFilters MetadataLatencyLimits() {
  // The limits are nanoseconds: 5000000000 / 10^9 = 5 s. The constructor below calls this twice,
  // so the read and the write histogram each get three filter objects of their own.
  return {new MetricUpperLimit(6, 1000000000), new MetricUpperLimit(4, 5000000000),
          new MetricUpperLimit(3, 30000000000)};
}

}  // namespace

// Spelled with underscores, while the other three names use hyphens.
GlobalConstant<bool> kDisableExternalLocationIo(
    "disable_external_location_io", false, "Disable reading file data from external locations");
GlobalConstant<bool> kDisableReaddirPrefetch("disable-readdir-prefetch", false,
                                             "Flag to disable readdir prefetch entirely");
GlobalConstant<bool> kForceDisablePageCache("force-disable-page-cache", false,
                                            "Disable page cache");
FeatureFlag kDeprioritizeReaddir("deprioritize-readdir", false);

// Members are initialized in the order of their declaration in the struct, whatever the order
// written here, so keep both lists alike. The readdir_chunk_size bounds double from 2 on: an
// answer of 100 entries lies between 64 and 128. stat_volume_calls is a reference, so this binds
// it to the existing counter and creates no second metric for the same path.
InodeOperationsMetrics::InodeOperationsMetrics()
    : lookup_table_size("/lowlevel/lookup_table_size", "Number of cached inode mappings"),
      read_latency("/lowlevel/metadata/read/latency",
                   "Histogram of metadata read completion times", MetadataLatencyLimits()),
      write_latency("/lowlevel/metadata/write/latency",
                    "Histogram of metadata write completion times", MetadataLatencyLimits()),
      lookups("/metadata/lowlevel/lookups", "Number of metadata lookups (including cached)"),
      cached_lookups("/metadata/lowlevel/cached_lookups",
                     "Number of metadata lookups served from cache"),
      updates("/metadata/lowlevel/updates", "Number of metadata updates"),
      keep_by_policy("/lowlevel/page_cache/keep_by_policy",
                     "Number of file opens that kept page cache due to IOPolicy"),
      keep_by_mount_time("/lowlevel/page_cache/keep_by_mount_time",
                         "Number of file opens that kept page cache due to mount time"),
      keep_by_open_time("/lowlevel/page_cache/keep_by_open_time",
                        "Number of file opens that kept page cache due to time of last open"),
      readdir_cache_hit("/lowlevel/metadata/readdir_cache_hit",
                        "Number of cache hits of readdir requests"),
      readdir_cache_miss("/lowlevel/metadata/readdir_cache_miss",
                         "Number of cache misses of readdir requests"),
      readdir_prefetch_in_flight("/lowlevel/metadata/readdir_prefetch_in_flight",
                                 "Number of readdir prefetch operations in flight"),
      readdir_prefetch_skipped("/lowlevel/metadata/readdir_prefetch_skipped",
                               "Number of readdir prefetch operations that were skipped"),
      readdir_prefetch("/lowlevel/metadata/readdir_prefetch",
                       "Number of times a readdir chunk was prefetched"),
      readdir_prefetch_cached("/lowlevel/metadata/readdir_prefetch_cached",
                              "Number of times a prefetched readdir chunk was already in cache"),
      getacl_cache_hit("/lowlevel/metadata/getacl/cache_hit",
                       "Number of getacl calls that hit the cache"),
      getacl_cache_miss("/lowlevel/metadata/getacl/cache_miss",
                        "Number of getacl calls that missed cache and had to initiate a RPC to "
                        "theMetadata Service."),
      readdir_chunk_size("/client/readdir/chunk_size",
                         "The number of directory entries returned by the metadata service by "
                         "one readdir call",
                         metrics::MetricDescription::NO_UNIT,
                         {0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}),
      stat_volume_calls(kStatVolumeCallsMetric) {}

InodeOperationsMetrics& GetInodeOperationsMetrics() {
  // C++ runs this initializer once even when several threads arrive together; the others wait for
  // it. Only the pointer is static and nothing deletes the object, so callers may keep the
  // returned reference until the process ends.
  static InodeOperationsMetrics* const metrics = new InodeOperationsMetrics();
  return *metrics;
}

}  // namespace kelvane
