/*
 * Checks the ways in which cached objects of a stripe leave the object cache: the periodic pass,
 * allocation beyond the share, prefetch, and explicit discard, release and evict calls. A test
 * creates objects through the fixture, gives them back so that they may go, sets off one of these
 * paths, and then compares object counts, metric differences and the write requests that reached
 * the storage cluster. Where idle time matters, a fake clock is moved on before the recorded timer
 * is fired, because the pass judges idleness at the moment it runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/block_marker.h"
#include "cache/cache_size.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_fixture.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_options.h"
#include "base/range.h"
#include "cache/read_result.h"
#include "cache/scoped_active_caches.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_timer_executor.h"
#include "testing/timer_test_support.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane {
namespace eviction_test {

using testing::MetricValue;
using standin::StorageCluster;
using testing::ScopedActiveCaches;

constexpr char kTimerName[] = "ObjectCacheIO::PerformPeriodicEviction";
constexpr int64_t kStartMs = 1000000;

// Byte i is seed * 7 + i % 251, cut to a char, so the text repeats after 251 bytes. Seed 5 starts
// with 35 and seed 6 with 42. Seeds less than 256 apart give different bytes at the same position,
// so a comparison can tell one write from another.
std::string Pattern(int64_t seed, int64_t size) {
  std::string text(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    text[static_cast<size_t>(i)] = static_cast<char>(seed * 7 + i % 251);
  }
  return text;
}

// The stripe's periodic pass goes to a recording executor, so that the test fires it.
class EvictionTest : public testing::ObjectCacheFixture {
 protected:
  EvictionTest() : default_timer_(&timers_) {}

  // Active caches for a share of `objects` objects of the stripe.
  int32_t CachesForShare(int64_t objects) const {
    // The smaller the wanted share, the more caches have to be active. If the minimum were 64
    // object sizes, a share of 4 objects would take 16 caches and one of 8 objects 8. The division
    // rounds down, and `objects` must not be 0.
    return static_cast<int32_t>(kMinimumObjectCacheSizeBytes / (objects * setup_.object_size));
  }
  // Whether the object is cached, as seen by a drop that succeeds only for a cached, clean,
  // unused object; the object is gone afterwards either way.
  bool WasCached(int64_t object_no) { return cache_->DropObjectIfClean(object_no); }

  // Leaves a whole dirty block in an object that this call no longer holds, which is the state
  // eviction has to write back. The data need at least block_size bytes, as that length is passed
  // whatever the string's size.
  void WriteBlock(int64_t object_no, int32_t block_no, const std::string& data) {
    CachedObject* object = Object(object_no);
    object->Write(int64_t{block_no} * setup_.block_size, setup_.block_size, data.data(),
                  /*deallocate=*/false);
    Release(object);
  }
  std::string StoredBlock(int64_t object_no, int32_t block_no) const {
    const std::string stored = Stored();
    const size_t offset =
        static_cast<size_t>(object_no * setup_.object_size + int64_t{block_no} * setup_.block_size);
    // substr throws when the position lies beyond the end, so a stored file too short to reach the
    // block gives an empty string instead. A block cut off by the end of the file comes back
    // shorter.
    if (stored.size() < offset) return "";
    return stored.substr(offset, static_cast<size_t>(setup_.block_size));
  }

  testing::RecordingTimerExecutor timers_{kTimerName,
                                          testing::RecordingTimerExecutor::Arming::kLatestDueTime};
  // Points to timers_, so it has to stay declared after it: members are destroyed in reverse
  // order, and the executor must outlive its registration as the default.
  ScopedDefaultTimer default_timer_;
};

TEST_F(EvictionTest, PeriodicPassDropsIdleObjectsOnly) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  struct Case {
    const char* name;
    bool prefetched;
    bool pinned;
    bool held;
    int64_t idle_ms;
    bool kept;
  };
  // The idle times straddle two limits. An ordinary object stays after 4000 ms and goes after
  // 6000; a prefetched one that nobody has read stays after 59000 ms and goes after 61000. Pinned
  // and held objects outlast even 600000 ms.
  const Case cases[] = {
      {"clean, idle past the interval", false, false, false, 6000, false},
      {"clean, used within the interval", false, false, false, 4000, true},
      {"prefetched and unread within its timeout", true, false, false, 59000, true},
      {"prefetched and unread past its timeout", true, false, false, 61000, false},
      {"pinned", false, true, false, 600000, true},
      {"held by a reader", false, false, true, 600000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedObject* object = Object(0);
    if (c.prefetched) object->set_prefetched_unused(true);
    if (c.pinned) object->Pin();
    if (!c.held) Release(object);
    // The first object of the empty table armed the pass.
    ASSERT_EQ(timers_.size(), 1u);
    EXPECT_EQ(timers_.entries()[0].delay_ms, 5000);
    // Moves on from the present time, because the clock is not reset between rows. The first row
    // ends at 1006000, so the second row's object is created then and the pass meets it at
    // 1010000, idle for 4000 ms.
    testing::ScopedTimerFakeClock::SetMillis(testing::ScopedTimerFakeClock::NowMillis() +
                                             c.idle_ms);
    const int64_t unused = MetricValue("/client/cache/evict_unused_object");

    const testing::RecordingTimerExecutor::Entry fired = timers_.FireNext();

    EXPECT_EQ(cache_->cached_object_count(), c.kept ? 1 : 0);
    EXPECT_EQ(MetricValue("/client/cache/evict_unused_object"), unused + (c.kept ? 0 : 1));
    // A pass that leaves objects behind comes again; one that emptied the table does not.
    EXPECT_EQ(fired.timer->IsCancelled(), !c.kept);
    if (c.pinned) object->Unpin();
    if (c.held) Release(object);
    DropAll();
  }
}

TEST_F(EvictionTest, PeriodicPassSendsIdleDirtyDataInTheBackgroundWhenAllowed) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  for (const bool deferred : {true, false}) {
    SCOPED_TRACE(deferred ? "deferred write-back" : "synchronous write-back only");
    // The rows expect 1 write request and then none, so a request left over from the first would
    // fail the second.
    cluster_.ClearRequests();
    config_->set_deferred_writeback_allowed(deferred);
    const std::string data = Pattern(deferred ? 5 : 6, setup_.block_size);
    WriteBlock(0, 0, data);
    ASSERT_EQ(timers_.size(), 1u);
    testing::ScopedTimerFakeClock::SetMillis(testing::ScopedTimerFakeClock::NowMillis() + 6000);
    const int64_t unused = MetricValue("/client/cache/evict_unused_object");

    timers_.FireNext();

    // Rises in both rows, although in the second the object stays cached: the metric counts the
    // idle object that the pass came upon, not one that left the table.
    EXPECT_EQ(MetricValue("/client/cache/evict_unused_object"), unused + 1);
    if (deferred) {
      EXPECT_TRUE(cluster_.WaitForRequests(StorageCluster::kWriteProcId, 1,
                                           std::chrono::seconds(30)));
      // Waits for the write-back in flight; nothing is left to send.
      cache_->EvictObject(0);
      EXPECT_EQ(cluster_.requests(StorageCluster::kWriteProcId).size(), 1u);
      EXPECT_EQ(StoredBlock(0, 0), data);
    } else {
      // Dirty data stay until somebody writes them back.
      EXPECT_EQ(cache_->cached_object_count(), 1);
      EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
      DropAll();
    }
    EXPECT_EQ(cache_->cached_object_count(), 0);
  }
}

TEST_F(EvictionTest, PassThatFindsNoObjectStopsUntilTheNextFirstObject) {
  Release(Object(0));
  ASSERT_EQ(timers_.size(), 1u);
  // Dropping the objects leaves the pass armed. It is the next run of the pass that finds the
  // table empty and cancels the timer.
  DropAll();
  const testing::RecordingTimerExecutor::Entry empty_pass = timers_.FireNext();
  EXPECT_TRUE(empty_pass.timer->IsCancelled());
  EXPECT_EQ(timers_.size(), 0u);

  CachedObject* first = Object(3);
  ASSERT_EQ(timers_.size(), 1u);
  // A new timer: the stopped one stays with the pass that stopped it.
  EXPECT_NE(timers_.entries()[0].timer, empty_pass.timer);
  // Further objects find the pass armed already.
  Release(Object(4));
  Release(first);
  EXPECT_EQ(timers_.size(), 1u);
  const testing::RecordingTimerExecutor::Entry busy_pass = timers_.FireNext();
  EXPECT_FALSE(busy_pass.timer->IsCancelled());
  DropAll();
}

TEST_F(EvictionTest, NothingHappensWhenTheFileIsNotCached) {
  struct Case {
    const char* name;
    bool odirect_requested;
    bool caching_allowed;
    long interval_s;
  };
  // Each row has a single obstacle, namely a direct request, a policy without caching or an
  // interval of 0, and leaves the other two settings normal.
  const Case cases[] = {
      {"direct by policy", true, true, 5},
      {"caching not allowed", false, false, 5},
      {"interval 0", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StripeSetup setup;
    setup.odirect_requested = c.odirect_requested;
    SetUpStripe(setup);
    config_->set_caching_allowed(c.caching_allowed);
    // Has to be set before the object is created, since the first object is what arms the pass. It
    // is put back to 5 straight afterwards, so that later tests find the usual interval.
    kCacheCleanupIntervalS.Set(c.interval_s);
    Release(Object(0));
    kCacheCleanupIntervalS.Set(5);
    EXPECT_EQ(timers_.size(), 0u);
    DropAll();
  }
}

TEST_F(EvictionTest, DestroyedCacheLeavesNoTimerScheduled) {
  Release(Object(0));
  ASSERT_EQ(timers_.size(), 1u);
  const std::shared_ptr<RegisteredTimer> timer = timers_.entries()[0].timer;
  EXPECT_FALSE(timer->IsCancelled());
  // Empties the table without firing the timer, so the pass is still armed here and the
  // cancellation checked below comes from replacing the stripe.
  DropAll();
  SetUpStripe(setup_);  // a new stripe in place of the old one
  EXPECT_TRUE(timer->IsCancelled());
}

TEST_F(EvictionTest, CloseStopsTheTimerAndTheNextFirstObjectStartsANewOne) {
  Release(Object(0));
  ASSERT_EQ(timers_.size(), 1u);
  const std::shared_ptr<RegisteredTimer> closed = timers_.entries()[0].timer;
  cache_->Close();
  EXPECT_TRUE(closed->IsCancelled());

  // The cache stays usable after its close, with a timer of its own again; the closed one
  // stays cancelled.
  Release(Object(1));
  const std::vector<testing::RecordingTimerExecutor::Entry> entries = timers_.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[1].timer, closed);
  EXPECT_FALSE(entries[1].timer->IsCancelled());
  EXPECT_TRUE(closed->IsCancelled());
  DropAll();
}

TEST_F(EvictionTest, AllocationEvictsUntilOneMoreObjectFits) {
  ScopedActiveCaches caches(CachesForShare(4));
  // Fills the share exactly. Touching object 0 afterwards makes the order of last use 1, 2, 3, 0,
  // so creating object 4 pushes out object 1.
  for (int64_t n = 0; n < 4; ++n) Release(Object(n));
  Release(Object(0));  // object 1 is now the one used longest ago
  const int64_t evicted = MetricValue("/client/cache/evict_object");
  const int64_t clean = MetricValue("/client/cache/evict_chose_clean_object");

  Release(Object(4));

  EXPECT_EQ(cache_->cached_object_count(), 4);
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 4 * setup_.object_size);
  EXPECT_EQ(MetricValue("/client/cache/evict_object"), evicted + 1);
  EXPECT_EQ(MetricValue("/client/cache/evict_chose_clean_object"), clean + 1);
  const bool expected[] = {true, false, true, true, true};
  for (int64_t n = 0; n < 5; ++n) EXPECT_EQ(WasCached(n), expected[n]) << "object " << n;
}

TEST_F(EvictionTest, AllocationWritesDirtyObjectsBackBeforeDroppingThem) {
  ScopedActiveCaches caches(CachesForShare(4));
  for (int64_t n = 0; n < 4; ++n) WriteBlock(n, 1, Pattern(n, setup_.block_size));
  const int64_t dirty = MetricValue("/client/cache/evict_dirty_object");
  const int64_t chose_dirty = MetricValue("/client/cache/evict_chose_dirty_object");

  Release(Object(4));

  EXPECT_EQ(cache_->cached_object_count(), 4);
  EXPECT_EQ(MetricValue("/client/cache/evict_dirty_object"), dirty + 1);
  EXPECT_EQ(MetricValue("/client/cache/evict_chose_dirty_object"), chose_dirty + 1);
  // The oldest went, its data on the storage service; the others are still only cached.
  EXPECT_EQ(StoredBlock(0, 1), Pattern(0, setup_.block_size));
  // One request for four dirty objects: write-back stops as soon as one more object fits.
  EXPECT_EQ(cluster_.requests(StorageCluster::kWriteProcId).size(), 1u);
  DropAll();
}

TEST_F(EvictionTest, PrefetchMakesRoomForOneObjectFromIdleCleanObjects) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  ScopedActiveCaches caches(CachesForShare(4));
  for (int64_t n = 0; n < 4; ++n) Release(Object(n));
  const int64_t evicted = MetricValue("/client/cache/evict_object");
  const int64_t nothing = MetricValue("/client/cache/evict_nothing_found");

  // All were used just now.
  EXPECT_FALSE(cache_->EvictForPrefetch());
  EXPECT_EQ(cache_->cached_object_count(), 4);
  EXPECT_EQ(MetricValue("/client/cache/evict_nothing_found"), nothing + 1);

  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 6000);
  EXPECT_TRUE(cache_->EvictForPrefetch());
  EXPECT_EQ(cache_->cached_object_count(), 3);
  // Room for one is all it makes.
  EXPECT_TRUE(cache_->EvictForPrefetch());
  EXPECT_EQ(cache_->cached_object_count(), 3);
  // The three calls raise the metric by 2 although a single object left: the last call succeeded
  // without dropping anything, as three objects in a share of four already leave room. Here the
  // metric is therefore no count of dropped objects.
  EXPECT_EQ(MetricValue("/client/cache/evict_object"), evicted + 2);
  DropAll();
}

TEST_F(EvictionTest, DiscardDropsDirtyDataAndSaysSo) {
  // The allocator instance is shared beyond this cache, so the test compares with the charge from
  // before its own objects and not with 0.
  const int64_t charged = ObjectCacheAllocator::GetInstance()->GetCurrentCacheSizeBytes();
  WriteBlock(0, 0, Pattern(1, setup_.block_size));
  Release(Object(1));
  testing::LogCapture log;

  cache_->DiscardAllObjects();

  EXPECT_EQ(cache_->cached_object_count(), 0);
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 0);
  EXPECT_EQ(ObjectCacheAllocator::GetInstance()->GetCurrentCacheSizeBytes(), charged);
  EXPECT_EQ(log.Count("Discarding unwritten data of file stripe-file"), 1);
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
}

TEST_F(EvictionTest, DiscardWaitsForTheLastUserOfAnObject) {
  CachedObject* object = Object(0);
  std::atomic<bool> released{false};
  // A user that is still finishing (as a write-back completion after it woke the writers).
  std::thread user([&] {
    // Gives the discard time to reach the object while it is still held. The flag is set before
    // Release because the discard may return as soon as the object is given back; set afterwards,
    // it would make the check below depend on thread timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released = true;
    Release(object);
  });
  cache_->DiscardAllObjects();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(cache_->cached_object_count(), 0);
  user.join();
}

TEST_F(EvictionTest, ReleasedCodingRowObjects) {
  struct Case {
    const char* name;
    int32_t kind;
    bool dirty;
    bool cached_after;
  };
  // The last row releases with the same kind 0 as the first and differs in the written block
  // alone, yet the object goes: kind 0 keeps clean objects, not dirty ones.
  const Case cases[] = {
      {"kept, unpinned", 0, false, true},
      {"dropped when clean", 1, false, false},
      {"dropped by force", 2, false, false},
      {"dirty: dropped by force", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedObject* object = cache_->GetOrCreateEcObject(0, false, setup_.object_size, false,
                                                       /*pin=*/true, false, {},
                                                       AccessPattern::kSequential);
    if (c.dirty) {
      object->Write(0, setup_.block_size, Pattern(2, setup_.block_size).data(), false);
    }
    cache_->ReleaseEcObject(0, object, c.kind);
    EXPECT_EQ(cache_->cached_object_count(), c.cached_after ? 1 : 0);
    // A kept object is no longer pinned: it drops like any clean object.
    if (c.cached_after) {
      EXPECT_TRUE(WasCached(0));
    }
    EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 0);
  }
  // Covers the dirty row too, whose block is thrown away and not written back.
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
}

TEST_F(EvictionTest, BypassEvictionWritesBackOrRefuses) {
  WriteBlock(0, 2, Pattern(3, setup_.block_size));
  // Makes one write request fail. The first EvictObject therefore throws and keeps the object with
  // its dirty block, and the second one gets through and stores that same data.
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kOutOfQuota;
  fault.proc_id = StorageCluster::kWriteProcId;
  cluster_.AddFault(fault);

  EXPECT_THROW(cache_->EvictObject(0), KelvaneException);
  EXPECT_EQ(cache_->cached_object_count(), 1);

  cache_->EvictObject(0);
  EXPECT_EQ(cache_->cached_object_count(), 0);
  EXPECT_EQ(StoredBlock(0, 2), Pattern(3, setup_.block_size));
  // Nothing cached: nothing to do.
  cache_->EvictObject(5);
}

TEST_F(EvictionTest, ReadDirtyAndDiscardHandsOutDirtyDataAndCountsFileBytes) {
  const int64_t block = setup_.block_size;
  const std::string data = Pattern(4, block);
  struct Case {
    Range range;
    int64_t bytes;  // of the file in the range: the file ends after block 1
    bool delivered;
  };
  // Writing block 1 alone makes the file two blocks long, with a hole at block 0. The first range
  // thus counts two blocks although one is dirty, and the second counts one. Block 2 lies past the
  // end, so nothing is counted, marked or handed out.
  const Case cases[] = {
      {Range(0, 3 * block), 2 * block, true},
      {Range(block, block), block, true},
      {Range(2 * block, block), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.range);
    WriteBlock(0, 1, data);
    std::string out(static_cast<size_t>(c.range.size()), '\x11');
    ReadResultCollector collector(c.range.size(), reinterpret_cast<uint8_t*>(out.data()));
    BlockMarker read_blocks(setup_.object_size, setup_.block_size);
    BlockMarkerView view = read_blocks.CreateView(c.range);

    EXPECT_EQ(cache_->ReadDirtyAndDiscard(0, c.range, collector.GetView(), &view), c.bytes);

    EXPECT_EQ(read_blocks.IsBlockMarked(1), c.delivered);
    if (c.delivered) {
      // The output starts at the beginning of the range, so block 1 is found at offset `block` in
      // the first row and at 0 in the second.
      EXPECT_EQ(out.substr(static_cast<size_t>(block - c.range.Begin()), data.size()), data);
    }
    // Handed out, the data are forgotten: the object drops as a clean one.
    EXPECT_EQ(WasCached(0), c.delivered);
    DropAll();
  }
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
}

// The timer's pass against writers that keep creating, dirtying and evicting objects over a
// share that the pass keeps changing. Whatever was evicted when, the data reach the storage.
TEST_F(EvictionTest, PeriodicPassRunsBesideWriters) {
  constexpr int kWriters = 3;
  constexpr int kObjectsPerWriter = 3;
  constexpr int kRounds = 24;
  ScopedActiveCaches caches(CachesForShare(8));
  // Held throughout, so the table never empties and the pass stays armed.
  CachedObject* anchor = Object(100);
  ASSERT_EQ(timers_.size(), 1u);
  const std::shared_ptr<RegisteredTimer> timer = timers_.FireNext().timer;

  const int64_t evictions = MetricValue("/client/cache/evict_object");
  std::atomic<int> writers_done{0};
  // One slot for each writer object. The writers' object numbers do not overlap, so a slot is
  // written by a single thread and needs no lock, and it is read after the joins.
  std::vector<std::string> last(kWriters * kObjectsPerWriter);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Writer 2 in round 4 takes object 2 * 3 + 1 = 7. In 24 rounds an object comes up 8 times,
        // 6 times to be written and twice to be touched.
        const int64_t object_no = t * kObjectsPerWriter + r % kObjectsPerWriter;
        // Round 23 is a touch, so the last write to a writer's third object is that of round 20.
        if (r % 4 == 3) {
          Release(Object(object_no));  // a reader's touch
          continue;
        }
        std::string data = Pattern(object_no * 100 + r, setup_.block_size);
        WriteBlock(object_no, 0, data);
        last[static_cast<size_t>(object_no)] = std::move(data);
      }
      writers_done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    for (int pass = 0; writers_done.load() < kWriters; ++pass) {
      caches.Set(CachesForShare(pass % 2 == 0 ? 4 : 8));
      // The arguments are evaluated before Fire runs, so the pass is fired with the generation of
      // the schedule made just then.
      timer->Fire(Clock::Get()->SteadyNow(), timer->ScheduleLocked(0).generation);
    }
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_FALSE(timer->IsCancelled());
  // More objects than the share holds: some were evicted on the way.
  EXPECT_GT(MetricValue("/client/cache/evict_object"), evictions);
  for (int64_t n = 0; n < kWriters * kObjectsPerWriter; ++n) {
    // Sends what is still dirty; an object evicted earlier needs nothing more. The stored block
    // must then be the writer's last one, so an older write-back that overtook a newer one would
    // show up here.
    cache_->EvictObject(n);
    EXPECT_EQ(StoredBlock(n, 0), last[static_cast<size_t>(n)]) << "object " << n;
  }
  Release(anchor);
  DropAll();
}

}  // namespace eviction_test
}  // namespace kelvane
