#include "cache/block_mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "cache/object_cache_metrics.h"

namespace kelvane {
namespace block_mutex_test {

int64_t Waiting() {
  return GetObjectCacheMetrics().cache_blocked_waiting_for_same_block_direct_io.Get();
}

// Returns once the gauge shows `count` waiters, or once the lock meant to wait was taken.
void AwaitWaiters(int64_t count, const std::atomic<bool>& locked) {
  while (Waiting() != count && !locked) std::this_thread::yield();
}

TEST(BlockMutexTest, AnOverlappingIntervalWaitsForTheUnlockAndADisjointOneDoesNot) {
  BlockMutex mutex;
  const int64_t before = Waiting();
  // Against the held blocks 12..15: overlaps at either end, inside and around.
  const std::pair<int64_t, int64_t> overlapping[] = {{10, 12}, {15, 17}, {13, 14}, {0, 100}};
  for (const auto& [first, last] : overlapping) {
    SCOPED_TRACE(::testing::Message() << first << ".." << last);
    mutex.Lock(12, 15);
    std::atomic<bool> locked{false};
    std::thread waiter([&, first = first, last = last] {
      mutex.Lock(first, last);
      locked = true;
      mutex.Unlock(first, last);
    });
    AwaitWaiters(before + 1, locked);
    EXPECT_FALSE(locked);

    // Disjoint intervals, even adjacent ones, go ahead while the waiter waits.
    mutex.Lock(16, 20);
    mutex.Lock(0, 11);
    EXPECT_FALSE(locked);
    mutex.Unlock(16, 20);
    mutex.Unlock(0, 11);

    mutex.Unlock(12, 15);
    waiter.join();
    EXPECT_TRUE(locked);
    EXPECT_EQ(Waiting(), before);
  }
}

TEST(BlockMutexTest, BlocksMayBeUnlockedInPartsAndAcrossSeparateLocks) {
  BlockMutex mutex;
  mutex.Lock(0, 9);
  mutex.Lock(10, 19);
  mutex.Unlock(5, 14);
  // The middle is free again, both ends are still held.
  mutex.Lock(5, 14);
  mutex.Unlock(0, 19);
  mutex.Lock(0, 19);
  mutex.Unlock(0, 19);
}

TEST(BlockMutexTest, ARangeLockMayBeReleasedOnAnotherThread) {
  BlockMutex mutex;
  auto lock = std::make_unique<BlockRangeLock>(&mutex, 0, 1023);
  std::thread completion([&lock] { lock.reset(); });
  completion.join();
  BlockRangeLock again(&mutex, 1023, 1023);
}

TEST(BlockMutexDeathTest, UnlockingAFreeBlockOrDestroyingWithLockedBlocksIsFatal) {
  EXPECT_DEATH(
      {
        BlockMutex mutex;
        mutex.Lock(0, 4);
        mutex.Unlock(0, 4);
        mutex.Unlock(3, 3);
      },
      "Assertion has failed locked_blocks_.erase\\(block\\) == 1: 3");
  EXPECT_DEATH(
      {
        BlockMutex mutex;
        mutex.Lock(0, 4);
        mutex.Lock(6, 9);
        mutex.Unlock(0, 9);
      },
      "Assertion has failed locked_blocks_.erase\\(block\\) == 1: 5");
  EXPECT_DEATH(
      {
        BlockMutex mutex;
        mutex.Lock(1, 2);
      },
      "Assertion has failed locked_blocks_.empty\\(\\): blocks 1 to 2 are still locked");
}

// Threads lock random overlapping intervals and bump plain counters of their blocks: only the
// block locks keep the counters exact (and keep ThreadSanitizer quiet).
TEST(BlockMutexTest, OverlappingLocksOfManyThreadsExcludeEachOther) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr int64_t kBlocks = 64;
  BlockMutex mutex;
  std::vector<int64_t> counters(kBlocks, 0);
  std::vector<int64_t> expected(kBlocks, 0);
  std::vector<std::vector<std::pair<int64_t, int64_t>>> plans(kThreads);
  std::mt19937 random(42);
  for (auto& plan : plans) {
    for (int round = 0; round < kRounds; ++round) {
      const int64_t first = std::uniform_int_distribution<int64_t>(0, kBlocks - 1)(random);
      const int64_t last =
          std::min(kBlocks - 1, first + std::uniform_int_distribution<int64_t>(0, 7)(random));
      plan.emplace_back(first, last);
      for (int64_t block = first; block <= last; ++block) ++expected[block];
    }
  }
  // Holders per block, to see an overlap even where no counter update gets lost.
  std::vector<std::atomic<int>> holders(kBlocks);
  std::atomic<int64_t> overlaps{0};
  std::vector<std::thread> threads;
  for (const auto& plan : plans) {
    threads.emplace_back([&, &plan = plan] {
      for (const auto& [first, last] : plan) {
        mutex.Lock(first, last);
        for (int64_t block = first; block <= last; ++block) {
          if (holders[block].fetch_add(1) != 0) ++overlaps;
          ++counters[block];
        }
        for (int64_t block = first; block <= last; ++block) holders[block].fetch_sub(1);
        // Halves are released one after the other.
        const int64_t middle = first + (last - first) / 2;
        mutex.Unlock(middle + 1, last);
        mutex.Unlock(first, middle);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counters, expected);
}

}  // namespace block_mutex_test
}  // namespace kelvane
