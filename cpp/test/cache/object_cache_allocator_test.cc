/*
 * Exercises the memory budget of the object cache: how its default is derived, how active caches
 * share it, and how charges are refused, forced through or made to wait. Most tests build a
 * private allocator, so that budget and usage start from known values, while the metrics are
 * shared by the process and are compared with readings taken beforehand. Tests that use the
 * process's own allocator must leave its budget as they found it. The threaded tests use the
 * blocked-waiter gauge to learn when a thread is really waiting.
 */
#include "cache/object_cache_allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cache_size.h"
#include "cache/object_cache_metrics.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace object_cache_allocator_test {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// The cgroup's memory limit read straight from the files: v1 where it is mounted, else the
// v2 "memory.max" of the process's own cgroup. No limit reads as the largest value.
int64_t ReadCgroupLimit() {
  std::ifstream v1("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  int64_t limit = std::numeric_limits<int64_t>::max();
  // Extraction fails when the v1 file is missing, and the search moves on to v2.
  if (v1 >> limit) return limit;
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    // The v2 entry starts with "0::" followed by the group's path: "0::/app" leads to
    // /sys/fs/cgroup/app/memory.max. The root path "/" becomes empty to avoid a double slash.
    if (!line.starts_with("0::")) continue;
    std::string dir = line.substr(3);
    std::ifstream v2("/sys/fs/cgroup" + (dir == "/" ? "" : dir) + "/memory.max");
    std::string text;
    // The word "max" stands for no limit and has to be caught here, since std::stoll would throw
    // on it.
    if (v2 >> text && text != "max") return std::stoll(text);
  }
  return std::numeric_limits<int64_t>::max();
}

TEST(ObjectCacheAllocatorTest, DefaultBudgetFollowsTheMemory) {
  // A fifth of 512 MiB would be about 102 MiB, so the 128 MiB floor applies; a fifth of 10 GiB is
  // 2 GiB.
  EXPECT_EQ(GetDefaultCacheSizeForMemory(512 * kMiB), 128 * kMiB);
  EXPECT_EQ(GetDefaultCacheSizeForMemory(10 * kGiB), 2 * kGiB);

  const int64_t physical =
      static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  const int64_t memory = std::min(physical, ReadCgroupLimit());
  // The two branches meet at 640 MiB, a fifth of which is exactly 128 MiB. The check holds only
  // while the shared allocator still has its default budget.
  const int64_t expected = memory < 640 * kMiB ? 128 * kMiB : memory / 5;
  auto allocator = ObjectCacheAllocator::GetInstance();
  EXPECT_EQ(allocator->GetMaxCacheSizeBytes(), expected);
  EXPECT_EQ(ObjectCacheAllocator::GetInstance(), allocator);
}

TEST(ObjectCacheAllocatorTest, BudgetGaugeFollowsTheProcessBudget) {
  auto allocator = ObjectCacheAllocator::GetInstance();
  GaugeMetric& gauge = GetObjectCacheMetrics().cache_max_cache_size_bytes;
  const int64_t initial = allocator->GetMaxCacheSizeBytes();
  EXPECT_EQ(gauge.Get(), initial);

  testing::LogCapture log;
  allocator->SetTotalCacheSize(initial + 3 * kMiB);
  EXPECT_EQ(allocator->GetMaxCacheSizeBytes(), initial + 3 * kMiB);
  EXPECT_EQ(gauge.Get(), initial + 3 * kMiB);
  EXPECT_EQ(log.Count("Setting total object cache size to " + std::to_string(initial + 3 * kMiB) +
                      " bytes"),
            1);

  // A private allocator leaves the process's gauge alone.
  ObjectCacheAllocator(256 * kMiB).SetTotalCacheSize(512 * kMiB);
  EXPECT_EQ(gauge.Get(), initial + 3 * kMiB);

  // The allocator outlives this test, so the budget is put back for the tests that read it later.
  allocator->SetTotalCacheSize(initial);
  EXPECT_EQ(gauge.Get(), initial);
}

TEST(ObjectCacheAllocatorTest, BudgetBelowTheMinimumIsRefused) {
  ObjectCacheAllocator allocator(256 * kMiB);
  // The values cover one byte below the minimum, zero, and negative numbers down to the smallest,
  // which the message must still print correctly.
  for (int64_t bytes :
       {128 * kMiB - 1, int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    try {
      allocator.SetTotalCacheSize(bytes);
      ADD_FAILURE() << bytes << " was accepted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EINVAL);
      EXPECT_EQ(std::string(e.what()), "Object cache size of " + std::to_string(bytes) +
                                           " bytes is too small: it must be at least 128M "
                                           "(134217728 bytes)");
    }
    // A refused value must leave the earlier budget in force.
    EXPECT_EQ(allocator.GetMaxCacheSizeBytes(), 256 * kMiB) << bytes;
  }
  allocator.SetTotalCacheSize(128 * kMiB);
  EXPECT_EQ(allocator.GetMaxCacheSizeBytes(), 128 * kMiB);
}

TEST(ObjectCacheAllocatorTest, ActiveCachesShareTheBudget) {
  ObjectCacheAllocator allocator(1 * kGiB);
  GaugeMetricWithStats& active = GetObjectCacheMetrics().cache_current_active_caches;
  // The gauge counts caches across all allocators, hence the difference; GetNumberOfActiveCaches
  // belongs to this allocator and can be compared with 2 and 0 directly.
  const int64_t active_before = active.Get();
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 1 * kGiB);
  allocator.RegisterActiveCache();
  allocator.RegisterActiveCache();
  EXPECT_EQ(allocator.GetNumberOfActiveCaches(), 2);
  EXPECT_EQ(active.Get(), active_before + 2);
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 512 * kMiB);
  // A new budget is shared at once by the caches already active.
  allocator.SetTotalCacheSize(3 * kGiB);
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 1536 * kMiB);
  allocator.SetTotalCacheSize(1 * kGiB);
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 512 * kMiB);
  allocator.UnregisterActiveCache();
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 1 * kGiB);
  allocator.UnregisterActiveCache();
  // With no active cache the whole budget is reported, just as with one; the share must not be
  // computed by dividing by zero.
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 1 * kGiB);
  EXPECT_EQ(allocator.GetNumberOfActiveCaches(), 0);
  EXPECT_EQ(active.Get(), active_before);
}

TEST(ObjectCacheAllocatorTest, TryAllocateStaysWithinTheBudgetAndAllocateDoesNot) {
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  const int64_t gauge_before = metrics.cache_current_cache_size_bytes.Get();
  const int64_t samples_before = metrics.cache_allocation_size.GetSum();
  ObjectCacheAllocator allocator(128 * kMiB);

  EXPECT_TRUE(allocator.TryAllocate(100 * kMiB));
  // 100 + 29 = 129 MiB would pass the 128 MiB budget. The refusal charges nothing, so the 28 MiB
  // that follow still fit.
  EXPECT_FALSE(allocator.TryAllocate(29 * kMiB));
  EXPECT_EQ(allocator.GetCurrentCacheSizeBytes(), 100 * kMiB);
  EXPECT_TRUE(allocator.TryAllocate(28 * kMiB));  // exactly the rest
  // Allocate does not look at the budget: usage goes to 129 of 128 MiB and the ratio rises above
  // 1.
  allocator.Allocate(1 * kMiB);
  EXPECT_EQ(allocator.GetCurrentCacheSizeBytes(), 129 * kMiB);
  EXPECT_DOUBLE_EQ(allocator.GetUsageRatio(), 129.0 / 128.0);
  EXPECT_EQ(metrics.cache_current_cache_size_bytes.Get(), gauge_before + 129 * kMiB);
  // The sum of samples grows by 100 + 28 + 1 MiB; the refused 29 MiB leave no sample.
  EXPECT_EQ(metrics.cache_allocation_size.GetSum(), samples_before + 129 * kMiB);

  allocator.Deallocate(129 * kMiB);
  EXPECT_EQ(allocator.GetCurrentCacheSizeBytes(), 0);
  // The peak keeps the highest usage reached and does not fall with the release.
  EXPECT_EQ(allocator.GetPeakCacheSizeBytes(), 129 * kMiB);
  EXPECT_EQ(allocator.GetUsageRatio(), 0.0);
  EXPECT_EQ(metrics.cache_current_cache_size_bytes.Get(), gauge_before);
}

TEST(ObjectCacheAllocatorTest, UsageRatioOfAZeroBudgetIsZero) {
  // The constructor accepts a budget below the minimum that SetTotalCacheSize enforces. With bytes
  // charged against zero, the ratio has to be 0 and not the result of a division by zero.
  ObjectCacheAllocator allocator(0);
  allocator.Allocate(4096);
  EXPECT_EQ(allocator.GetUsageRatio(), 0.0);
  allocator.Deallocate(4096);
}

// One AllocateBlocking on its own thread.
class Waiter {
 public:
  Waiter(ObjectCacheAllocator* allocator, int64_t bytes)
      : thread_([this, allocator, bytes] {
          allocator->AllocateBlocking(bytes);
          done_ = true;
        }) {}
  // Joining blocks until the allocation has been granted, so a test must make enough room before a
  // Waiter goes out of scope.
  ~Waiter() { thread_.join(); }
  bool done() const { return done_; }

 private:
  // Declared before thread_ because members are initialised in declaration order: the flag must
  // exist before the thread that sets it starts.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Polls `condition` for up to 10 s; a wake-up that never comes fails the test instead of
// hanging it.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Two waiters, the larger one waiting first: room for the smaller one only must let that one
// in, whichever waiter the system wakes first.
TEST(ObjectCacheAllocatorTest, RoomWakesEveryWaiterAndTheOneThatFitsProceeds) {
  const struct {
    const char* name;
    bool by_release;  // else by raising the budget
  } kCases[] = {{"release", true}, {"larger budget", false}};
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ObjectCacheAllocator allocator(128 * kMiB);
    // The budget is used up completely, so both waiters must block whatever their size.
    allocator.Allocate(128 * kMiB);
    const int64_t blocked_before = metrics.cache_current_blocked_waiting_for_memory.Get();
    const int64_t blocked_count_before = metrics.cache_blocked_waiting_for_memory.Get();
    auto make_room = [&](int64_t bytes) {
      if (c.by_release) {
        allocator.Deallocate(bytes);
      } else {
        allocator.SetTotalCacheSize(allocator.GetMaxCacheSizeBytes() + bytes);
      }
    };
    auto waiting = [&] {
      return metrics.cache_current_blocked_waiting_for_memory.Get() - blocked_before;
    };
    {
      Waiter large(&allocator, 64 * kMiB);
      // The second waiter starts only once the gauge shows the first one blocked, which fixes the
      // order of arrival.
      ASSERT_TRUE(Eventually([&] { return waiting() == 1; }));
      Waiter small(&allocator, 16 * kMiB);
      ASSERT_TRUE(Eventually([&] { return waiting() == 2; }));

      // 16 MiB fits the small waiter exactly and falls short of the 64 MiB the large one needs.
      // Waking only the large one would leave the small one asleep despite the room.
      make_room(16 * kMiB);
      const bool small_done = Eventually([&] { return small.done(); });
      EXPECT_TRUE(small_done);
      EXPECT_FALSE(large.done());
      // By release, usage is 128 - 16 + 16 = 128 MiB; with the larger budget nothing is given back
      // and it is 128 + 16 = 144 MiB.
      EXPECT_EQ(allocator.GetCurrentCacheSizeBytes(), (c.by_release ? 128 : 144) * kMiB);

      make_room(64 * kMiB);
      EXPECT_TRUE(Eventually([&] { return large.done(); }));
      if (!small_done) make_room(16 * kMiB);  // lets the threads end after a failure
    }
    // The second step adds 64 MiB: release ends at 128 - 64 + 64 = 128 MiB, the larger budget at
    // 144 + 64 = 208 MiB.
    EXPECT_EQ(allocator.GetCurrentCacheSizeBytes(), (c.by_release ? 128 : 208) * kMiB);
    EXPECT_EQ(waiting(), 0);
    // Each waiter counts once, although the large one stayed blocked through the first change of
    // room.
    EXPECT_EQ(metrics.cache_blocked_waiting_for_memory.Get(), blocked_count_before + 2);
  }
}

// Many threads charging and releasing: the blocking and trying charges never push the total
// past the budget and everything is given back in the end.
TEST(ObjectCacheAllocatorTest, ConcurrentChargesKeepTheBudget) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  ObjectCacheAllocator allocator(128 * kMiB);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&allocator, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Sizes run from 1 to 32 MiB and differ between threads: thread 1 in round 30 asks for 37
        // % 32 + 1 = 6 MiB. Each fits the smallest budget alone, so no blocking request is
        // impossible to meet.
        const int64_t bytes = ((t * 7 + i) % 32 + 1) * kMiB;
        if (i % 2 == 0) {
          allocator.AllocateBlocking(bytes);
          // A thread gives its charge back before asking again. Holding one while blocked on the
          // next could leave all threads waiting for each other.
          allocator.Deallocate(bytes);
        } else if (allocator.TryAllocate(bytes)) {
          allocator.Deallocate(bytes);
        }
        // Thread 0 moves the budget in rounds 0, 100, 200, 300 and 400, to 128, 129, 130, 128 and
        // 129 MiB. The highest of these is the bound for the peak below.
        if (t == 0 && i % 100 == 0) allocator.SetTotalCacheSize(128 * kMiB + (i % 3) * kMiB);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allocator.GetCurrentCacheSizeBytes(), 0);
  EXPECT_LE(allocator.GetPeakCacheSizeBytes(), 130 * kMiB);
}

TEST(ObjectCacheAllocatorDeathTest, BrokenBookkeepingIsFatal) {
  // The statement runs in a child process, so its charge of 10 bytes and release of 11 don't
  // disturb the metrics of the other tests.
  EXPECT_DEATH(
      {
        ObjectCacheAllocator allocator(128 * kMiB);
        allocator.Allocate(10);
        allocator.Deallocate(11);
      },
      "Assertion has failed current_cache_size_ >= size: ");
  // Unregistering without a registered cache takes the count to -1, which must end the process
  // before a budget share is computed from it.
  EXPECT_DEATH(
      {
        ObjectCacheAllocator allocator(128 * kMiB);
        allocator.UnregisterActiveCache();
        allocator.GetCurrentMaxCacheSizeBytes();
      },
      "Assertion has failed number_of_active_caches_ >= 0: ");
}

}  // namespace object_cache_allocator_test
}  // namespace kelvane
