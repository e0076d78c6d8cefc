// Helpers for tests of timers: a fake clock whose early-firing sleeps advance it instead of
// sleeping, and an executor that keeps its tasks until the test runs them. For the test's
// main thread; the executor may be fed from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "threads/executor.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane::testing {

// Installs a FakeClock at `start_ms` and makes a timer that fires early "sleep" by moving
// the fake clock on. Both are undone at the end of the scope.
class ScopedTimerFakeClock {
 public:
  explicit ScopedTimerFakeClock(int64_t start_ms);
  ~ScopedTimerFakeClock();
  ScopedTimerFakeClock(const ScopedTimerFakeClock&) = delete;
  ScopedTimerFakeClock& operator=(const ScopedTimerFakeClock&) = delete;

  static void SetMillis(int64_t millis);
  static int64_t NowMillis();
  // The sleeps requested since the scope began, in order.
  static std::vector<int64_t> Sleeps();
  // Runs during the next sleep, after the clock moved on (null: nothing).
  static void SetOnSleep(std::function<void()> on_sleep);
};

// Copies every log line to standard error while it lives, where death tests look for text
// (the log itself goes to standard output).
class ScopedLogToStderr : public LogHook {
 public:
  ScopedLogToStderr() { Logging::Get()->SetLogHook(this); }
  ~ScopedLogToStderr() override { Logging::Get()->SetLogHook(nullptr); }
  ScopedLogToStderr(const ScopedLogToStderr&) = delete;
  ScopedLogToStderr& operator=(const ScopedLogToStderr&) = delete;

  void OnLogLine(const std::string& line) override;
};

// An executor that is not a thread pool: it queues every task until the test runs it.
class QueueExecutor : public Executor {
 public:
  void Add(const char* name, std::function<void()> task) override;
  // Waits until a task is queued, then runs the oldest one on the calling thread and returns
  // its name.
  std::string RunNext();
  // Waits until at least `count` tasks are queued.
  void WaitForTasks(size_t count);
  size_t size();

 private:
  Mutex mutex_;
  ConditionVariable added_;                                          // waited on with mutex_
  std::deque<std::pair<std::string, std::function<void()>>> tasks_;  // guarded by mutex_
};

}  // namespace kelvane::testing
