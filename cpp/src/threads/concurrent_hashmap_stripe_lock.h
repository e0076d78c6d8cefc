// The lock of one stripe of a `ConcurrentHashmap`: a reader-writer lock in one 32-bit word.
// Readers share it; a waiting writer holds new readers back so that it is not starved; a
// thread that finds it busy spins briefly (critical sections are a chain walk) and only
// then sleeps in the kernel. Not recursive. Owned by its map; all methods are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvane {

class ConcurrentHashmapStripeLock {
 public:
  ConcurrentHashmapStripeLock() = default;
  ConcurrentHashmapStripeLock(const ConcurrentHashmapStripeLock&) = delete;
  ConcurrentHashmapStripeLock& operator=(const ConcurrentHashmapStripeLock&) = delete;

  // Exclusive.
  void lock() {
    uint32_t expected = 0;
    if (!state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      LockSlow();
    }
  }
  bool try_lock();
  void unlock() {
    const uint32_t before = state_.fetch_and(~(kWriter | kSleepers), std::memory_order_release);
    if ((before & kSleepers) != 0) WakeAll();
  }

  // Shared with other readers.
  void lock_shared() {
    uint32_t state = state_.load(std::memory_order_relaxed);
    if ((state & (kWriter | kWriterWaiting)) != 0 ||
        !state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      LockSharedSlow();
    }
  }
  bool try_lock_shared();
  void unlock_shared() {
    const uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    if ((before & kReaderMask) == 1 && (before & kSleepers) != 0) WakeAfterLastReader();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;         // held exclusively
  static constexpr uint32_t kWriterWaiting = 1u << 30;  // new readers wait
  static constexpr uint32_t kSleepers = 1u << 29;       // a thread sleeps on the word
  static constexpr uint32_t kReaderMask = kSleepers - 1;

  void LockSlow();
  void LockSharedSlow();
  void WakeAfterLastReader();
  // Sets kSleepers on `state` (which shows the lock busy) and sleeps until the word changes.
  void Sleep(uint32_t state);
  void WakeAll();

  std::atomic<uint32_t> state_{0};
};

}  // namespace kelvane
