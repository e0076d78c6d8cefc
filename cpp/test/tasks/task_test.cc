/*
 * Checks what StartTask adds around a callable: the submitter's retry mode, a gauge of running
 * tasks, a log line for cancellation and the end of the process for other exceptions. Results
 * written by workers are read only after WaitUntilIdle.
 */
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>

#include "metrics/gauge_metric_with_stats.h"
#include "metrics/metric_registry.h"
#include "testing/log_capture.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_pool_executor.h"

namespace kelvane {
namespace task_test {

TEST(StartTaskTest, RunsOnTheExecutorUnderTheSubmittersRetryMode) {
  ThreadPoolExecutor pool("starttask", 1);
  // Both variables start with a value neither check expects, so a task that did not run is
  // noticed.
  RpcRetryMode seen = kRetryUndefined;
  RpcRetryMode after = kRetryUndefined;
  {
    // The scope may end before the task starts, so the mode has to be taken when StartTask is
    // called.
    ScopedRpcRetryMode forced(kRetryInteractive, /*force=*/true);
    StartTask("retry-mode", &pool, [&seen] { seen = GetCurrentRpcRetryMode(); });
  }
  // A plain task on the same worker finds the thread's own mode again.
  pool.Add("after", [&after] { after = GetCurrentRpcRetryMode(); });
  pool.WaitUntilIdle();
  EXPECT_EQ(seen, kRetryInteractive);
  EXPECT_EQ(after, kRetryForever);
}

TEST(StartTaskTest, CountsRunningTasksAndTheirMaximum) {
  GaugeMetricWithStats& running = TasksRunningMetric();
  {
    MetricSnapshot metrics = MetricRegistry::Get()->GetMetrics();
    auto it = metrics.find("/client/tasks/running");
    ASSERT_NE(it, metrics.end());
    EXPECT_EQ(it->second, &running);
  }
  constexpr int kTasks = 3;
  ThreadPoolExecutor pool("taskgauge", kTasks);
  // The gauge is shared by the whole process, so the checks compare with its value at the start.
  const int64_t before = running.Get();
  running.Reset();
  // Counts the three tasks and the test thread. The pool needs a worker per task: with fewer, a
  // task would never start and the wait below would never end.
  std::latch all_running(kTasks + 1);
  std::latch release(1);
  for (int i = 0; i < kTasks; ++i) {
    StartTask("counted", &pool, [&] {
      all_running.count_down();
      release.wait();
    });
  }
  all_running.arrive_and_wait();
  EXPECT_EQ(running.Get(), before + kTasks);
  EXPECT_EQ(running.GetMax(), before + kTasks);
  release.count_down();
  pool.WaitUntilIdle();
  EXPECT_EQ(running.Get(), before);
  // The maximum stays three above the start although the count has dropped again.
  EXPECT_EQ(running.GetMax(), before + kTasks);
}

TEST(StartTaskTest, CanceledTaskIsLoggedAndNotFatal) {
  ThreadPoolExecutor pool("taskcancel", 1);
  // Set up before the task starts, so that its log line cannot be missed.
  testing::LogCapture capture;
  StartTask("cancel-me", &pool, [] { throw TaskCanceledException(); });
  pool.WaitUntilIdle();
  EXPECT_EQ(capture.Count("Task cancel-me was canceled"), 1);
}

TEST(StartTaskDeathTest, OtherExceptionsEndTheProcess) {
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("taskthrow", 1);
        StartTask("throws", &pool, [] { throw std::runtime_error("broken task"); });
        pool.WaitUntilIdle();
      },
      "Abnormal Termination");
}

TEST(StartTaskDeathTest, EmptyCallableIsFatal) {
  // No wait follows the call, so the check has to fire inside StartTask itself.
  EXPECT_DEATH(StartTask("empty", GetDefaultExecutor(), nullptr),
               "Assertion has failed user_callable_: ");
}

}  // namespace task_test
}  // namespace kelvane
