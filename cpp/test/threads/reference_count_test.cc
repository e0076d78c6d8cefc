#include "threads/reference_count.h"

#include <gtest/gtest.h>

#include <thread>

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
