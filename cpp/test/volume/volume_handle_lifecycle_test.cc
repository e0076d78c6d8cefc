// Start, stop, periodic tasks and the small services of a real VolumeHandle over the stand-in
// services. The volume's two timers are kept by a recording timer executor and fired by the
// tests, and the clock is a fake one starting 10 s after boot, so that the spacing of the
// configuration updates is the test's to decide.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "testing/file_handle_io.h"
#include "testing/log_capture.h"
#include "testing/recording_timer_executor.h"
#include "testing/scoped_option.h"
#include "testing/timer_test_support.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_fixture.h"
#include "volume/volume_handle_options.h"

namespace kelvane::testing {
namespace volume_handle_lifecycle_test {

using std::chrono::seconds;
using standin::ManagementService;
using standin::MetadataService;

// Name under which the volume registers the timer that runs its periodic renewals; KeptTimer finds
// it by this text.
constexpr char kRenewTimer[] = "VolumeHandle::ExecutePeriodicRenews";
constexpr char kGcTimer[] = "VolumeHandle::GarbageCollectLazilyClosedFiles";
// Within the first minute after boot: an update time of 0 must not pass for a recent one.
constexpr int64_t kBootMs = 10'000;
// Real time, not the fake clock's. It bounds the waits for other threads, so a step that hangs
// fails the test.
constexpr auto kWait = seconds(30);

pbrpc::VolumeConfiguration ConfigurationWithRetryMode(pbrpc::RpcRetryMode mode) {
  pbrpc::VolumeConfiguration configuration;
  configuration.mutable_io_policy()->set_rpc_retry_mode(mode);
  return configuration;
}

// Puts the fake clock and the recording executor under the base fixture's volume, so nothing
// periodic happens until a test moves the clock and fires a timer.
class VolumeHandleLifecycleTest : public VolumeHandleFixture {
 protected:
  // Files written here need a storage layout with a version.
  VolumeHandleLifecycleTest() { metadata_.SetStorageLayout(MetadataService::StorageLayout()); }

  // The timer named `name` of the latest kept schedule (empty when there is none): that of
  // the volume started last.
  std::shared_ptr<RegisteredTimer> KeptTimer(const std::string& name) {
    // The executor keeps the schedules of all volumes a test starts. Searching from the back finds
    // the newest, where a search from the front could return a timer of a volume already stopped.
    const std::vector<RecordingTimerExecutor::Entry> entries = timers_.entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->timer->GetName() == name) return it->timer;
    }
    return nullptr;
  }
  // Runs the timer's callback now; true when the callback armed it again.
  static bool FireAndCheckRearmed(const std::shared_ptr<RegisteredTimer>& timer) {
    // The executor arms nothing itself, so a schedule is made here to get a generation number that
    // Fire accepts as the current one.
    const TimerSchedule schedule = timer->ScheduleLocked(0);
    timer->Fire(Clock::Get()->SteadyNow(), schedule.generation);
    // A timer that is still not cancelled after its callback counts as armed again.
    return !timer->IsCancelled();
  }

  ScopedTimerFakeClock clock_{kBootMs};
  // Declared before default_timer_, which holds its address, so it is also destroyed after it.
  RecordingTimerExecutor timers_{"VolumeHandle::", RecordingTimerExecutor::Arming::kNone};
  ScopedDefaultTimer default_timer_{&timers_};
};

TEST_F(VolumeHandleLifecycleTest, StartWaitsForTheFirstConfigurationAndSchedulesBothTimers) {
  management_.SetConfiguration(ConfigurationWithRetryMode(pbrpc::RETRY_INTERACTIVE));
  // Has to come before Start, or the configuration would be answered at once and there would be no
  // waiting to observe.
  management_.HoldNext();
  MakeVolume();
  std::atomic<bool> returned{false};
  // Start blocks until the held answer is released, so it runs on its own thread while the test
  // looks at the volume.
  std::thread starter([&] {
    StartVolume();
    returned.store(true);
  });
  // From here the request is known to have reached the service, so Start is waiting for the answer
  // and not just slow to begin.
  ASSERT_TRUE(management_.WaitUntilHolding(kWait));
  EXPECT_FALSE(returned.load());
  // The inode operations are created before the configuration is awaited.
  EXPECT_NE(volume()->GetInodeOperations(), nullptr);
  management_.Release();
  starter.join();

  // Applied before Start returned.
  EXPECT_EQ(volume()->GetRpcRetryMode(), kRetryInteractive);
  const std::vector<mrc::GetEffectiveVolumeConfigurationRequest> requests =
      management_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].volume_uuid(), kVolumeUuid);

  const std::vector<RecordingTimerExecutor::Entry> entries = timers_.entries();
  // The volume schedules the renewal timer first and the collection timer second; the checks by
  // position below rely on that order.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].timer->GetName(), kRenewTimer);
  // One minute, the same as the smallest spacing between two configuration updates.
  EXPECT_EQ(entries[0].delay_ms, 60'000);
  EXPECT_EQ(entries[0].jitter_ms, 50);
  EXPECT_TRUE(entries[0].timer->IsNonBlocking());
  EXPECT_EQ(entries[1].timer->GetName(), kGcTimer);
  EXPECT_EQ(entries[1].delay_ms, 10'000);
  EXPECT_EQ(entries[1].jitter_ms, 0);
  EXPECT_FALSE(entries[1].timer->IsNonBlocking());
}

// RETRY_NEVER is the pair to watch: it becomes kRetryOnlyRedirect and not kRetryNever. With no
// mode configured, a new volume reports kRetryUndefined.
TEST_F(VolumeHandleLifecycleTest, RetryModeOfTheIoPolicyIsApplied) {
  struct Case {
    std::optional<pbrpc::RpcRetryMode> configured;
    RpcRetryMode expected;
  };
  const Case cases[] = {
      {pbrpc::RETRY_FOREVER, kRetryForever},
      {pbrpc::RETRY_FOREVER_UNLESS_FULL, kRetryForeverUnlessFull},
      {pbrpc::RETRY_INTERACTIVE, kRetryInteractive},
      {pbrpc::RETRY_NEVER, kRetryOnlyRedirect},
      {pbrpc::RETRY_MAINTENANCE, kRetryMaintenance},
      {std::nullopt, kRetryUndefined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured.has_value() ? pbrpc::RpcRetryMode_Name(*c.configured) : "none");
    pbrpc::VolumeConfiguration configuration;
    // Creates an empty policy, so the "none" case tests a policy that is present but has no mode,
    // which differs from a configuration without any policy.
    configuration.mutable_io_policy();
    if (c.configured.has_value()) configuration = ConfigurationWithRetryMode(*c.configured);
    management_.SetConfiguration(configuration);
    // A new volume for each case, because a volume keeps its last mode when a configuration brings
    // none; the final case would otherwise see the mode before it.
    MakeVolume();
    StartVolume();
    EXPECT_EQ(volume()->GetRpcRetryMode(), c.expected);
    StopVolume();
  }
}

TEST_F(VolumeHandleLifecycleTest, UpdatesAreSpacedByAMinuteAndNeverOverlap) {
  management_.SetConfiguration(ConfigurationWithRetryMode(pbrpc::RETRY_FOREVER));
  StartVolume();
  // The first update goes out although the clock is below a minute.
  EXPECT_EQ(management_.calls(), 1u);
  EXPECT_EQ(volume()->GetRpcRetryMode(), kRetryForever);

  // The first update went out at 10,000 ms. At 69,000 ms only 59 s have passed, one second short
  // of the minute.
  ScopedTimerFakeClock::SetMillis(kBootMs + 59'000);
  volume()->PeriodicUpdate();  // too early: nothing

  // A later configuration without a retry mode keeps the last one.
  management_.SetConfiguration(pbrpc::VolumeConfiguration());
  // At 70,000 ms exactly 60 s have passed, and that is enough: the limit itself counts as due.
  ScopedTimerFakeClock::SetMillis(kBootMs + 60'000);
  // Holding the answer keeps this update in flight, so that the next call meets a running one.
  management_.HoldNext();
  volume()->PeriodicUpdate();
  // Without this wait the second call might come before the first request has been sent, and the
  // overlap would not be tested for certain.
  ASSERT_TRUE(management_.WaitUntilHolding(kWait));
  volume()->PeriodicUpdate();  // one in flight: nothing
  management_.Release();

  // Stop waits for the update in flight, so every request sent has been recorded.
  StopVolume();
  // One call from Start and one at 60 s. The early call and the overlapping one sent nothing.
  EXPECT_EQ(management_.calls(), 2u);
  EXPECT_EQ(volume()->GetRpcRetryMode(), kRetryForever);
}

// A volume the service does not know is marked as deleted without a warning. Another error leaves
// it live and logs one warning. Start returns normally in both cases.
TEST_F(VolumeHandleLifecycleTest, FailedUpdate) {
  struct Case {
    pbrpc::ErrorType error;
    bool deleted;
    int warnings;
  };
  const Case cases[] = {
      {pbrpc::ENTITY_NOT_FOUND, true, 0},
      {pbrpc::INTERNAL_SERVER_ERROR, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.error));
    LogCapture log;
    // Set before Start, whose own first update is the one that fails.
    management_.Fail(c.error, "no luck");
    MakeVolume();
    StartVolume();
    EXPECT_EQ(volume()->IsVolumeDeleted(), c.deleted);
    // The warning ends with the message that the service sent, here "no luck".
    EXPECT_EQ(log.Count("Failed to update effective volume configuration for volume " +
                        std::string(kVolumeUuid) + ": no luck"),
              c.warnings);
    StopVolume();
  }
}

// Fires both timers by hand after Start. For a deleted volume neither callback arms its timer
// again, and the renewal sends no further request.
TEST_F(VolumeHandleLifecycleTest, PeriodicTasksEndOnlyForADeletedVolume) {
  struct Case {
    const char* name;
    bool deleted;
    bool rearmed;
    size_t configuration_calls;
  };
  const Case cases[] = {
      // Past the minute a live volume asks for its configuration again.
      {"live", false, true, 2},
      {"deleted", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The deletion is learned from Start's first update, so the volume is already marked when the
    // timers fire.
    if (c.deleted) management_.Fail(pbrpc::ENTITY_NOT_FOUND, "no such volume");
    // The service counts calls over both cases, so the second case must subtract those of the
    // first.
    const size_t calls_before = management_.calls();
    MakeVolume();
    StartVolume();
    ASSERT_EQ(volume()->IsVolumeDeleted(), c.deleted);
    const std::shared_ptr<RegisteredTimer> renew = KeptTimer(kRenewTimer);
    const std::shared_ptr<RegisteredTimer> gc = KeptTimer(kGcTimer);
    ASSERT_NE(renew, nullptr);
    ASSERT_NE(gc, nullptr);

    // Moves on from the current time because the clock is not reset between the cases: from 10 s
    // to 130 s for the first, then to 250 s. Both are well past the minute.
    ScopedTimerFakeClock::SetMillis(ScopedTimerFakeClock::NowMillis() + 120'000);
    EXPECT_EQ(FireAndCheckRearmed(renew), c.rearmed);
    EXPECT_EQ(FireAndCheckRearmed(gc), c.rearmed);
    // The renewal's update may still be running, and Stop waits for it. Counting before this could
    // miss the request.
    StopVolume();
    // A live volume makes two calls, one in Start and one from the timer; a deleted one makes just
    // the first.
    EXPECT_EQ(management_.calls() - calls_before, c.configuration_calls);
  }
}

TEST_F(VolumeHandleLifecycleTest, StopWithoutOpenFilesLogsOnlyTheClosing) {
  StartVolume();
  // Started after the volume, so that the messages of Start are not captured.
  LogCapture log;
  StopVolume();
  EXPECT_EQ(log.Count("Closing volume " + std::string(kVolumeUuid)), 1);
  EXPECT_EQ(log.Count("with open files"), 0);
}

// With files forced to be staged, closing the last handle leaves the file in the volume's table.
// The periodic collection closes it later, once it has been idle for long enough.
TEST_F(VolumeHandleLifecycleTest, CollectionClosesOnlyStagedFilesIdleBeyondTheTimeout) {
  ScopedOption<int> staged(&kForceStagedFiles, 1);
  StartVolume();
  std::unique_ptr<FileHandle> idle = OpenFile("idle");
  std::unique_ptr<FileHandle> held = OpenFile("held");
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(held, nullptr);
  idle->Close();
  idle.reset();
  // Both files count as staged, the one whose handle is gone and the one still held.
  ASSERT_EQ(volume()->GetStagedFileCount(), 2u);
  const std::shared_ptr<RegisteredTimer> gc = KeptTimer(kGcTimer);
  ASSERT_NE(gc, nullptr);

  struct Step {
    int64_t after_release_ms;
    size_t staged;
  };
  // The timeout is 30 s; the file held by a handle stays however long it waits.
  const Step steps[] = {{29'000, 2}, {31'000, 1}, {3'600'000, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.after_release_ms);
    // Measured from the boot time and not from the step before, so the numbers in the table are
    // the time since the release.
    ScopedTimerFakeClock::SetMillis(kBootMs + step.after_release_ms);
    EXPECT_TRUE(FireAndCheckRearmed(gc));
    EXPECT_EQ(volume()->GetStagedFileCount(), step.staged);
    EXPECT_EQ(volume()->GetOpenFileTableSize(), static_cast<int64_t>(step.staged));
  }
  // Closing a file counts as use of the volume.
  EXPECT_EQ(volume()->GetLastUse(), kBootMs + 31'000);
  held->Close();
  held.reset();
}

// A staged file's close runs without the staged-file mutex: another thread reads the table
// while the close is still running.
TEST_F(VolumeHandleLifecycleTest, StagedFilesCloseOutsideTheStagedFileMutex) {
  ScopedOption<int> staged(&kForceStagedFiles, 1);
  // Collection and Stop each close staged files on a path of their own, so both are tried.
  const bool via_stop_cases[] = {false, true};
  for (const bool via_stop : via_stop_cases) {
    SCOPED_TRACE(via_stop ? "stop" : "collection");
    MakeVolume();
    StartVolume();
    int64_t file_id = 0;
    std::unique_ptr<FileHandle> handle = OpenFile(via_stop ? "s" : "c", kCreateFlags, &file_id);
    ASSERT_NE(handle, nullptr);
    // Once the handle is gone the file stays in the table as a staged file, which is what the
    // collection or Stop then closes.
    handle->Close();
    handle.reset();
    // 0 means that the callback did not run, 1 that the other thread read the count in time, and
    // -1 that it was still blocked after 30 s.
    std::atomic<int> read_during_close{0};
    {
      // The block ends this reference before the close, so the test itself does not keep the
      // FileInfo in use.
      std::shared_ptr<FileInfo> file_info = volume()->MaybeGetFileInfo(file_id_t(file_id));
      ASSERT_NE(file_info, nullptr);
      // Runs as part of the file's close, on the thread that closes it. If that thread held the
      // mutex, the reader below could not finish.
      file_info->SetOnCloseCallback([volume = volume_, &read_during_close] {
        // Detached, so that a close under the mutex fails the test instead of hanging it; the
        // reader lets the volume go before it reports.
        auto read = std::make_shared<std::promise<void>>();
        std::future<void> done = read->get_future();
        // Needs `mutable` because the thread resets its own captured copy of the volume.
        std::thread([volume, read]() mutable {
          volume->GetStagedFileCount();
          volume.reset();
          // The promise is shared because the detached thread may outlive the callback when the
          // wait times out.
          read->set_value();
        }).detach();
        read_during_close.store(done.wait_for(kWait) == std::future_status::ready ? 1 : -1);
      });
    }
    if (via_stop) {
      StopVolume();
    } else {
      // 31 s, just over the idle timeout of 30 s, so the collection takes the file.
      ScopedTimerFakeClock::SetMillis(ScopedTimerFakeClock::NowMillis() + 31'000);
      const std::shared_ptr<RegisteredTimer> gc = KeptTimer(kGcTimer);
      ASSERT_NE(gc, nullptr);
      FireAndCheckRearmed(gc);
      StopVolume();
    }
    // Checks for 1 and not merely against -1, so a callback that never ran fails the test as well.
    EXPECT_EQ(read_during_close.load(), 1);
    EXPECT_EQ(volume()->GetOpenFileTableSize(), 0);
  }
}

// Stop has to report the size of a file that is still open, and its closing message lists the
// file's id.
TEST_F(VolumeHandleLifecycleTest, StopFlushesOpenFilesAndNamesThem) {
  StartVolume();
  int64_t file_id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("open", kCreateFlags, &file_id);
  ASSERT_NE(handle, nullptr);
  std::string error;
  ASSERT_EQ(WriteThroughHandle(handle.get(), 0, "hello", /*sync=*/true, &error), 5) << error;
  // The synchronous write has stored the data, but the service does not know the new size yet. The
  // update checked below must therefore come from Stop.
  ASSERT_TRUE(metadata_.update_file_size_requests().empty());

  LogCapture log;
  StopVolume();
  const std::vector<pbrpc::UpdateFileSizeRequest> updates = metadata_.update_file_size_requests();
  ASSERT_EQ(updates.size(), 1u);
  // The five bytes of "hello".
  EXPECT_EQ(updates[0].file_size_record().logical_size_in_bytes(), 5);
  EXPECT_EQ(log.Count("Closing volume " + std::string(kVolumeUuid) +
                      " with open files: " + std::to_string(file_id)),
            1);
  // The handle outlives the volume's stop and is released here, before the fixture releases the
  // volume.
  handle->Close();
  handle.reset();
}

// With the deferral policy, the flush in Stop hands the size update to a background write-back.
// Stop must not return before that has finished.
TEST_F(VolumeHandleLifecycleTest, StopWaitsForTheWritebacksItsFlushesStart) {
  pbrpc::IoPolicy policy;
  policy.set_defer_writeback_after_close_up_to_s(60);
  // Set before the file is opened, so that the policy is in force for this file.
  metadata_.SetEffectiveIoPolicy(policy);
  StartVolume();
  std::unique_ptr<FileHandle> handle = OpenFile("deferred");
  ASSERT_NE(handle, nullptr);
  std::string error;
  ASSERT_EQ(WriteThroughHandle(handle.get(), 0, "hello", /*sync=*/true, &error), 5) << error;

  // The size update of the background write-back that Stop's flush starts is held.
  metadata_.HoldNext();
  std::atomic<bool> returned{false};
  // Stop blocks while the update is held, so it needs its own thread.
  std::thread stopper([&] {
    StopVolume();
    returned.store(true);
  });
  ASSERT_TRUE(metadata_.WaitUntilHolding(kWait));
  // The update has reached the service but has no answer yet, so a true value here would mean that
  // Stop did not wait.
  EXPECT_FALSE(returned.load());
  metadata_.Release();
  // Joined before the checks, so they see the state after Stop has returned.
  stopper.join();

  EXPECT_EQ(volume()->files_in_flight(), 0);
  const std::vector<pbrpc::UpdateFileSizeRequest> updates = metadata_.update_file_size_requests();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].file_size_record().logical_size_in_bytes(), 5);
  handle->Close();
  handle.reset();
}

TEST_F(VolumeHandleLifecycleTest, ReleasingAllLocksUnlocksOnStorageAndNamesTheFiles) {
  StartVolume();
  LogCapture log;
  // With no open files there is nothing to release, and no message is logged.
  volume()->TryReleaseAllLocks();
  EXPECT_EQ(log.Count("Released all locks"), 0);

  int64_t file_id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("locked", kCreateFlags, &file_id);
  ASSERT_NE(handle, nullptr);
  // An exclusive lock on the range of 10 bytes from offset 0, for owner 7, without waiting.
  ASSERT_NE(handle->SetLock(/*owner=*/7, 0, 10, /*exclusive=*/true, /*wait=*/false), nullptr);
  const std::vector<standin::StorageCluster::Request> set_locks =
      cluster_.requests(standin::StorageCluster::kSetLockProcId);
  ASSERT_EQ(set_locks.size(), 1u);
  // Device and storage file are taken from the recorded request, so the test need not know where
  // the volume places its locks.
  const int64_t device = set_locks[0].device_id;
  const std::string lock_file = set_locks[0].request.storage_file_id();
  ASSERT_EQ(cluster_.Locks(device, lock_file).size(), 1u);

  volume()->TryReleaseAllLocks();
  EXPECT_TRUE(cluster_.Locks(device, lock_file).empty());
  EXPECT_EQ(log.Count("Released all locks for volume " + std::string(kVolumeUuid) +
                      " with open files: " + std::to_string(file_id)),
            1);
  handle->Close();
  handle.reset();
}

// The credentials come from the operation context of the calling thread, which the fixture sets to
// alice for the test thread. Before Start there are none, even with that context.
TEST_F(VolumeHandleLifecycleTest, CallerCredentialsNeedAStartedVolumeAndAnOperation) {
  MakeVolume();
  EXPECT_FALSE(volume()->GetCallerCredentials().has_value());
  StartVolume();
  const std::optional<pbrpc::UserCredentials> credentials = volume()->GetCallerCredentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->username(), "alice");

  // A background thread serves no operation.
  std::optional<pbrpc::UserCredentials> background;
  // A new thread has no context of its own. The join makes its result readable here without
  // further synchronization.
  std::thread([&] { background = volume()->GetCallerCredentials(); }).join();
  EXPECT_FALSE(background.has_value());
}

// Both calls are passed on to the inode operations. These do not exist before Start, so the calls
// throw instead of sending anything.
TEST_F(VolumeHandleLifecycleTest, ServicesOfTheInodeOperationsNeedAStartedVolume) {
  const int64_t file_id = metadata_.CreateFile(kRoot, "f");
  MakeVolume();
  EXPECT_THROW(volume()->ClearSpecialCapabilities(file_id_t(file_id)), KelvaneException);
  EXPECT_THROW(volume()->SendOpenRequest(pbrpc::CreateOrOpenRequest(), pbrpc::UserCredentials()),
               KelvaneException);

  StartVolume();
  volume()->ClearSpecialCapabilities(file_id_t(file_id));
  const auto request =
      metadata_.last_request<pbrpc::SetAttrRequest>(MetadataService::kSetAttrProcId);
  EXPECT_EQ(request.file_or_directory_id(), file_id);
  EXPECT_TRUE(request.clear_special_capabilities());
  // No attribute is marked for change; the request carries just the flag that clears the
  // capabilities.
  EXPECT_EQ(request.to_set(), 0u);
}

TEST_F(VolumeHandleLifecycleTest, InvalidatingAMetadataCacheEntry) {
  const int64_t file_id = metadata_.CreateFile(kRoot, "f");
  StartVolume();
  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  ops()->GetAttr(0, file_id_t(file_id), &stat, &attribute_timeout, &entry_timeout);
  ops()->GetAttr(0, file_id_t(file_id), &stat, &attribute_timeout, &entry_timeout);
  // Baseline after the entry has been loaded. From here, an unchanged count means that the cache
  // answered and a higher one that the service was asked.
  const size_t cached = metadata_.calls(MetadataService::kGetAttrProcId);

  LogCapture log;
  // Text that does not parse as a global file id is logged and ignored; the next GetAttr shows
  // that the cached entry is still in use.
  volume()->InvalidateMetadataCacheEntry("not a global file id");
  EXPECT_EQ(log.Count("Not a valid global file id: not a global file id"), 1);
  ops()->GetAttr(0, file_id_t(file_id), &stat, &attribute_timeout, &entry_timeout);
  EXPECT_EQ(metadata_.calls(MetadataService::kGetAttrProcId), cached);

  volume()->InvalidateMetadataCacheEntry(GlobalFileId(file_id));
  ops()->GetAttr(0, file_id_t(file_id), &stat, &attribute_timeout, &entry_timeout);
  // Exactly one more call: the entry was dropped, and the attributes had to be fetched again.
  EXPECT_EQ(metadata_.calls(MetadataService::kGetAttrProcId), cached + 1);
}

TEST_F(VolumeHandleLifecycleTest, StartingTwiceIsFatal) {
  StartVolume();
  // The statement runs in a child process, so the volume here stays started and the fixture stops
  // it as usual. The expected text is matched against the child's stderr, so the log is sent
  // there.
  EXPECT_DEATH(
      {
        ScopedLogToStderr to_stderr;
        volume()->Start(kVolumeName);
      },
      "Volume already started volume-uuid-1");
}

}  // namespace volume_handle_lifecycle_test
}  // namespace kelvane::testing
