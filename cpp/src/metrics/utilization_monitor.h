// `UtilizationMonitor` estimates how busy a resource is: the share of wall time in which at
// least one activity was in progress, smoothed over refreshes, in units of 1/1024. Only the
// idle/busy transitions are timed. `ScopedUtilization` ties one activity to a scope and can
// hand it on to an asynchronous completion. A monitor is owned by its resource (a pool
// worker, a connection). Enter and Leave are lock-free and may run on any thread; Refresh
// must be called by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvane {

class UtilizationMonitor {
 public:
  static constexpr int FractionBits = 10;

  UtilizationMonitor() = default;
  UtilizationMonitor(const UtilizationMonitor&) = delete;
  UtilizationMonitor& operator=(const UtilizationMonitor&) = delete;

  // Starts one activity; the first one starts a busy period.
  void Enter();
  // Ends one activity; the last one ends the busy period.
  void Leave();
  // Takes a sample of the busy share since the previous refresh and folds it into the
  // smoothed value (the new sample weighs 4/5). A refresh at the same clock reading as the
  // previous one logs a warning and changes nothing; an implausible sample is dropped.
  void Refresh();

  // The smoothed busy share, 0 (idle) to 1024 (busy all the time).
  int64_t GetUtilization() const { return utilization_.load(std::memory_order_relaxed); }
  double GetUtilizationFraction() const {
    return static_cast<double>(GetUtilization()) / (1 << FractionBits);
  }
  // The activities now in progress.
  int32_t active() const { return active_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> active_{0};
  std::atomic<int64_t> busy_ns_{0};
  // A busy period is open while busy_since_ is later than busy_until_ (steady ns).
  std::atomic<int64_t> busy_since_{0};
  std::atomic<int64_t> busy_until_{0};
  int64_t busy_ns_at_refresh_ = 0;  // touched by Refresh only
  int64_t last_refresh_ = 0;        // touched by Refresh only
  std::atomic<int64_t> utilization_{0};
};

// Holds one activity of a monitor, or nothing. Leaves the monitor when destroyed while it
// holds an activity. Move-only; not thread-safe (one owner at a time).
class ScopedUtilization {
 public:
  ScopedUtilization() = default;
  // Enters `monitor`; a null monitor holds nothing.
  explicit ScopedUtilization(UtilizationMonitor* monitor);
  ScopedUtilization(ScopedUtilization&& other) noexcept;
  // Leaves the activity held so far, then takes over `other`'s.
  ScopedUtilization& operator=(ScopedUtilization&& other) noexcept;
  ~ScopedUtilization();

  // Forgets the activity without leaving it, for a holder that will Adopt it elsewhere.
  void Release() { monitor_ = nullptr; }
  // Takes over an activity of `monitor` entered elsewhere, without entering. An activity
  // held so far is left first.
  void Adopt(UtilizationMonitor* monitor);

 private:
  UtilizationMonitor* monitor_ = nullptr;  // not owned; outlives the holder
};

}  // namespace kelvane
