// Write-back of dirty cached objects against the stand-in storage cluster: the synchronous
// and asynchronous requests, their failures, concurrent appends, commit ids of coding rows
// and the dirty-object back-pressure of a stripe cache.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_options.h"
#include "cache/object_cache_fixture.h"
#include "pbrpc/RPC.pb.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/mutex.h"

namespace kelvane {
namespace writeback_test {

using standin::StorageCluster;
using testing::LogCapture;
using testing::MetricValue;
using testing::StripeSetup;

constexpr int32_t kBlockSize = 4096;
// An object holds 32 blocks of 4 KiB, so object 2 starts at byte 262,144 of the file.
constexpr int64_t kObjectSize = 128 * 1024;

// Bytes that differ from block to block and from writer to writer.
std::string Pattern(int64_t size, char seed) {
  std::string data(size, '\0');
  // Adds 0 to 22 to the seed. The term i / 4096 shifts the sequence in each block: byte 0 is the
  // seed itself and byte 4096 is the seed plus (28672 + 1) % 23 = 15. A block written to the wrong
  // place therefore shows up.
  for (int64_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 23);
  return data;
}

// A stripe cache whose back-pressure state a test can set and read.
class BackpressureCache : public ObjectCacheIO {
 public:
  using ObjectCacheIO::ObjectCacheIO;

  void Apply() {
    // The check runs under cache_mutex_, the same lock under which this class touches the limit,
    // the time of its last change and the list of dirty objects.
    MutexLock lock(&cache_mutex_);
    ApplyDirtyObjectBackpressure();
  }
  int64_t limit() {
    MutexLock lock(&cache_mutex_);
    return dirty_object_limit_;
  }
  void set_limit(int64_t limit) {
    MutexLock lock(&cache_mutex_);
    dirty_object_limit_ = limit;
  }
  // Read without the mutex, as the flag is an atomic.
  bool frozen() const { return dirty_limit_frozen_.load(); }
  // As if the last adaptation of the limit happened longer than the delay ago.
  void ExpireAdjustment() {
    MutexLock lock(&cache_mutex_);
    // The time is kept in nanoseconds, so the delay in milliseconds plus one is multiplied by
    // 1,000,000. The extra millisecond puts the last change clearly beyond the delay.
    dirty_limit_adjusted_at_ -= (kCacheMaxWritebackDelayMs.Get() + 1) * 1000000;
  }
  // As if the dirty objects were last accessed `ms` earlier; the object's own time follows.
  void AgeDirtyObjects(int64_t ms) {
    MutexLock lock(&cache_mutex_);
    // The list is a set ordered by access time and then object number, whose entries cannot be
    // changed in place, so a shifted copy replaces it. Shifting by one amount keeps the order of
    // the objects.
    std::set<std::pair<int64_t, int64_t>> aged;
    for (const auto& [access_ns, object_no] : annex_->dirty_objects) {
      aged.emplace(access_ns - ms * 1000000, object_no);
      // The object and its entry in the list must carry the same time. The lookup with at() throws
      // if a listed object is missing from the table.
      cache_.at(object_no)->ExchangeLastAccessNs(access_ns - ms * 1000000);
    }
    annex_->dirty_objects = std::move(aged);
  }
  size_t dirty_entries() {
    MutexLock lock(&cache_mutex_);
    return annex_->dirty_objects.size();
  }
};

// The helpers take the object's lock themselves, so a test must not hold it when calling them.
// Most tests write into an object, plant a fault in the cluster, write back, and then compare
// requests, stored bytes and counters.
class WritebackTest : public testing::ObjectCacheFixture {
 protected:
  // Writes `data` at `begin` of the object through the cache.
  static void WriteInto(CachedObject* object, int64_t begin, const std::string& data) {
    object->Write(begin, static_cast<int64_t>(data.size()), data.data(), false);
  }

  // Waits until no asynchronous write-back of the object is in flight.
  static void AwaitAsync(CachedObject* object) {
    // The wait gets the held lock passed in, since the completion of the write-back needs the
    // object too.
    ObjectLock lock(object->mutex());
    object->WaitForAsyncWrite(&lock);
  }

  static void StartAsync(CachedObject* object) {
    ObjectLock lock(object->mutex());
    // Starts the write-back while the mutex is held and does not wait for the result. Pair it with
    // AwaitAsync before checking requests or stored data.
    object->StartAsyncWriteDirtyBlocksToOSD();
  }

  static bool WriteBack(CachedObject* object, bool sync = false) {
    ObjectLock lock(object->mutex());
    // Returns true if dirty blocks were written and false if there were none. A storage error
    // comes out as an exception.
    return object->WriteBackUnmutexed(&lock, sync, false, false);
  }

  std::vector<StorageCluster::Request> Writes() const {
    return cluster_.requests(StorageCluster::kWriteProcId);
  }

  void AddWriteFault(StorageCluster::FaultKind kind, int32_t count) {
    StorageCluster::Fault fault;
    fault.kind = kind;
    fault.proc_id = StorageCluster::kWriteProcId;
    // The number of write calls that the fault hits before the following ones succeed again.
    fault.count = count;
    cluster_.AddFault(fault);
  }
};

TEST_F(WritebackTest, SynchronousWriteBackSendsTheDirtyBlocksOnce) {
  // 8,292 bytes touch three blocks, the last one with 100 bytes.
  const std::string data = Pattern(2 * kBlockSize + 100, 'a');
  CachedObject* object = Object(0);
  WriteInto(object, 0, data);
  // The counters are read after the write into the cache, so the object already counts as dirty
  // and the write-back must lower that gauge by one.
  const int64_t bytes_before = MetricValue("/client/storage/bytes_written");
  const int64_t sync_before = MetricValue("/client/storage/write_with_sync");
  const int64_t dirty_before = MetricValue("/client/cache/current_dirty_objects");

  EXPECT_TRUE(WriteBack(object, /*sync=*/true));
  EXPECT_FALSE(WriteBack(object)) << "nothing is dirty any more";

  // The stored file is exactly 8,292 bytes long: the partly filled third block does not lengthen
  // it.
  EXPECT_EQ(Stored(), data);
  const std::vector<StorageCluster::Request> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  const osd::WriteRequest& write = writes[0].request.write_request();
  EXPECT_EQ(write.object_number(), 0);
  EXPECT_TRUE(write.sync());
  EXPECT_EQ(write.block_metadata_size(), 3);
  EXPECT_FALSE(write.has_write_ec_options());
  EXPECT_FALSE(object->is_dirty());
  // Counted in whole blocks, 12,288 bytes, although the file holds 8,292.
  EXPECT_EQ(MetricValue("/client/storage/bytes_written") - bytes_before, 3 * kBlockSize);
  EXPECT_EQ(MetricValue("/client/storage/write_with_sync") - sync_before, 1);
  EXPECT_EQ(MetricValue("/client/cache/current_dirty_objects") - dirty_before, -1);
  EXPECT_EQ(prepare_calls(), finish_calls());
  Release(object);
}

TEST_F(WritebackTest, FailedSynchronousWriteBackKeepsTheDataDirtyAndTheEofTokenFree) {
  const std::string data = Pattern(kBlockSize + 10, 'b');
  CachedObject* object = Object(0);
  WriteInto(object, 0, data);
  const int64_t in_progress = MetricValue("/client/cache/writes_in_progress");
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.proc_id = StorageCluster::kWriteProcId;
  fault.error_type = pbrpc::IO_ERROR;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  fault.message = "disk gone";
  cluster_.AddFault(fault);

  // The error has to reach the caller of a synchronous write-back, who would otherwise take the
  // data as stored.
  EXPECT_THROW(WriteBack(object), KelvaneException);

  // The data must stay dirty, because the copy in the cache is the one that still has to reach the
  // storage.
  EXPECT_TRUE(object->UpdateDirtyFlag());
  EXPECT_EQ(prepare_calls(), finish_calls());
  // The gauge has to fall back on the error path too, or a failed write would count as running
  // from then on.
  EXPECT_EQ(MetricValue("/client/cache/writes_in_progress"), in_progress);
  // A held token would make the next writer of the end-of-file object wait for ever.
  FileSizeHolder* holder = cache_->file_size_holder();
  // Acts as the next writer on a thread of its own: it takes the token for object 0, which holds
  // the end of the file, and gives it back with CommitWrite.
  auto next_writer = std::async(std::launch::async, [holder] {
    holder->PrepareWriteAndMaybeLockEofObject(0);
    holder->CommitWrite(0, Range(0, 0));
  });
  ASSERT_EQ(next_writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The fault is used up, so a second attempt sends the data that stayed dirty, with no new write
  // into the object.
  EXPECT_TRUE(WriteBack(object));
  EXPECT_EQ(Stored(), data);
  Release(object);
}

TEST_F(WritebackTest, WriterWaitsForTheAsynchronousWriteBackOfTheObject) {
  const std::string first = Pattern(kBlockSize, 'c');
  const std::string second = Pattern(kBlockSize, 'x');
  CachedObject* object = Object(0);
  WriteInto(object, 0, first);
  StorageCluster::Fault slow;
  slow.kind = StorageCluster::FaultKind::kSlow;
  slow.proc_id = StorageCluster::kWriteProcId;
  // Long enough for the write below to arrive while the request is still unanswered.
  slow.delay = std::chrono::milliseconds(300);
  cluster_.AddFault(slow);
  const int64_t blocked_before = MetricValue("/client/cache/blocked_waiting_for_async_write");

  StartAsync(object);
  // Changes the object only after the completion: the request carried the first bytes.
  WriteInto(object, kBlockSize, second);

  // Counts one blocked writer, which shows that the second write really waited and did not merely
  // come late.
  EXPECT_EQ(MetricValue("/client/cache/blocked_waiting_for_async_write") - blocked_before, 1);
  EXPECT_FALSE(object->write_to_osd_in_progress());
  ASSERT_EQ(Writes().size(), 1u);
  // If the second write had changed the object during the transfer, its bytes could have slipped
  // into this request.
  EXPECT_EQ(Writes()[0].data, first);
  EXPECT_EQ(Stored(), first);
  // A successful asynchronous write-back leaves the deferred mode on, in contrast to one that runs
  // over quota.
  EXPECT_TRUE(config_->deferred_writeback_allowed());

  // The second block became dirty after the first request completed, so it needs a write-back of
  // its own.
  EXPECT_TRUE(WriteBack(object));
  EXPECT_EQ(Stored(), first + second);
  EXPECT_EQ(prepare_calls(), finish_calls());
  Release(object);
}

// A write starts the asynchronous write-back of its object on its own thread: the request is
// listed and handed to the channel before the start returns, under the writer's hold of the
// object's lock. When another writer holds the end-of-file token the start does not wait for
// it: the pool takes the write-back over, and it goes out once the token is back.
TEST_F(WritebackTest, WriteBackStartedHereSendsAtOnceOrLeavesAHeldTokenToThePool) {
  for (const bool token_held : {false, true}) {
    SCOPED_TRACE(token_held ? "token held by another writer" : "token free");
    // Starts each case with a fresh stripe, so the first case's stored bytes and token state do
    // not reach the second.
    SetUpStripe(StripeSetup());
    cluster_.ClearRequests();
    const std::string data = Pattern(2 * kBlockSize, token_held ? 't' : 'f');
    CachedObject* object = Object(0);
    WriteInto(object, 0, data);
    FileSizeHolder* holder = cache_->file_size_holder();
    // Object 0 holds the end of file, so its write-back needs the token.
    if (token_held) holder->PrepareWriteAndMaybeLockEofObject(0);
    // The device keeps the write unanswered, so that the write-back is still in flight below.
    if (!token_held) cluster_.HoldCalls(-1, StorageCluster::kWriteProcId);
    const int prepared_before = prepare_calls();
    // The start runs on its own thread so that its return can be timed. With the token held by
    // this thread, a start that waited for it could not return until CommitWrite below.
    std::future<void> started = std::async(std::launch::async, [object] {
      ObjectLock lock(object->mutex());
      object->StartAsyncWriteDirtyBlocksHere(&lock);
    });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the start waited";
    // Passes on an exception thrown by the start, which would otherwise stay hidden in the future.
    started.get();
    if (token_held) {
      // The pool's write-back waits for the token under the object's lock.
      holder->CommitWrite(0, Range(0, -1));
    } else {
      EXPECT_TRUE(object->write_to_osd_in_progress());
      // The call must have been prepared by the time the start returned, not some time later by a
      // pool thread.
      EXPECT_EQ(prepare_calls(), prepared_before + 1) << "not handed to the channel at once";
      // Confirms that the request arrived at the device. The held call must then be released
      // before AwaitAsync, which waits for its completion.
      EXPECT_TRUE(cluster_.WaitForHeldCalls(1, std::chrono::seconds(20)));
      cluster_.ReleaseHeldCalls();
    }
    AwaitAsync(object);
    EXPECT_FALSE(object->write_to_osd_in_progress());
    // Both ways must send the data once: a handover to the pool after a partial start could
    // otherwise write it twice.
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0].data, data);
    EXPECT_EQ(Stored(), data);
    EXPECT_EQ(prepare_calls(), finish_calls());
    Release(object);
  }
}

TEST_F(WritebackTest, AsynchronousWriteBackOverQuotaKeepsTheDataAndTurnsWriteBackSynchronous) {
  const std::string data = Pattern(3 * kBlockSize, 'd');
  CachedObject* object = Object(2);
  WriteInto(object, 0, data);
  // Refuses a single write, so the later synchronous attempt succeeds.
  AddWriteFault(StorageCluster::FaultKind::kOutOfQuota, 1);
  LogCapture log;

  StartAsync(object);
  // The outcome of an asynchronous write-back is known only after this wait. No exception reaches
  // the test: the failure shows in the log, the configuration and the dirty flag.
  AwaitAsync(object);

  EXPECT_EQ(log.Count("Async. write of stripe-file (2) has failed because quota is exceeded."),
            1);
  // The switch sits in the configuration rather than in the object, so it affects the file's other
  // write-backs as well.
  EXPECT_FALSE(config_->deferred_writeback_allowed());
  EXPECT_TRUE(object->UpdateDirtyFlag());
  EXPECT_EQ(prepare_calls(), finish_calls());
  // No asynchronous write-back starts while the file writes back synchronously.
  object->MaybeStartAsyncWriteBack();
  EXPECT_FALSE(object->write_to_osd_in_progress());
  // Still the single refused request, so the call above sent nothing.
  EXPECT_EQ(Writes().size(), 1u);

  EXPECT_TRUE(WriteBack(object));
  // Object 2 begins at 2 * 131072 bytes, and what lies before it was not written by this test.
  EXPECT_EQ(Stored().substr(2 * kObjectSize), data);
  Release(object);
}

TEST_F(WritebackTest, UpdateOfTheCommitIdIsSentOnlyWhenItChanges) {
  StripeSetup setup;
  setup.is_ec_file = true;
  SetUpStripe(setup);
  CachedObject* object = Object(0);
  // The device holds the object at commit id 4.
  WriteInto(object, 0, Pattern(kBlockSize, 'h'));
  // Gives the object commit id 4 on the device, which the update below names as the expected one.
  ASSERT_TRUE(object->WriteBackEc(4, false, 0, "owner-1"));
  // Baselines taken after the write, so the differences below count the commit id update alone.
  const int prepared = prepare_calls();
  const int finished = finish_calls();

  // The expected and the new id are both 4, so there is nothing to change and no call is even
  // prepared.
  object->UpdateEcObjectCommit("owner-1", 4, 4);
  EXPECT_TRUE(cluster_.requests(StorageCluster::kUpdateEcObjectCommitIdProcId).empty());
  EXPECT_EQ(prepare_calls(), prepared);

  // Moves the id from 4 to 6. The expected id travels with the request, so the device can compare
  // it with the one it holds.
  object->UpdateEcObjectCommit("owner-1", 4, 6);
  const auto updates = cluster_.requests(StorageCluster::kUpdateEcObjectCommitIdProcId);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].request.lock_owner_id(), "owner-1");
  const osd::UpdateEcObjectCommitIdRequest& update =
      updates[0].request.update_ec_object_commit_id_request();
  EXPECT_EQ(update.object_number(), 0);
  EXPECT_EQ(update.expected_object_commit_id(), 4);
  EXPECT_EQ(update.new_object_commit_id(), 6);
  EXPECT_FALSE(update.has_repair_overwrite());
  EXPECT_EQ(prepare_calls(), prepared + 1);
  EXPECT_EQ(finish_calls(), finished + 1);
  Release(object);
}

TEST_F(WritebackTest, CodingRowWriteBackSendsItsCommitIds) {
  StripeSetup setup;
  setup.is_ec_file = true;
  SetUpStripe(setup);
  struct Case {
    int64_t commit_id;
    bool repair;
    int64_t expected;
  };
  // Commit 7 replaces commit 6 in a repair. Commit 1 passes 0 as the expected id, which stands for
  // no expectation.
  const Case cases[] = {{7, true, 6}, {1, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit_id);
    cluster_.ClearRequests();
    CachedObject* object = Object(0);
    WriteInto(object, 0, Pattern(kBlockSize, 'e'));
    EXPECT_TRUE(object->WriteBackEc(c.commit_id, c.repair, c.expected, "row-owner"));
    // The second call finds nothing dirty and returns false, so the one request counted below
    // comes from the first.
    EXPECT_FALSE(object->WriteBackEc(c.commit_id, c.repair, c.expected, "row-owner"));
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].request.lock_owner_id(), "row-owner");
    const osd::WriteEcOptions& ec = writes[0].request.write_request().write_ec_options();
    EXPECT_EQ(ec.object_commit_id(), c.commit_id);
    EXPECT_EQ(ec.repair_overwrite(), c.repair);
    // An expected id of 0 must be left out of the request, not sent as the value 0.
    if (c.expected > 0) {
      ASSERT_EQ(ec.expected_object_commit_id_size(), 1);
      EXPECT_EQ(ec.expected_object_commit_id(0), c.expected);
    } else {
      EXPECT_EQ(ec.expected_object_commit_id_size(), 0);
    }
    Release(object);
  }
}

// Another client appended 100 bytes to the object while we changed two unaligned ranges of
// it: with the handling on, the local size rises by 100 and our ranges go out again on top of
// the other client's data.
TEST_F(WritebackTest, ConcurrentAppendIsReappliedOnTopOfTheOtherWriter) {
  StripeSetup setup;
  setup.handle_concurrent_appends = true;
  setup.initial_size = 1000;
  SetUpStripe(setup);
  std::string expected = Pattern(1000, 'f');
  Store(0, expected);
  const std::string head = Pattern(50, 'o');
  const std::string tail = Pattern(100, 'p');
  CachedObject* object = Object(0);
  WriteInto(object, 100, head);
  WriteInto(object, 900, tail);
  // Builds the expected result as a string: our 50 bytes at 100, our 100 bytes at 900 and then the
  // other client's 100 bytes from 1000 to 1099.
  expected.replace(100, 50, head);
  expected.replace(900, 100, tail);
  expected += std::string(100, StorageCluster::kGrowByte);
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kConcurrentModification;
  fault.proc_id = StorageCluster::kWriteProcId;
  // The fault refuses the write and lengthens the file on the device by 100 bytes, as an append by
  // another client would.
  fault.grow_bytes = 100;
  cluster_.AddFault(fault);
  const int64_t handled = MetricValue("/client/cache/handled_concurrent_modification_errors");
  const int64_t dirty = MetricValue("/client/cache/current_dirty_objects");

  EXPECT_TRUE(WriteBack(object));

  EXPECT_EQ(MetricValue("/client/cache/handled_concurrent_modification_errors") - handled, 1);
  // The object turns clean once, even though it took two attempts, so the gauge may fall by one
  // only.
  EXPECT_EQ(MetricValue("/client/cache/current_dirty_objects") - dirty, -1);
  EXPECT_EQ(cache_->file_size_holder()->GetFileSize().logical_size_in_bytes(), 1100);
  EXPECT_EQ(Stored(), expected);
  // The refused request and the repeated one.
  EXPECT_EQ(Writes().size(), 2u);
  EXPECT_EQ(prepare_calls(), finish_calls());
  Release(object);
}

// A write that reached the storage service before is not replayed after a later refusal.
TEST_F(WritebackTest, ConcurrentAppendReplaysOnlyWritesNotYetWrittenBack) {
  StripeSetup setup;
  setup.handle_concurrent_appends = true;
  // Three full blocks, so the two changes below fall into different blocks: the first into block 0
  // and the second, at byte 8200, into block 2.
  setup.initial_size = 3 * kBlockSize;
  SetUpStripe(setup);
  Store(0, Pattern(3 * kBlockSize, 'f'));
  CachedObject* object = Object(0);
  WriteInto(object, 100, Pattern(50, 'o'));
  // After this the change in block 0 is on the storage and must no longer belong to the writes
  // that a refusal replays.
  ASSERT_TRUE(WriteBack(object));
  WriteInto(object, 2 * kBlockSize + 8, Pattern(100, 'p'));
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kConcurrentModification;
  fault.proc_id = StorageCluster::kWriteProcId;
  fault.grow_bytes = 100;
  cluster_.AddFault(fault);
  // Removes the first write-back from the list, which leaves the refused request at index 0 and
  // its repetition at index 1.
  cluster_.ClearRequests();

  EXPECT_TRUE(WriteBack(object));
  Release(object);

  const std::vector<StorageCluster::Request> writes = Writes();
  ASSERT_EQ(writes.size(), 2u);
  const osd::WriteRequest& retry = writes[1].request.write_request();
  // Sending block 0 again could overwrite what another client wrote there in the meantime.
  ASSERT_EQ(retry.block_metadata_size(), 1);
  EXPECT_EQ(retry.block_metadata(0).block_number(), 2);
  // The local size takes in the other client's append: 12288 + 100 = 12388.
  EXPECT_EQ(cache_->file_size_holder()->GetFileSize().logical_size_in_bytes(),
            3 * kBlockSize + 100);
}

TEST_F(WritebackTest, ConcurrentModificationReachesTheCallerWhenNotHandledOrEndless) {
  struct Case {
    const char* name;
    bool handle;
    int32_t refusals;
    int64_t handled_rounds;
  };
  // Without handling, the first refusal goes straight to the caller. With handling and a count of
  // -1, which does not run out, the retries end at kMaxConcurrentModificationRounds.
  const Case cases[] = {
      {"not handled", false, 1, 0},
      {"refused for ever", true, -1, CachedObject::kMaxConcurrentModificationRounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StripeSetup setup;
    setup.handle_concurrent_appends = c.handle;
    SetUpStripe(setup);
    CachedObject* object = Object(0);
    WriteInto(object, 0, Pattern(700, 'g'));
    StorageCluster::Fault fault;
    fault.kind = StorageCluster::FaultKind::kConcurrentModification;
    fault.proc_id = StorageCluster::kWriteProcId;
    fault.count = c.refusals;
    cluster_.AddFault(fault);
    const int64_t errors = MetricValue("/client/cache/concurrent_modification_errors");
    const int64_t handled = MetricValue("/client/cache/handled_concurrent_modification_errors");
    LogCapture log;

    try {
      WriteBack(object);
      ADD_FAILURE() << "no exception";
    } catch (const ErrorResponseException& e) {
      // The caller can tell this case from other storage errors by the type in the exception.
      EXPECT_EQ(e.error_type(), pbrpc::CONCURRENT_MODIFICATION);
    }

    // Logged once when giving up, not once per round. The same holds for the error counter below,
    // while the handled counter rises with each round.
    EXPECT_EQ(log.Count("Cannot append stripe-file as it was modified concurrently. Local file "
                        "size "),
              1);
    EXPECT_EQ(log.Count(". End of dirty data: 700"), 1);
    EXPECT_EQ(MetricValue("/client/cache/concurrent_modification_errors") - errors, 1);
    EXPECT_EQ(MetricValue("/client/cache/handled_concurrent_modification_errors") - handled,
              c.handled_rounds);
    // One request for the first attempt and one for each handled round.
    EXPECT_EQ(Writes().size(), static_cast<size_t>(c.handled_rounds + 1));
    EXPECT_TRUE(object->UpdateDirtyFlag());
    EXPECT_EQ(prepare_calls(), finish_calls());
    // The unlimited refusal has to be lifted before the object is released and dropped, as the
    // object is still dirty.
    cluster_.ClearFaults();
    cluster_.ClearRequests();
    Release(object);
    DropAll();
  }
}

class BackpressureTest : public WritebackTest {
 protected:
  // An upper bound for the object numbers used in these tests, of which the largest case needs 12.
  // A test with more dirty objects has to raise it, or DropObjects would miss some.
  static constexpr int64_t kMostObjects = 16;

  BackpressureTest() { MakeCache(); }
  ~BackpressureTest() override { DropObjects(); }

  // A cache is destroyed empty: everything is written back and dropped first.
  void DropObjects() {
    // The constructor reaches this point through MakeCache before a cache exists.
    if (cache_backpressure_ == nullptr) return;
    // Looks up every number below the bound and so also creates objects that were not cached. The
    // discard that follows removes these again.
    CleanObjects(kMostObjects);
    // Waits for the last user of each object: a write-back completion may hold one for a
    // moment after it woke the writers.
    cache_backpressure_->DiscardAllObjects();
    ASSERT_EQ(cache_backpressure_->cached_object_count(), 0);
  }

  void MakeCache() {
    // The old cache is emptied before the new one replaces it, so a test may call this repeatedly.
    DropObjects();
    cache_backpressure_ = std::make_shared<BackpressureCache>(CacheParameters());
    pbrpc::OSDWriteResponse size;
    size.set_size_in_bytes(0);
    size.set_truncate_epoch(0);
    // The new cache gets a known size, zero bytes at epoch 0, before any object is written.
    cache_backpressure_->file_size_holder()->SetFromResponse(size);
  }

  // Makes objects [0, count) dirty and lists them as dirty (a second lookup does that).
  void MakeDirtyObjects(int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      CachedObject* object = cache_backpressure_->GetOrCreateObject(
          i, 0, kBlockSize, true, false, false, std::nullopt, AccessPattern::kUndecided);
      // Each object gets its own seed, so mixed-up objects would have different bytes.
      WriteInto(object, 0, Pattern(kBlockSize, static_cast<char>('A' + i)));
      object->refcount()->Decrease();
      object = cache_backpressure_->GetOrCreateObject(i, 0, kBlockSize, true, false, false,
                                                      std::nullopt, AccessPattern::kUndecided);
      object->refcount()->Decrease();
    }
    // Checks that the setup worked: without the second lookup the objects would be dirty but
    // missing from the list that back-pressure works on.
    ASSERT_EQ(cache_backpressure_->dirty_entries(), static_cast<size_t>(count));
  }

  void Checks(int count) {
    for (int i = 0; i < count; ++i) cache_backpressure_->Apply();
  }

  // Right after an adaptation: the checks that allow the next one, then one check longer
  // than the delay after it.
  void Adapt() {
    // Two checks here and one after the delay make the three that an adaptation needs.
    Checks(2);
    cache_backpressure_->ExpireAdjustment();
    Checks(1);
  }

  // Writes every dirty object of [0, count) back.
  void CleanObjects(int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      CachedObject* object = cache_backpressure_->GetOrCreateObject(
          i, 0, kBlockSize, true, false, false, std::nullopt, AccessPattern::kUndecided);
      // The result is ignored on purpose, since it is false for an object that was already clean.
      WriteBack(object);
      object->refcount()->Decrease();
    }
  }

  std::shared_ptr<BackpressureCache> cache_backpressure_;
};

TEST_F(BackpressureTest, LimitGrowsByHalfStepsAfterThreeChecksPerDelay) {
  struct Case {
    int64_t start;
    std::vector<int64_t> steps;
  };
  // A step adds half of the limit and rounds up: 10 becomes 15, 15 becomes 23 (22.5), 23 becomes
  // 35 (34.5) and 35 becomes 53 (52.5). From 3 the steps are 5, 8 and 12.
  const Case cases[] = {{10, {15, 23, 35, 53}}, {3, {5, 8, 12}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    MakeCache();
    cache_backpressure_->set_limit(c.start);
    Checks(5);
    EXPECT_EQ(cache_backpressure_->limit(), c.start) << "within the delay nothing grows";
    cache_backpressure_->ExpireAdjustment();
    // The five checks above count: the first one after the delay grows the limit.
    Checks(1);
    EXPECT_EQ(cache_backpressure_->limit(), c.steps[0]);
    for (size_t i = 1; i < c.steps.size(); ++i) {
      // Time alone is not enough after the first step: the count of checks starts again with each
      // adaptation, so two leave the limit in place and the third raises it.
      cache_backpressure_->ExpireAdjustment();
      Checks(2);
      EXPECT_EQ(cache_backpressure_->limit(), c.steps[i - 1]) << "fewer than three checks";
      Checks(1);
      EXPECT_EQ(cache_backpressure_->limit(), c.steps[i]);
    }
  }
}

TEST_F(BackpressureTest, LimitStopsAtTheMaximumNumberOfDirtyObjects) {
  const long saved = kCacheMaxDirtyObjects.Get();
  // The setting is shared by the whole process, so it is put back when the test leaves, whichever
  // way that happens.
  ScopedCleanup restore([saved] { kCacheMaxDirtyObjects.Set(saved); });
  kCacheMaxDirtyObjects.Set(20);
  cache_backpressure_->set_limit(15);
  Checks(3);
  cache_backpressure_->ExpireAdjustment();
  // Half a step up from 15 would be 23, which the maximum cuts to 20.
  Checks(1);
  EXPECT_EQ(cache_backpressure_->limit(), 20);
}

TEST_F(BackpressureTest, RecentDirtyObjectsBelowTheLimitStayDirty) {
  MakeDirtyObjects(3);
  // The three objects were accessed a moment ago and stay below the limit, so neither age nor
  // number calls for a write-back.
  cache_backpressure_->Apply();
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(cache_backpressure_->dirty_entries(), 3u);
}

TEST_F(BackpressureTest, WriteBackOfAnOldObjectLowersAndFreezesTheLimit) {
  struct Case {
    int64_t dirty_objects;
    int64_t lowered_limit;
  };
  // Twelve dirty objects lower the limit to 9. With two it ends at 3, above their number, so a
  // small count does not press it down to almost nothing.
  const Case cases[] = {{12, 9}, {2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirty_objects);
    cluster_.ClearRequests();
    MakeCache();
    MakeDirtyObjects(c.dirty_objects);
    // Makes all the dirty objects older than the permitted delay, yet the single check below
    // writes back just one of them.
    cache_backpressure_->AgeDirtyObjects(kCacheMaxWritebackDelayMs.Get() + 1);
    const int64_t evicted = MetricValue("/client/cache/evict_dirty_object");

    Checks(1);

    EXPECT_EQ(cache_backpressure_->limit(), c.lowered_limit);
    EXPECT_TRUE(cache_backpressure_->frozen());
    EXPECT_EQ(MetricValue("/client/cache/evict_dirty_object") - evicted, 1);
    ASSERT_EQ(Writes().size(), 1u);
    // Objects were made in ascending order, so object 0 has the earliest access time and heads the
    // list.
    EXPECT_EQ(Writes()[0].request.write_request().object_number(), 0) << "the oldest goes first";
    // The object is dropped after its write-back, not merely marked clean.
    EXPECT_EQ(cache_backpressure_->cached_object_count(), c.dirty_objects - 1);

    // With nothing old left, the next adaptation only lifts the freeze.
    CleanObjects(c.dirty_objects);
    // The three checks and the delay would normally raise the limit. While it is frozen, this
    // adaptation is spent on lifting the freeze, and growth has to wait for a later one.
    Adapt();
    EXPECT_EQ(cache_backpressure_->limit(), c.lowered_limit);
    EXPECT_FALSE(cache_backpressure_->frozen());
  }
}

TEST_F(BackpressureTest, ObjectInUseIsSentAsynchronouslyAndTheNextOneIsWrittenBack) {
  MakeDirtyObjects(2);
  // The reference held through `reader` keeps object 0 in use, so the check cannot drop it. The
  // lookup also renews its access time, which is why object 1 is looked up again afterwards.
  CachedObject* reader = cache_backpressure_->GetOrCreateObject(
      0, 0, kBlockSize, true, false, false, std::nullopt, AccessPattern::kUndecided);
  // Object 0 stays the oldest: object 1 is looked up after it.
  cache_backpressure_->GetOrCreateObject(1, 0, kBlockSize, true, false, false, std::nullopt,
                                         AccessPattern::kUndecided)
      ->refcount()
      ->Decrease();
  cache_backpressure_->AgeDirtyObjects(kCacheMaxWritebackDelayMs.Get() + 1);
  const int64_t async_before = MetricValue("/client/cache/async_writes");

  // One check handles both objects: object 0 is in use and goes out asynchronously, which frees no
  // place, so the check moves on to object 1 and writes it back.
  Checks(1);

  EXPECT_EQ(MetricValue("/client/cache/async_writes") - async_before, 1);
  AwaitAsync(reader);
  std::vector<int64_t> written;
  for (const auto& write : Writes()) written.push_back(write.request.write_request().object_number());
  // The two writes run independently, so the order of their arrival is not fixed.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(cache_backpressure_->cached_object_count(), 1) << "object 1 was written and dropped";
  // The asynchronous write-back cleaned object 0 although it remained cached for its reader.
  EXPECT_FALSE(reader->UpdateDirtyFlag());
  // The reference must be given back before the fixture is destroyed, because DropObjects waits
  // for the last user of each object.
  reader->refcount()->Decrease();
}

}  // namespace writeback_test
}  // namespace kelvane
