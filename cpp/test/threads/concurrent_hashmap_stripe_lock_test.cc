#include "threads/concurrent_hashmap_stripe_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

namespace kelvane {
namespace concurrent_hashmap_stripe_lock_test {

// True when another thread cannot take `lock` exclusively.
bool HeldElsewhere(ConcurrentHashmapStripeLock* lock) {
  bool acquired = false;
  std::thread probe([&] {
    acquired = lock->try_lock();
    if (acquired) lock->unlock();
  });
  probe.join();
  return !acquired;
}

// True when another reader can take `lock` too.
bool SharedElsewhere(ConcurrentHashmapStripeLock* lock) {
  bool acquired = false;
  std::thread probe([&] {
    acquired = lock->try_lock_shared();
    if (acquired) lock->unlock_shared();
  });
  probe.join();
  return acquired;
}

TEST(ConcurrentHashmapStripeLockTest, ReadersShareAndWritersExclude) {
  ConcurrentHashmapStripeLock lock;
  lock.lock_shared();
  EXPECT_TRUE(SharedElsewhere(&lock));
  EXPECT_TRUE(HeldElsewhere(&lock));
  lock.unlock_shared();
  lock.lock();
  EXPECT_FALSE(SharedElsewhere(&lock));
  EXPECT_TRUE(HeldElsewhere(&lock));
  lock.unlock();
  EXPECT_FALSE(HeldElsewhere(&lock));
}

// A writer waiting for a stripe holds new readers back, and both get the stripe in the end.
TEST(ConcurrentHashmapStripeLockTest, WaitingWriterHoldsNewReadersBack) {
  ConcurrentHashmapStripeLock lock;
  lock.lock_shared();
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    lock.lock();
    writer_done = true;
    lock.unlock();
  });
  // Once the writer waits, a new reader may not join the one holding the stripe.
  while (SharedElsewhere(&lock)) std::this_thread::yield();
  EXPECT_FALSE(writer_done.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_done.load());
  EXPECT_TRUE(SharedElsewhere(&lock));
  EXPECT_FALSE(HeldElsewhere(&lock));
}

// Writers keep two counters equal under the exclusive lock; readers must never see them
// differ, and nobody may sleep for ever (the threads outnumber the spinning budget often).
TEST(ConcurrentHashmapStripeLockTest, WritersExcludeEveryoneAndNobodySleepsForEver) {
  ConcurrentHashmapStripeLock lock;
  int64_t first = 0;   // guarded by lock
  int64_t second = 0;  // guarded by lock
  std::atomic<int> torn_reads{0};
  constexpr int kThreads = 12;
  constexpr int kRounds = 20000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 4 == 0) {
          lock.lock();
          ++first;
          ++second;
          lock.unlock();
        } else {
          lock.lock_shared();
          if (first != second) torn_reads.fetch_add(1);
          lock.unlock_shared();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn_reads.load(), 0);
  EXPECT_EQ(first, kThreads * kRounds / 4);
  EXPECT_EQ(second, first);
}

}  // namespace concurrent_hashmap_stripe_lock_test
}  // namespace kelvane
