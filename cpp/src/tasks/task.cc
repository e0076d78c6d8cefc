/*
 * Wraps a callable in a shared handle and queues a closure that runs it on the executor. The
 * submitter's RPC retry mode is read before queueing and installed again around the call, and the
 * gauge is raised while the callable runs. A cancellation is logged and ends there; other
 * exceptions go to the uncaught-exception handler.
 */
#include "tasks/task.h"

#include <memory>
#include <string>
#include <utility>

#include "metrics/gauge_metric_with_stats.h"
#include "threads/executor.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"
#include "util/uncaught_exceptions.h"

namespace kelvane {

namespace {

// One started task; lives in the executor's queue entry until it has run.
class TaskHandle {
 public:
  explicit TaskHandle(std::function<void()> user_callable)
      : user_callable_(std::move(user_callable)) {
    KCHECK(user_callable_);
  }

  void Run(RpcRetryMode rpc_retry_mode, const std::string& name) {
    ScopedRpcRetryMode scoped_retry_mode(rpc_retry_mode);
    GaugeMetricWithStats& running = TasksRunningMetric();
    running.Increment();
    try {
      user_callable_();
      running.DecrementBy(1);
    } catch (const TaskCanceledException&) {
      running.DecrementBy(1);
      KLOG_ERROR << "Task " << name << " was canceled";
    } catch (...) {
      HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
    }
  }

 private:
  const std::function<void()> user_callable_;
};

// Touching the metric at load creates the gauge before the first task runs.
[[maybe_unused]] GaugeMetricWithStats& tasks_running_declared = TasksRunningMetric();

}  // namespace

GaugeMetricWithStats& TasksRunningMetric() {
  static GaugeMetricWithStats* const metric =
      new GaugeMetricWithStats("/client/tasks/running", "Number of tasks currently running.");
  return *metric;
}

void StartTask(const char* name, Executor* executor, std::function<void()> callable) {
  auto handle = std::make_shared<TaskHandle>(std::move(callable));
  const RpcRetryMode rpc_retry_mode = GetCurrentRpcRetryMode();
  // The name is copied into the closure, so the caller's buffer need not outlive this call.
  executor->Add(name, [handle = std::move(handle), rpc_retry_mode, task_name = std::string(name)] {
    handle->Run(rpc_retry_mode, task_name);
  });
}

}  // namespace kelvane
