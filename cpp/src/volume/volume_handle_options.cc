/*
 * Defines the volume handle's tunable constants and builds the one set of metrics its background
 * work reports into. Each constant is set up at load with a name, a default and a help text. A
 * reference at the end of this source then calls the accessor, still during load, so the metrics
 * come after the settings. From then on all callers reach the same object through that accessor.
 */
#include "volume/volume_handle_options.h"

#include "metrics/metric_status_page_note_filter.h"

namespace kelvane {

// In milliseconds, while the close timeout below is in seconds: 10000 ms is 10 s, a third of the
// default 30 s.
GlobalConstant<int> kLazyCloseGcIntervalMs(
    "lazy_close_gc_interval_ms", 10000,
    "Interval in millis the garbage collector checks for unused lazily closed files");
GlobalConstant<int> kUnusedFileCloseTimeoutS(
    "unused_file_close_timeout_s", 30,
    "The timespan in seconds after that an unsued lazily closed or prefetched file is closed");
GlobalConstant<bool> kDisableFilePreOpen("disable_file_pre_open", false,
                                         "Disable file pre open feature.");
GlobalConstant<int> kThreadsAsyncFlush("threads.async_flush", 16,
                                       "Number of threads for the async_flush executor");
GlobalConstant<int> kAsyncFlushFileLimit("async_flush_file_limit", 500,
                                         "Number of files that can be flushed asynchronously");
// 1073741824 is 1024 * 1024 * 1024. The value is an int, so with 32 bits the limit can't exceed
// 2147483647, one byte short of 2 GiB.
GlobalConstant<int> kAsyncFlushBytesLimit("async_flush_bytes_limit", 1073741824,
                                          "Limit asynchronous flush to this number of bytes");
// Three states, so not a bool: a plain truth test would take -1 and 1 for the same.
GlobalConstant<int> kForceStagedFiles(
    "force_staged_files", -1,
    "Staged files are files that are kept exceeding their natural lifetime dictated by the "
    "existence of FileHandles. -1 = staged files are coupled to deferred writeback,  0 = "
    "disable staged files always,  1 = enable staged files always");
GlobalConstant<int> kPeriodicVolumeTasksIntervalS(
    "periodic_volume_tasks_interval_s", 60, "Interval in seconds to execute periodic volume tasks");

namespace {
// The list holds a single upper limit of 0, so 0 stays within it and 1 is already beyond. Each
// call allocates its own limit.
MetricNoteFilters AboveZero(int32_t severity) { return {new MetricUpperLimit(severity, 0)}; }
}  // namespace

// Members are initialised in the order the struct declares them, whatever the order here, so a new
// metric gets its place from its position in the header.
VolumeHandleMetrics::VolumeHandleMetrics()
    : files_in_flight("/file/deferred_writeback/files_in_flight",
                      "Current number of files being written back asynchronously", AboveZero(7)),
      bytes_in_flight("/file/deferred_writeback/bytes_in_flight",
                      "Current number of bytes (approx) being written back asynchronously"),
      backlog("/file/deferred_writeback/backlog",
              "Histogram of current backlog at time when deferred writeback was scheduled"),
      blocked_waiting_for_writes_in_flight(
          "/file/deferred_writeback/blocked_waiting_for_writes_in_flight",
          "Number of times an application was blocked during close waiting for writes in flight",
          AboveZero(6)),
      concurrent_rename_path_map_collision(
          "/file/oft/concurrent_rename_path_map_collision",
          "Number of times a concurrent rename caused an open to be retried as the fileid "
          "changed between metadata request and opening of file.",
          AboveZero(6)),
      current_blocked_waiting_for_writes_in_flight(
          "/file/deferred_writeback/current_blocked_waiting_for_writes_in_flight",
          "Number of IO calls that are currently blocked during close waiting for writes in "
          "flight",
          AboveZero(6)),
      current_blocked_waiting_for_close(
          "/file/oft/current_blocked_waiting_for_close",
          "Number of IO calls that are currently blocked waiting for a file to be closed",
          AboveZero(6)),
      blocked_waiting_for_close(
          "/file/oft/blocked_waiting_for_close",
          "Number of IO calls that were blocked waiting for a file to be closed", AboveZero(7)),
      reopen_invalid_signature("/file/reopen_invalid_signature",
                               "Number of times the client attempted to reopened a file due to "
                               "an invalid capability signature.",
                               AboveZero(4)),
      reopen_invalid_signature_failures("/file/reopen_invalid_signature_failures",
                                        "Number of times the client failed to reopen a file due "
                                        "to an invalid capability signature.",
                                        AboveZero(4)) {}

VolumeHandleMetrics& GetVolumeHandleMetrics() {
  static VolumeHandleMetrics* const metrics = new VolumeHandleMetrics();
  return *metrics;
}

namespace {
// Objects of one translation unit are initialised in order of definition, so this must stay below
// the constants.
[[maybe_unused]] const VolumeHandleMetrics& kVolumeHandleMetricsAtLoad = GetVolumeHandleMetrics();
}  // namespace

}  // namespace kelvane
