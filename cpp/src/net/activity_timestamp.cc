/*
 * Keeps one atomic time that peer activity overwrites and that staleness checks compare with the
 * current coarse clock.
 */
#include "net/activity_timestamp.h"

#include "time/clock.h"

namespace kelvane {

ActivityTimestamp::ActivityTimestamp() : timestamp_ns_(Clock::Get()->SteadyCoarseNow()) {}

void ActivityTimestamp::Reset() { timestamp_ns_.store(Clock::Get()->SteadyCoarseNow()); }

int64_t ActivityTimestamp::Touch() {
  return timestamp_ns_.exchange(Clock::Get()->SteadyCoarseNow());
}

bool ActivityTimestamp::IsStale(int64_t requests_waiting) const {
  if (requests_waiting <= 0) return false;
  // The comparison is strict: silence of exactly 15 s is not yet stale.
  return Clock::Get()->SteadyCoarseNow() - timestamp_ns_.load() > kStaleAfterNanos;
}

}  // namespace kelvane
