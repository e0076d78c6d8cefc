/*
 * Exercises the mutex, its scoped locks, the condition variable and the reader-writer mutex, both
 * for normal use and for misuse that must end the process. Tests that need a busy mutex go through
 * WhileHeldElsewhere, which parks a second thread on the lock while the caller probes it. The
 * death tests match the text of the failed assertion.
 */
#include "threads/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "base/kelvane_exception.h"

namespace kelvane {
namespace mutex_test {

// Runs `body` on another thread while `mutex` is held there.
template <typename Lock, typename M, typename Body>
void WhileHeldElsewhere(M* mutex, Body body) {
  // The gate mutex guards both flags and is separate from the mutex under test, which stays locked
  // while the holder waits on the gate.
  Mutex gate_mutex;
  ConditionVariable gate;
  bool held = false;
  bool done = false;
  std::thread holder([&] {
    // Taken before held is set, so the body cannot start until the mutex is really locked.
    Lock lock(mutex);
    MutexLock gate_lock(&gate_mutex);
    held = true;
    gate.NotifyAll();
    while (!done) gate.Wait(&gate_lock);
  });
  {
    MutexLock gate_lock(&gate_mutex);
    while (!held) gate.Wait(&gate_lock);
  }
  // Runs on the calling thread without the gate lock. It has to return normally, because the
  // holder waits until done is set below and must then be joined.
  body();
  {
    MutexLock gate_lock(&gate_mutex);
    done = true;
    gate.NotifyAll();
  }
  holder.join();
}

TEST(MutexTest, TryLockReportsBusyAndFree) {
  Mutex mutex;
  WhileHeldElsewhere<MutexLock>(&mutex, [&] { EXPECT_FALSE(mutex.try_lock()); });
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(MutexTest, TryModeLockThrowsWhenBusy) {
  Mutex mutex;
  WhileHeldElsewhere<MutexLock>(&mutex, [&] {
    try {
      MutexLock lock(&mutex, true);
      // FAIL() returns from the lambda only, so the holder is still released and joined.
      FAIL() << "acquired a held mutex";
    } catch (const MutexNotAcquiredException& e) {
      EXPECT_STREQ(e.what(), "Could not acquire lock");
    }
  });
  MutexLock lock(&mutex, "here", true);  // free again: acquired
}

TEST(MutexTest, EarlyUnlockReleasesOnce) {
  Mutex mutex;
  {
    MutexLock lock(&mutex);
    // The lock remembers that it was released, so its destructor leaves the mutex alone.
    lock.unlock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
  }
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(MutexTest, RelockTakesTheMutexAgainForTheScope) {
  Mutex mutex;
  {
    MutexLock lock(&mutex);
    lock.unlock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    lock.relock();
    // Another thread asks, so the answer does not depend on how the mutex treats its own owner.
    std::thread other([&mutex] { EXPECT_FALSE(mutex.try_lock()); });
    other.join();
  }
  // The scope's end gave it back.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(MutexDeathTest, RelockWhileHeldIsFatal) {
  // The statement runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH(
      {
        Mutex mutex;
        MutexLock lock(&mutex);
        lock.relock();
      },
      "Assertion has failed unlocked_: ");
}

TEST(MutexDeathTest, SecondUnlockIsFatal) {
  EXPECT_DEATH(
      {
        Mutex mutex;
        MutexLock lock(&mutex);
        lock.unlock();
        lock.unlock();
      },
      "Assertion has failed !unlocked_: ");
}

TEST(MutexDeathTest, DestroyingAHeldMutexIsFatal) {
  EXPECT_DEATH(
      {
        auto* mutex = new Mutex();
        mutex->lock();
        delete mutex;
      },
      "Assertion has failed result == 0: pthread_mutex_destroy\\(&mutex_\\) returned 16: 16: "
      "Device or resource busy");
}

TEST(MutexTest, GuardAdoptsALockedMutex) {
  Mutex mutex;
  // The guard takes over this lock instead of locking again, and gives it back when its scope
  // ends.
  mutex.lock();
  { MutexGuard guard(&mutex, nullptr); }
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(ConditionVariableTest, TimedWaitTimesOutAndWakes) {
  Mutex mutex;
  ConditionVariable condition;
  {
    MutexLock lock(&mutex);
    // False means the time ran out; zero and negative waits do so without a notification.
    EXPECT_FALSE(condition.WaitForMilliseconds(&lock, 0));
    EXPECT_FALSE(condition.WaitForMilliseconds(&lock, -10));
  }
  // INT64_MAX is how callers say "no limit".
  for (int64_t wait_ms : {int64_t{60000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(wait_ms);
    bool ready = false;
    std::thread notifier([&] {
      MutexLock lock(&mutex);
      ready = true;
      condition.NotifyOne();
    });
    {
      // If the notifier ran first, ready is already true and no wait happens. Otherwise the loop
      // checks the flag again after each wake-up, since waking alone does not prove it was set.
      MutexLock lock(&mutex);
      while (!ready) EXPECT_TRUE(condition.WaitForMilliseconds(&lock, wait_ms));
    }
    notifier.join();
  }
}

TEST(ConditionVariableTest, DeadlineCarriesIntoSeconds) {
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max();
  constexpr time_t kMaxSeconds = std::numeric_limits<time_t>::max();
  // First row: 1 ms is 1000000 ns, and with 999999999 ns that makes 1000999999, so one second
  // carries and 999999 ns remain. A negative wait leaves the start time unchanged. In the last row
  // the seconds would pass the largest time_t, so the deadline stops at that maximum with
  // 999999999 ns.
  struct Case {
    time_t seconds;
    long nanos;
    int64_t millis;
    time_t want_seconds;
    long want_nanos;
  } cases[] = {{10, 999999999, 1, 11, 999999},
               {0, 0, 120000, 120, 0},
               {5, 500000000, 2500, 8, 0},
               {7, 1, -3, 7, 1},
               // No overflow for the longest waits: seconds and nanoseconds add apart.
               {10, 999999999, kMaxMillis, 9223372036854786, 806999999},
               {kMaxSeconds - 5, 500000000, 4000, kMaxSeconds - 1, 500000000},
               {kMaxSeconds - 5, 500000000, 6000, kMaxSeconds, 999999999}};
  for (const Case& c : cases) {
    struct timespec deadline = DeadlineAfterMilliseconds({c.seconds, c.nanos}, c.millis);
    EXPECT_EQ(deadline.tv_sec, c.want_seconds);
    EXPECT_EQ(deadline.tv_nsec, c.want_nanos);
  }
}

TEST(ReaderWriterMutexTest, ReadersShareWritersExclude) {
  ReaderWriterMutex mutex;
  ReaderLock first(&mutex);
  std::thread other([&] { ReaderLock second(&mutex, true); });  // shared: no throw
  other.join();
  std::thread writer([&] { EXPECT_THROW(WriterLock lock(&mutex, true), MutexNotAcquiredException); });
  writer.join();
  // The plain try_lock asks for exclusive access, which the first reader still prevents.
  EXPECT_FALSE(mutex.try_lock());
}

}  // namespace mutex_test
}  // namespace kelvane
