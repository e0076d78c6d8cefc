#include "threads/concurrent_hashmap_stripe_lock.h"

#include "threads/futex_word.h"

namespace kelvane {
namespace {

// Busy-waiting rounds before sleeping: 1, 2, 4, 8 and then 16 pauses per round, a few
// microseconds in all, longer than a stripe is normally held.
constexpr int kSpinRounds = 12;

void SpinPause(int round) {
  const int pauses = round < 4 ? 1 << round : 16;
  for (int i = 0; i < pauses; ++i) __builtin_ia32_pause();
}

}  // namespace

bool ConcurrentHashmapStripeLock::try_lock() {
  uint32_t state = state_.load(std::memory_order_relaxed);
  if ((state & (kWriter | kReaderMask)) != 0) return false;
  return state_.compare_exchange_strong(state, (state | kWriter) & ~kWriterWaiting,
                                        std::memory_order_acquire, std::memory_order_relaxed);
}

bool ConcurrentHashmapStripeLock::try_lock_shared() {
  uint32_t state = state_.load(std::memory_order_relaxed);
  while ((state & (kWriter | kWriterWaiting)) == 0) {
    if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void ConcurrentHashmapStripeLock::LockSlow() {
  int round = 0;
  for (;;) {
    uint32_t state = state_.load(std::memory_order_relaxed);
    if ((state & (kWriter | kReaderMask)) == 0) {
      // Taking the lock ends this writer's wait; another waiting writer raises the flag again.
      if (state_.compare_exchange_weak(state, (state | kWriter) & ~kWriterWaiting,
                                       std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if ((state & kWriterWaiting) == 0) {
      state_.compare_exchange_weak(state, state | kWriterWaiting, std::memory_order_relaxed);
      continue;
    }
    if (round < kSpinRounds) {
      SpinPause(round++);
      continue;
    }
    Sleep(state);
  }
}

void ConcurrentHashmapStripeLock::LockSharedSlow() {
  int round = 0;
  for (;;) {
    uint32_t state = state_.load(std::memory_order_relaxed);
    if ((state & (kWriter | kWriterWaiting)) == 0) {
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (round < kSpinRounds) {
      SpinPause(round++);
      continue;
    }
    Sleep(state);
  }
}

void ConcurrentHashmapStripeLock::WakeAfterLastReader() {
  state_.fetch_and(~kSleepers, std::memory_order_relaxed);
  WakeAll();
}

void ConcurrentHashmapStripeLock::Sleep(uint32_t state) {
  if ((state & kSleepers) == 0) {
    // Whoever releases the lock next sees the flag and wakes us; a changed word means the
    // lock moved on and the caller looks again.
    if (!state_.compare_exchange_strong(state, state | kSleepers, std::memory_order_relaxed)) {
      return;
    }
    state |= kSleepers;
  }
  // Returns at once when the word no longer holds `state`.
  FutexSleep(&state_, state);
}

void ConcurrentHashmapStripeLock::WakeAll() {
  FutexWakeAll(&state_);
}

}  // namespace kelvane
