#include "io/segment_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <typeinfo>
#include <vector>

#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/metric_status_page_note_filter.h"
#include "threads/executor.h"
#include "threads/thread_pool_executor.h"
#include "util/global_constant_status_page.h"

namespace kelvane {
namespace {

// The help text an option shows in "Internal Options"; "<missing>" for an unknown option.
std::string HelpOf(const std::string& name) {
  const auto* option = GetInternalOptions().find_nothrow(name, false);
  return option == nullptr ? "<missing>" : option->description();
}

TEST(SegmentOptionsTest, ConstantsPageListsEveryOptionWithDefaultAndHelp) {
  const struct {
    const GlobalConstantInterface* constant;
    const char* name;
    const char* shown_default;
    const char* help;
  } kCases[] = {
      {&kThreadsStripes, "threads.stripes", "100", "Number of threads for the stripes executor"},
      {&kDeleteConcurrencyLimit, "delete_concurrency_limit", "100",
       "Concurrent deletes per volume"},
      {&kDeleteBacklogLimit, "delete_backlog_limit", "200", "Delete backlog"},
  };
  const std::string page = GlobalConstantStatusPage().GenerateStatusPage("");
  for (const auto& c : kCases) {
    EXPECT_EQ(c.constant->GetName(), c.name);
    const std::string row = std::string("<tr class='mainTable' style=''><td>") + c.name +
                            "</td><td>" + c.shown_default + "</td><td>" + c.shown_default +
                            "</td></tr>";
    EXPECT_NE(page.find(row), std::string::npos) << c.name;
    EXPECT_EQ(HelpOf(c.name), c.help) << c.name;
  }
}

enum Kind { kCounter, kGauge, kGaugeWithStats, kLatency };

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
  }
  return false;
}

// Registered at load: the registry is read before this test touches the metrics object. A
// note with severity s and limit l marks the metric while its value is above l.
TEST(SegmentMetricsTest, EveryMetricIsRegisteredWithItsKindHelpAndNotes) {
  struct Note {
    int32_t severity;
    uint64_t limit;
  };
  const struct {
    const char* path;
    Kind kind;
    const char* help;
    std::vector<Note> notes;
  } kCases[] = {
      {"/file/initial_rpc_delay_latency",
       kLatency,
       "Delaying following RPCs until initial RPC is finished",
       {}},
      {"/client/file/objects_prefetched", kCounter, "Number of objects prefetched", {}},
      {"/client/file/prefetches_in_flight",
       kGauge,
       "Number of currently started and unfinished Prefetch Tasks.",
       {{7, 0}}},
      {"/client/file/dropped_invalid_capabilty",
       kCounter,
       "Nr of times the client dropped an invalid capability update",
       {}},
      {"/client/file/dropped_outdated_capabilty",
       kCounter,
       "Nr of times the client dropped an outdated capability update",
       {}},
      {"/client/file/dropped_outdated_capabilty_timestamp",
       kGauge,
       "Timestamp of last occurrence when client dropped an outdated capability update",
       {}},
      {"/client/file/dropped_outdated_file_layout",
       kCounter,
       "Nr of times the client dropped an outdated file layout update",
       {}},
      {"/client/file/dropped_outdated_file_layout_timestamp",
       kGauge,
       "Timestamp of last occurrence when client dropped an outdated file layout update",
       {}},
      {"/client/file/deletes_in_flight",
       kGaugeWithStats,
       "In-flight file deletes on Data services",
       {{7, 0}}},
      {"/client/file/deletes_in_backlog", kGaugeWithStats, "Backlogged file deletes", {{7, 0}}},
      {"/client/file/deletes_failed",
       kCounter,
       "Number of delete requests that failed",
       {{6, 0}}},
      {"/client/file/stripe_size_fixes", kCounter, "Number of fixed stripe file sizes", {}},
      {"/client/file/truncate_epoch_fixes",
       kCounter,
       "Number of fixed stripe file truncate epochs",
       {}},
      {"/client/file/stripe_size_unfixed", kCounter, "Number of unfixed stripe file sizes", {}},
  };
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  for (const auto& c : kCases) {
    auto it = snapshot.find(c.path);
    ASSERT_NE(it, snapshot.end()) << c.path;
    const Metric& metric = *it->second;
    EXPECT_TRUE(IsOfKind(metric, c.kind)) << c.path << " is " << typeid(metric).name();
    EXPECT_EQ(metric.help(), c.help) << c.path;
    const auto& filters = metric.note_filters();
    ASSERT_EQ(filters.size(), c.notes.size()) << c.path;
    for (size_t i = 0; i < filters.size(); ++i) {
      EXPECT_EQ(filters[i]->severity(), c.notes[i].severity) << c.path << " " << i;
      EXPECT_FALSE(filters[i]->Matches(c.notes[i].limit)) << c.path << " " << i;
      EXPECT_TRUE(filters[i]->Matches(c.notes[i].limit + 1)) << c.path << " " << i;
    }
  }
}

TEST(SegmentMetricsTest, InitialRpcDelayUsesTheDefaultBounds) {
  EXPECT_EQ(GetSegmentMetrics().initial_rpc_delay_latency.bounds(),
            LatencyHistogramMetric::DefaultBounds());
}

TEST(StripesExecutorTest, IsOneNamedPoolThatRunsTasks) {
  Executor* const executor = StripesExecutor();
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(StripesExecutor(), executor);
  auto* pool = dynamic_cast<ThreadPoolExecutor*>(executor);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->GetName(), "stripes");

  std::promise<void> ran;
  executor->Add("StripesExecutorTest", [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace kelvane
