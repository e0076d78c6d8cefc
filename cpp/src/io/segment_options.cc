/*
 * Defines the options, metrics and thread pool that segments and stripes share across the process.
 * The options and metrics are constructed during static initialisation, in the order written here,
 * because a namespace-scope initialiser calls GetSegmentMetrics. The pool waits for its first
 * caller and reads its thread count at that moment. Metrics and pool both sit behind local static
 * pointers that are never deleted, so code that runs at exit can still use them.
 */
#include "io/segment_options.h"

#include <algorithm>

#include "metrics/metric_status_page_note_filter.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

// The shared library links the whole core archive, so these register at load even when no
// code of this file is referenced.

namespace kelvane {

// StripesExecutor reads this once, when it builds the pool; a later change does not reach the pool
// from there.
GlobalConstant<int> kThreadsStripes("threads.stripes", 100,
                                    "Number of threads for the stripes executor");
GlobalConstant<int> kDeleteConcurrencyLimit("delete_concurrency_limit", 100,
                                            "Concurrent deletes per volume");
GlobalConstant<int> kDeleteBacklogLimit("delete_backlog_limit", 200, "Delete backlog");

// Members are initialised in the order the struct declares them, whatever the order written here,
// so the header decides where a new metric is registered.
SegmentMetrics::SegmentMetrics()
    : initial_rpc_delay_latency("/file/initial_rpc_delay_latency",
                                "Delaying following RPCs until initial RPC is finished"),
      objects_prefetched("/client/file/objects_prefetched", "Number of objects prefetched"),
      prefetches_in_flight("/client/file/prefetches_in_flight",
                           "Number of currently started and unfinished Prefetch Tasks.",
                           {new MetricUpperLimit(kLogDebug, 0)}),
      dropped_invalid_capabilty("/client/file/dropped_invalid_capabilty",
                                "Nr of times the client dropped an invalid capability update"),
      dropped_outdated_capabilty("/client/file/dropped_outdated_capabilty",
                                 "Nr of times the client dropped an outdated capability update"),
      dropped_outdated_capabilty_timestamp(
          "/client/file/dropped_outdated_capabilty_timestamp",
          "Timestamp of last occurrence when client dropped an outdated capability update"),
      dropped_outdated_file_layout(
          "/client/file/dropped_outdated_file_layout",
          "Nr of times the client dropped an outdated file layout update"),
      dropped_outdated_file_layout_timestamp(
          "/client/file/dropped_outdated_file_layout_timestamp",
          "Timestamp of last occurrence when client dropped an outdated file layout update"),
      deletes_in_flight("/client/file/deletes_in_flight",
                        "In-flight file deletes on Data services",
                        {new MetricUpperLimit(kLogDebug, 0)}),
      deletes_in_backlog("/client/file/deletes_in_backlog", "Backlogged file deletes",
                         {new MetricUpperLimit(kLogDebug, 0)}),
      deletes_failed("/client/file/deletes_failed", "Number of delete requests that failed",
                     {new MetricUpperLimit(kLogInfo, 0)}),
      stripe_size_fixes("/client/file/stripe_size_fixes", "Number of fixed stripe file sizes"),
      truncate_epoch_fixes("/client/file/truncate_epoch_fixes",
                           "Number of fixed stripe file truncate epochs"),
      stripe_size_unfixed("/client/file/stripe_size_unfixed",
                          "Number of unfixed stripe file sizes") {}

// The local static builds the metrics exactly once even when first calls race, and lets a static
// initialiser elsewhere call this before the ones here have run.
SegmentMetrics& GetSegmentMetrics() {
  static SegmentMetrics* const metrics = new SegmentMetrics();
  return *metrics;
}

namespace {
// Registered at load, so that the metrics show before the first file is opened.
[[maybe_unused]] const SegmentMetrics& kSegmentOptionsAtLoad = GetSegmentMetrics();
}  // namespace

// Built by the first call, under the thread-safe initialisation of a local static. A setting of 0
// or -3 becomes 1, while 100 passes through unchanged.
Executor* StripesExecutor() {
  // The option comes from the user: a count the pool would refuse still gives one thread.
  static ThreadPoolExecutor* const pool =
      new ThreadPoolExecutor("stripes", std::max(1, kThreadsStripes.Get()));
  return pool;
}

}  // namespace kelvane
