// The interface through which components schedule their periodic and delayed work
// (`RegisteredTimer`s), and the process's default timer executor, which is built and started
// on first use. Executors keep their own shared pointers to the timers they hold; all
// methods are thread-safe. The default pointer is atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

class RegisteredTimer;

class TimerExecutor {
 public:
  virtual ~TimerExecutor() = default;

  // Starts the run loop; a second Start while it runs changes nothing.
  virtual void Start() = 0;
  // Ends the run loop and returns once it has left; firings already posted still run.
  virtual void Stop() = 0;
  // Schedule with `delay_ms` give or take 25 ms.
  virtual void ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                         int64_t delay_ms) = 0;
  // Schedule with `delay_ms` - `jitter_ms` / 2 + r, r uniform in [0, jitter_ms] from the
  // timer's own generator.
  virtual void ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer, int64_t delay_ms,
                                  int64_t jitter_ms) = 0;
  // Re-arms the timer under a new schedule and files it; an entry or firing of its previous
  // schedule is dropped. A delay above one day less 1 ms is fatal. Does not wait for a
  // running callback of the timer, so callbacks may call it for any timer.
  virtual void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) = 0;
  // (name, next due ms) of the timers held, for the status page.
  virtual std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers() = 0;
};

// The current default; on first use builds and starts the process-wide wheel (pools "timer"
// and "nbtimer") and installs it unless another default was set meanwhile. That wheel is
// never destroyed, so late callers during exit still get a working executor.
TimerExecutor* GetDefaultTimer();
// Starts `timer_executor` (may be null), makes it the default and stops the one it replaced.
void SetDefaultTimer(TimerExecutor* timer_executor);
// The current default, or null; builds nothing.
TimerExecutor* GetDefaultTimerIfSet();

// Installs a timer executor as the default for a scope and puts the previous one back at
// its end (both started when installed, the replaced one stopped). The default must still
// be this scope's executor at the end (fatal otherwise). Not owned.
class ScopedDefaultTimer {
 public:
  explicit ScopedDefaultTimer(TimerExecutor* timer_executor);
  ~ScopedDefaultTimer();
  ScopedDefaultTimer(const ScopedDefaultTimer&) = delete;
  ScopedDefaultTimer& operator=(const ScopedDefaultTimer&) = delete;

 private:
  TimerExecutor* const timer_executor_;
  TimerExecutor* const previous_timer_;
};

namespace internal {
// Swaps `timer_executor` in as the default after starting it, stops what it replaced and
// returns that.
TimerExecutor* ExchangeDefaultTimer(TimerExecutor* timer_executor);
// Clears the default when it is `timer_executor`, for an executor being destroyed.
void ClearDefaultTimerIf(TimerExecutor* timer_executor);
// Installs `timer_executor` when there is no default yet; true when it did.
bool InstallDefaultTimerIfUnset(TimerExecutor* timer_executor);
}  // namespace internal

}  // namespace kelvane
