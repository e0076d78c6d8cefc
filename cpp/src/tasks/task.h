// Fire-and-forget tasks: `StartTask` runs one callable on an executor under the submitter's
// RPC retry mode and counts it in the gauge "/client/tasks/running". The task's state is owned
// by the executor's queue entry and freed after the task has run. Thread-safe.
#pragma once

#include <exception>
#include <functional>

namespace kelvane {

class Executor;
class GaugeMetricWithStats;

// A task may end with this to say that it was canceled; it is logged, not fatal.
class TaskCanceledException : public std::exception {
 public:
  const char* what() const noexcept override { return "Task canceled"; }
};

// Runs `callable` (not empty: fatal otherwise) once on `executor`. Any exception other than
// TaskCanceledException escaping the callable ends the process.
void StartTask(const char* name, Executor* executor, std::function<void()> callable);

// "/client/tasks/running": the tasks whose callable runs now, with the maximum seen at once.
// Declared at load and never destroyed, so pool threads may count until the process ends.
GaugeMetricWithStats& TasksRunningMetric();

}  // namespace kelvane
