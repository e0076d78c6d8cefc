#include "rdma/concurrent_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <thread>
#include <utility>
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


// Tickets wrap at 2^24, which three stripes do not divide: entries queued across the wrap
// still leave in push order.
TEST(ConcurrentQueueTest, KeepsOrderAcrossTheTicketWrap) {
  ConcurrentQueue<uint32_t> queue(3);
  constexpr uint32_t kBacklog = 5;
  constexpr uint32_t kPushes = (uint32_t{1} << 24) + 2 * kBacklog;
  uint32_t next_out = 0;
  for (uint32_t value = 0; value < kPushes; ++value) {
    queue.Push(value);
    if (value < kBacklog) continue;
    uint32_t out = 0;
    ASSERT_TRUE(queue.TryPop(&out));
    ASSERT_EQ(out, next_out++);
  }
  for (uint32_t out = 0; queue.TryPop(&out);) ASSERT_EQ(out, next_out++);
  EXPECT_EQ(next_out, kPushes);
}

// An entry whose move into the queue waits until the test lets it go, holding its push
// between taking its ticket and completing.
struct HeldEntry {
  HeldEntry() = default;
  HeldEntry(int value_in, std::latch* inside_in, std::latch* release_in)
      : value(value_in), inside(inside_in), release(release_in) {}
  HeldEntry(HeldEntry&& other) noexcept
      : value(other.value), inside(std::exchange(other.inside, nullptr)),
        release(std::exchange(other.release, nullptr)) {
    if (inside != nullptr) {
      inside->count_down();
      release->wait();
      inside = nullptr;
      release = nullptr;
    }
  }
  HeldEntry& operator=(HeldEntry&& other) noexcept {
    value = other.value;
    return *this;
  }
  int value = -1;
  std::latch* inside = nullptr;
  std::latch* release = nullptr;
};

// The first push is held while the second completes: the first pop, which the completed push
// allowed, still takes the first entry once its push is let go.
TEST(ConcurrentQueueTest, PopWaitsForTheHeldPushOfItsTicket) {
  ConcurrentQueue<HeldEntry> queue(2);
  std::latch inside(1);
  std::latch release(1);
  std::thread held_pusher([&] { queue.Push(HeldEntry(0, &inside, &release)); });
  inside.wait();
  queue.Push(HeldEntry(1, nullptr, nullptr));
  ASSERT_EQ(queue.size(), 1);
  int first = -1;
  std::thread popper([&] {
    HeldEntry out;
    if (queue.TryPop(&out)) first = out.value;
  });
  while (queue.size() != 0) std::this_thread::yield();  // the popper has claimed
  release.count_down();
  popper.join();
  held_pusher.join();
  EXPECT_EQ(first, 0);
  HeldEntry out;
  ASSERT_TRUE(queue.TryPop(&out));
  EXPECT_EQ(out.value, 1);
  EXPECT_FALSE(queue.TryPop(&out));
}

}  // namespace
}  // namespace kelvane::rdma::concurrent_queue_test
