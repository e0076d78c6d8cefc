#include "file/read_latency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "time/clock.h"

namespace kelvane::file::read_latency_test {
namespace {

class ReadLatencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetMillis(1000);
  }
  void TearDown() override { FakeClock::Shutdown(); }
};

TEST_F(ReadLatencyTest, TimerCompletesItsFutureOnceAtTheLatestWhenDestroyed) {
  ReadLatencyFuture measured;
  ReadLatencyFuture explicit_value;
  {
    ReadLatencyTimer timer;
    measured = timer.GetFuture();
    EXPECT_TRUE(measured.valid());
    EXPECT_FALSE(measured.IsReady());
    EXPECT_EQ(measured.Get(), -1);
    FakeClock::SetMillis(1003);
  }
  EXPECT_TRUE(measured.IsReady());
  EXPECT_EQ(measured.Get(), 3000000);
  {
    ReadLatencyTimer timer;
    explicit_value = timer.GetFuture();
    timer.Complete(42);
    timer.Complete(43);
    FakeClock::SetMillis(2000);
  }
  EXPECT_EQ(explicit_value.Get(), 42);
  EXPECT_FALSE(ReadLatencyFuture().valid());
  EXPECT_FALSE(ReadLatencyFuture().IsReady());
  EXPECT_EQ(ReadLatencyFuture::Ready(-5).Get(), 0);
}

// Slots are made on the reading threads and freed wherever their streams drop them, also after
// the reading threads are gone: every live slot is its own, and a reused one starts afresh.
TEST_F(ReadLatencyTest, SlotsMadeOnExitedThreadsAreFreedElsewhereAndReusedAfresh) {
  constexpr int kThreads = 4;
  constexpr int kReadsPerThread = 100;
  std::vector<std::vector<ReadLatencyFuture>> futures(kThreads);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([t, &futures] {
      for (int i = 0; i < kReadsPerThread; ++i) {
        // Some freed on this thread at once, the rest kept for another thread to free.
        ReadLatencyTimer dropped;
        dropped.Complete(1);
        auto timer =
            std::allocate_shared<ReadLatencyTimer>(ReadLatencyAllocator<ReadLatencyTimer>());
        timer->Complete(t * 1000 + i);
        futures[static_cast<size_t>(t)].push_back(timer->GetFuture());
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kReadsPerThread; ++i) {
      EXPECT_EQ(futures[static_cast<size_t>(t)][static_cast<size_t>(i)].Get(), t * 1000 + i);
    }
  }
  futures.clear();
  std::vector<std::unique_ptr<ReadLatencyTimer>> fresh;
  for (int i = 0; i < 64; ++i) {
    fresh.push_back(std::make_unique<ReadLatencyTimer>());
    EXPECT_EQ(fresh.back()->GetFuture().Get(), -1);
    EXPECT_EQ(fresh.back()->GetFuture().start_ns(), 1000 * int64_t{1000000});
  }
}

}  // namespace
}  // namespace kelvane::file::read_latency_test
