#include "rdma/concurrent_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kelvane::rdma::concurrent_queue_test {
namespace {

TEST(ConcurrentQueueTest, EmptyQueueAndWasEmptyFlag) {
  ConcurrentQueue<int> queue(4);
  int out = -1;
  EXPECT_FALSE(queue.TryPop(&out));
  EXPECT_EQ(out, -1);
  EXPECT_EQ(queue.size(), 0);

  bool was_empty = false;
  queue.Push(1, &was_empty);
  EXPECT_TRUE(was_empty);
  queue.Push(2, &was_empty);
  EXPECT_FALSE(was_empty);
  EXPECT_EQ(queue.size(), 2);

  // A null out-pointer drops the entry.
  EXPECT_TRUE(queue.TryPop(nullptr));
  EXPECT_TRUE(queue.TryPop(&out));
  EXPECT_EQ(out, 2);
  EXPECT_FALSE(queue.TryPop(&out));
  EXPECT_EQ(queue.size(), 0);
}

TEST(ConcurrentQueueTest, KeepsPushOrderAcrossStripesWithMoveOnlyEntries) {
  ConcurrentQueue<std::unique_ptr<int>> queue(3);
  for (int i = 0; i < 10; ++i) queue.Push(std::make_unique<int>(i));
  auto dropped = std::make_shared<int>(7);
  std::weak_ptr<int> watch = dropped;
  for (int i = 0; i < 10; ++i) {
    std::unique_ptr<int> out = std::make_unique<int>(-1);
    ASSERT_TRUE(queue.TryPop(&out));
    EXPECT_EQ(*out, i);
  }
  ConcurrentQueue<std::shared_ptr<int>> shared(2);
  shared.Push(std::move(dropped));
  EXPECT_TRUE(shared.TryPop(nullptr));
  EXPECT_TRUE(watch.expired());
}

// Eight pushing and eight popping threads: every entry leaves exactly once.
TEST(ConcurrentQueueTest, EveryEntryLeavesOnceUnderConcurrency) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  ConcurrentQueue<int> queue(16);
  std::vector<std::atomic<int>> seen(kThreads * kPerThread);
  std::atomic<int> popped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < kPerThread; ++i) queue.Push(t * kPerThread + i);
    });
    threads.emplace_back([&] {
      while (popped.load() < kThreads * kPerThread) {
        int value = 0;
        if (queue.TryPop(&value)) {
          seen[static_cast<size_t>(value)].fetch_add(1);
          popped.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& count : seen) ASSERT_EQ(count.load(), 1);
  EXPECT_EQ(queue.size(), 0);
}

}  // namespace
}  // namespace kelvane::rdma::concurrent_queue_test
