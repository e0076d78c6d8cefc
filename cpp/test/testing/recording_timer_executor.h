// A timer executor for tests: it keeps the schedules of the timers whose names begin with a
// given prefix instead of running them (other timers are dropped), and the test fires them
// on its own thread. Optionally it arms each kept timer for its latest possible due time, so
// that a delay the timer wheel would refuse fails as it would there, and a cancel shows in
// the timer. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "threads/mutex.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"

namespace kelvane::testing {

class RecordingTimerExecutor : public TimerExecutor {
 public:
  struct Entry {
    std::shared_ptr<RegisteredTimer> timer;
    int64_t delay_ms = 0;
    int64_t jitter_ms = 0;
  };
  enum class Arming { kNone, kLatestDueTime };

  RecordingTimerExecutor(std::string name_prefix, Arming arming)
      : name_prefix_(std::move(name_prefix)), arming_(arming) {}

  void Start() override {}
  void Stop() override {}
  void ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                 int64_t delay_ms) override {
    ScheduleWithJitter(timer, delay_ms, 50);
  }
  void ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer, int64_t delay_ms,
                          int64_t jitter_ms) override;
  void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) override {
    ScheduleWithJitter(timer, call_after_ms, 0);
  }
  std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers() override { return {}; }

  // The kept schedules not yet fired, oldest first.
  std::vector<Entry> entries();
  size_t size();
  // Takes the oldest kept schedule and fires its timer now; returns it.
  Entry FireNext();

 private:
  const std::string name_prefix_;
  const Arming arming_;
  Mutex mutex_;
  std::deque<Entry> entries_;  // guarded by mutex_
};

}  // namespace kelvane::testing
