#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "cache/cached_object.h"
#include "cache/object_cache_fixture.h"
#include "cache/object_cache_io.h"
#include "cache/prefetch_operation.h"
#include "base/range.h"
#include "cache/read_result.h"
#include "cache/scoped_active_caches.h"
#include "metadata/GlobalTypes.pb.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_timer_executor.h"
#include "testing/timer_test_support.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane {
namespace prefetch_queue_test {

using standin::StorageCluster;
using testing::MetricValue;
using testing::Pattern;
using testing::ScopedActiveCaches;
using ::testing::HasSubstr;

constexpr int64_t kStartMs = 1000000;
using State = PrefetchOperation::State;

// The stripe cache with the queue's state in view.
class PrefetchingCache : public ObjectCacheIO {
 public:
  using ObjectCacheIO::ObjectCacheIO;

  // Waits until every handler submitted so far has ended.
  void JoinHandlers() { prefetch_tasks_.Join(); }
  size_t QueueLength() {
    MutexLock lock(&annex_->prefetch_queue_mutex);
    return annex_->PrefetchQueueEmpty() ? 0 : annex_->prefetch_queue->size();
  }
  int64_t HandlersScheduled() const { return prefetch_handlers_scheduled_.load(); }
  // One handler run on the calling thread, counted as a submission is.
  void RunHandlerHere() {
    prefetch_handlers_scheduled_.fetch_add(1);
    HandlePrefetchQueue();
  }
  // Holds the table's lock, as a stripe operation does, until `release` is set; `held` is
  // set once it is had.
  void HoldCacheLock(std::atomic<bool>* held, const std::atomic<bool>* release) {
    CacheLock lock(this);
    held->store(true);
    while (!release->load()) std::this_thread::yield();
  }
  // As if a handler had just found no room: handlers leave the queue alone for 5 ms.
  void FoundNoRoomNow() {
    MutexLock lock(&annex_->prefetch_queue_mutex);
    annex_->prefetch_no_room_time = Clock::Get()->SteadyCoarseNow();
  }
};

// The eviction timer goes to a recording executor: nothing but the test moves the fake clock.
class PrefetchQueueTest : public testing::ObjectCacheFixture {
 protected:
  PrefetchQueueTest() : default_timer_(&timers_) {}

  // A stripe over a file of `file_size` bytes of Pattern('p'), its cache a PrefetchingCache
  // made now (under the clock the test installed).
  void SetUpFile(int64_t file_size) {
    testing::StripeSetup setup;
    setup.initial_size = file_size;
    SetUpStripe(setup);
    DropAll();
    Store(0, Pattern('p', file_size));
    auto cache = std::make_shared<PrefetchingCache>(CacheParameters());
    pbrpc::OSDWriteResponse size;
    size.set_size_in_bytes(file_size);
    size.set_truncate_epoch(0);
    cache->file_size_holder()->SetFromResponse(size);
    cache_ = cache;
    peer_ = cache.get();
  }

  int64_t ObjectSize() const { return setup_.object_size; }
  size_t Reads() const { return cluster_.requests(StorageCluster::kReadProcId).size(); }

  // A handle of `operation` for object `object_no` of this stripe (stripe and file
  // coordinates agree: one stripe).
  PrefetchOperation::Range ObjectHandle(const std::shared_ptr<PrefetchOperation>& operation,
                                        int64_t object_no) {
    const Range range(object_no * ObjectSize(), ObjectSize());
    return PrefetchOperation::Range(range, range, operation);
  }
  static int32_t StateOf(const PrefetchOperation& operation, int32_t id) {
    return operation.GetSubOperations().at(static_cast<size_t>(id)).state;
  }

  // What the object's cached data read back give, and whether the read needed the storage.
  std::string ReadBack(int64_t object_no, bool* from_storage) {
    const size_t reads = Reads();
    std::string out(static_cast<size_t>(ObjectSize()), '\0');
    ReadResultCollector collector(ObjectSize(), reinterpret_cast<uint8_t*>(out.data()));
    CachedObject* object = Object(object_no);
    const int64_t bytes =
        object->Read(Range(0, ObjectSize()), collector.GetView(), /*is_prefetch=*/false,
                     /*already_read=*/nullptr);
    Release(object);
    *from_storage = Reads() != reads;
    out.resize(static_cast<size_t>(bytes));
    return out;
  }

  // Lets handlers go on until the queue is empty and none runs: each attempt empties the
  // cache (whose drops may start handlers), waits out the back-off and restarts the queue as
  // a drop would. An entry a running handler holds is in no queue, so the queue is judged
  // only after every handler has ended.
  void DrainQueue() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      peer_->JoinHandlers();
      if (peer_->QueueLength() == 0) break;
      DropAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(6));
      peer_->AnalyseAndMaybeStartHandlePrefetchQueue();
    }
    ASSERT_EQ(peer_->QueueLength(), 0u);
  }

  // Queues a handle for each of objects 0 .. objects - 1, `rounds` times over.
  void QueueRounds(const std::shared_ptr<PrefetchOperation>& operation, int rounds,
                   int64_t objects) {
    for (int round = 0; round < rounds; ++round) {
      for (int64_t object_no = 0; object_no < objects; ++object_no) {
        peer_->StartAsyncPrefetch(ObjectHandle(operation, object_no));
      }
    }
  }

  // Every sub-operation ended in the cache (done, or evicted after it) and no handler is
  // still pending.
  void ExpectEveryPrefetchEnded(const PrefetchOperation& operation) {
    for (const PrefetchOperation::SubOperation& entry : operation.GetSubOperations()) {
      EXPECT_TRUE(entry.state == State::kDone || entry.state == State::kEvicted)
          << entry.ToString();
    }
    EXPECT_EQ(peer_->HandlersScheduled(), 0);
  }

  testing::RecordingTimerExecutor timers_{"ObjectCacheIO::PerformPeriodicEviction",
                                          testing::RecordingTimerExecutor::Arming::kLatestDueTime};
  ScopedDefaultTimer default_timer_;
  PrefetchingCache* peer_ = nullptr;
};

TEST_F(PrefetchQueueTest, RangeOfTwoAndAHalfObjectsBecomesThreeCachedObjects) {
  const int64_t file_size = 2 * ObjectSize() + ObjectSize() / 2;
  SetUpFile(file_size);
  auto operation = std::make_shared<PrefetchOperation>(Range(0, file_size));
  PrefetchOperation::Range root = operation->CreateRange();
  const int64_t prefetched = MetricValue("/client/cache/objects_prefetched");
  const int64_t operations = MetricValue("/client/cache/prefetch_operations");

  peer_->PrefetchObjectsOfRange(root);
  peer_->JoinHandlers();

  const std::vector<PrefetchOperation::SubOperation> entries = operation->GetSubOperations();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].state, State::kCreated);  // the root, still held here
  for (size_t id = 1; id < entries.size(); ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(entries[id].state, State::kDone);
    EXPECT_EQ(entries[id].range, Range(static_cast<int64_t>(id - 1) * ObjectSize(), ObjectSize()));
    EXPECT_GT(entries[id].sent, 0);
    EXPECT_GE(entries[id].ended, entries[id].sent);
  }
  // The last handle reaches past the end of the range.
  EXPECT_GT(entries[3].range.End(), file_size);
  EXPECT_EQ(peer_->HandlersScheduled(), 0);
  EXPECT_EQ(peer_->QueueLength(), 0u);
  EXPECT_EQ(cache_->cached_object_count(), 3);
  EXPECT_EQ(MetricValue("/client/cache/objects_prefetched"), prefetched + 3);
  EXPECT_EQ(MetricValue("/client/cache/prefetch_operations"), operations + 3);
  EXPECT_EQ(Reads(), 3u);

  const std::string stored = Pattern('p', file_size);
  for (int64_t object_no = 0; object_no < 3; ++object_no) {
    SCOPED_TRACE(object_no);
    bool from_storage = true;
    EXPECT_EQ(ReadBack(object_no, &from_storage),
              stored.substr(static_cast<size_t>(object_no * ObjectSize()),
                            static_cast<size_t>(ObjectSize())));
    EXPECT_FALSE(from_storage);
  }
  DropAll();
  // Gone from the cache, the prefetches count as evicted.
  for (size_t id = 1; id < 4; ++id) EXPECT_EQ(StateOf(*operation, static_cast<int32_t>(id)),
                                              State::kEvicted);
}

TEST_F(PrefetchQueueTest, QueueOfGoneOperationsIsEmptiedByOneRunWithoutObjects) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  SetUpFile(4 * ObjectSize());
  peer_->FoundNoRoomNow();
  auto operation = std::make_shared<PrefetchOperation>(Range(0, 4 * ObjectSize()));
  for (int64_t object_no = 0; object_no < 3; ++object_no) {
    peer_->StartAsyncPrefetch(ObjectHandle(operation, object_no));
  }
  // The handlers met the back-off and left the entries queued.
  peer_->JoinHandlers();
  ASSERT_EQ(peer_->QueueLength(), 3u);
  EXPECT_EQ(peer_->HandlersScheduled(), 0);
  for (int32_t id = 0; id < 3; ++id) EXPECT_EQ(StateOf(*operation, id), State::kQueued);
  operation.reset();
  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 6);

  peer_->RunHandlerHere();

  EXPECT_EQ(peer_->QueueLength(), 0u);
  EXPECT_EQ(cache_->cached_object_count(), 0);
  EXPECT_EQ(Reads(), 0u);
}

// A handler that meets the table's lock busy must not leave its entry to wait for a drop
// that never comes: the lock is held for a moment only.
TEST_F(PrefetchQueueTest, BrieflyBusyCacheLockDoesNotStrandThePrefetch) {
  SetUpFile(2 * ObjectSize());
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] { peer_->HoldCacheLock(&held, &release); });
  while (!held.load()) std::this_thread::yield();
  auto operation = std::make_shared<PrefetchOperation>(Range(0, ObjectSize()));
  peer_->StartAsyncPrefetch(ObjectHandle(operation, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  release = true;
  holder.join();
  peer_->JoinHandlers();

  EXPECT_EQ(peer_->QueueLength(), 0u);
  EXPECT_EQ(StateOf(*operation, 0), State::kDone);
  EXPECT_EQ(cache_->cached_object_count(), 1);
  EXPECT_EQ(peer_->HandlersScheduled(), 0);
  DropAll();
}

// However long the table's lock stays busy, the handler that gave its entry back is not left
// waiting for a drop that never comes: the holder's release starts the queue again.
TEST_F(PrefetchQueueTest, LongBusyCacheLockHandsThePrefetchToTheLocksRelease) {
  SetUpFile(2 * ObjectSize());
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] { peer_->HoldCacheLock(&held, &release); });
  while (!held.load()) std::this_thread::yield();
  auto operation = std::make_shared<PrefetchOperation>(Range(0, ObjectSize()));
  peer_->StartAsyncPrefetch(ObjectHandle(operation, 0));
  // The handler gives up while the lock is held: its entry is queued again, nothing read.
  peer_->JoinHandlers();
  EXPECT_EQ(peer_->QueueLength(), 1u);
  EXPECT_EQ(StateOf(*operation, 0), State::kQueued);
  EXPECT_EQ(peer_->HandlersScheduled(), 0);
  EXPECT_EQ(Reads(), 0u);

  release = true;
  holder.join();
  peer_->JoinHandlers();
  EXPECT_EQ(peer_->QueueLength(), 0u);
  EXPECT_EQ(StateOf(*operation, 0), State::kDone);
  EXPECT_EQ(cache_->cached_object_count(), 1);
  EXPECT_EQ(peer_->HandlersScheduled(), 0);
  DropAll();
}

TEST_F(PrefetchQueueTest, FullCacheStopsHandlersUntilAnObjectIsDropped) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  SetUpFile(8 * ObjectSize());
  ScopedActiveCaches caches(
      static_cast<int32_t>(kMinimumObjectCacheSizeBytes / (4 * ObjectSize())));
  // Four objects, all used just now: none may go for a prefetch.
  for (int64_t object_no = 0; object_no < 4; ++object_no) Release(Object(object_no));
  auto operation = std::make_shared<PrefetchOperation>(Range(0, 8 * ObjectSize()));
  const int64_t evictions = MetricValue("/client/cache/evict_object");

  peer_->StartAsyncPrefetch(ObjectHandle(operation, 5));
  peer_->JoinHandlers();

  // Back at the front of the queue, still queued for its operation.
  EXPECT_EQ(peer_->QueueLength(), 1u);
  EXPECT_EQ(StateOf(*operation, 0), State::kQueued);
  EXPECT_EQ(peer_->HandlersScheduled(), 0);
  EXPECT_EQ(cache_->cached_object_count(), 4);
  EXPECT_EQ(MetricValue("/client/cache/evict_object"), evictions + 1);

  // Within 5 ms a handler does not even look for room.
  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 4);
  peer_->RunHandlerHere();
  EXPECT_EQ(peer_->QueueLength(), 1u);
  EXPECT_EQ(MetricValue("/client/cache/evict_object"), evictions + 1);

  // Nothing was dropped and nothing fits: no handler is started.
  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 6);
  peer_->AnalyseAndMaybeStartHandlePrefetchQueue();
  EXPECT_EQ(peer_->HandlersScheduled(), 0);

  // A drop makes room for one: its release of the table starts a handler.
  ASSERT_TRUE(cache_->DropObjectIfClean(0));
  peer_->JoinHandlers();
  EXPECT_EQ(peer_->QueueLength(), 0u);
  EXPECT_EQ(StateOf(*operation, 0), State::kDone);
  EXPECT_EQ(cache_->cached_object_count(), 4);
  EXPECT_EQ(Reads(), 1u);
  DropAll();
}

TEST_F(PrefetchQueueTest, UnreadPrefetchedObjectIsKeptUntilTimeoutOrItsOperationIsGone) {
  struct Case {
    const char* name;
    bool operation_destroyed;
    int64_t idle_ms;
    bool kept;
  };
  const Case cases[] = {
      {"unread for 59 s", false, 59000, true},
      {"unread for 61 s", false, 61000, false},
      {"operation destroyed", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTimerFakeClock clock(kStartMs);
    SetUpFile(ObjectSize());
    auto operation = std::make_shared<PrefetchOperation>(Range(0, ObjectSize()));
    peer_->StartAsyncPrefetch(ObjectHandle(operation, 0));
    peer_->JoinHandlers();
    ASSERT_EQ(StateOf(*operation, 0), State::kDone);
    const int64_t unused = MetricValue("/client/cache/prefetched_but_unused_objects");
    if (c.operation_destroyed) operation.reset();
    testing::ScopedTimerFakeClock::SetMillis(kStartMs + c.idle_ms);

    cache_->EvictUnusedObjects();

    EXPECT_EQ(cache_->cached_object_count(), c.kept ? 1 : 0);
    EXPECT_EQ(MetricValue("/client/cache/prefetched_but_unused_objects"),
              unused + (c.kept ? 0 : 1));
    if (operation != nullptr) {
      EXPECT_EQ(StateOf(*operation, 0), c.kept ? State::kDone : State::kEvicted);
    }
    DropAll();
  }
}

TEST_F(PrefetchQueueTest, PrefetchOnTheCallersThread) {
  const int64_t file_size = 2 * ObjectSize() + ObjectSize() / 2;
  SetUpFile(file_size);
  struct Case {
    int64_t object_no;
    int64_t bytes;
  };
  const Case cases[] = {{0, ObjectSize()}, {2, ObjectSize() / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object_no);
    const size_t reads = Reads();
    EXPECT_EQ(cache_->Prefetch(c.object_no), c.bytes);
    // Read before the call returned.
    EXPECT_EQ(Reads(), reads + 1);
    bool from_storage = true;
    EXPECT_EQ(ReadBack(c.object_no, &from_storage).size(), static_cast<size_t>(c.bytes));
    EXPECT_FALSE(from_storage);
  }

  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.proc_id = StorageCluster::kReadProcId;
  fault.error_type = pbrpc::IO_ERROR;
  fault.message = "device read failed";
  cluster_.AddFault(fault);
  EXPECT_THROW(cache_->Prefetch(1), KelvaneException);
  DropAll();
}

TEST_F(PrefetchQueueTest, FailedQueuedPrefetchIsMarkedAndLoggedAndTheRunGoesOn) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  SetUpFile(2 * ObjectSize());
  // Both entries wait for one run on this thread.
  peer_->FoundNoRoomNow();
  auto operation = std::make_shared<PrefetchOperation>(Range(0, 2 * ObjectSize()));
  peer_->StartAsyncPrefetch(ObjectHandle(operation, 0));
  peer_->StartAsyncPrefetch(ObjectHandle(operation, 1));
  peer_->JoinHandlers();
  ASSERT_EQ(peer_->QueueLength(), 2u);
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.proc_id = StorageCluster::kReadProcId;
  fault.error_type = pbrpc::IO_ERROR;
  fault.message = "device read failed";
  cluster_.AddFault(fault);
  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 6);
  testing::LogCapture log;

  peer_->RunHandlerHere();

  const std::vector<PrefetchOperation::SubOperation> entries = operation->GetSubOperations();
  EXPECT_EQ(entries[0].state, State::kFailed);
  EXPECT_THAT(entries[0].error, HasSubstr("device read failed"));
  EXPECT_EQ(entries[1].state, State::kDone);
  EXPECT_EQ(log.Count("Exception caught during prefetch: "), 1);
  EXPECT_EQ(peer_->QueueLength(), 0u);

  // A direct prefetch of a handle marks it failed and lets the error through.
  cluster_.AddFault(fault);
  CachedObject* object = Object(0);
  PrefetchOperation::Range handle = ObjectHandle(operation, 0);
  const int32_t id = handle.id();
  EXPECT_THROW(peer_->PrefetchObject(object, std::move(handle)), KelvaneException);
  Release(object);
  EXPECT_EQ(StateOf(*operation, id), State::kFailed);
  DropAll();
}

// Handlers admit their cached operation while a bypass of the same object evicts it and its
// drop restarts the queue; neither waits for the other's lock.
TEST_F(PrefetchQueueTest, HandlersAndBypassesOfTheSameObjectsComplete) {
  SetUpFile(8 * ObjectSize());
  auto operation = std::make_shared<PrefetchOperation>(Range(0, 8 * ObjectSize()));
  std::atomic<bool> stop{false};
  std::thread bypasses([&] {
    for (int64_t round = 0; !stop.load(); ++round) {
      const int64_t object_no = round % 8;
      if (cache_->MaybeStartBypassOperationAndMaybeWait(object_no)) {
        cache_->EndBypassOperation(object_no);
      }
    }
  });
  QueueRounds(operation, 40, 8);
  peer_->JoinHandlers();
  stop = true;
  bypasses.join();
  DrainQueue();

  ExpectEveryPrefetchEnded(*operation);
  DropAll();
}

// Handlers make room and create objects while a writer in a cache with room for two objects
// evicts (writing back) for its own objects and its drops restart the queue.
TEST_F(PrefetchQueueTest, HandlersAndAnEvictingWriterComplete) {
  SetUpFile(16 * ObjectSize());
  ScopedActiveCaches caches(
      static_cast<int32_t>(kMinimumObjectCacheSizeBytes / (2 * ObjectSize())));
  auto operation = std::make_shared<PrefetchOperation>(Range(0, 8 * ObjectSize()));
  const std::string data = Pattern('w', setup_.block_size);
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int round = 0; round < 48; ++round) {
      cache_->Write(8 + round % 8, Range(0, setup_.block_size), data.data(), /*sync=*/false,
                    /*odirect=*/false, [&writes](int64_t) { ++writes; },
                    /*deallocate=*/false, std::nullopt, AccessPattern::kSequential);
    }
  });
  QueueRounds(operation, 6, 8);
  writer.join();
  peer_->JoinHandlers();
  DrainQueue();

  EXPECT_EQ(writes.load(), 48);
  ExpectEveryPrefetchEnded(*operation);
  DropAll();
}

// Many handlers share a cache with room for two objects while another thread drops objects:
// every drop restarts the queue from its release of the table.
TEST_F(PrefetchQueueTest, ManyHandlersAndDropsComplete) {
  SetUpFile(16 * ObjectSize());
  ScopedActiveCaches caches(
      static_cast<int32_t>(kMinimumObjectCacheSizeBytes / (2 * ObjectSize())));
  auto operation = std::make_shared<PrefetchOperation>(Range(0, 16 * ObjectSize()));
  std::atomic<bool> stop{false};
  std::thread drops([&] {
    for (int64_t round = 0; !stop.load(); ++round) cache_->DropObjectIfClean(round % 16);
  });
  QueueRounds(operation, 4, 16);
  peer_->JoinHandlers();
  stop = true;
  drops.join();
  DrainQueue();

  ExpectEveryPrefetchEnded(*operation);
  DropAll();
}

}  // namespace prefetch_queue_test
}  // namespace kelvane
