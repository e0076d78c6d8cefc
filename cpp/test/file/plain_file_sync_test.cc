// The whole-file operations of the plain file over the stand-in services: sync and its size
// report, the size-poll throttle and polls, the erasure-coding refresh, the post-lock refresh
// and the IO policy's reactions to a lost lock (one of them signals a child process).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/advisory_lock_manager.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/delete_file_limiter.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/scoped_child_process.h"
#include "testing/scoped_option.h"
#include "testing/test_operation_context.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "time/time_sync.h"

namespace kelvane {
namespace plain_file_sync_test {

using namespace std::chrono_literals;
using standin::StorageCluster;

// With closed segments of this length, segment n starts at n * 1 MiB. The tests use that start
// offset both to write into a segment and to name its stripes through StripeFileId.
constexpr int64_t kSegmentLength = 1024 * 1024;

// Tests `done` before the deadline, so a condition that already holds succeeds without sleeping.
// Otherwise it looks again about every 2 ms on the calling thread. A timeout only returns false,
// so the caller has to assert on the result.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

pbrpc::IoPolicy Policy(pbrpc::LostLockBehavior lost_lock, pbrpc::ModeOverride fsync) {
  pbrpc::IoPolicy policy;
  policy.set_lost_lock_behavior(lost_lock);
  policy.set_fsync_behavior(fsync);
  return policy;
}

// The text of what `call` threw, empty when nothing; the errno of a PosixErrorException in
// `posix_errno` (0 otherwise).
std::string ErrorOf(const std::function<void()>& call, int32_t* posix_errno = nullptr) {
  // Reset first, so a call that succeeds or throws another type does not leave the errno of an
  // earlier call behind.
  if (posix_errno != nullptr) *posix_errno = 0;
  try {
    call();
  } catch (const PosixErrorException& e) {
    // Handled ahead of the general case, which returns only the text and would leave the errno at
    // 0.
    if (posix_errno != nullptr) *posix_errno = e.posix_errno();
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  // An exception with an empty text would look the same as success, so the tests compare against
  // the full message wherever they know it.
  return "";
}

// The current thread runs on behalf of process `pid` while it lives.
class ScopedContext {
 public:
  explicit ScopedContext(int32_t pid) {
    context_.Update(static_cast<int32_t>(getuid()), static_cast<int32_t>(getgid()), pid, "app",
                    022);
    // The thread is handed a pointer to the member, so this object has to stay in scope for as
    // long as the operation under test runs.
    SetCurrentOperationContext(&context_);
  }
  // Clears the thread's context instead of restoring an earlier one. Scopes must therefore not be
  // nested on one thread; the tests below open them one after another.
  ~ScopedContext() { ClearCurrentOperationContext(); }
  OperationContext* context() { return &context_; }

 private:
  testing::TestOperationContext context_;
};

class PlainFileSyncTest : public testing::PlainFileFixture {
 protected:
  // Opens a file whose open answer carries the given lost-lock and fsync behaviour. Without a
  // layout argument the file has a single segment, which is enough wherever only the policy
  // matters.
  void OpenWithPolicy(pbrpc::LostLockBehavior lost_lock, pbrpc::ModeOverride fsync,
                      const standin::MetadataService::StorageLayout& layout =
                          testing::MakeLayout(1, 0, 1, 3, 128 * 1024, 4096, true)) {
    testing::PlainFileSetup setup;
    setup.layout = layout;
    setup.io_policy = Policy(lost_lock, fsync);
    // A created file has one segment: several belong to a file opened as existing.
    if (layout.segments.size() > 1) {
      setup.edit_answer = [](pbrpc::openResponse* answer) { answer->set_file_was_created(false); };
    }
    OpenFile(setup);
  }

  // A lock granted by the storage service whose renewal is answered LOST_LOCK: lost for the
  // life of the lock manager.
  void LoseLocks() {
    // The lock has to be granted before the fault is added, because the fault hits the same
    // procedure and would refuse the first request too. The renewal then has a held lock to lose.
    lock_manager()->SetLock(7, 0, 100, /*exclusive=*/true, /*wait=*/false);
    StorageCluster::Fault fault;
    fault.kind = StorageCluster::FaultKind::kError;
    fault.proc_id = StorageCluster::kSetLockProcId;
    fault.error_type = pbrpc::LOST_LOCK;
    fault.message = "lock lost by the stand-in";
    cluster_.AddFault(fault);
    lock_manager()->ExecutePeriodicRenewal();
    // The loss may be noticed only after the renewal call returns, hence the wait. A failed ASSERT
    // in a helper leaves only the helper, so the test itself would run on with valid locks.
    ASSERT_TRUE(WaitUntil([this] { return lock_manager()->IsLocksLost(); }));
  }

  // Counts since the last ClearRequests, whereas the size updates and layout calls below are not
  // reset by it. For those two, tests compare with an earlier count or start from zero.
  size_t SyncFileRequests() const {
    return cluster_.requests(StorageCluster::kSyncFileProcId).size();
  }
  size_t SizeUpdates() const { return metadata_.update_file_size_requests().size(); }
  size_t LayoutCalls() const {
    return metadata_.calls(standin::MetadataService::kGetOrCreateSegmentProcId,
                           standin::MetadataService::kHighLevelInterfaceId);
  }
};

// ---- Sync ----

TEST_F(PlainFileSyncTest, SyncReachesEverySegmentOnlyAfterWrites) {
  OpenWithPolicy(pbrpc::LOST_LOCK_IO_ERROR, pbrpc::AS_REQUESTED,
                 testing::MakeLayout(3, kSegmentLength, 2, 3, 128 * 1024, 4096, true));
  for (int64_t segment = 0; segment < 3; ++segment) {
    // With 128 KiB objects, 300 KiB covers objects 0, 1 and part of 2 of the segment. Striped over
    // two files, that puts data into both stripes of each segment.
    ASSERT_EQ(Write(segment * kSegmentLength, std::string(300 * 1024, 'a' + segment)), 300 * 1024)
        << last_exception();
  }
  EXPECT_FALSE(file()->all_writes_synchronous());
  // Drops the requests of the writes, so what is counted next comes from the sync alone.
  cluster_.ClearRequests();

  file()->Sync(/*datasync=*/false);

  // A set, because several requests may name the same stripe file. What matters is that all 3 * 2
  // = 6 files are reached, not how often.
  std::set<std::string> synced;
  for (const StorageCluster::Request& request :
       cluster_.requests(StorageCluster::kSyncFileProcId)) {
    synced.insert(request.request.storage_file_id());
  }
  std::set<std::string> stripes;
  for (int64_t segment = 0; segment < 3; ++segment) {
    for (int32_t stripe = 0; stripe < 2; ++stripe) {
      stripes.insert(StripeFileId(segment * kSegmentLength, stripe));
    }
  }
  EXPECT_EQ(synced, stripes);
  EXPECT_TRUE(file()->all_writes_synchronous());

  // The first sync left nothing unsynced, so the second has no reason to contact the storage at
  // all.
  cluster_.ClearRequests();
  file()->Sync(/*datasync=*/false);
  EXPECT_EQ(SyncFileRequests(), 0u);
}

// A sync that failed must not mark the writes as synced. Otherwise the next sync would skip the
// storage, as it does for a file without new writes, and report success for data that was never
// made durable.
TEST_F(PlainFileSyncTest, FailedSegmentSyncLeavesTheFileUnsynced) {
  OpenWithPolicy(pbrpc::LOST_LOCK_IO_ERROR, pbrpc::AS_REQUESTED);
  ASSERT_EQ(Write(0, std::string(8192, 'x')), 8192) << last_exception();
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.proc_id = StorageCluster::kSyncFileProcId;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  fault.message = "disk gone";
  fault.count = -1;
  cluster_.AddFault(fault);

  EXPECT_NE(ErrorOf([this] { file()->Sync(false); }), "");
  EXPECT_FALSE(file()->all_writes_synchronous());

  // No write happens between the two syncs, so requests seen from here on prove that the failed
  // sync left its work to be repeated.
  cluster_.ClearFaults();
  cluster_.ClearRequests();
  EXPECT_EQ(ErrorOf([this] { file()->Sync(false); }), "");
  EXPECT_GT(SyncFileRequests(), 0u);
  EXPECT_TRUE(file()->all_writes_synchronous());
}

// Whether a sync reports the size follows the fsync behaviour; a data sync skips a new mtime
// alone but not a size record the service has not seen.
TEST_F(PlainFileSyncTest, SizeReportFollowsTheFsyncBehaviour) {
  // kMtime only touches the updater and leaves the size as it was; kSize hands it a record the
  // metadata service has not seen yet.
  enum class Change { kMtime, kSize };
  struct Case {
    pbrpc::ModeOverride fsync;
    bool datasync;
    Change change;
    size_t updates;
  };
  // The second and third rows differ only in the kind of change: a data sync holds back the mtime
  // but sends the size. The last two rows show the policy overriding the caller in both
  // directions.
  const Case cases[] = {
      {pbrpc::AS_REQUESTED, false, Change::kMtime, 1},
      {pbrpc::AS_REQUESTED, true, Change::kMtime, 0},
      {pbrpc::AS_REQUESTED, true, Change::kSize, 1},
      {pbrpc::ENABLE_ALWAYS, true, Change::kMtime, 1},
      {pbrpc::DISABLE_ALWAYS, false, Change::kSize, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fsync " << c.fsync << " datasync " << c.datasync
                                      << " size change " << (c.change == Change::kSize));
    OpenWithPolicy(pbrpc::LOST_LOCK_IO_ERROR, c.fsync);
    if (c.change == Change::kSize) {
      FileSizeRecord record = updater()->GetFileSizeRecord();
      record.set_logical_size_in_bytes(record.logical_size_in_bytes() + 4096);
      // The clock gives milliseconds and the factor 1,000,000 turns them into nanoseconds.
      updater()->SetFileSizeRecord(record, TimeSync::GetInstance()->GetGlobalTimeMs() * 1000000);
    } else {
      updater()->Touch();
    }
    // Taken after the open and after the change, so an update sent by either of them is not
    // charged to the sync.
    const size_t before = SizeUpdates();

    file()->Sync(c.datasync);
    EXPECT_EQ(SizeUpdates() - before, c.updates);
    // Only when a report is expected is the last request known to come from this sync. Its size
    // must be the grown one the updater now holds, not the size from the open.
    if (c.change == Change::kSize && c.updates == 1) {
      EXPECT_EQ(
          metadata_.update_file_size_requests().back().file_size_record().logical_size_in_bytes(),
          updater()->GetFileSizeRecord().logical_size_in_bytes());
    }
    // Nothing changed since: a second sync of the same kind reports nothing.
    file()->Sync(c.datasync);
    // Where 0 is expected, the change was held back by the first sync and has to be held back
    // again.
    EXPECT_EQ(SizeUpdates() - before, c.updates);
  }
}

TEST_F(PlainFileSyncTest, FailedSizeReportReachesTheSyncCaller) {
  // With this policy even the data sync below has to report, so the fault on the metadata service
  // is certain to be met.
  OpenWithPolicy(pbrpc::LOST_LOCK_IO_ERROR, pbrpc::ENABLE_ALWAYS);
  ASSERT_EQ(Write(0, std::string(4096, 'x')), 4096) << last_exception();
  standin::MetadataService::UpdateFileSizeFault fault;
  fault.error_type = pbrpc::ERRNO;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  fault.count = -1;
  metadata_.AddUpdateFileSizeFault(fault);

  int32_t posix_errno = 0;
  EXPECT_EQ(ErrorOf([this] { file()->Sync(true); }, &posix_errno),
            "Update file size on metadata service failed");
  // The service answers with the protocol's error number, and the caller must see the platform's
  // errno.
  EXPECT_EQ(posix_errno, EIO);
  // No storage fault was set, yet the sync counts as failed as a whole, so a later sync will not
  // take the file for synced.
  EXPECT_FALSE(file()->all_writes_synchronous());
  metadata_.ClearUpdateFileSizeFaults();
}

// ---- Erasure-coding state ----

TEST_F(PlainFileSyncTest, CodingStateRefreshOfAStripedFileOnlyForgetsTheLayout) {
  // An hour, so the cached layout cannot expire during the test. A layout call seen later can then
  // only be caused by the refresh.
  testing::ScopedOption<int> layout_ttl(&kFileCachedLayoutTtlMs, 3600 * 1000);
  OpenWithPolicy(pbrpc::LOST_LOCK_IO_ERROR, pbrpc::AS_REQUESTED,
                 testing::MakeLayout(1, kSegmentLength, 2, 1));
  // Asks for an offset beyond the only segment, which covers the first 1 MiB. The answer that
  // nothing is there can come from the cached layout or, once that is forgotten, from the metadata
  // service.
  auto miss = [this] {
    return file()->GetAndFetchSegment(3 * kSegmentLength, false, false,
                                      /*cache_absent_segments=*/true);
  };
  miss();
  ASSERT_EQ(LayoutCalls(), 0u) << "a fresh layout already says nothing is there";
  cluster_.ClearRequests();

  file()->UpdateEcState();

  // The refresh itself contacts neither service; it only makes the next miss ask. That miss raises
  // the count to 1, and the one after it is answered from the renewed layout.
  EXPECT_TRUE(cluster_.requests().empty());
  EXPECT_EQ(LayoutCalls(), 0u);
  miss();
  EXPECT_EQ(LayoutCalls(), 1u);
  miss();
  EXPECT_EQ(LayoutCalls(), 1u);
}

// ---- The refresh after a lock was granted ----

// A plain file whose flush always fails, as one whose write-back the storage refuses.
class FlushRefusingFile : public PlainFile {
 public:
  using PlainFile::PlainFile;
  void Flush(bool /*report*/) override { throw PosixErrorException(EIO, "write-back refused"); }
};

TEST_F(PlainFileSyncTest, RefreshAfterLockRunsEveryStepAlsoWhenTheFlushFails) {
  testing::ScopedOption<int> layout_ttl(&kFileCachedLayoutTtlMs, 3600 * 1000);
  testing::PlainFileSetup setup;
  setup.layout = testing::MakeLayout(1, kSegmentLength, 1, 1);
  // The fixture prepares the services and the open answer but leaves the opening to the test,
  // which needs its own subclass of the file.
  setup.open = false;
  OpenFile(setup);
  // Declared before the file that holds a pointer to it, so it is destroyed after the file.
  DeleteFileLimiter limiter;
  FlushRefusingFile refusing(mrc_client(), client_factory(), credentials(), updater(),
                             lock_manager(), &limiter, /*direct_io_requested=*/false,
                             /*file_size_validation_mode=*/0, /*no_data_access=*/false,
                             PagecacheStoreFunction());
  refusing.Reconfigure(open_response());
  refusing.OpenWithPrefetch(setup.open_flags, open_response(), false, nullptr, false, nullptr);
  testing::LogCapture log;

  // The flush throws, but the handler logs the error and goes on with its remaining steps. The
  // caller who was granted the lock sees no failure.
  EXPECT_EQ(ErrorOf([&] { refusing.OnLockAcquired(); }), "");

  EXPECT_EQ(log.Count("Error in post-lock handler (" + global_file_id() + "):write-back refused"),
            1);
  // The last step ran: the layout is fetched again at the next miss.
  const size_t layout_calls = LayoutCalls();
  // The offset lies beyond the single segment and the layout lives for an hour, so a remembered
  // layout would answer without a call. One more call shows that it was forgotten.
  refusing.GetAndFetchSegment(2 * kSegmentLength, false, false, /*cache_absent_segments=*/true);
  EXPECT_EQ(LayoutCalls() - layout_calls, 1u);
  refusing.Close();
}

// ---- Size polls ----

TEST_F(PlainFileSyncTest, PollFailureIsCountedAndSwallowed) {
  // The throttle wants each value to exceed its limit. With -1 even 0 ms since the open, 0 earlier
  // calls and 0 ms since the last poll are enough, so the first call polls.
  testing::ScopedOption<long> grace(&kUpdateOpenFileSizeGraceMs, -1);
  testing::ScopedOption<int> after_stats(&kUpdateOpenFileSizeAfterStats, -1);
  testing::ScopedOption<long> interval(&kUpdateOpenFileSizeIntervalMs, -1);
  OpenWithPolicy(pbrpc::LOST_LOCK_IO_ERROR, pbrpc::AS_REQUESTED,
                 testing::MakeLayout(2, kSegmentLength, 1, 1, 128 * 1024, 4096, true));
  // The fault names a file instead of a procedure, so it hits only the second segment's stripe
  // while the first segment can still answer.
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.file_id = StripeFileId(kSegmentLength, 0);
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  fault.message = "cannot stat";
  fault.count = -1;
  cluster_.AddFault(fault);
  const int64_t polls = testing::MetricValue("/client/file/poll_file_size");
  const int64_t failed = testing::MetricValue("/client/file/poll_file_size_failed");
  testing::LogCapture log;

  EXPECT_EQ(ErrorOf([this] { file()->UpdateFileSizeFromStorage(); }), "");

  // Polls and failures are counted per call, not per segment: two segments with one failing stripe
  // add 1 to each metric.
  EXPECT_EQ(testing::MetricValue("/client/file/poll_file_size") - polls, 1);
  EXPECT_EQ(testing::MetricValue("/client/file/poll_file_size_failed") - failed, 1);
  EXPECT_EQ(log.Count("Could not poll file size of " + global_file_id() + ". Will be retried"), 1);
  cluster_.ClearFaults();
}

TEST_F(PlainFileSyncTest, PollAsksEveryStripeOfEverySegment) {
  testing::ScopedOption<long> grace(&kUpdateOpenFileSizeGraceMs, -1);
  testing::ScopedOption<int> after_stats(&kUpdateOpenFileSizeAfterStats, -1);
  testing::ScopedOption<long> interval(&kUpdateOpenFileSizeIntervalMs, -1);
  struct Case {
    int segments;
    int32_t stripes;
  };
  const Case cases[] = {{1, 2}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.segments << " segments");
    OpenWithPolicy(
        pbrpc::LOST_LOCK_IO_ERROR, pbrpc::AS_REQUESTED,
        testing::MakeLayout(c.segments, kSegmentLength, c.stripes, 1, 128 * 1024, 4096, true));
    cluster_.ClearRequests();
    const int64_t failed = testing::MetricValue("/client/file/poll_file_size_failed");

    file()->UpdateFileSizeFromStorage();

    std::set<std::string> asked;
    // Looks at requests of every procedure, so one sent to a file outside the layout would show up
    // as well. The cases expect 1 * 2 = 2 and 3 * 1 = 3 files.
    for (const StorageCluster::Request& request : cluster_.requests()) {
      asked.insert(request.request.storage_file_id());
    }
    std::set<std::string> stripes;
    for (int segment = 0; segment < c.segments; ++segment) {
      for (int32_t stripe = 0; stripe < c.stripes; ++stripe) {
        stripes.insert(StripeFileId(segment * kSegmentLength, stripe));
      }
    }
    EXPECT_EQ(asked, stripes);
    // A failing poll is swallowed rather than thrown, so only this metric would reveal that a
    // stripe did not answer.
    EXPECT_EQ(testing::MetricValue("/client/file/poll_file_size_failed"), failed);
  }
}

// The throttle on a fake clock, with the default settings (500 ms between polls, open longer
// than 1,000 ms, more than 5 earlier calls).
TEST(PlainFileSyncThrottleTest, PollsOnlyWhenAllThreeLimitsArePassed) {
  FakeClock::Install();
  struct Step {
    int64_t now_ms;
    bool polls;
  };
  // Refused calls count too: the seventh call is the first with six earlier ones. A poll does not
  // restart that count, since at 11502 only two calls have followed the last poll and it polls
  // again, 501 ms after it.
  const Step steps[] = {
      {10500, false},                                  // open for 500 ms
      {11000, false},                                  // open for exactly the grace time
      {11001, false},                                  // only two earlier calls
      {11001, false}, {11001, false}, {11001, false},  // five earlier calls: not more than five
      {11001, true},                                   // six
      {11101, false},                                  // 100 ms after the poll
      {11501, false},                                  // exactly the interval
      {11502, true},  {11600, false},
  };
  // The argument is the time of the open, from which the grace time runs.
  FileSizePollThrottle throttle(10000);
  for (size_t i = 0; i < std::size(steps); ++i) {
    FakeClock::SetMillis(steps[i].now_ms);
    EXPECT_EQ(throttle.ShouldPoll(), steps[i].polls) << "call " << i << " at " << steps[i].now_ms;
  }
  throttle.Disable();
  // By now the file has been open for 10,000 ms and the last poll is 8,498 ms old. All three
  // limits are passed and only Disable can explain the refusal.
  FakeClock::SetMillis(20000);
  EXPECT_FALSE(throttle.ShouldPoll());
  FakeClock::Shutdown();
}

// ---- Lost locks ----

TEST_F(PlainFileSyncTest, LostLockFailsByTheIoPolicy) {
  struct Case {
    pbrpc::LostLockBehavior policy;
    int32_t forced_behavior;  // 0: the policy's
    std::string error;
  };
  const Case cases[] = {
      {pbrpc::LOST_LOCK_IO_ERROR, 0, "Lost lock for file "},
      {pbrpc::LOST_LOCK_IO_ERROR, 7, "Unknown lost lock behavior: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    OpenWithPolicy(c.policy, pbrpc::AS_REQUESTED);
    ASSERT_EQ(file()->lost_lock_behavior(), c.policy);
    // Written while the lock is still valid. The sync then has work to do, and the absence of
    // storage requests below means it was stopped and not that there was nothing to sync.
    ASSERT_EQ(Write(0, std::string(4096, 'x')), 4096) << last_exception();
    LoseLocks();
    if (c.forced_behavior != 0) file()->set_lost_lock_behavior_for_testing(c.forced_behavior);
    cluster_.ClearRequests();

    // The ordinary message ends in the file's id, while the one for an unknown behaviour is
    // complete as it stands.
    const std::string expected = c.forced_behavior == 0 ? c.error + global_file_id() : c.error;
    EXPECT_EQ(ErrorOf([this] { file()->Sync(false); }), expected);
    EXPECT_EQ(ErrorOf([this] { file()->Freeze(); }), expected);
    // The lock check comes before any storage request, so neither the sync nor the freeze may have
    // sent one.
    EXPECT_EQ(SyncFileRequests(), 0u);
    EXPECT_TRUE(cluster_.requests(StorageCluster::kFreezeFileProcId).empty());
    EXPECT_FALSE(file()->all_writes_synchronous());
    // The next case takes a fresh lock on the same cluster, and a fault left over from this one
    // could refuse it.
    cluster_.ClearFaults();
  }
}

TEST_F(PlainFileSyncTest, BlockingPolicyWaitsUntilTheOperationIsInterrupted) {
  OpenWithPolicy(pbrpc::LOST_LOCK_BLOCK_IO, pbrpc::AS_REQUESTED);
  LoseLocks();
  const std::string expected = "Operation interrupted " + global_file_id();

  // Already interrupted: fails at once.
  {
    ScopedContext caller(getpid());
    // Cancelled before the sync starts; under the blocking policy the call would otherwise wait
    // with nobody to end it.
    caller.context()->Cancel();
    int32_t posix_errno = 0;
    EXPECT_EQ(ErrorOf([this] { file()->Sync(false); }, &posix_errno), expected);
    EXPECT_EQ(posix_errno, EINTR);
  }

  // Not interrupted: the operation keeps checking (without failing) until the caller gives up.
  std::atomic<int> checks{0};
  // Shared with the running thread and therefore atomic. The error text and errno below are plain
  // variables, because the test reads them only after the join.
  std::atomic<bool> give_up{false};
  std::atomic<bool> finished{false};
  int32_t posix_errno = 0;
  std::string error;
  std::thread blocked([&] {
    // The context belongs to the thread that sets it, so it has to be created inside the blocked
    // thread.
    ScopedContext caller(getpid());
    caller.context()->SetInterruptCheck([&] {
      ++checks;
      return give_up.load();
    });
    error = ErrorOf([this] { file()->Sync(false); }, &posix_errno);
    finished = true;
  });
  // A dozen looks at the interruption span more than one wait between two lock checks.
  ASSERT_TRUE(WaitUntil([&] { return checks.load() >= 12; }));
  // Twelve checks have passed and the sync has neither returned nor thrown. Only then is the
  // interruption switched on, so the error is known to come from it.
  EXPECT_FALSE(finished.load());
  give_up = true;
  blocked.join();
  EXPECT_EQ(error, expected);
  EXPECT_EQ(posix_errno, EINTR);
}

// The comm of `pid` once the child's program runs; empty when it never does.
std::string WaitForComm(pid_t pid, const std::string& comm) {
  std::string seen;
  // The child's name changes as it starts: first this program's, then setsid, then sleep. The
  // group is checked as well, because a child still in the test's own group would not be
  // signalled.
  WaitUntil([&] {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::getline(file, seen);
    return seen == comm && getpgid(pid) != getpgrp();
  });
  // The last name read is returned after a timeout too, so the caller's comparison shows which
  // program was running.
  return seen;
}

TEST_F(PlainFileSyncTest, KillPolicySignalsOnlyAnotherApplication) {
  OpenWithPolicy(pbrpc::LOST_LOCK_KILL_APPLICATION, pbrpc::AS_REQUESTED);
  LoseLocks();
  const std::string lost = "Lost lock for file " + global_file_id();

  // A process of its own group, named by the operation: ended by SIGTERM.
  {
    // setsid gives the child a session and process group of its own and then becomes sleep under
    // the same pid, so child.pid() names the application to be killed.
    testing::ScopedChildProcess child({"/usr/bin/setsid", "/usr/bin/sleep", "60"}, {});
    ASSERT_GT(child.pid(), 0);
    ASSERT_EQ(WaitForComm(child.pid(), "sleep"), "sleep");
    testing::LogCapture log;
    {
      ScopedContext caller(child.pid());
      EXPECT_EQ(ErrorOf([this] { file()->Sync(false); }), lost);
    }
    const int status = child.Wait();
    // WTERMSIG has a meaning only for a process ended by a signal, so that is asserted first.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(log.Count("Killed application sleep (" + std::to_string(child.pid()) +
                        ") due to a lost lock according to the IO policy"),
              1);
  }

  // Never signalled: an unknown pid, this process, a child in this process's group, and
  // pid 0 (no process of its own). Each fails the operation all the same.
  testing::ScopedChildProcess sibling({"/usr/bin/sleep", "60"}, {});
  ASSERT_GT(sibling.pid(), 0);
  // For kill(2), -1 stands for every process the caller may signal and 0 for the caller's whole
  // group. Passing either on would hit far more than one application, the test included.
  const int32_t pids[] = {-1, getpid(), sibling.pid(), 0};
  for (int32_t pid : pids) {
    SCOPED_TRACE(pid);
    testing::LogCapture log;
    {
      ScopedContext caller(pid);
      EXPECT_EQ(ErrorOf([this] { file()->Sync(false); }), lost);
    }
    EXPECT_EQ(log.Count("Killed application"), 0);
    // With WNOHANG, 0 means that the child exists and has not ended. Had it been killed, its pid
    // would come back instead.
    EXPECT_EQ(waitpid(sibling.pid(), nullptr, WNOHANG), 0);
  }

  // Without a context nobody is known to kill.
  testing::LogCapture log;
  // The scopes above have cleared the thread's context, so the operation names no process. It
  // still fails with the lost lock and only logs that there is no one to signal.
  EXPECT_EQ(ErrorOf([this] { file()->Sync(false); }), lost);
  EXPECT_EQ(log.Count("Cannot kill application because it is unknown"), 1);
}

TEST_F(PlainFileSyncTest, DeleteDataReachesEveryStripeOfEverySegment) {
  OpenWithPolicy(pbrpc::LOST_LOCK_IO_ERROR, pbrpc::AS_REQUESTED,
                 testing::MakeLayout(2, kSegmentLength, 2, 3, 128 * 1024, 4096, true));
  // Puts 4096 bytes on each side of the segment boundary. In segment 0 that is object 7, on stripe
  // 1, and in segment 1 object 0, on stripe 0. The other two stripes are never written and must be
  // deleted all the same.
  ASSERT_EQ(Write(kSegmentLength - 4096, std::string(8192, 'd')), 8192) << last_exception();
  file()->Flush(true);
  cluster_.ClearRequests();

  file()->DeleteData();

  // The deletions run behind the limiter.
  const std::set<std::string> stripes = {StripeFileId(0, 0), StripeFileId(0, 1),
                                         StripeFileId(kSegmentLength, 0),
                                         StripeFileId(kSegmentLength, 1)};
  std::set<std::string> deleted;
  EXPECT_TRUE(WaitUntil([&] {
    // Rebuilt from the full request list on every look, as the deletions arrive one by one.
    deleted.clear();
    for (const StorageCluster::Request& request :
         cluster_.requests(StorageCluster::kDeleteFileProcId)) {
      deleted.insert(request.request.storage_file_id());
    }
    return deleted == stripes;
  }));
  // Repeats the comparison so that a timeout prints which stripes are missing.
  EXPECT_EQ(deleted, stripes);
}

// The counterpart of the lost-lock tests: the same lock is taken but stays valid, so sync and
// freeze succeed and the freeze does reach the storage.
TEST_F(PlainFileSyncTest, ValidLocksLetEveryOperationPass) {
  OpenWithPolicy(pbrpc::LOST_LOCK_IO_ERROR, pbrpc::AS_REQUESTED);
  lock_manager()->SetLock(7, 0, 100, /*exclusive=*/true, /*wait=*/false);
  ASSERT_EQ(Write(0, std::string(4096, 'x')), 4096) << last_exception();
  EXPECT_EQ(ErrorOf([this] { file()->Sync(false); }), "");
  EXPECT_EQ(ErrorOf([this] { file()->Freeze(); }), "");
  EXPECT_FALSE(cluster_.requests(StorageCluster::kFreezeFileProcId).empty());
}

}  // namespace plain_file_sync_test
}  // namespace kelvane
