#include "ec/ec_back_off.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "ec/ec_options.h"
#include "threads/operation_context.h"

namespace kelvane {

namespace {

constexpr float kEcMaxBackOffDelayS = 60.0f;
constexpr float kEcBackOffFactor = 1.5f;

}  // namespace

float BackOff(const std::string& message, float delay_s) {
  return BackOff(message, /*interruptible=*/true, delay_s);
}

float BackOff(const std::string& message, bool interruptible, float delay_s) {
  EcMetrics& metrics = GetEcMetrics();
  metrics.waiting_for_devices.IncrementBy(1);
  metrics.waited_for_devices.Increment();
  ScopedCleanup lower_gauge([&metrics] { metrics.waiting_for_devices.DecrementBy(1); });

  // Slices of at most a second, so that an interruption is seen within a second; a delay
  // below a second is still waited (in one slice).
  using Clock = std::chrono::steady_clock;
  const auto total = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(0.0f, delay_s)));
  const Clock::time_point end = Clock::now() + total;
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::seconds(1)));
    if (interruptible && IsCurrentOperationInterrupted()) {
      throw PosixErrorException(EINTR, "Operation interrupted " + message);
    }
  }
  return std::min(delay_s * kEcBackOffFactor, kEcMaxBackOffDelayS);
}

}  // namespace kelvane
