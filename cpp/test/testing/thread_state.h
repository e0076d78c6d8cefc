// The kernel's view of a thread of this process, for tests that must know that another thread
// is blocked (asleep in the kernel) before they release it, without sleeping themselves.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace kelvane::testing {

// The scheduler state letter of thread `tid` of this process ('S' while it sleeps, '?' when it
// cannot be read, e.g. after the thread ended).
char ThreadState(int tid);

// Runs `work` on its own thread; the test can wait until that thread blocks or is done.
// Joined by the destructor.
class Worker {
 public:
  explicit Worker(std::function<void()> work);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Returns once the thread sleeps in the kernel or has finished its work.
  void AwaitBlockedOrReturned();
  bool returned() const { return returned_.load(); }
  void Join();

 private:
  std::atomic<int> tid_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

}  // namespace kelvane::testing
