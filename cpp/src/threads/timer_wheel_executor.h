// The process's timer executor: a wheel of hours, minutes and seconds whose run loop holds a
// thread of its "timer" pool and posts each due timer to the timer's own executor, else to
// the "nbtimer" pool (non-blocking timers), else to the "timer" pool. Owns both pools; all
// methods are thread-safe. Lock order: `start_stop_mutex_`, `loop_mutex_`, a pool's queue
// lock (the loop posts under `loop_mutex_`); the wheel never takes them under a timer's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer_executor.h"
#include "threads/timer_wheel.h"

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

  void ResetCursorToNow() { wheel_.ResetCursorToNow(); }
  int64_t CountTimers() { return wheel_.CountTimers(); }
  bool HasDueTimers() { return wheel_.HasDueTimers(); }

  ThreadPoolExecutor* timer_pool() { return &timer_pool_; }
  ThreadPoolExecutor* nbtimer_pool() { return &nbtimer_pool_; }

 private:
  // The run loop, a task on timer_pool_ until Stop.
  void Run();
  // Hands a timer taken out of the wheel to its executor. Called with loop_mutex_ held.
  void PostFiring(std::shared_ptr<RegisteredTimer> timer);
  // The firing task: fires the timer unless its owner has let go of it, then files it again
  // when it was re-armed.
  void RunTimer(const std::weak_ptr<RegisteredTimer>& weak_timer, int64_t posted_ns);
  // The cursor's second minus the clock's (positive: the wheel is ahead); sets the drift
  // gauge and warns now and then when it exceeds a second.
  int64_t GetDrift();
  void WakeLoop();

  Mutex loop_mutex_;
  ConditionVariable loop_cv_;    // waited on by the run loop with loop_mutex_
  bool stop_requested_ = false;  // guarded by loop_mutex_
  Mutex start_stop_mutex_;       // serialises Start and Stop
  TimerWheel wheel_;
  ReferenceCount loop_running_;  // 1 while the run loop is active
  ThreadPoolExecutor timer_pool_;
  ThreadPoolExecutor nbtimer_pool_;
};

}  // namespace kelvane
