// A count of users of a shared activity that an owner waits on until it drops to zero.
// Owned by the component whose activity it counts; all methods are thread-safe.
//
// One atomic word, no lock: counting is one atomic step, a wait that finds the count at 0
// returns without a system call, and only a decrease to 0 with a thread asleep on the word
// makes a wake call. The decrease to 0 is its last access to the object (the wake call names
// only the address), so the owner may destroy the count as soon as a wait has returned.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvane {

class ReferenceCount {
 public:
  ReferenceCount() = default;
  // The count must be 0 (fatal assertion otherwise).
  ~ReferenceCount();
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;

  // Returns the new count.
  int32_t Increase();
  // True when the count dropped to 0; a count below 0 is fatal.
  bool Decrease();
  void DecreaseAndWaitForNoReferences();
  void WaitForNoReferences();
  // True when the count was seen at 0 within `timeout_ms`; false at once for <= 0.
  bool WaitForNoReferencesWithTimeout(int64_t timeout_ms);
  bool HasReferences();
  int32_t GetReferences();

 private:
  static constexpr uint32_t kSleepers = 1u << 31;
  static constexpr uint32_t kCountMask = kSleepers - 1;

  // Sleeps until the word no longer holds `state` (a count above 0), at most `timeout_ms`
  // when it is not negative; may wake early.
  void SleepWhile(uint32_t state, int64_t timeout_ms);

  // The count in the low 31 bits; kSleepers while a thread sleeps or is about to sleep on the
  // word. The decrease to 0 clears both in one step.
  std::atomic<uint32_t> state_{0};
};

}  // namespace kelvane
