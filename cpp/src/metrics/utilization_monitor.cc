/*
 * Measures busy time from the moments when the count of activities leaves and returns to zero.
 * Enter stamps the start of a period, Leave adds its length to a running total, and Refresh turns
 * the growth of that total since the last call into a smoothed share. ScopedUtilization pairs the
 * two calls for one holder.
 */
#include "metrics/utilization_monitor.h"

#include <utility>

#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Beyond this a busy time no longer scales to 1/1024 units exactly (2^53 - 2).
constexpr int64_t kMaxBusyDelta = 9007199254740990;
constexpr int64_t kFullyBusy = int64_t{1} << UtilizationMonitor::FractionBits;

}  // namespace

void UtilizationMonitor::Enter() {
  int32_t old = active_.fetch_add(1);
  // Both stamps start at 0, so the first activity passes the second test and opens a period.
  if (old <= 0 && busy_until_.load() >= busy_since_.load()) {
    busy_since_.store(Clock::Get()->GetSteadyNanos());
  }
}

void UtilizationMonitor::Leave() {
  int32_t old = active_.fetch_sub(1);
  // The equal case counts as open here, since a period may start at the very clock reading at
  // which the previous one ended.
  if (old <= 1 && busy_until_.load() <= busy_since_.load()) {
    int64_t now = Clock::Get()->GetSteadyNanos();
    busy_until_.store(now);
    busy_ns_.fetch_add(now - busy_since_.load());
  }
}

void UtilizationMonitor::Refresh() {
  const int64_t now = Clock::Get()->GetSteadyNanos();
  if (now == last_refresh_) {
    KLOG_WARNING << "UtilizationMonitor::Refresh called too fast, ignoring refresh";
    return;
  }
  // Count an open busy period up to now; it goes on from now.
  int64_t since = busy_since_.load();
  if (busy_until_.load() < since) {
    busy_ns_.fetch_add(now - since);
    busy_since_.store(now);
  }
  const int64_t interval = now - last_refresh_;
  const int64_t busy_ns = busy_ns_.load();
  const int64_t delta = busy_ns - busy_ns_at_refresh_;
  if (delta >= 0 && delta <= kMaxBusyDelta) {
    // Adding half the interval rounds to nearest: 500 ns busy out of 1000 gives 512500 / 1000 =
    // 512.
    const int64_t sample = (delta * kFullyBusy + interval / 2) / interval;
    // As unsigned, a negative sample becomes huge, so one comparison checks both ends of 0 to
    // 1024.
    if (static_cast<uint64_t>(sample) <= static_cast<uint64_t>(kFullyBusy)) {
      // From 0, two fully busy samples give 819 and then 983; the 2 rounds the division by 5.
      utilization_.store((utilization_.load() + 4 * sample + 2) / 5);
    }
  }
  // Moves on even when the sample was dropped, so the next one covers only its own interval.
  last_refresh_ = now;
  busy_ns_at_refresh_ = busy_ns;
}

ScopedUtilization::ScopedUtilization(UtilizationMonitor* monitor) : monitor_(monitor) {
  if (monitor_ != nullptr) monitor_->Enter();
}

ScopedUtilization::ScopedUtilization(ScopedUtilization&& other) noexcept
    : monitor_(std::exchange(other.monitor_, nullptr)) {}

ScopedUtilization& ScopedUtilization::operator=(ScopedUtilization&& other) noexcept {
  if (this != &other) {
    UtilizationMonitor* incoming = std::exchange(other.monitor_, nullptr);
    if (monitor_ != nullptr) monitor_->Leave();
    monitor_ = incoming;
  }
  return *this;
}

ScopedUtilization::~ScopedUtilization() {
  if (monitor_ != nullptr) monitor_->Leave();
}

void ScopedUtilization::Adopt(UtilizationMonitor* monitor) {
  // When both monitors are the same, this drops the count of the old activity and keeps that of
  // the adopted one.
  if (monitor_ != nullptr) monitor_->Leave();
  monitor_ = monitor;
}

}  // namespace kelvane
