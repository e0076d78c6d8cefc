/*
 * Builds the metadata cache's metric objects and hands out one shared instance. The accessor
 * creates the instance on its first call, and a namespace-scope reference makes that call while
 * the library loads. Callers go through the accessor and update the members directly, so the
 * counts of separate caches add up in the same objects.
 */
#include "volume/metadata_cache_metrics.h"

namespace kelvane {

// The path of each metric is "/lowlevel/metadata_cache/" followed by the member's own name, so
// renaming a member calls for a decision about its published path. Constructing a second object
// would pass the same paths again; use GetMetadataCacheMetrics instead.
MetadataCacheMetrics::MetadataCacheMetrics()
    : size("/lowlevel/metadata_cache/size", "Number of cached stats"),
      enoent_dentries("/lowlevel/metadata_cache/enoent_dentries",
                      "Number of times the metadata cache returned an ENOENT based on the "
                      "cached dentries."),
      no_stat_for_cached_dentry("/lowlevel/metadata_cache/no_stat_for_cached_dentry",
                                "Number of times the metadata cache could not emit a cached "
                                "directory entry because stat data was not cached."),
      too_small("/lowlevel/metadata_cache/too_small",
                "Number of times valid items were removed from the metadata cache because of "
                "its limited size"),
      enoent_cached_response("/lowlevel/metadata_cache/enoent_cached_response",
                             "Number of times the metadata cache returned an ENOENT based on "
                             "the cached response."),
      mtime_invalidates_dentries("/lowlevel/metadata_cache/mtime_invalidates_dentries",
                                 "Number of times a mtime update invalidated the cached dentries"),
      ctime_invalidates_stat("/lowlevel/metadata_cache/ctime_invalidates_stat",
                             "Number of times a ctime update invalidated the cached stat"),
      ctime_invalidates_dentries("/lowlevel/metadata_cache/ctime_invalidates_dentries",
                                 "Number of times a ctime update invalidated the cached dentires"),
      pinned_entries("/lowlevel/metadata_cache/pinned_entries", "Number of pinned entries"),
      prefetch_stat_dropped_concurrent_modification(
          "/lowlevel/metadata_cache/prefetch_stat_dropped_concurrent_modification",
          "Number a Stat update from a Prefetch was dropped because there were concurrent "
          "modifications"),
      prefetch_lookup_entry_dropped_concurrent_modification(
          "/lowlevel/metadata_cache/prefetch_lookup_entry_dropped_concurrent_modification",
          "Number a Lookup Entry update from a Prefetch was dropped because there were "
          "concurrent modifications"),
      prefetch_dir_entries_dropped_concurrent_modification(
          "/lowlevel/metadata_cache/prefetch_dir_entries_dropped_concurrent_modification",
          "Number a Directory Entries update from a Prefetch was dropped because there were "
          "concurrent modifications") {}

// Can be called from static initializers of other source units in whatever order they run, because
// the object is created on first use.
MetadataCacheMetrics& GetMetadataCacheMetrics() {
  // The language runs this initializer once, even when several threads make the first call
  // together. The static holds a plain pointer, so no destructor runs for the object at exit.
  static MetadataCacheMetrics* metrics = new MetadataCacheMetrics();
  return *metrics;
}

namespace {
// Registered at load, so that the metrics show before the first volume is opened.
[[maybe_unused]] const MetadataCacheMetrics& kMetadataCacheMetricsAtLoad =
    GetMetadataCacheMetrics();
}  // namespace

}  // namespace kelvane
