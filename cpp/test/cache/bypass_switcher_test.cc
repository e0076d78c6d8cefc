// The per-object arbitration between cached and direct (bypass) operations of a stripe
// cache: who waits for whom, refusals, failed evictions, blocking all bypasses, and the
// clean-up of unused switchers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/cached_object.h"
#include "cache/object_cache_fixture.h"
#include "cache/object_cache_io.h"
#include "cache/read_result.h"
#include "pbrpc/RPC.pb.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/recording_timer_executor.h"
#include "testing/timer_test_support.h"
#include "threads/mutex.h"
#include "threads/timer_executor.h"

namespace kelvane {
namespace bypass_switcher_test {

using standin::StorageCluster;

// A block of 4096 bytes is the unit of the writes and reads here; the file size given to the cache
// is eight of them, 32768 bytes.
constexpr int32_t kBlockSize = 4096;
constexpr int64_t kStartMs = 1000000;
// How long a thread that must wait is watched before the test says it waits.
constexpr auto kStillWaiting = std::chrono::milliseconds(200);
// Only a failing test spends this time: a wait on a finished thread returns at once, so the bound
// can be generous for a loaded machine.
constexpr auto kDone = std::chrono::seconds(20);

// A stripe cache whose switchers a test can see.
class SwitcherCache : public ObjectCacheIO {
 public:
  using ObjectCacheIO::ObjectCacheIO;

  // Takes the shard's mutex because operations on other threads may be adding switchers to the
  // same map, and so may the clean-up be removing them.
  bool HasSwitcher(int64_t object_no) {
    BypassSwitcherShard& shard = SwitcherShard(object_no);
    MutexLock lock(&shard.mutex);
    return shard.switchers.contains(object_no);
  }
  // The object must already have a switcher, so call this only after an operation on it: at()
  // throws for a missing key.
  bool Refused(int64_t object_no) {
    BypassSwitcherShard& shard = SwitcherShard(object_no);
    MutexLock lock(&shard.mutex);
    return shard.switchers.at(object_no).bypass_refused.load();
  }
};

class BypassSwitcherTest : public testing::ObjectCacheFixture {
 protected:
  // The fixture's own cache is emptied and then replaced by a SwitcherCache. The new cache has its
  // own size holder, so it is told a file size of 32768 bytes; a read of block 0 then lies inside
  // the file.
  BypassSwitcherTest() {
    DropAll();
    auto cache = std::make_shared<SwitcherCache>(CacheParameters());
    pbrpc::OSDWriteResponse size;
    size.set_size_in_bytes(8 * kBlockSize);
    size.set_truncate_epoch(0);
    cache->file_size_holder()->SetFromResponse(size);
    // Taken before the move below empties the local pointer. It owns nothing and is valid only as
    // long as cache_ keeps this cache.
    switchers_ = cache.get();
    cache_ = std::move(cache);
  }

  // A timeout is taken as waiting, so the thread must have been started with launch::async: a
  // deferred task would report deferred, which is neither timeout nor ready.
  template <typename T>
  static bool Waits(std::future<T>& future) {
    return future.wait_for(kStillWaiting) == std::future_status::timeout;
  }
  template <typename T>
  static bool Finishes(std::future<T>& future) {
    return future.wait_for(kDone) == std::future_status::ready;
  }

  SwitcherCache* switchers_;
};

// The bypass on object 0 is running, so the cached operation on another thread must block until
// EndBypassOperation. It is started on that thread and ended on this one, so the pair is not tied
// to a thread.
TEST_F(BypassSwitcherTest, CachedOperationWaitsWhileABypassRuns) {
  ASSERT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  auto cached = std::async(std::launch::async, [this] { cache_->StartCachedOperation(0); });
  // Another object is not held up.
  cache_->StartCachedOperation(1);
  cache_->EndCachedOperation(1);

  EXPECT_TRUE(Waits(cached));
  cache_->EndBypassOperation(0);
  ASSERT_TRUE(Finishes(cached));
  cache_->EndCachedOperation(0);
}

// Running cached operations are counted, not just flagged: after the first of the two ends, one is
// left and the bypass is still refused. Only the second end lets it through.
TEST_F(BypassSwitcherTest, BypassIsRefusedWhileCachedOperationsRun) {
  cache_->StartCachedOperation(0);
  cache_->StartCachedOperation(0);
  EXPECT_FALSE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  cache_->EndCachedOperation(0);
  EXPECT_FALSE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  cache_->EndCachedOperation(0);

  // A refusal for running cached operations is not for ever.
  EXPECT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  // The flag is for failed evictions, so a refusal caused by running operations must leave it
  // clear.
  EXPECT_FALSE(switchers_->Refused(0));
  cache_->EndBypassOperation(0);
}

// The block is dirty and exists only in the cache. Starting the bypass must write it back and drop
// the object, otherwise a direct read would miss these bytes. The caller's reference is released
// first, so that the object is not in use when it is evicted.
TEST_F(BypassSwitcherTest, BypassEvictsTheCachedObjectFirst) {
  const std::string data = testing::Pattern('e', kBlockSize);
  CachedObject* object = Object(0);
  object->Write(0, kBlockSize, data.data(), /*deallocate=*/false);
  Release(object);

  ASSERT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(0));

  EXPECT_EQ(cache_->cached_object_count(), 0);
  EXPECT_EQ(Stored().substr(0, kBlockSize), data);
  cache_->EndBypassOperation(0);
}

// The write-back that the bypass needs gets EIO, so the object must stay, as it holds the only
// copy of the data. The refusal is remembered in the switcher and outlasts the fault, unlike one
// for running cached operations.
TEST_F(BypassSwitcherTest, FailedEvictionRefusesBypassesAndKeepsTheObjectCached) {
  const std::string dirty = testing::Pattern('d', kBlockSize);
  CachedObject* object = Object(0);
  object->Write(0, kBlockSize, dirty.data(), /*deallocate=*/false);
  Release(object);
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.proc_id = StorageCluster::kWriteProcId;
  fault.error_type = pbrpc::IO_ERROR;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  fault.message = "disk gone";
  cluster_.AddFault(fault);

  EXPECT_FALSE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  EXPECT_TRUE(switchers_->Refused(0));
  EXPECT_EQ(cache_->cached_object_count(), 1);

  // The write-back would succeed now, but the object stays with the cache.
  cluster_.ClearFaults();
  EXPECT_FALSE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  std::string out(kBlockSize, '\0');
  ReadResultCollector collector(kBlockSize, reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(cache_->Read(0, Range(0, kBlockSize), *collector.GetView(), /*odirect=*/false, 0,
                         IoCallback(), AccessPattern::kRandom, nullptr),
            kBlockSize);
  EXPECT_EQ(out, dirty);
  // The storage never received the dirty block, so the read must have been answered from the cache
  // without any read request.
  EXPECT_TRUE(cluster_.requests(StorageCluster::kReadProcId).empty());
}

// Blocking has two halves: it waits until the bypass on object 0 has ended, then holds back new
// operations of both kinds, even on objects 1 and 2, which this test has not used before.
TEST_F(BypassSwitcherTest, BlockAllWaitsForRunningBypassesAndHoldsNewOperationsBack) {
  ASSERT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  auto block = std::async(std::launch::async, [this] { cache_->BlockAllBypassOperations(); });
  EXPECT_TRUE(Waits(block));
  cache_->EndBypassOperation(0);
  ASSERT_TRUE(Finishes(block));

  auto bypass = std::async(std::launch::async,
                           [this] { return cache_->MaybeStartBypassOperationAndMaybeWait(1); });
  auto cached = std::async(std::launch::async, [this] { cache_->StartCachedOperation(2); });
  EXPECT_TRUE(Waits(bypass));
  EXPECT_TRUE(Waits(cached));

  cache_->UnblockAllBypassOperations();
  ASSERT_TRUE(Finishes(bypass));
  ASSERT_TRUE(Finishes(cached));
  // The held-back bypass waited and was then admitted; a refusal would have returned false.
  EXPECT_TRUE(bypass.get());
  cache_->EndBypassOperation(1);
  cache_->EndCachedOperation(2);
  // The block's count on object 0 is gone again.
  EXPECT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
  cache_->EndBypassOperation(0);
}

TEST_F(BypassSwitcherTest, OperationsThatMakeOneShardTogetherShareIt) {
  // Objects 5, 21, 37, ... fall into one shard, which none of them has made yet.
  constexpr int kThreads = 8;
  constexpr int64_t kShards = 16;
  // Lets the threads leave together once all eight have arrived, which makes it likely that
  // several try to create the shard at the same moment.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, since the loop changes it while the thread runs; the latch
    // outlives the threads, which are joined below.
    threads.emplace_back([this, &start, i] {
      start.arrive_and_wait();
      cache_->StartCachedOperation(5 + i * kShards);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    // Looked up before the operation ends: a switcher in use cannot be cleaned away, so a missing
    // one means that two threads did not share the same shard.
    EXPECT_TRUE(switchers_->HasSwitcher(5 + i * kShards)) << i;
    cache_->EndCachedOperation(5 + i * kShards);
  }
  // The shard they share arbitrates among them as ever.
  cache_->StartCachedOperation(5);
  // Object 5 has a running cached operation and refuses the bypass, while object 21 in the same
  // shard accepts one: sharing a shard does not mean sharing a switcher.
  EXPECT_FALSE(cache_->MaybeStartBypassOperationAndMaybeWait(5));
  EXPECT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(5 + kShards));
  cache_->EndBypassOperation(5 + kShards);
  cache_->EndCachedOperation(5);
}

// The cache's periodic pass is kept from running, so that the test runs the clean-up.
class SwitcherCleanupTest : public BypassSwitcherTest {
 protected:
  SwitcherCleanupTest() : default_timer_(&timers_) {}

  testing::RecordingTimerExecutor timers_{"ObjectCacheIO::PerformPeriodicEviction",
                                          testing::RecordingTimerExecutor::Arming::kNone};
  // Declared after timers_, so it is destroyed first and the executor it points to outlives it.
  ScopedDefaultTimer default_timer_;
};

// The age counts from the last use, not from creation. In the first case the uses are at 1000000
// and 1004000 ms: at 1006000 the switcher is 2 s idle and stays, at 1010000 it is 6 s idle and
// goes.
TEST_F(SwitcherCleanupTest, JustUsedSwitcherSurvivesTheCleanupUntilItsTimeout) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  struct Case {
    const char* name;
    bool bypass;
  };
  for (const Case& c : {Case{"cached", false}, Case{"bypass", true}}) {
    SCOPED_TRACE(c.name);
    const auto use = [&] {
      if (c.bypass) {
        ASSERT_TRUE(cache_->MaybeStartBypassOperationAndMaybeWait(0));
        cache_->EndBypassOperation(0);
      } else {
        cache_->StartCachedOperation(0);
        cache_->EndCachedOperation(0);
      }
    };
    // Read from the clock instead of using kStartMs, as the first case leaves the time at 1020000
    // ms and the second goes on from there, so time never runs backwards.
    const int64_t start = testing::ScopedTimerFakeClock::NowMillis();
    use();
    testing::ScopedTimerFakeClock::SetMillis(start + 4000);
    use();
    // 6 s after its creation, 2 s after its last use.
    testing::ScopedTimerFakeClock::SetMillis(start + 6000);
    cache_->RemoveUnusedBypassSwitchers();
    EXPECT_TRUE(switchers_->HasSwitcher(0));

    testing::ScopedTimerFakeClock::SetMillis(start + 10000);
    cache_->RemoveUnusedBypassSwitchers();
    EXPECT_FALSE(switchers_->HasSwitcher(0));
    testing::ScopedTimerFakeClock::SetMillis(start + 20000);
  }
}

// 60 s is ten times the idle time after which the test above sees a switcher removed, so only the
// operation still running keeps this one.
TEST_F(SwitcherCleanupTest, SwitcherInUseIsNeverRemoved) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  cache_->StartCachedOperation(0);
  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 60000);
  cache_->RemoveUnusedBypassSwitchers();
  EXPECT_TRUE(switchers_->HasSwitcher(0));
  cache_->EndCachedOperation(0);
}

}  // namespace bypass_switcher_test
}  // namespace kelvane
