// The process-wide global clock, which agrees with the registry's clock: the coarse
// monotonic clock plus one offset in milliseconds. Until the offset is synchronised with the
// registry it is the wall clock minus the monotonic clock as read when the instance was
// built, so global time runs as the wall clock of that moment carried forward by the
// monotonic clock. One instance, created on first use and never destroyed (timers and I/O
// threads may read it while the process exits). All methods are thread-safe and lock-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvane {

class TimeSync {
 public:
  // Builds the instance on first use (thread-safe).
  static TimeSync* GetInstance();

  // Coarse monotonic ms plus the offset.
  int64_t GetGlobalTimeMs() const;
  // GetGlobalTimeMs / 1000, truncated toward zero.
  int64_t GetGlobalTimeS() const;
  // The coarse monotonic time in ms at which the clock shows `global_ms`.
  int64_t GlobalToLocalTimeMs(int64_t global_ms) const;

  ~TimeSync() = default;
  TimeSync(const TimeSync&) = delete;
  TimeSync& operator=(const TimeSync&) = delete;

 private:
  friend class TimeSyncTestPeer;

  // Reads the process clock: the monotonic time first, then the wall clock.
  TimeSync();

  // Global time minus coarse monotonic time, in ms.
  std::atomic<int64_t> offset_ms_;
};

}  // namespace kelvane
