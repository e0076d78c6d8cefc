// The time of a metadata-cache test: a FakeClock for the scope, and a default timer that only
// records what is scheduled on it, so the cache's cleanup runs only when the test fires it.
// For the test's main thread.
#pragma once

#include <cstdint>

#include "testing/recording_timer_executor.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane::testing {

class MetadataCacheTestTime {
 public:
  explicit MetadataCacheTestTime(int64_t start_ms) { FakeClock::SetMillis(start_ms); }
  MetadataCacheTestTime(const MetadataCacheTestTime&) = delete;
  MetadataCacheTestTime& operator=(const MetadataCacheTestTime&) = delete;

  RecordingTimerExecutor& timer_executor() { return timer_executor_; }

 private:
  struct ClockScope {
    ClockScope() { FakeClock::Install(); }
    ~ClockScope() { FakeClock::Shutdown(); }
  };

  // Declared first so that the clock outlives the timers.
  ClockScope clock_;
  RecordingTimerExecutor timer_executor_{"LowlevelMetadataCache::",
                                         RecordingTimerExecutor::Arming::kLatestDueTime};
  ScopedDefaultTimer default_timer_{&timer_executor_};
};

}  // namespace kelvane::testing
