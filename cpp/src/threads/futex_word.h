// Futex calls on a 32-bit atomic word, private to the process: a sleep that returns at once
// when the word no longer holds the value it was given, and a wake of one or of every sleeper.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace kelvane {

inline uint32_t* FutexWord(std::atomic<uint32_t>* word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(word);
}

// Sleeps while `*word` holds `expected`, at most `timeout` (relative) when not null; may
// wake early.
inline void FutexSleep(std::atomic<uint32_t>* word, uint32_t expected,
                       const struct timespec* timeout = nullptr) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// Both wakes name only the address: the word may be gone by now, which the kernel does not
// mind.
inline void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
inline void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace kelvane
