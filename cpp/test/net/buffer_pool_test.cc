#include "net/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/global_constant.h"
#include "net/malloc_buffer_pool_allocator.h"
#include "net/scoped_global_buffer_pool.h"
#include "testing/metric_values.h"

namespace kelvane {
namespace buffer_pool_test {

using ::kelvane::testing::MetricValue;

// Counts the allocator's traffic and tells whether buffers may wrap foreign memory.
class CountingAllocator : public MallocBufferPoolAllocator {
 public:
  CountingAllocator(std::atomic<int>* allocations, std::atomic<int>* frees, bool wrapping)
      : allocations_(allocations), frees_(frees), wrapping_(wrapping) {}
  Buffer* Allocate(BufferPool* pool, int64_t capacity) override {
    ++*allocations_;
    return MallocBufferPoolAllocator::Allocate(pool, capacity);
  }
  void Free(Buffer* buffer) override {
    ++*frees_;
    MallocBufferPoolAllocator::Free(buffer);
  }
  void PrepareFirstUse(Buffer* buffer, int64_t length) override {
    ++prepared;
    prepared_bytes += length;
    MallocBufferPoolAllocator::PrepareFirstUse(buffer, length);
  }
  bool SupportsWrapping() override { return wrapping_; }

  std::atomic<int> prepared{0};
  std::atomic<int64_t> prepared_bytes{0};

 private:
  std::atomic<int>* allocations_;
  std::atomic<int>* frees_;
  const bool wrapping_;
};

class BufferPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<BufferPool> MakePool(bool wrapping = true) {
    return std::make_unique<BufferPool>(
        std::make_unique<CountingAllocator>(&allocations_, &frees_, wrapping));
  }

  std::atomic<int> allocations_{0};
  std::atomic<int> frees_{0};
};

// Sets "disable-buffer-pool" for the scope; pools built meanwhile are unpooled.
class ScopedBufferPoolDisabled {
 public:
  ScopedBufferPoolDisabled() { SetGlobalConstantValue("disable-buffer-pool", "true"); }
  ~ScopedBufferPoolDisabled() { SetGlobalConstantValue("disable-buffer-pool", "false"); }
};

TEST_F(BufferPoolTest, RequestsGoToTheFirstClassThatFits) {
  auto pool = MakePool();
  const struct {
    int64_t length;
    int size_class;
  } cases[] = {
      {0, 0},        {512, 0},      {513, 1},      {4096, 1},     {4097, 2},
      {10240, 2},    {10241, 3},    {32768, 3},    {32769, 4},    {524288, 4},
      {524289, 5},   {8388608, 5},  {8388609, 6},  {8519680, 6},  {8519681, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(pool->GetQueueNumber(c.length), c.size_class);
    if (c.length <= 32769) {  // the large classes cost too much memory to allocate each time
      BufferView view = pool->AllocateView(c.length);
      EXPECT_EQ(view.size(), c.length);
      EXPECT_EQ(view.buffer()->physical_size(),
                c.size_class < 0 ? c.length : BufferPool::kStackCapacities[c.size_class]);
    }
  }
}

TEST_F(BufferPoolTest, AReleasedBufferIsServedAgainFromItsStack) {
  auto pool = MakePool();
  const int64_t waits = MetricValue("/rpc/buffer_pool/wait_for_buffer");
  Buffer* first = nullptr;
  {
    BufferView view = pool->AllocateView(1000);
    first = view.buffer();
    EXPECT_EQ(pool->GetBuffersInFlight(), 1);
  }
  EXPECT_EQ(MetricValue("/rpc/buffer_pool/wait_for_buffer") - waits, 1);
  EXPECT_EQ(pool->GetStatistics()[1].free_in_pool, 1);
  EXPECT_EQ(pool->GetBuffersInFlight(), 0);
  {
    BufferView view = pool->AllocateView(2000);
    EXPECT_EQ(view.buffer(), first);
    EXPECT_EQ(view.buffer()->allocated_size(), 2000);
  }
  const BufferPoolStatisticsRow row = pool->GetStatistics()[1];
  EXPECT_EQ(row.size, "4096");
  EXPECT_EQ(row.num_requests, 2);
  EXPECT_EQ(row.creates, 1);
  EXPECT_EQ(row.free_in_pool, 1);
  EXPECT_EQ(row.in_use, 0);
  EXPECT_EQ(MetricValue("/rpc/buffer_pool/wait_for_buffer") - waits, 1);
  EXPECT_EQ(allocations_, 1);
}

TEST_F(BufferPoolTest, LargeRequestsAreUnpooled) {
  auto pool = MakePool();
  const int64_t unpooled = MetricValue("/rpc/buffer_pool/unpooled_allocation");
  const int64_t bytes = MetricValue("/rpc/buffer_pool/allocated_bytes");
  {
    BufferView view = pool->AllocateView(BufferPool::kLargestPooledSize + 1);
    EXPECT_EQ(MetricValue("/rpc/buffer_pool/allocated_bytes") - bytes,
              BufferPool::kLargestPooledSize + 1);
  }
  EXPECT_EQ(MetricValue("/rpc/buffer_pool/unpooled_allocation") - unpooled, 1);
  EXPECT_EQ(MetricValue("/rpc/buffer_pool/allocated_bytes"), bytes);
  EXPECT_EQ(frees_, 1);
  const BufferPoolStatisticsRow row = pool->GetStatistics().back();
  EXPECT_EQ(row.size, ">8519680");
  EXPECT_EQ(row.free_in_pool, -1);
  EXPECT_EQ(row.creates, 1);
  EXPECT_EQ(row.deletes, 1);
  EXPECT_EQ(row.in_use, 0);
}

// Only a buffer the allocator has just made is prepared, for the length of its first use;
// one served again from the pool already holds its pages.
TEST_F(BufferPoolTest, OnlyANewBufferIsPreparedForTheLengthOfItsFirstUse) {
  auto pool = MakePool();
  auto* allocator = static_cast<CountingAllocator*>(pool->allocator());
  constexpr int64_t kPooled = 300000;
  constexpr int64_t kUnpooled = BufferPool::kLargestPooledSize + 1;
  { BufferView view = pool->AllocateView(kPooled); }
  EXPECT_EQ(allocator->prepared, 1);
  EXPECT_EQ(allocator->prepared_bytes, kPooled);
  {
    BufferView view = pool->AllocateView(kPooled + 1000);
    EXPECT_EQ(allocations_, 1);
  }
  EXPECT_EQ(allocator->prepared, 1);
  { BufferView view = pool->AllocateView(kUnpooled); }
  EXPECT_EQ(allocator->prepared, 2);
  EXPECT_EQ(allocator->prepared_bytes, kPooled + kUnpooled);
}

TEST_F(BufferPoolTest, TheGaugeCountsTheRequestedLengthNotTheCapacity) {
  auto pool = MakePool();
  const int64_t bytes = MetricValue("/rpc/buffer_pool/allocated_bytes");
  BufferView view = pool->AllocateView(100);
  EXPECT_EQ(MetricValue("/rpc/buffer_pool/allocated_bytes") - bytes, 100);
  view.Reset();
  EXPECT_EQ(MetricValue("/rpc/buffer_pool/allocated_bytes"), bytes);
}

TEST_F(BufferPoolTest, WithThePoolDisabledEveryAllocationIsUnpooled) {
  ScopedBufferPoolDisabled disabled;
  auto pool = MakePool();
  const int64_t unpooled = MetricValue("/rpc/buffer_pool/unpooled_allocation");
  const int64_t waits = MetricValue("/rpc/buffer_pool/wait_for_buffer");
  for (int64_t length : {0, 100, 4096}) {
    EXPECT_EQ(pool->GetQueueNumber(length), BufferPool::kUseDirectAllocation);
    BufferView view = pool->AllocateView(length);
    EXPECT_EQ(view.buffer()->physical_size(), length);
  }
  EXPECT_EQ(MetricValue("/rpc/buffer_pool/unpooled_allocation") - unpooled, 3);
  EXPECT_EQ(MetricValue("/rpc/buffer_pool/wait_for_buffer"), waits);
  EXPECT_EQ(allocations_, 3);
  EXPECT_EQ(frees_, 3);  // straight back to the allocator
  EXPECT_EQ(pool->FreeUnusedBuffers(), 0);
  ASSERT_EQ(pool->GetStatistics().size(), 1u);  // only the unpooled row
  EXPECT_EQ(pool->GetStatistics()[0].creates, 3);
}

TEST_F(BufferPoolTest, TheSweepFreesOnlyBuffersIdleForAWholePeriod) {
  auto pool = MakePool();
  { BufferView a = pool->AllocateView(100), b = pool->AllocateView(100); }
  BufferView in_use = pool->AllocateView(5000);
  EXPECT_EQ(pool->FreeUnusedBuffers(), 0);  // just returned: not idle yet
  {
    BufferView touched = pool->AllocateView(100);  // used between the sweeps
  }
  EXPECT_EQ(pool->FreeUnusedBuffers(), 1);  // the other 512-byte buffer stayed idle
  EXPECT_EQ(frees_, 1);
  EXPECT_EQ(pool->GetStatistics()[0].deletes, 1);
  EXPECT_EQ(pool->GetStatistics()[0].free_in_pool, 1);
  EXPECT_EQ(pool->FreeUnusedBuffers(), 1);  // now the touched one is idle as well
  EXPECT_EQ(pool->FreeUnusedBuffers(), 0);
  EXPECT_EQ(pool->GetStatistics()[2].in_use, 1);  // the one still held stays
}

TEST_F(BufferPoolTest, WrapCopiesOnlyWhenTheAllocatorForbidsForeignMemory) {
  char memory[6] = "bytes";
  for (bool wrapping : {true, false}) {
    SCOPED_TRACE(wrapping);
    auto pool = MakePool(wrapping);
    BufferView view = pool->Wrap(memory, 6);
    EXPECT_EQ(view.data() == reinterpret_cast<uint8_t*>(memory), wrapping);
    EXPECT_EQ(view.buffer()->pool() == pool.get(), !wrapping);
    EXPECT_STREQ(reinterpret_cast<const char*>(view.data()), "bytes");
    view.Reset();
    EXPECT_STREQ(memory, "bytes");
  }
}

TEST_F(BufferPoolTest, ThreadsNeverShareABuffer) {
  auto pool = MakePool();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::latch start(kThreads);
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        BufferView a = pool->AllocateView(64 + i % 4000);
        BufferView b = pool->AllocateView(100);
        std::memset(a.data(), t, 64);
        std::memset(b.data(), t, 64);
        for (int k = 0; k < 64; ++k) {
          if (a.data()[k] != t || b.data()[k] != t) shared = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(shared);
  EXPECT_EQ(pool->GetBuffersInFlight(), 0);
  int64_t created = 0;
  int64_t free_in_pool = 0;
  for (const BufferPoolStatisticsRow& row : pool->GetStatistics()) {
    if (row.free_in_pool < 0) continue;
    created += row.creates;
    free_in_pool += row.free_in_pool;
    EXPECT_EQ(row.in_use, 0);
  }
  EXPECT_EQ(created, free_in_pool);
}

// Runs `work` on a thread that then stays alive, holding whatever it cached, until Finish.
class ParkedThread {
 public:
  explicit ParkedThread(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          work();
          worked_.count_down();
          finish_.wait();
          if (after_) after_();
        }) {
    worked_.wait();
  }
  // Runs `after` on the thread, then lets it exit and joins it.
  void Finish(std::function<void()> after = nullptr) {
    after_ = std::move(after);
    finish_.count_down();
    thread_.join();
  }

 private:
  std::latch worked_{1};
  std::latch finish_{1};
  std::function<void()> after_;
  std::thread thread_;
};

TEST_F(BufferPoolTest, BuffersCachedByALiveThreadCountAsFreeAndTheSweepReclaimsThem) {
  auto pool = MakePool();
  ParkedThread worker([&] {
    std::vector<BufferView> views;
    for (int i = 0; i < 3; ++i) views.push_back(pool->AllocateView(4000));
    views.push_back(pool->AllocateView(1 << 20));
  });
  EXPECT_EQ(pool->GetStatistics()[1].free_in_pool, 3);
  EXPECT_EQ(pool->GetStatistics()[5].free_in_pool, 1);
  EXPECT_EQ(pool->GetStatistics()[1].num_requests, 3);
  EXPECT_EQ(pool->GetBuffersInFlight(), 0);
  EXPECT_EQ(pool->FreeUnusedBuffers(), 0);  // just returned: not idle yet
  EXPECT_EQ(pool->FreeUnusedBuffers(), 4);
  EXPECT_EQ(frees_, 4);
  EXPECT_EQ(pool->GetStatistics()[1].free_in_pool, 0);
  // The worker's cache was emptied under it; its next requests still get sound buffers.
  worker.Finish([&] {
    BufferView view = pool->AllocateView(4000);
    EXPECT_EQ(view.buffer()->pool(), pool.get());
  });
  EXPECT_EQ(allocations_, 5);
  EXPECT_EQ(pool->GetStatistics()[1].free_in_pool, 1);
  EXPECT_EQ(pool->GetBuffersInFlight(), 0);
}

TEST_F(BufferPoolTest, APoolDestroyedWhileAThreadCachesItsBuffersFreesThem) {
  auto pool = MakePool();
  ParkedThread worker([&] {
    BufferView small = pool->AllocateView(100);
    BufferView large = pool->AllocateView(1 << 20);
  });
  pool.reset();
  EXPECT_EQ(frees_, 2);
  EXPECT_EQ(allocations_, 2);
  // A new pool, perhaps at the same address: the worker's stale cache is never used.
  pool = MakePool();
  worker.Finish([&] {
    BufferView view = pool->AllocateView(100);
    EXPECT_EQ(view.buffer()->pool(), pool.get());
  });
  EXPECT_EQ(allocations_, 3);
  EXPECT_EQ(pool->GetStatistics()[0].free_in_pool, 1);
  pool.reset();
  EXPECT_EQ(frees_, 3);
}

TEST_F(BufferPoolTest, ABufferSharedWithAnotherThreadReturnsOnceWhicheverViewGoesLast) {
  for (bool other_thread_last : {false, true}) {
    SCOPED_TRACE(other_thread_last);
    auto pool = MakePool();
    BufferView view = pool->AllocateView(100);
    std::latch copied(1);
    std::latch main_released(1);
    std::thread other([&, copy = view]() mutable {
      copied.count_down();
      if (other_thread_last) main_released.wait();
      copy.Reset();
    });
    copied.wait();
    view.Reset();
    main_released.count_down();
    other.join();
    EXPECT_EQ(pool->GetStatistics()[0].free_in_pool, 1);
    EXPECT_EQ(pool->GetBuffersInFlight(), 0);
    BufferView again = pool->AllocateView(100);
    EXPECT_EQ(again.buffer()->references(), 1);
  }
}

TEST_F(BufferPoolTest, SweepsRunSafelyWhileThreadsAllocate) {
  auto pool = MakePool();
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::latch start(kThreads + 1);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        BufferView a = pool->AllocateView(100 + (i % 3) * 4000);
        std::memset(a.data(), t, 100);
        BufferView copy = a;
        EXPECT_EQ(copy.data()[99], t);
      }
      --running;
    });
  }
  start.arrive_and_wait();
  while (running > 0) pool->FreeUnusedBuffers();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pool->GetBuffersInFlight(), 0);
  for (const BufferPoolStatisticsRow& row : pool->GetStatistics()) {
    if (row.free_in_pool >= 0) {
      EXPECT_EQ(row.in_use, 0) << row.size;
    }
  }
  pool.reset();
  EXPECT_EQ(frees_, allocations_);
}

TEST(ScopedGlobalBufferPoolTest, InstallsOnePoolAtATime) {
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
  {
    ScopedGlobalBufferPool scoped;
    EXPECT_TRUE(ScopedGlobalBufferPool::IsActive());
    { BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(10); }
    EXPECT_EQ(BufferPool::GetCurrentStackSize(0), 1);
  }
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
  ScopedGlobalBufferPool again;
  EXPECT_EQ(BufferPool::GetCurrentStackSize(0), 0);
}

using ScopedGlobalBufferPoolDeathTest = ::testing::Test;

TEST(ScopedGlobalBufferPoolDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(ScopedGlobalBufferPool::GetBufferPool(),
               "Assertion has failed IsActive\\(\\): BufferPool was not initialized");
  EXPECT_DEATH(
      {
        ScopedGlobalBufferPool first;
        ScopedGlobalBufferPool second;
      },
      "Assertion has failed !IsActive\\(\\): Buffer Pool already initialized");
}

TEST(BufferPoolDeathTest, ABufferOfAnotherPoolIsRefused) {
  EXPECT_DEATH(
      {
        BufferPool a(std::make_unique<MallocBufferPoolAllocator>());
        BufferPool b(std::make_unique<MallocBufferPoolAllocator>());
        b.Free(a.Allocate(10));
      },
      "buffer->pool\\(\\) == this");
}

}  // namespace buffer_pool_test
}  // namespace kelvane
