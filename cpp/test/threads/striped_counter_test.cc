#include "threads/striped_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <set>
#include <limits>
#include <thread>
#include <vector>

#include "base/cpu_set.h"

namespace kelvane {
namespace striped_counter_test {

TEST(StripedCounterTest, CellCountIsNextPowerOfTwo) {
  const struct {
    unsigned hardware_threads;
    size_t cells;
  } kCases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {8, 8}, {12, 16}, {64, 64}, {65, 128}};
  for (const auto& c : kCases) {
    EXPECT_EQ(StripedCounter::CellCountFor(c.hardware_threads), c.cells) << c.hardware_threads;
    StripedCounter counter(c.hardware_threads);
    EXPECT_EQ(counter.cell_count(), c.cells) << c.hardware_threads;
  }
}

TEST(StripedCounterTest, UpdatesFromTwoThreadsAddUp) {
  StripedCounter counter;
  EXPECT_EQ(counter.Sum(), 0);
  std::thread([&] { counter.IncrementBy(5); }).join();
  std::thread([&] { counter.DecrementBy(2); }).join();
  EXPECT_EQ(counter.Sum(), 3);
}

TEST(StripedCounterTest, DecrementOfFreshCounterIsNegative) {
  StripedCounter counter;
  counter.DecrementBy(7);
  EXPECT_EQ(counter.Sum(), -7);
}

TEST(StripedCounterTest, WrapsAroundLikeTwosComplement) {
  StripedCounter counter;
  counter.IncrementBy(std::numeric_limits<int64_t>::max());
  counter.IncrementBy(1);
  EXPECT_EQ(counter.Sum(), std::numeric_limits<int64_t>::min());
  counter.DecrementBy(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(counter.Sum(), 0);
}

// Threads sharing a cell (a CPU's, or the single cell of a one-thread machine) lose no
// update.
TEST(StripedCounterTest, ConcurrentIncrementsAreExact) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 100000;
  for (unsigned hardware_threads : {std::thread::hardware_concurrency(), 1u}) {
    StripedCounter counter(hardware_threads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kIncrements; ++i) counter.IncrementBy(1);
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter.Sum(), int64_t{kThreads} * kIncrements) << hardware_threads;
  }
}

// Threads on one CPU share a cell and threads on different CPUs do not (one cell per CPU
// here), whichever thread it is: threads without a cell of their own meet only where they
// take turns on a CPU anyway.
TEST(StripedCounterTest, SharedCellsFollowTheCpu) {
  const std::vector<int> cpus = GetUsableCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
  StripedCounter counter(static_cast<unsigned>(cpus.back() + 1));
  // The cell of a new thread pinned to `cpu`, after an update of its own.
  const auto cell_on = [&](int cpu) {
    size_t cell = 0;
    std::thread([&] {
      EXPECT_TRUE(PinToCore(cpu)) << cpu;
      counter.IncrementBy(1);
      cell = counter.SharedCellIndex();
    }).join();
    return cell;
  };
  const size_t first = cell_on(cpus[0]);
  EXPECT_EQ(first, static_cast<size_t>(cpus[0]));
  EXPECT_EQ(cell_on(cpus[0]), first);
  EXPECT_NE(cell_on(cpus[1]), first);
  EXPECT_EQ(counter.Sum(), 3);
}

// Each step runs on a thread of its own on the next CPU, so deposits land in different cells
// and takes have to look beyond their own.
TEST(StripedCounterTest, TakeUpToTakesWhatThePoolHoldsAndNoMore) {
  const struct {
    int64_t deposit;  // put in first, when not 0
    int64_t take;     // then asked for, when not 0
    int64_t taken;
    int64_t sum;
  } kSteps[] = {
      {0, 1, 0, 0},                              // an empty pool gives nothing and stays at zero
      {3, 0, 0, 3}, {4, 0, 0, 7}, {0, 5, 5, 2},  // across cells
      {0, 5, 2, 0},                              // only what is left
      {6, 6, 6, 0},                              // the own cell
      {0, 1, 0, 0},
  };
  StripedCounter pool;
  const std::vector<int> cpus = GetUsableCpus();
  size_t next_cpu = 0;
  for (const auto& step : kSteps) {
    int64_t taken = 0;
    std::thread([&] {
      PinToCore(cpus[next_cpu++ % cpus.size()]);
      if (step.deposit != 0) pool.IncrementBy(step.deposit);
      if (step.take != 0) taken = pool.TakeUpTo(step.take);
    }).join();
    EXPECT_EQ(taken, step.taken) << step.deposit << " " << step.take;
    EXPECT_EQ(pool.Sum(), step.sum) << step.deposit << " " << step.take;
  }
}

// A gauge raised on one thread and lowered on another puts its units in one cell and takes
// them from another CPU: a take looks where the last one found units before it scans.
TEST(StripedCounterTest, TakeLooksFirstWhereTheLastTakeFoundUnits) {
  const std::vector<int> cpus = GetUsableCpus();
  if (cpus.size() < 3) GTEST_SKIP() << "needs three usable CPUs";
  StripedCounter pool(static_cast<unsigned>(cpus.back() + 1));
  const auto on_cpu = [&](int cpu, auto step) {
    std::thread([&] {
      ASSERT_TRUE(PinToCore(cpu)) << cpu;
      step();
    }).join();
  };
  const auto cell = [](int cpu) { return static_cast<size_t>(cpu); };
  on_cpu(cpus[2], [&] { pool.IncrementBy(1); });
  on_cpu(cpus[0], [&] { EXPECT_EQ(pool.TakeUpTo(1), 1); });
  on_cpu(cpus[1], [&] { pool.IncrementBy(1); });
  on_cpu(cpus[2], [&] { pool.IncrementBy(1); });
  // A scan from the own cell upwards would reach the second CPU's cell first.
  on_cpu(cpus[0], [&] { EXPECT_EQ(pool.TakeUpTo(1), 1); });
  EXPECT_EQ(pool.SharedCellValue(cell(cpus[2])), 0);
  EXPECT_EQ(pool.SharedCellValue(cell(cpus[1])), 1);
  // Once that cell is dry the scan goes on, and the next take looks where it found units:
  // from the third CPU a scan would wrap round to the first CPU's cell before the second's.
  on_cpu(cpus[0], [&] { EXPECT_EQ(pool.TakeUpTo(2), 1); });
  on_cpu(cpus[0], [&] { pool.IncrementBy(1); });
  on_cpu(cpus[1], [&] { pool.IncrementBy(1); });
  on_cpu(cpus[2], [&] { EXPECT_EQ(pool.TakeUpTo(1), 1); });
  EXPECT_EQ(pool.SharedCellValue(cell(cpus[1])), 0);
  EXPECT_EQ(pool.SharedCellValue(cell(cpus[0])), 1);
  EXPECT_EQ(pool.Sum(), 1);
}

// Under contention (also with one shared cell) nothing is taken twice or lost.
TEST(StripedCounterTest, ConcurrentDepositsAndTakesBalance) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100000;
  for (unsigned hardware_threads : {std::thread::hardware_concurrency(), 1u}) {
    StripedCounter pool(hardware_threads);
    std::atomic<int64_t> taken{0};
    std::atomic<bool> within_bounds{true};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          pool.IncrementBy(2);
          const int64_t got = pool.TakeUpTo(3);
          if (got < 0 || got > 3) within_bounds.store(false);
          taken.fetch_add(got);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(within_bounds.load()) << hardware_threads;
    EXPECT_EQ(pool.Sum() + taken.load(), int64_t{2} * kThreads * kRounds) << hardware_threads;
    EXPECT_GE(pool.Sum(), 0) << hardware_threads;
  }
}

// More threads than owned cells (one cell on a one-thread machine owns two), running at
// once and one after another: the owners' plain updates and the shared ones add up.
TEST(StripedCounterTest, ThreadOwnedUpdatesAreExact) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 100000;
  for (unsigned hardware_threads : {std::thread::hardware_concurrency(), 1u}) {
    StripedCounter counter(hardware_threads, StripedCounter::Updates::kThreadOwned);
    counter.IncrementBy(3);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kIncrements; ++i) counter.IncrementBy(2);
        counter.DecrementBy(kIncrements);
      });
    }
    for (auto& thread : threads) thread.join();
    // Threads that ended keep their parts; later threads take their cells over.
    for (int t = 0; t < kThreads; ++t) std::thread([&] { counter.IncrementBy(1); }).join();
    EXPECT_EQ(counter.Sum(), 3 + int64_t{kThreads} * kIncrements + kThreads) << hardware_threads;
  }
}

// Threads starting and ending while others update: every slot changes hands under updates.
TEST(StripedCounterTest, ThreadOwnedCellsChangingHandsLoseNothing) {
  constexpr int kWaves = 20;
  constexpr int kThreads = 6;
  constexpr int kIncrements = 2000;
  StripedCounter counter(2, StripedCounter::Updates::kThreadOwned);
  std::vector<std::thread> threads;
  for (int wave = 0; wave < kWaves; ++wave) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kIncrements; ++i) counter.IncrementBy(1);
      });
    }
    // Half of the threads end while the next wave starts.
    for (size_t i = 0; i + kThreads / 2 < threads.size(); ++i) {
      if (threads[i].joinable()) threads[i].join();
    }
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  EXPECT_EQ(counter.Sum(), int64_t{kWaves} * kThreads * kIncrements);
}

// A thread gives its slot back when it ends: threads started one after another reuse a few
// slots instead of taking a new one each; threads alive together hold different ones.
TEST(StripedCounterTest, ThreadSlotsAreReusedAfterTheirThreadEnds) {
  constexpr int kThreads = 50;
  std::set<uint32_t> one_after_another;
  for (int t = 0; t < kThreads; ++t) {
    std::thread([&] { one_after_another.insert(ThreadCounterSlot()); }).join();
  }
  // Other threads of the process may take a slot meanwhile, but not dozens.
  EXPECT_LE(one_after_another.size(), 5u);

  std::latch all_have_slots(kThreads);
  std::vector<uint32_t> together(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      together[t] = ThreadCounterSlot();
      EXPECT_EQ(ThreadCounterSlot(), together[t]);
      all_have_slots.arrive_and_wait();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<uint32_t>(together.begin(), together.end()).size(), together.size());
}

TEST(StripedCounterDeathTest, TakeUpToOnThreadOwnedCellsIsFatal) {
  StripedCounter counter(StripedCounter::Updates::kThreadOwned);
  counter.IncrementBy(5);
  EXPECT_DEATH(counter.TakeUpTo(1), "thread-owned");
}

TEST(StripedCounterTest, ThreadIndexesComeFromOneSequence) {
  uint64_t first = 0;
  uint64_t second = 0;
  std::thread([&] { first = ThreadCellIndex(false); }).join();
  std::thread([&] { second = ThreadCellIndex(false); }).join();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(second, first + 1);
}

TEST(StripedCounterTest, RehashIsOneXorshiftStepAndSticks) {
  std::thread([] {
    uint64_t x = ThreadCellIndex(false);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x >> 5;
    EXPECT_EQ(ThreadCellIndex(true), x);
    EXPECT_EQ(ThreadCellIndex(false), x);
  }).join();
}

}  // namespace striped_counter_test
}  // namespace kelvane
