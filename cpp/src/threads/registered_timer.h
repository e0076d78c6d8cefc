// One named job of periodic or delayed work: a callback, its next due time and its pool.
// Owned by components through shared pointers and scheduled on a `TimerExecutor`; a callback
// that wants to run again re-arms its own timer. The due time is atomic; `mutex_` serialises
// re-arming, cancelling and firing (held while the callback runs). Jittered re-arming of one
// timer from several threads at once is not supported (the generator takes no lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "threads/mutex.h"

namespace kelvane {

class Executor;

inline constexpr int64_t kSecondsInDay = 86400;
inline constexpr int64_t kSecondsInMilliseconds = 1000;
// The longest delay a timer accepts: one day less one millisecond.
inline constexpr int64_t kMaxTimerDelayMs = kSecondsInDay * kSecondsInMilliseconds - 1;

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

  // Makes the timer due `call_after_ms` from now (at once for 0 or less); a delay above
  // kMaxTimerDelayMs is fatal. Takes no lock: call it from the timer's own callback or with
  // the timer's mutex held (ScheduleLocked). It does not put the timer into a wheel.
  void Reschedule(int64_t call_after_ms);
  // Reschedule with `delay_ms` - `jitter_ms` / 2 + r, r uniform in [0, jitter_ms].
  void RescheduleWithJitter(int64_t delay_ms, int64_t jitter_ms);
  // RescheduleWithJitter with 50 ms of jitter: between 25 ms early and 25 ms late.
  void RescheduleWithDefaultJitter(int64_t delay_ms);
  // Reschedule under the timer's mutex; waits for a running callback of this timer. Never
  // call it from the timer's own callback.
  void ScheduleLocked(int64_t call_after_ms);
  // Unschedules the timer under its mutex; entries still in a wheel are dropped when reached.
  // Waits for a running callback of this timer; never call it from that callback.
  void Cancel();

  // Runs the callback when the timer is due, for the wheel's firing task; `posted_ns` is the
  // steady clock when the firing was posted. Sleeps up to 999 ms when slightly early; 1000 ms
  // or more early it only counts the early firing. An exception from the callback ends the
  // process through HandleUncaughtExceptionsAndMaybeExit.
  void Fire(int64_t posted_ns);

  // Uniform in [0, jitter_ms] from the timer's own generator (0 for a jitter of 0 or less).
  int64_t DrawJitter(int64_t jitter_ms);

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
  // Stores the due time and keeps "/timer/active" equal to the number of scheduled timers.
  void SetNextDueMs(int64_t due_ms);

  const char* const name_;
  const std::function<void()> callback_;
  Executor* const executor_;
  const bool non_blocking_;
  std::mt19937 random_;  // seeded from the timer's address; used without a lock
  Mutex mutex_;          // held while re-arming by Schedule, cancelling and firing
  // 0: not scheduled. Written under mutex_ (or by the callback, which Fire runs under it);
  // read without it.
  std::atomic<int64_t> next_due_ms_{0};
};

namespace internal {
// Replaces the sleep of a firing that comes slightly early (SleepMillis by default); null
// restores the default. For tests that drive a fake clock; not thread-safe against firings.
void SetTimerSleepForTesting(void (*sleep_millis)(int64_t millis));
}  // namespace internal

}  // namespace kelvane
