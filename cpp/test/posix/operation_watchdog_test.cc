// The operation watchdog: counting, timing and the slow and hanging reports on a fake clock,
// with its hang-check timer kept by a recording executor; and a stress run of many threads
// against repeated checks.
#include "posix/operation_watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/global_constant.h"
#include "base/process_util.h"
#include "metrics/latency_histogram_metric.h"
#include "registry/DIRTYPES.pb.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_timer_executor.h"
#include "testing/scoped_option.h"
#include "testing/test_operation_context.h"
#include "threads/operation_readings.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane {
namespace operation_watchdog_test {

constexpr int64_t kStartMs = 5000000;
constexpr char kTotal[] = "/client/filesystem_operations/total";
constexpr char kInFlight[] = "/client/filesystem_operations/in_flight";
constexpr char kSlow[] = "/client/filesystem_operations/slow_operations";
constexpr char kHanging[] = "/client/filesystem_operations/current_hanging_operations";
constexpr char kLatency[] = "/client/filesystem_operations/latency";

// The count of one cell of an array metric, read from its text ("read=3 ..."); 0 before the
// process's first operation has made the metric.
int64_t Cell(const char* path, int kind) {
  const std::string text = " " + testing::MetricText(path);
  if (text == " <missing>") return 0;
  const std::string key = std::string(" ") + kOperationNames[kind] + "=";
  const size_t at = text.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no cell " << kOperationNames[kind] << " in " << path << ": " << text;
    return -1;
  }
  return std::stoll(text.substr(at + key.size()));
}

// The lines that contain `marker`, each from the marker on.
std::vector<std::string> Reports(const testing::LogCapture& logs, const std::string& marker) {
  std::vector<std::string> reports;
  for (const std::string& line : logs.lines()) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string report = line.substr(at);
    while (!report.empty() && (report.back() == '\n' || report.back() == '\r')) report.pop_back();
    reports.push_back(report);
  }
  return reports;
}

// The thread's operation context while it lives.
class ScopedContext {
 public:
  ScopedContext(int32_t uid, int32_t pid) {
    context_.Update(uid, 100, pid, "test", 022);
    SetCurrentOperationContext(&context_);
  }
  ~ScopedContext() { ClearCurrentOperationContext(); }

 private:
  testing::TestOperationContext context_;
};

// A clock standing at kStartMs whose coarse readings trail its precise ones by 10 ms, as a
// kernel's coarse clock trails by up to a tick; the process clock while an `Installed` lives.
class LaggingCoarseClock : public Clock {
 public:
  static constexpr int64_t kLagNs = 10 * 1000000;

  int64_t SteadyCoarseNow() const override { return SteadyNow() - kLagNs; }
  int64_t SteadyNow() const override { return kStartMs * 1000000; }
  int64_t RealtimeCoarseNow() const override { return RealtimeNow() - kLagNs; }
  int64_t RealtimeNow() const override { return kStartMs * 1000000; }

  class Installed {
   public:
    Installed() : previous_(Exchange(std::make_unique<LaggingCoarseClock>())) {}
    // Readers may still be inside the lagging clock: it is kept, not destroyed.
    ~Installed() { Retired().push_back(Exchange(std::move(previous_))); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    static std::vector<std::unique_ptr<Clock>>& Retired() {
      static auto* const clocks = new std::vector<std::unique_ptr<Clock>>();
      return *clocks;
    }
    std::unique_ptr<Clock> previous_;
  };
};

class OperationWatchdogTest : public ::testing::Test {
 protected:
  OperationWatchdogTest() {
    FakeClock::Install();
    FakeClock::SetMillis(kStartMs);
  }
  ~OperationWatchdogTest() override { FakeClock::Shutdown(); }

  testing::RecordingTimerExecutor timers_{"OperationWatchdog::",
                                          testing::RecordingTimerExecutor::Arming::kLatestDueTime};
  ScopedDefaultTimer default_timer_{&timers_};
};

TEST_F(OperationWatchdogTest, ShortOperationIsCountedAndTimedWithoutReport) {
  AdapterWatchdog watchdog(dir::CLIENT);
  const int64_t total = Cell(kTotal, kOpRead);
  const int64_t in_flight = Cell(kInFlight, kOpRead);
  const int64_t samples = testing::HistogramCount(kLatency);
  const int64_t sum = testing::HistogramSum(kLatency);
  const int64_t slow = testing::MetricValue(kSlow);
  testing::LogCapture logs;

  WatchedOperation* operation = watchdog.StartOperation(kOpRead);
  EXPECT_EQ(Cell(kTotal, kOpRead), total + 1);
  EXPECT_EQ(Cell(kInFlight, kOpRead), in_flight + 1);
  FakeClock::SetMillis(kStartMs + 250);
  operation->Stop();

  EXPECT_EQ(Cell(kTotal, kOpRead), total + 1);
  EXPECT_EQ(Cell(kInFlight, kOpRead), in_flight);
  EXPECT_EQ(testing::HistogramCount(kLatency), samples + 1);
  EXPECT_EQ(testing::HistogramSum(kLatency), sum + 250 * 1000000);
  EXPECT_EQ(testing::MetricValue(kSlow), slow);
  EXPECT_EQ(logs.Count("filesystem operation"), 0);
}

// A read offers its start, a precise reading (never the coarse clock's, which trails it), to
// the I/O below it until it ends, by return or by throw; other operations offer nothing.
TEST_F(OperationWatchdogTest, AReadOffersItsStartReadingUntilItEnds) {
  AdapterWatchdog watchdog(dir::CLIENT);
  const LaggingCoarseClock::Installed lagging;
  const int64_t offered = kStartMs * 1000000;
  operation_readings.offered_start_ns = 0;
  {
    ScopedWatchedOperation operation(&watchdog, kOpRead, OfferStart::kToIo);
    EXPECT_EQ(operation_readings.offered_start_ns, offered);
  }
  EXPECT_EQ(operation_readings.offered_start_ns, 0);
  try {
    ScopedWatchedOperation operation(&watchdog, kOpRead, OfferStart::kToIo);
    throw std::runtime_error("the read failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(operation_readings.offered_start_ns, 0);
  {
    ScopedWatchedOperation operation(&watchdog, kOpGetattr);
    EXPECT_EQ(operation_readings.offered_start_ns, 0);
  }
}

// An outer read whose I/O timer took its offered start and returned ends at that timer's end
// reading (the frame reads the clock no second time); without such a timer, when the timer
// ended by an exception (which a caller may catch to retry), when another timer ended after
// it, and for an operation the read is nested in, the end is read at Stop. A nested read
// neither takes the outer operation's offered start nor leaves its I/O's end to it.
TEST_F(OperationWatchdogTest, AReadThatOfferedItsStartEndsAtItsIoTimersEnd) {
  AdapterWatchdog watchdog(dir::CLIENT);
  LatencyHistogramMetric io_latency("/test/operation_watchdog_test/io_latency", "I/O latency");
  LatencyHistogramMetric other_latency("/test/operation_watchdog_test/other_latency", "Other");
  const struct {
    const char* name;
    bool io_timer;   // the read's body reaches a timer that takes the offered start
    bool nested;     // the read runs inside an outer read, 50 ms after its start
    bool io_throws;  // the timer's scope ends by an exception the read catches
    bool later_timer;  // another timer of the read ends after the I/O's
    int64_t expected_ms;  // the latency the watchdog records for the outer operation
  } kCases[] = {
      {"the I/O's end", true, false, false, false, 250},
      {"no I/O: the end is read at Stop", false, false, false, false, 1250},
      {"nested: the outer reads its own end", true, true, false, false, 1250},
      {"the I/O threw: the end is read at Stop", true, false, true, false, 1250},
      {"a later timer: the end is read at Stop", true, false, false, true, 1250},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock::SetMillis(kStartMs);
    const int64_t samples = testing::HistogramCount(kLatency);
    const int64_t sum = testing::HistogramSum(kLatency);
    const int64_t io_sum = io_latency.GetSum();
    {
      std::optional<ScopedWatchedOperation> outer;
      if (c.nested) {
        outer.emplace(&watchdog, kOpRead, OfferStart::kToIo);
        FakeClock::SetMillis(kStartMs + 50);
      }
      {
        ScopedWatchedOperation read(&watchdog, kOpRead, OfferStart::kToIo);
        FakeClock::SetMillis(kStartMs + 100);
        if (c.io_timer) {
          try {
            LatencyHistogramMetric::ScopeTimer timer(
                &io_latency, LatencyHistogramMetric::ScopeTimer::Offered::kStart);
            FakeClock::SetMillis(kStartMs + 250);
            if (c.io_throws) throw std::runtime_error("frozen, retry");
            timer.Returning();
          } catch (const std::runtime_error&) {
          }
        }
        if (c.later_timer) {
          LatencyHistogramMetric::ScopeTimer timer(&other_latency);
          FakeClock::SetMillis(kStartMs + 600);
        }
        FakeClock::SetMillis(kStartMs + 1250);
      }
      EXPECT_EQ(operation_readings.offered_start_ns, 0);
      EXPECT_EQ(operation_readings.offered_end_ns, 0);
    }
    EXPECT_EQ(testing::HistogramCount(kLatency), samples + 1);
    EXPECT_EQ(testing::HistogramSum(kLatency) - sum, c.expected_ms * 1000000);
    if (c.io_timer) {
      // The timer runs from the read's start only when the read offered it; a nested read
      // offers nothing and withdraws the outer read's offer.
      const int64_t io_ms = c.nested ? 150 : 250;
      EXPECT_EQ(io_latency.GetSum() - io_sum, io_ms * 1000000);
    }
  }
}

// A read that offered its start and ends without its I/O timer's end reading (no timer, or
// one that threw) reads its end from the precise clock too: the coarse clock's end, which
// trails the precise start, would record a latency below zero.
TEST_F(OperationWatchdogTest, AReadThatOfferedItsStartEndsOnThePreciseClock) {
  AdapterWatchdog watchdog(dir::CLIENT);
  LatencyHistogramMetric io_latency("/test/operation_watchdog_test/lagging_io_latency", "I/O");
  const LaggingCoarseClock::Installed lagging;
  for (const bool io_throws : {false, true}) {
    SCOPED_TRACE(io_throws ? "the I/O threw" : "no I/O timer");
    const int64_t samples = testing::HistogramCount(kLatency);
    const int64_t sum = testing::HistogramSum(kLatency);
    try {
      ScopedWatchedOperation read(&watchdog, kOpRead, OfferStart::kToIo);
      if (io_throws) {
        LatencyHistogramMetric::ScopeTimer timer(
            &io_latency, LatencyHistogramMetric::ScopeTimer::Offered::kStart);
        throw std::runtime_error("frozen, retry");
      }
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(testing::HistogramCount(kLatency), samples + 1);
    EXPECT_EQ(testing::HistogramSum(kLatency) - sum, 0);
  }
}

TEST_F(OperationWatchdogTest, SlowOperationNeedsMoreThanTheThresholdAndNamesItsCaller) {
  const std::string own_command = program_invocation_name;
  const struct {
    int threshold_ms;
    int64_t elapsed_ms;
    bool with_context;
    int32_t uid;
    int32_t pid;
    std::string report;  // empty: not slow
  } kCases[] = {
      {60000, 60000, false, 0, 0, ""},
      {60000, 61000, false, 0, 0,
       "Slow filesystem operation detected running for more than 60s! Operation write took 1m "
       "1s"},
      {60000, 61000, true, 1000, 0,
       "Slow filesystem operation detected running for more than 60s! Operation write(UID: 1000) "
       " took 1m 1s"},
      {2500, 90500, true, -2, getpid(),
       "Slow filesystem operation detected running for more than 2s! Operation write started by " +
           own_command + " (UID: 4294967294)  took 1m 30s 500ms"},
      {0, 3600000, false, 0, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.elapsed_ms);
    testing::ScopedOption<int> threshold(&kLongRunningOperationThresholdMs, c.threshold_ms);
    AdapterWatchdog watchdog(dir::CLIENT);
    const int64_t slow = testing::MetricValue(kSlow);
    testing::LogCapture logs;
    FakeClock::SetMillis(kStartMs);
    {
      std::optional<ScopedContext> context;
      if (c.with_context) context.emplace(c.uid, c.pid);
      WatchedOperation* operation = watchdog.StartOperation(kOpWrite);
      FakeClock::SetMillis(kStartMs + c.elapsed_ms);
      operation->Stop();
    }
    const std::vector<std::string> reports = Reports(logs, "Slow filesystem operation");
    if (c.report.empty()) {
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(testing::MetricValue(kSlow), slow);
    } else {
      EXPECT_EQ(reports, std::vector<std::string>{c.report});
      EXPECT_EQ(testing::MetricValue(kSlow), slow + 1);
    }
  }
}

TEST_F(OperationWatchdogTest, ServiceTypeSelectsTheThresholdsOnceAtConstruction) {
  testing::ScopedOption<int> long_running(&kLongRunningOperationThresholdMs, 2500);
  testing::ScopedOption<int> hanging(&kHangingOperationThresholdS, 30);
  const struct {
    int service_type;
    int long_running_ms;
    int hanging_s;
  } kCases[] = {
      {dir::CLIENT, 2500, 30},        {dir::NFS_PROXY, 2500, 30},
      {dir::S3_PROXY, 2500, 30},      {dir::METADATA_SERVICE, 0, 7200},
      {dir::API_PROXY, 0, 7200},      {dir::WEBCONSOLE, 0, 7200},
  };
  for (const auto& c : kCases) {
    AdapterWatchdog watchdog(c.service_type);
    kLongRunningOperationThresholdMs.Set(1);
    kHangingOperationThresholdS.Set(1);
    EXPECT_EQ(watchdog.GetLongRunningOperationThresholdMs(), c.long_running_ms)
        << c.service_type;
    EXPECT_EQ(watchdog.GetHangingOperationThresholdS(), c.hanging_s) << c.service_type;
    kLongRunningOperationThresholdMs.Set(2500);
    kHangingOperationThresholdS.Set(30);
  }
}

TEST_F(OperationWatchdogTest, HangingOperationIsReportedAtEveryCheckAndCountedOnce) {
  AdapterWatchdog watchdog(dir::CLIENT);
  const int64_t hanging = testing::MetricValue(kHanging);
  const int64_t slow = testing::MetricValue(kSlow);
  testing::LogCapture logs;
  ScopedContext context(1000, 0);
  const std::string thread = std::to_string(GetTid());

  WatchedOperation* operation = watchdog.StartOperation(kOpRead);
  FakeClock::SetMillis(kStartMs + 120000);
  watchdog.CheckForHangingOperations();
  EXPECT_TRUE(Reports(logs, "Hanging filesystem operation").empty());
  EXPECT_EQ(testing::MetricValue(kHanging), hanging);

  FakeClock::SetMillis(kStartMs + 120001);
  watchdog.CheckForHangingOperations();
  EXPECT_EQ(testing::MetricValue(kHanging), hanging + 1);
  FakeClock::SetMillis(kStartMs + 180001);
  watchdog.CheckForHangingOperations();
  EXPECT_EQ(testing::MetricValue(kHanging), hanging + 1);
  const std::string prefix =
      "Hanging filesystem operation detected running for more than 120s! Operation read of thread " +
      thread + "(UID: 1000)  runs for ";
  EXPECT_EQ(Reports(logs, "Hanging filesystem operation"),
            (std::vector<std::string>{prefix + "2m 1ms now", prefix + "3m 1ms now"}));

  FakeClock::SetMillis(kStartMs + 200000);
  operation->Stop();
  EXPECT_EQ(testing::MetricValue(kHanging), hanging);
  EXPECT_EQ(testing::MetricValue(kSlow), slow);
  EXPECT_EQ(Reports(logs, "Previously hanging"),
            std::vector<std::string>{
                "Previously hanging filesystem operation read(UID: 1000) finished after 3m 20s"});
  EXPECT_TRUE(Reports(logs, "Slow filesystem operation").empty());
}

TEST_F(OperationWatchdogTest, NestedOperationCountsItsOwnKindAndOnlyTheOuterIsWatched) {
  AdapterWatchdog watchdog(dir::CLIENT);
  const int64_t outer_total = Cell(kTotal, kOpSetattr);
  const int64_t inner_total = Cell(kTotal, kOpFtruncate);
  const int64_t outer_in_flight = Cell(kInFlight, kOpSetattr);
  const int64_t inner_in_flight = Cell(kInFlight, kOpFtruncate);
  const int64_t samples = testing::HistogramCount(kLatency);
  const int64_t sum = testing::HistogramSum(kLatency);
  const int64_t hanging = testing::MetricValue(kHanging);
  testing::LogCapture logs;

  WatchedOperation* outer = watchdog.StartOperation(kOpSetattr);
  WatchedOperation* inner = watchdog.StartOperation(kOpFtruncate);
  EXPECT_EQ(inner, outer);
  EXPECT_EQ(Cell(kTotal, kOpSetattr), outer_total + 1);
  EXPECT_EQ(Cell(kTotal, kOpFtruncate), inner_total + 1);
  EXPECT_EQ(Cell(kInFlight, kOpFtruncate), inner_in_flight + 1);

  FakeClock::SetMillis(kStartMs + 130000);
  watchdog.CheckForHangingOperations();
  EXPECT_EQ(logs.Count("Operation setattr of thread"), 1);
  EXPECT_EQ(logs.Count("ftruncate"), 0);

  inner->Stop();
  EXPECT_EQ(Cell(kInFlight, kOpFtruncate), inner_in_flight);
  EXPECT_EQ(Cell(kInFlight, kOpSetattr), outer_in_flight + 1);
  EXPECT_EQ(testing::HistogramCount(kLatency), samples);
  EXPECT_EQ(logs.Count("Previously hanging"), 0);
  EXPECT_EQ(testing::MetricValue(kHanging), hanging + 1);

  outer->Stop();
  EXPECT_EQ(Cell(kInFlight, kOpSetattr), outer_in_flight);
  EXPECT_EQ(testing::HistogramCount(kLatency), samples + 1);
  EXPECT_EQ(testing::HistogramSum(kLatency), sum + int64_t{130000} * 1000000);
  EXPECT_EQ(logs.Count("Previously hanging filesystem operation setattr"), 1);
  EXPECT_EQ(testing::MetricValue(kHanging), hanging);
}

TEST_F(OperationWatchdogTest, HangCheckRunsFromItsTimerEveryMinuteUntilDestroyed) {
  std::shared_ptr<RegisteredTimer> timer;
  {
    AdapterWatchdog watchdog(dir::CLIENT);
    const std::vector<testing::RecordingTimerExecutor::Entry> entries = timers_.entries();
    ASSERT_EQ(entries.size(), 1u);
    timer = entries[0].timer;
    EXPECT_EQ(timer->GetName(), "OperationWatchdog::CheckForHangingOperations");
    EXPECT_EQ(entries[0].delay_ms, 60000);
    EXPECT_EQ(timer->GetNextDueMs(), kStartMs + 60000);

    testing::LogCapture logs;
    WatchedOperation* operation = watchdog.StartOperation(kOpOpen);
    FakeClock::SetMillis(kStartMs + 121000);
    timers_.FireNext();
    EXPECT_EQ(logs.Count("Operation open of thread"), 1);
    EXPECT_EQ(timer->GetNextDueMs(), kStartMs + 121000 + 60000);
    operation->Stop();
  }
  EXPECT_TRUE(timer->IsCancelled());
}

// A thread keeps one record for all adapters; it stays watched by the adapter it works for,
// also after the adapter it used first is gone, and only that adapter reports it.
TEST_F(OperationWatchdogTest, ThreadIsWatchedByTheAdapterOfItsOperation) {
  AdapterWatchdog other(dir::CLIENT);
  AdapterWatchdog current(dir::CLIENT);
  std::latch started(1);
  std::latch release(1);
  int thread_id = 0;
  std::thread worker([&] {
    {
      AdapterWatchdog first(dir::CLIENT);
      first.StartOperation(kOpGetattr)->Stop();
    }
    thread_id = GetTid();
    WatchedOperation* operation = current.StartOperation(kOpMkdir);
    started.count_down();
    release.wait();
    operation->Stop();
  });
  started.wait();
  testing::LogCapture logs;
  FakeClock::SetMillis(kStartMs + 121000);
  other.CheckForHangingOperations();
  EXPECT_EQ(logs.Count("Hanging filesystem operation"), 0);
  current.CheckForHangingOperations();
  EXPECT_EQ(logs.Count("Operation mkdir of thread " + std::to_string(thread_id) + " runs for"),
            1);
  release.count_down();
  worker.join();
  EXPECT_EQ(logs.Count("Previously hanging filesystem operation mkdir"), 1);
}

TEST_F(OperationWatchdogTest, OperationNamesByKind) {
  AdapterWatchdog watchdog(dir::CLIENT);
  const struct {
    int kind;
    const char* name;
  } kCases[] = {{kOpStart, "start"},
                {kOpGetattr, "getattr"},
                {kOpFdatasync, "fdatasync"},
                {kOpRead, "read"},
                {kOpLookup, "lookup"},
                {kOpGetNumberOfAllocatedBytes, "get_number_of_allocated_bytes"},
                {kOpConvertEcEncryption, "convert_ec_encryption"}};
  for (const auto& c : kCases) EXPECT_STREQ(watchdog.GetOperationName(c.kind), c.name);
  EXPECT_THROW(watchdog.GetOperationName(-1), std::out_of_range);
  EXPECT_THROW(watchdog.GetOperationName(kNumOperationKinds), std::out_of_range);
}

// Many threads run operations, some nested, on two adapters while both checks run in a loop
// with a hanging threshold of 0 and the clock moving on: every count comes back even.
TEST_F(OperationWatchdogTest, CountsStayExactUnderConcurrentChecks) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  constexpr int kKinds[] = {kOpRead, kOpWrite, kOpGetattr, kOpSetattr, kOpFtruncate};
  testing::ScopedOption<int> hanging_threshold(&kHangingOperationThresholdS, 0);
  testing::ScopedOption<int> slow_threshold(&kLongRunningOperationThresholdMs, 1);
  AdapterWatchdog watchdogs[2] = {AdapterWatchdog(dir::CLIENT), AdapterWatchdog(dir::CLIENT)};
  int64_t totals[kNumOperationKinds];
  int64_t in_flight[kNumOperationKinds];
  for (int kind : kKinds) {
    totals[kind] = Cell(kTotal, kind);
    in_flight[kind] = Cell(kInFlight, kind);
  }
  const int64_t samples = testing::HistogramCount(kLatency);
  const int64_t hanging = testing::MetricValue(kHanging);
  testing::LogCapture logs;

  std::atomic<bool> done{false};
  std::vector<std::thread> checkers;
  for (int c = 0; c < 2; ++c) {
    checkers.emplace_back([&, c] {
      while (!done.load()) {
        // One clock for both checkers, moving forward only.
        if (c == 0) FakeClock::SetMillis(Clock::Get()->GetSteadyCoarseMillis() + 1000);
        watchdogs[c].CheckForHangingOperations();
      }
    });
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      ScopedContext context(1000 + t, t % 2 == 0 ? getpid() : 0);
      for (int i = 0; i < kRounds; ++i) {
        AdapterWatchdog& watchdog = watchdogs[(t + i) % 2];
        ScopedWatchedOperation outer(&watchdog, kKinds[(t + i) % 3]);
        if (i % 3 == 0) {
          ScopedWatchedOperation inner(&watchdogs[i % 2], kOpFtruncate);
          ScopedWatchedOperation innermost(&watchdog, kOpSetattr);
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  done.store(true);
  for (std::thread& checker : checkers) checker.join();

  int64_t expected[kNumOperationKinds] = {};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      ++expected[kKinds[(t + i) % 3]];
      if (i % 3 == 0) {
        ++expected[kOpFtruncate];
        ++expected[kOpSetattr];
      }
    }
  }
  for (int kind : kKinds) {
    EXPECT_EQ(Cell(kTotal, kind), totals[kind] + expected[kind]) << kOperationNames[kind];
    EXPECT_EQ(Cell(kInFlight, kind), in_flight[kind]) << kOperationNames[kind];
  }
  EXPECT_EQ(testing::HistogramCount(kLatency), samples + kThreads * kRounds);
  EXPECT_EQ(testing::MetricValue(kHanging), hanging);
}

TEST(OperationWatchdogDeathTest, StopWithoutStartIsFatal) {
  WatchedOperation record;
  EXPECT_DEATH(record.Stop(), "Assertion has failed operation_key_ != NO_OPERATION: ");
}

}  // namespace operation_watchdog_test
}  // namespace kelvane
