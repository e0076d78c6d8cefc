/*
 * Checks what the segment options and metrics publish, and the executor that runs stripe work. The
 * expected names, defaults, help texts and notes are written out as literals, so a change to a
 * published name or text has to be made here as well. The tests do not depend on each other, but
 * the pool size option is process-wide: the test that needs its default sets it and then puts the
 * former value back.
 */
#include "io/segment_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <typeinfo>
#include <vector>

#include "metrics/metric_registry.h"
#include "metrics/metric_status_page_note_filter.h"
#include "testing/registration_checks.h"
#include "threads/executor.h"
#include "threads/thread_pool_executor.h"
#include "util/global_constant_status_page.h"

namespace kelvane {
namespace segment_options_test {

TEST(SegmentOptionsTest, ConstantsPageListsEveryOptionWithDefaultAndHelp) {
  // The test programs' main lowers the stripes pool; the page shows values as they are.
  const int lowered_stripes_threads = kThreadsStripes.Get();
  // Without this the row for threads.stripes would show the lowered count and not the expected
  // 100.
  kThreadsStripes.Set(kThreadsStripes.GetDefault());
  testing::ExpectOptionsOnConstantsPage({
      {&kThreadsStripes, "threads.stripes", "100", "Number of threads for the stripes executor"},
      {&kDeleteConcurrencyLimit, "delete_concurrency_limit", "100",
       "Concurrent deletes per volume"},
      {&kDeleteBacklogLimit, "delete_backlog_limit", "200", "Delete backlog"},
  });
  // The option is shared by the whole process, so tests that run later must find the value main
  // chose.
  kThreadsStripes.Set(lowered_stripes_threads);
}

// Registered at load: the registry is read before this test touches the metrics object. A
// note with severity s and limit l marks the metric while its value is above l.
TEST(SegmentMetricsTest, EveryMetricIsRegisteredWithItsKindHelpAndNotes) {
  // An empty last field expects no note; {{7, 0}} expects one of severity 7 that shows while the
  // value is above 0.
  const std::vector<testing::ExpectedMetric> kCases = {
      {"/file/initial_rpc_delay_latency",
       testing::MetricKind::kLatency,
       "Delaying following RPCs until initial RPC is finished",
       {}},
      {"/client/file/objects_prefetched", testing::MetricKind::kCounter, "Number of objects prefetched", {}},
      {"/client/file/prefetches_in_flight",
       testing::MetricKind::kGauge,
       "Number of currently started and unfinished Prefetch Tasks.",
       {{7, 0}}},
      {"/client/file/dropped_invalid_capabilty",
       testing::MetricKind::kCounter,
       "Nr of times the client dropped an invalid capability update",
       {}},
      {"/client/file/dropped_outdated_capabilty",
       testing::MetricKind::kCounter,
       "Nr of times the client dropped an outdated capability update",
       {}},
      {"/client/file/dropped_outdated_capabilty_timestamp",
       testing::MetricKind::kGauge,
       "Timestamp of last occurrence when client dropped an outdated capability update",
       {}},
      {"/client/file/dropped_outdated_file_layout",
       testing::MetricKind::kCounter,
       "Nr of times the client dropped an outdated file layout update",
       {}},
      {"/client/file/dropped_outdated_file_layout_timestamp",
       testing::MetricKind::kGauge,
       "Timestamp of last occurrence when client dropped an outdated file layout update",
       {}},
      {"/client/file/deletes_in_flight",
       testing::MetricKind::kGaugeWithStats,
       "In-flight file deletes on Data services",
       {{7, 0}}},
      {"/client/file/deletes_in_backlog", testing::MetricKind::kGaugeWithStats, "Backlogged file deletes", {{7, 0}}},
      {"/client/file/deletes_failed",
       testing::MetricKind::kCounter,
       "Number of delete requests that failed",
       {{6, 0}}},
      {"/client/file/stripe_size_fixes", testing::MetricKind::kCounter, "Number of fixed stripe file sizes", {}},
      {"/client/file/truncate_epoch_fixes",
       testing::MetricKind::kCounter,
       "Number of fixed stripe file truncate epochs",
       {}},
      {"/client/file/stripe_size_unfixed", testing::MetricKind::kCounter, "Number of unfixed stripe file sizes", {}},
  };
  testing::ExpectRegisteredMetrics(kCases);
}

TEST(SegmentMetricsTest, InitialRpcDelayUsesTheDefaultBounds) {
  // Comparing with DefaultBounds() and not with literal numbers lets a change of the defaults
  // pass, while bounds chosen for this metric alone fail.
  EXPECT_EQ(GetSegmentMetrics().initial_rpc_delay_latency.bounds(),
            LatencyHistogramMetric::DefaultBounds());
}

TEST(StripesExecutorTest, IsOneNamedPoolThatRunsTasks) {
  // The second call must return the same pointer: callers share one pool and do not get one each.
  Executor* const executor = StripesExecutor();
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(StripesExecutor(), executor);
  // The cast yields null for another kind of executor, and the ASSERT below then ends the test
  // before pool is dereferenced.
  auto* pool = dynamic_cast<ThreadPoolExecutor*>(executor);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->GetName(), "stripes");

  std::promise<void> ran;
  executor->Add("StripesExecutorTest", [&ran] { ran.set_value(); });
  // The time limit turns a task that is never run into a failed expectation instead of a hanging
  // test.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace segment_options_test
}  // namespace kelvane
