#include "threads/semaphore.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process_util.h"
#include "testing/thread_state.h"

namespace kelvane {
namespace semaphore_test {

using testing::ThreadState;

// A thread that waits on the semaphore once; it can be observed blocking there.
class Waiter {
 public:
  explicit Waiter(Semaphore* semaphore)
      : thread_([this, semaphore] {
          tid_.store(GetTid());
          semaphore->Wait();
          returned_.store(true);
        }) {}
  ~Waiter() { thread_.join(); }

  // Returns once the thread sleeps in the kernel or has returned from Wait.
  void AwaitBlockedOrReturned() {
    while (tid_.load() == 0) std::this_thread::yield();
    while (!returned_.load() && ThreadState(tid_.load()) != 'S') std::this_thread::yield();
  }

  bool returned() const { return returned_.load(); }
  pthread_t handle() { return thread_.native_handle(); }

 private:
  std::atomic<int> tid_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

TEST(SemaphoreTest, WaitBlocksUntilPost) {
  Semaphore semaphore(0);
  {
    Waiter waiter(&semaphore);
    waiter.AwaitBlockedOrReturned();
    EXPECT_FALSE(waiter.returned());
    semaphore.Post();
  }
}

TEST(SemaphoreTest, InitialCountIsTakenWithoutBlocking) {
  Semaphore semaphore(2);
  semaphore.Wait();
  semaphore.Wait();
  {
    Waiter waiter(&semaphore);
    waiter.AwaitBlockedOrReturned();
    EXPECT_FALSE(waiter.returned());
    semaphore.Post();
  }
}

std::atomic<int> signals_handled{0};

TEST(SemaphoreTest, SignalDoesNotEndTheWait) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = [](int) { signals_handled.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the signal interrupts sem_wait with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  Semaphore semaphore(0);
  {
    Waiter waiter(&semaphore);
    waiter.AwaitBlockedOrReturned();
    ASSERT_FALSE(waiter.returned());
    int handled_before = signals_handled.load();
    ASSERT_EQ(pthread_kill(waiter.handle(), SIGUSR1), 0);
    while (signals_handled.load() == handled_before) std::this_thread::yield();
    // After the handler the thread either waits again (right) or leaves Wait (wrong).
    waiter.AwaitBlockedOrReturned();
    EXPECT_FALSE(waiter.returned());
    semaphore.Post();
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(SemaphoreDeathTest, PostBeyondTheLargestCountIsFatal) {
  EXPECT_DEATH(
      {
        Semaphore semaphore(SEM_VALUE_MAX);
        semaphore.Post();
      },
      "Assertion has failed post_result == 0: -1");
}

}  // namespace semaphore_test
}  // namespace kelvane
