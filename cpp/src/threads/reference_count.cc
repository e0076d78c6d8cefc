/*
 * Packs a reference count and a sleepers flag into one atomic word and lets threads sleep on that
 * word until the count is 0. Waiters set the flag before they sleep; the decrease that ends the
 * count clears it in the same step and wakes them. Waits look at the word again after a sleep,
 * because it may end early.
 */
#include "threads/reference_count.h"

#include <time.h>

#include "base/backtrace.h"
#include "threads/futex_word.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

ReferenceCount::~ReferenceCount() {
  const uint32_t count = state_.load(std::memory_order_relaxed) & kCountMask;
  KCHECK_AS(count == 0, "references_ == 0") << count << ":\n" << DumpStackString();
}

int32_t ReferenceCount::Increase() {
  const uint32_t old = state_.fetch_add(1, std::memory_order_acq_rel);
  return static_cast<int32_t>((old & kCountMask) + 1);
}

bool ReferenceCount::Decrease() {
  // Taken before the count can reach 0: after that a waiter may destroy the object, so the wake
  // below uses only this address.
  std::atomic<uint32_t>* const word = &state_;
  uint32_t state = state_.load(std::memory_order_relaxed);
  uint32_t next = 0;
  do {
    KCHECK_AS((state & kCountMask) != 0, "references_ >= 0") << DumpStackString();
    // The last reference clears the sleepers flag with the count: no later access.
    next = (state & kCountMask) == 1 ? 0 : state - 1;
  } while (!state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
  if (next != 0) return false;
  // `state` still holds the word from before the exchange: with the flag set and a count of 1, the
  // word became 0 and the sleepers are woken here.
  if ((state & kSleepers) != 0) FutexWakeAll(word);
  return true;
}

void ReferenceCount::DecreaseAndWaitForNoReferences() {
  if (!Decrease()) WaitForNoReferences();
}

void ReferenceCount::SleepWhile(uint32_t state, int64_t timeout_ms) {
  if ((state & kSleepers) == 0) {
    // Whoever ends the count sees the flag and wakes us; a changed word means the count moved
    // and the caller looks again.
    if (!state_.compare_exchange_strong(state, state | kSleepers, std::memory_order_relaxed)) {
      return;
    }
    state |= kSleepers;
  }
  struct timespec timeout;
  if (timeout_ms >= 0) {
    timeout.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    // 1500 ms become 1 s and 500000000 ns.
    timeout.tv_nsec = static_cast<long>((timeout_ms % 1000) * 1000000);
  }
  // A futex sleeps only if the word still holds `state`, so a decrease made just before is not
  // missed.
  FutexSleep(&state_, state, timeout_ms >= 0 ? &timeout : nullptr);
}

void ReferenceCount::WaitForNoReferences() {
  uint32_t state = state_.load(std::memory_order_acquire);
  while ((state & kCountMask) != 0) {
    SleepWhile(state, -1);
    state = state_.load(std::memory_order_acquire);
  }
}

bool ReferenceCount::WaitForNoReferencesWithTimeout(int64_t timeout_ms) {
  if (timeout_ms <= 0) return false;
  const int64_t start = Clock::Get()->GetSteadyCoarseMillis();
  int64_t remaining = timeout_ms;
  uint32_t state = state_.load(std::memory_order_acquire);
  while (remaining > 0) {
    if ((state & kCountMask) == 0) return true;
    SleepWhile(state, remaining);
    state = state_.load(std::memory_order_acquire);
    // Measured from the start, so early wakes do not lengthen the total wait.
    remaining = timeout_ms - (Clock::Get()->GetSteadyCoarseMillis() - start);
  }
  // A count that reached zero during the last wait is no time-out.
  return (state & kCountMask) == 0;
}

bool ReferenceCount::HasReferences() {
  return (state_.load(std::memory_order_acquire) & kCountMask) != 0;
}

int32_t ReferenceCount::GetReferences() {
  return static_cast<int32_t>(state_.load(std::memory_order_acquire) & kCountMask);
}

}  // namespace kelvane
