// A count of users of a shared activity that an owner waits on until it drops to zero.
// Owned by the component whose activity it counts; all methods are thread-safe.
#pragma once

#include <cstdint>

#include "threads/mutex.h"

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
  Mutex mutex_;
  ConditionVariable cv_;
  int32_t references_ = 0;  // guarded by mutex_
};

}  // namespace kelvane
