/*
 * Keeps the process's default timer executor in one atomic pointer that owns nothing.
 * SetDefaultTimer and ScopedDefaultTimer replace it through ExchangeDefaultTimer, which starts the
 * new executor, swaps it in and stops the old one. The two conditional functions only compare and
 * swap, so starting and stopping is left to their callers.
 */
#include "threads/timer_executor.h"

#include <atomic>

#include "util/logging.h"

namespace kelvane {
namespace {

std::atomic<TimerExecutor*> default_timer{nullptr};

}  // namespace

namespace internal {

TimerExecutor* ExchangeDefaultTimer(TimerExecutor* timer_executor) {
  // Started before the swap, so a thread that loads the new default finds it already started.
  if (timer_executor != nullptr) timer_executor->Start();
  TimerExecutor* replaced = default_timer.exchange(timer_executor);
  // Setting the current default again must leave it running, hence the second test.
  if (replaced != nullptr && replaced != timer_executor) replaced->Stop();
  return replaced;
}

void ClearDefaultTimerIf(TimerExecutor* timer_executor) {
  TimerExecutor* expected = timer_executor;
  default_timer.compare_exchange_strong(expected, nullptr);
}

bool InstallDefaultTimerIfUnset(TimerExecutor* timer_executor) {
  TimerExecutor* expected = nullptr;
  return default_timer.compare_exchange_strong(expected, timer_executor);
}

}  // namespace internal

void SetDefaultTimer(TimerExecutor* timer_executor) {
  internal::ExchangeDefaultTimer(timer_executor);
}

TimerExecutor* GetDefaultTimerIfSet() { return default_timer.load(); }

ScopedDefaultTimer::ScopedDefaultTimer(TimerExecutor* timer_executor)
    : timer_executor_(timer_executor), previous_timer_(GetDefaultTimerIfSet()) {
  internal::ExchangeDefaultTimer(timer_executor_);
}

ScopedDefaultTimer::~ScopedDefaultTimer() {
  // Asked without building the process-wide wheel unless the check fails anyway.
  if (GetDefaultTimerIfSet() != timer_executor_) {
    KCHECK(GetDefaultTimer() == timer_executor_) << "Default timer changed unexpectedly";
  }
  // A null previous default leaves the process without one; otherwise the previous executor is
  // started again, so it has to outlive this scope.
  internal::ExchangeDefaultTimer(previous_timer_);
}

}  // namespace kelvane
