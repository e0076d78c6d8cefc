// The process's timer executor: a wheel of hours, minutes and seconds whose run loop holds a
// thread of its "timer" pool and posts each due timer to the timer's own executor, else to
// the "nbtimer" pool (non-blocking timers), else to the "timer" pool. Owns both pools; the
// wheel's storage is shared with the posted firings, which hold it weakly, so a firing that
// runs after the executor is gone does nothing. All methods are thread-safe. Lock order:
// `start_stop_mutex_`, the loop mutex, a pool's queue lock (the loop posts under the loop
// mutex); no lock of the wheel is held while a timer's lock is taken or its callback runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "threads/mutex.h"
#include "threads/registered_timer.h"
#include "threads/reference_count.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer_executor.h"

namespace kelvane {

class TimerWheelExecutor : public TimerExecutor {
 public:
  // Builds the pools `name` + "timer" and `name` + "nbtimer" ("threads.timer" and
  // "threads.nbtimer" workers, started at once); the run loop waits for Start.
  TimerWheelExecutor();
  explicit TimerWheelExecutor(const std::string& name);
  // Stops the loop, then shuts down the pools, which run the firings still queued.
  ~TimerWheelExecutor() override;

  void Start() override;
  void Stop() override;
  void ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                 int64_t delay_ms) override;
  void ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer, int64_t delay_ms,
                          int64_t jitter_ms) override;
  void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) override;
  // The running timers, then the minute and hour levels; timers due within the current
  // minute are not listed. Only tries the wheel's locks (500 ms each).
  std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers() override;

  void ResetCursorToNow();
  int64_t CountTimers();
  bool HasDueTimers();

  ThreadPoolExecutor* timer_pool() { return &timer_pool_; }
  ThreadPoolExecutor* nbtimer_pool() { return &nbtimer_pool_; }

 private:
  // What the run loop and the posted firings share: the wheel and the loop's wake-up.
  struct Core;

  // Files the timer under its new `schedule`, waking the loop when it is due now.
  void FileSchedule(const std::shared_ptr<RegisteredTimer>& timer, const TimerSchedule& schedule);
  // The run loop, a task on timer_pool_ until Stop.
  void Run();
  // Hands a timer taken out of the wheel under `schedule` to its executor. Called with the
  // loop mutex held.
  void PostFiring(std::shared_ptr<RegisteredTimer> timer, const TimerSchedule& schedule);
  // The cursor's second minus the clock's (positive: the wheel is ahead); sets the drift
  // gauge and warns now and then when it exceeds a second.
  int64_t GetDrift();

  const std::shared_ptr<Core> core_;
  Mutex start_stop_mutex_;       // serialises Start and Stop
  ReferenceCount loop_running_;  // 1 while the run loop is active
  // Destroyed first, each running its queued firings while the core is still there.
  ThreadPoolExecutor timer_pool_;
  ThreadPoolExecutor nbtimer_pool_;
};

}  // namespace kelvane
