// A counting semaphore over a process-private POSIX unnamed semaphore, used as a stop signal:
// the last user posts it and the stopping code waits on it. Owned by the component it stops;
// Post and Wait are thread-safe; the object must outlive its last waiter.
#pragma once

#include <semaphore.h>

#include <cstdint>

namespace kelvane {

class Semaphore {
 public:
  explicit Semaphore(uint32_t initial_count);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Raises the count; a failure (count overflow) is fatal.
  void Post();
  // Blocks until the count is above zero, then takes one. Interrupted waits are repeated.
  void Wait();

 private:
  sem_t semaphore_;
};

}  // namespace kelvane
