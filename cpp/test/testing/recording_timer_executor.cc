/*
 * Captures timers instead of running them, so that a test fires them by hand, oldest first.
 */
#include "testing/recording_timer_executor.h"

#include <gtest/gtest.h>

#include "time/clock.h"

namespace kelvane::testing {

void RecordingTimerExecutor::ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                                int64_t delay_ms, int64_t jitter_ms) {
  // Timers whose name lacks the prefix are dropped: neither armed nor recorded.
  if (!timer->GetName().starts_with(name_prefix_)) return;
  // This is the top of the jitter range: a delay of 1000 with jitter 200 gives 1000 - 100 + 200 =
  // 1100.
  if (arming_ == Arming::kLatestDueTime) timer->ScheduleLocked(delay_ms - jitter_ms / 2 + jitter_ms);
  MutexLock lock(&mutex_);
  entries_.push_back({timer, delay_ms, jitter_ms});
}

std::vector<RecordingTimerExecutor::Entry> RecordingTimerExecutor::entries() {
  MutexLock lock(&mutex_);
  return {entries_.begin(), entries_.end()};
}

size_t RecordingTimerExecutor::size() {
  MutexLock lock(&mutex_);
  return entries_.size();
}

RecordingTimerExecutor::Entry RecordingTimerExecutor::FireNext() {
  Entry entry;
  {
    // The lock ends with this block, before Fire, so a timer that schedules itself again can enter
    // ScheduleWithJitter without deadlock.
    MutexLock lock(&mutex_);
    EXPECT_FALSE(entries_.empty());
    if (entries_.empty()) return {};
    entry = entries_.front();
    entries_.pop_front();
  }
  // Fire is given the generation of this fresh schedule, not one from an earlier arming.
  const TimerSchedule schedule = entry.timer->ScheduleLocked(0);
  entry.timer->Fire(Clock::Get()->SteadyNow(), schedule.generation);
  return entry;
}

}  // namespace kelvane::testing
