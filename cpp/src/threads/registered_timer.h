// One named job of periodic or delayed work: a callback, its next due time and its pool.
// Owned by components through shared pointers and scheduled on a `TimerExecutor`; a callback
// that wants to run again re-arms its own timer. Scheduling through a wheel, cancelling and
// firing each start a new schedule (a generation); wheel entries and posted firings of an
// older schedule are void. All methods are thread-safe; `mutex_` guards the schedule and is
// never held while the callback runs, so callbacks may schedule and cancel any timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "threads/mutex.h"

namespace kelvane {

class Executor;

inline constexpr int64_t kSecondsInDay = 86400;
inline constexpr int64_t kSecondsInMilliseconds = 1000;
// The longest delay a timer accepts: one day less one millisecond.
inline constexpr int64_t kMaxTimerDelayMs = kSecondsInDay * kSecondsInMilliseconds - 1;
// The jitter of a schedule that names none.
inline constexpr int64_t kDefaultTimerJitterMs = 50;

// One schedule of a timer: its due time and the generation that tells it from the timer's
// other schedules. A wheel files a timer under a schedule and fires it only while that
// schedule is still the timer's current one.
struct TimerSchedule {
  int64_t due_ms = 0;  // coarse steady ms; 0: nothing to file
  uint64_t generation = 0;

  bool IsScheduled() const { return due_ms != 0; }
};

class RegisteredTimer {
 public:
  // `name` is kept as a pointer and must live as long as the timer (a literal, mostly).
  // `executor` (not owned, may be null) takes the firings instead of the wheel's pools and
  // must queue them rather than run them inside Add. Without it, `non_blocking` picks the
  // wheel's "nbtimer" pool over its "timer" pool.
  RegisteredTimer(const char* name, std::function<void()> callback, Executor* executor,
                  bool non_blocking);
  RegisteredTimer(const char* name, std::function<void()> callback, Executor* executor);
  RegisteredTimer(const char* name, std::function<void()> callback, bool non_blocking);
  RegisteredTimer(const char* name, std::function<void()> callback);
  ~RegisteredTimer();
  RegisteredTimer(const RegisteredTimer&) = delete;
  RegisteredTimer& operator=(const RegisteredTimer&) = delete;

  // Makes the timer due `call_after_ms` from now (at once for 0 or less) within its current
  // schedule; a delay above kMaxTimerDelayMs is fatal. Called from the timer's own callback,
  // the wheel files the timer again when the firing ends; elsewhere it takes effect when the
  // timer's entry in the wheel is reached (schedule timers through the wheel's Schedule).
  void Reschedule(int64_t call_after_ms);
  // Reschedule with `delay_ms` - `jitter_ms` / 2 + r, r uniform in [0, jitter_ms].
  void RescheduleWithJitter(int64_t delay_ms, int64_t jitter_ms);
  // RescheduleWithJitter with 50 ms of jitter: between 25 ms early and 25 ms late.
  void RescheduleWithDefaultJitter(int64_t delay_ms);
  // Re-arms the timer like Reschedule under a new schedule and returns it; the caller files
  // it (the wheel's Schedule). Does not wait for a running callback.
  TimerSchedule ScheduleLocked(int64_t call_after_ms);
  // ScheduleLocked with the delay of RescheduleWithJitter, drawn under the same lock.
  TimerSchedule ScheduleLockedWithJitter(int64_t delay_ms, int64_t jitter_ms);
  // Unschedules the timer; entries still in a wheel are dropped when reached. When it
  // returns, no callback of this timer is running, except when called from that callback
  // (so two callbacks must not cancel each other's timers: each would wait for the other).
  void Cancel();

  // Runs the callback when the schedule `generation` is still current and due; `posted_ns`
  // is the steady clock when the firing was posted. Sleeps up to 999 ms when slightly early;
  // 1000 ms or more early it only counts the early firing. Waits for a callback of this
  // timer still running on another thread. Returns the schedule the caller must file next:
  // the same one after an early firing, the firing's own when the callback re-armed it with
  // Reschedule, or nothing.
  // An exception from the callback ends the process through
  // HandleUncaughtExceptionsAndMaybeExit.
  TimerSchedule Fire(int64_t posted_ns, uint64_t generation);
  // Fires the current schedule.
  TimerSchedule Fire(int64_t posted_ns) { return Fire(posted_ns, GetGeneration()); }

  // Uniform in [0, jitter_ms] from the timer's own generator (0 for a jitter of 0 or less).
  int64_t DrawJitter(int64_t jitter_ms);

  // The current schedule.
  TimerSchedule GetSchedule();
  // Whether `generation` is still the timer's current schedule.
  bool IsCurrent(uint64_t generation) const { return GetGeneration() == generation; }
  // The coarse steady time in ms at which the timer is due; 0 when not scheduled.
  int64_t GetNextDueMs() const { return next_due_ms_.load(std::memory_order_acquire); }
  bool IsCancelled() const { return GetNextDueMs() == 0; }
  // Scheduled and due before `time_ms`.
  bool IsDueBefore(int64_t time_ms) const {
    int64_t due = GetNextDueMs();
    return 0 < due && due < time_ms;
  }
  Executor* GetExecutor() const { return executor_; }
  bool IsNonBlocking() const { return non_blocking_; }
  std::string GetName() const { return name_; }
  const char* name() const { return name_; }

 private:
  uint64_t GetGeneration() const { return generation_.load(std::memory_order_acquire); }
  // Stores the due time (0: none) and keeps "/timer/active" equal to the number of scheduled
  // timers. Caller holds mutex_.
  void SetNextDueMsUnmutexed(int64_t due_ms);
  // Starts a new schedule; returns its generation. Caller holds mutex_, after setting the due
  // time, so that whoever sees the new generation also sees its due time.
  uint64_t NewScheduleUnmutexed();
  // Caller holds mutex_.
  void RescheduleUnmutexed(int64_t call_after_ms);
  int64_t DrawJitterUnmutexed(int64_t jitter_ms);
  // Caller holds mutex_. `delay_ms` - `jitter_ms` / 2 + a draw in [0, jitter_ms] (a jitter
  // below 0 counts as 0).
  int64_t JitteredDelayUnmutexed(int64_t delay_ms, int64_t jitter_ms);
  // Caller holds mutex_. RescheduleUnmutexed under a new schedule, returned.
  TimerSchedule ScheduleUnmutexed(int64_t call_after_ms);

  const char* const name_;
  const std::function<void()> callback_;
  Executor* const executor_;
  const bool non_blocking_;
  Mutex mutex_;
  ConditionVariable callback_done_;  // waited on with mutex_ for callback_thread_ to clear
  // Seeded from the timer's address; guarded by mutex_. A small generator: a cancelled timer
  // may wait in the wheel until it is reached or swept, and components make many timers.
  std::minstd_rand random_;
  // The thread running the callback, or none; guarded by mutex_.
  std::thread::id callback_thread_;
  // 0: not scheduled. Written under mutex_ before generation_; read without it.
  std::atomic<int64_t> next_due_ms_{0};
  // The current schedule; written under mutex_, read without it.
  std::atomic<uint64_t> generation_{0};
};

// How many times any timer was cancelled in this process: the wheels sweep out the entries of
// cancelled timers after enough of them.
uint64_t CancelledTimerCount();

namespace internal {
// Replaces the sleep of a firing that comes slightly early (SleepMillis by default); null
// restores the default. For tests that drive a fake clock; not thread-safe against firings.
void SetTimerSleepForTesting(void (*sleep_millis)(int64_t millis));
}  // namespace internal

}  // namespace kelvane
