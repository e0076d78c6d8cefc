// `BackOff`: the interruptible wait between two attempts of an erasure-coding operation that
// could not reach enough devices (and between throttled rounds of a lease negotiation).
#pragma once

#include <string>

namespace kelvane {

// Waits `delay_s` seconds (nothing for a delay of 0 or less) and returns the next delay,
// min(1.5 x `delay_s`, 60). The wait is cut into slices of at most one second; after each
// slice an interruption of the current operation throws PosixErrorException EINTR
// "Operation interrupted " + `message`. While waiting, the gauge "waiting_for_devices" is
// raised by one (lowered again on every way out); "waited_for_devices" counts the call.
float BackOff(const std::string& message, float delay_s);
// As above; checks for interruption only when `interruptible`.
float BackOff(const std::string& message, bool interruptible, float delay_s);

}  // namespace kelvane
