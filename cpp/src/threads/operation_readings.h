// Steady-clock readings (nanoseconds of the process clock) that the layers of one adapter
// operation hand to each other on the calling thread, so that a read of a few bytes does not
// read the clock once per layer. Each value is thread-local and only ever holds a reading of
// this thread; 0 means "none, read the clock yourself".
//
// - The offered start: the entry reading of an adapter read, offered by its watchdog frame
//   from the operation's start until its end, to the open-file record's access stamp and to
//   the file's read-latency timer (which takes it, so a second read inside the same operation
//   times itself). Offered only where the body goes straight to the file's I/O.
// - The offered end: the end reading of the timer that took the offered start, so that the
//   offering frame, which the I/O's timer spans but for the argument checks and the unwinding,
//   ends the operation at the same instant instead of reading the clock again. Cleared by the
//   frame when it offers.
// - The latest end: the end reading of the last latency timer that finished on this thread.
//   A consumer that needs a reading taken after some point clears it at that point and uses
//   it afterwards when a timer refilled it.
#pragma once

#include <cstdint>

namespace kelvane {

struct OperationReadings {
  int64_t offered_start_ns = 0;
  int64_t offered_end_ns = 0;
  int64_t latest_end_ns = 0;
};

inline constinit thread_local OperationReadings operation_readings{};

// The offered start, cleared: the caller is its last user.
inline int64_t TakeOfferedStartNanos() {
  const int64_t start = operation_readings.offered_start_ns;
  operation_readings.offered_start_ns = 0;
  return start;
}

}  // namespace kelvane
