/*
 * Exercises a FIFO queue shared by several producers and consumers, first from one thread and then
 * under contention. The single-threaded tests pin down the count after failed pops, the order of
 * items and the flag that Push fills in. The last test runs both sides at once and compares what
 * came out with what went in.
 */
#include "threads/striped_queue.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace kelvane {
namespace striped_queue_test {

TEST(StripedQueueTest, PopOnAnEmptyQueueReturnsFalseAtOnce) {
  StripedQueue<int> queue(4);
  int item = -1;
  EXPECT_FALSE(queue.Pop(&item));
  EXPECT_FALSE(queue.Pop(&item));  // the count went back to zero, not below
  EXPECT_EQ(queue.size(), 0u);
  queue.Push(7);
  EXPECT_TRUE(queue.Pop(&item));
  EXPECT_EQ(item, 7);
  EXPECT_FALSE(queue.Pop(&item));
  EXPECT_TRUE(queue.empty());
}

TEST(StripedQueueTest, KeepsTheOrderOfPushes) {
  StripedQueue<int> queue(3);
  for (int i = 0; i < 10; ++i) queue.Push(i);
  EXPECT_EQ(queue.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    int item = -1;
    ASSERT_TRUE(queue.Pop(&item));
    EXPECT_EQ(item, i);
  }
}

// The flag tells a producer whether the consumer may have found the queue empty and stopped.
TEST(StripedQueueTest, PushTellsWhetherTheQueueWasEmpty) {
  StripedQueue<int> queue(3);
  int item = -1;
  // After a failed pop, and again once the queue has been drained.
  EXPECT_FALSE(queue.Pop(&item));
  // Round two starts from a queue emptied by the loop below, whose last Pop fails like the one
  // above, so both rounds expect the same flags.
  for (int round = 0; round < 2; ++round) {
    bool was_empty = false;
    queue.Push(1, &was_empty);
    EXPECT_TRUE(was_empty);
    queue.Push(2, &was_empty);
    EXPECT_FALSE(was_empty);
    ASSERT_TRUE(queue.Pop(&item));
    queue.Push(3, &was_empty);
    EXPECT_FALSE(was_empty);  // item 2 is still there
    while (queue.Pop(&item)) {
    }
  }
}

TEST(StripedQueueTest, ConcurrentProducersAndConsumersLoseNothing) {
  StripedQueue<int> queue(16);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::latch start(2 * kProducers);
  std::vector<std::vector<int>> taken(kProducers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) queue.Push(p * kPerProducer + i);
    });
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      // The four quotas add up to the 20000 items pushed, so a lost item leaves a consumer
      // spinning here instead of failing an expectation.
      while (taken[p].size() < kPerProducer) {
        int item;
        if (queue.Pop(&item)) taken[p].push_back(item);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int> all;
  for (const auto& items : taken) all.insert(items.begin(), items.end());
  // Values are unique (producer 1 pushes 5000 to 9999), so an item handed out twice makes the set
  // smaller.
  EXPECT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_TRUE(queue.empty());
}

}  // namespace striped_queue_test
}  // namespace kelvane
