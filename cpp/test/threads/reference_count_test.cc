#include "threads/reference_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "time/clock.h"

namespace kelvane {
namespace reference_count_test {

TEST(ReferenceCountTest, LastDecreaseWakesWaiters) {
  ReferenceCount count;
  EXPECT_EQ(count.Increase(), 1);
  EXPECT_EQ(count.Increase(), 2);
  std::thread waiter([&] { count.WaitForNoReferences(); });
  EXPECT_FALSE(count.Decrease());
  EXPECT_TRUE(count.HasReferences());
  EXPECT_TRUE(count.Decrease());
  waiter.join();
  EXPECT_EQ(count.GetReferences(), 0);
}

TEST(ReferenceCountTest, DecreaseAndWaitReturnsWhenOthersLeave) {
  ReferenceCount count;
  count.Increase();
  count.Increase();
  std::thread other([&] { count.Decrease(); });
  count.DecreaseAndWaitForNoReferences();
  other.join();
  EXPECT_FALSE(count.HasReferences());
}

TEST(ReferenceCountTest, OwnerMayDestroyTheCountOnceTheWaitReturns) {
  // Each round's last decrease races with the delete right after the owner's wait: a decrease
  // that touched the count after ending it would be a use after free.
  for (int round = 0; round < 200; ++round) {
    auto* count = new ReferenceCount;
    count->Increase();
    count->Increase();
    std::thread first([count] { count->Decrease(); });
    std::thread second([count] { count->Decrease(); });
    count->WaitForNoReferences();
    delete count;
    first.join();
    second.join();
  }
}

TEST(ReferenceCountTest, WaitersReturnOnlyAfterTheLastOfManyCounters) {
  ReferenceCount count;
  // Held until every worker holds its own: the count reaches 0 only after the last worker.
  count.Increase();
  constexpr int kWorkers = 4;
  std::atomic<int> holding{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&] {
      count.Increase();
      holding.fetch_add(1);
      for (int i = 0; i < 1000; ++i) {
        count.Increase();
        count.Decrease();
      }
      finished.fetch_add(1);
      count.Decrease();
    });
  }
  std::vector<std::thread> waiters;
  for (int w = 0; w < 2; ++w) {
    waiters.emplace_back([&] {
      count.WaitForNoReferences();
      EXPECT_EQ(finished.load(), kWorkers);
      EXPECT_EQ(count.GetReferences(), 0);
    });
  }
  while (holding.load() < kWorkers) std::this_thread::yield();
  count.Decrease();
  for (std::thread& worker : workers) worker.join();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_FALSE(count.HasReferences());
}

TEST(ReferenceCountTest, TimedWait) {
  ReferenceCount count;
  count.WaitForNoReferences();  // at 0: returns at once
  EXPECT_TRUE(count.WaitForNoReferencesWithTimeout(1000));
  EXPECT_FALSE(count.WaitForNoReferencesWithTimeout(0));
  count.Increase();
  EXPECT_FALSE(count.WaitForNoReferencesWithTimeout(5));
  count.Decrease();
}

TEST(ReferenceCountTest, ZeroReachedDuringTheLastWaitIsNoTimeout) {
  // The fake clock jumps past the deadline while the waiter sleeps; the count reached zero
  // meanwhile, so the wait must still succeed.
  FakeClock::Install();
  ReferenceCount count;
  count.Increase();
  std::thread releaser([&] {
    FakeClock::SetMillis(10000);
    count.Decrease();
  });
  EXPECT_TRUE(count.WaitForNoReferencesWithTimeout(5000));
  releaser.join();
  FakeClock::Shutdown();
}

TEST(ReferenceCountDeathTest, NegativeCountAndDestructionWithReferencesAreFatal) {
  EXPECT_DEATH(
      {
        ReferenceCount count;
        count.Decrease();
      },
      "Assertion has failed references_ >= 0: ");
  EXPECT_DEATH(
      {
        ReferenceCount count;
        count.Increase();
      },
      "Assertion has failed references_ == 0: 1:\n");
}

}  // namespace reference_count_test
}  // namespace kelvane
