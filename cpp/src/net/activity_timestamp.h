// `ActivityTimestamp`: the last time a connection heard from its peer, in nanoseconds of the
// coarse monotonic clock, so that a peer that stopped answering is noticed. Every operation is
// a single atomic load, store or exchange: the sending path, the receiving path and periodic
// checks may share one time stamp without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvane {

class ActivityTimestamp {
 public:
  static constexpr int64_t kStaleAfterNanos = 15'000'000'000;

  ActivityTimestamp();

  // Stores the current time.
  void Reset();
  // Stores the current time and returns the previous one.
  int64_t Touch();
  // With requests waiting for an answer, true when nothing happened for more than 15 s.
  bool IsStale(int64_t requests_waiting) const;
  int64_t Get() const { return timestamp_ns_.load(); }

 private:
  std::atomic<int64_t> timestamp_ns_;
};

}  // namespace kelvane
