// FileInfo: flush at once or through a background write-back, the close of a handle after a
// failed write-back, the final close of the file (unlocks, FileIO, on-close callback), link
// paths and the close deferral.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "data/STORAGESERVICE.rpc.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/file_info_fixture.h"
#include "file/file_size_updater.h"
#include "file/recording_file_io.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"

namespace kelvane::testing {

// Gives tests what an open would set up, without the services an open needs.
class FileInfoTestPeer {
 public:
  // Makes `file_io` the file's FileIO as an open does; with `retain` the file itself keeps
  // it, as after a pre-open.
  static std::shared_ptr<FileIO> Install(FileInfo* info, std::unique_ptr<FileIO> file_io,
                                         bool retain) {
    // OwnFileIO turns the unique pointer into the shared one that InstallFileIO and the caller
    // then share. All of it happens under the file's mutex, so no flush on another thread can see
    // a half-installed FileIO. Without retain, the returned pointer is the reference a test drops
    // to leave the file without a FileIO.
    MutexLock lock(&info->mutex_);
    std::shared_ptr<FileIO> owned = info->OwnFileIO(std::move(file_io));
    info->InstallFileIO(owned);
    if (retain) info->retained_file_io_ = owned;
    return owned;
  }
  // Bypasses the open request: the handle gets just the flags and the FileIO the test supplies,
  // and holds that FileIO until it is released.
  static std::unique_ptr<FileHandle> NewHandle(FileInfo* info, uint32_t flags,
                                               std::shared_ptr<FileIO> file_io) {
    return info->NewHandle(flags, std::move(file_io));
  }
  static void SetDeferCloseSeconds(FileInfo* info, int64_t seconds) {
    info->defer_close_s_.store(seconds);
  }
  // Tests move the last use into the past through this instead of sleeping.
  static void SetLastUseNs(FileInfo* info, int64_t ns) { info->last_use_ns_.store(ns); }
};

namespace file_info_close_test {

constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
// No test sleeps for this long. HoldAsyncFlushes and ReleaseAsyncFlushes decide when a write-back
// runs, and the value only has to switch deferral on.
constexpr int64_t kDeferSeconds = 30;
// The id is part of the volume's recorded calls and of the expected log texts, so both are built
// from this constant.
constexpr const char* kFileId = "close-volume:77";

// The lock client of a file, recording the thread's retry mode of each unlock it forwards.
class RetryModeRecordingClient : public osd::StorageService {
 public:
  // The base class gets a null pointer because both calls used by the lock manager are overridden
  // and go to the real client.
  explicit RetryModeRecordingClient(osd::StorageService* real)
      : osd::StorageService(nullptr), real_(real) {}

  void setLock(RpcControl* control, const osd::StorageServiceRequest* request,
               osd::StorageServiceResponse* response) override {
    real_->setLock(control, request, response);
  }
  void unlock(RpcControl* control, const osd::StorageServiceRequest* request,
              osd::StorageServiceResponse* response) override {
    {
      // The mutex covers only the recording and is released before the call is forwarded, so no
      // RPC runs under it.
      std::lock_guard<std::mutex> lock(mutex_);
      // Read before forwarding and on the calling thread, because the mode belongs to the thread
      // that asks for the unlock.
      unlock_modes_.push_back(GetCurrentRpcRetryMode());
    }
    real_->unlock(control, request, response);
  }
  // Returns a copy taken under the mutex, so the caller can compare it while further unlocks
  // arrive.
  std::vector<RpcRetryMode> unlock_modes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unlock_modes_;
  }

 private:
  // Not owned: the real client has to outlive this wrapper.
  osd::StorageService* const real_;
  mutable std::mutex mutex_;
  std::vector<RpcRetryMode> unlock_modes_;  // guarded by mutex_
};

// Tests here share one pattern at the end: drop the FileIO reference first and the FileInfo last.
// Closing the file waits until nobody holds its FileIO, so a test that released its last FileInfo
// while still holding the FileIO would wait for itself.
class FileInfoCloseTest : public FileInfoFixture {
 protected:
  // A FileInfo whose FileIO is a RecordingFileIO (observed through *io while it lives).
  std::shared_ptr<FileInfo> InfoWithRecordingIO(RecordingFileIO** io,
                                                std::shared_ptr<FileIO>* file_io,
                                                bool retain = false) {
    std::shared_ptr<FileInfo> info = volume().FileInfoFor(kFileId);
    // The raw pointer is taken before ownership moves into the file. It stays usable only as long
    // as someone holds the FileIO, so tests stop using it once they release file_io.
    auto recording = std::make_unique<RecordingFileIO>(kFileId);
    *io = recording.get();
    *file_io = FileInfoTestPeer::Install(info.get(), std::move(recording), retain);
    return info;
  }

  // Packs the text as an exception pointer, the form FailOn takes, so a test can later compare the
  // message that comes out of a flush or close.
  static std::exception_ptr Failure(const std::string& text) {
    return std::make_exception_ptr(KelvaneException(text));
  }
};

// Runs three policies. Without deferral the wait argument reaches the FileIO as report=1 or
// report=0; with 30 seconds the caller's wait=false is replaced by a background flush with
// report=1.
TEST_F(FileInfoCloseTest, FlushWritesAtOnceUnlessThePolicyDefersWriteback) {
  struct Case {
    int64_t defer_seconds;
    bool wait;
    bool deferred;
  };
  const Case cases[] = {{0, true, false}, {0, false, false}, {kDeferSeconds, false, true}};
  // The volume's count of finished write-backs grows over the whole test, so the expected total is
  // carried from case to case.
  size_t finished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("defer " + std::to_string(c.defer_seconds) + " wait " + std::to_string(c.wait));
    RecordingFileIO* io = nullptr;
    std::shared_ptr<FileIO> file_io;
    std::shared_ptr<FileInfo> info = InfoWithRecordingIO(&io, &file_io);
    info->SetDeferWritebackAfterCloseS(c.defer_seconds);
    // Recorded calls also pile up across the cases, hence a baseline per case rather than an
    // absolute count.
    const size_t scheduled = volume().count("MaybeScheduleAsyncFlush");

    info->Flush(c.wait);

    if (c.deferred) {
      // The write-back runs on a thread of the volume, so the calls of the FileIO are read only
      // after it has reported its end.
      ASSERT_TRUE(volume().WaitForAsyncFlushesFinished(++finished));
      EXPECT_EQ(volume().count("MaybeScheduleAsyncFlush"), scheduled + 1);
      // The background write-back always waits for the data to be written.
      EXPECT_EQ(io->calls("Flush"), std::vector<std::string>{"Flush report=1"});
    } else {
      EXPECT_EQ(volume().count("MaybeScheduleAsyncFlush"), scheduled);
      EXPECT_EQ(io->calls("Flush"),
                std::vector<std::string>{c.wait ? "Flush report=1" : "Flush report=0"});
    }
    EXPECT_FALSE(info->IsDeferredWritebackPendingOrFailed());
    // Releasing both lets the file close, so that the next case gets a new FileInfo. While an open
    // one is alive, FileInfoFor would return it again with the old policy.
    file_io.reset();
    info.reset();
  }
}

TEST_F(FileInfoCloseTest, DeferredWritebackOfAnOpenedFileReportsItsSizeInTheBackground) {
  PlainFileSetup setup;
  pbrpc::IoPolicy policy;
  // The deferral comes from the policy in the open answer here, not from the setter the other
  // tests use.
  policy.set_defer_writeback_after_close_up_to_s(kDeferSeconds);
  setup.io_policy = policy;
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> handle = OpenHandle(setup, &info);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(info->HasDeferredWriteback());
  const std::string data = "written in the background";
  ASSERT_EQ(HandleWrite(handle.get(), 0, data), static_cast<int64_t>(data.size()))
      << handle_exception();
  // Held before the flush, since a fast background thread could otherwise send the size update
  // before the test has checked that none was sent.
  volume().HoldAsyncFlushes();
  const size_t updates_before = metadata_.update_file_size_requests().size();

  handle->Flush();

  // The flush returned with the write-back still to come.
  EXPECT_EQ(metadata_.update_file_size_requests().size(), updates_before);
  EXPECT_TRUE(info->IsDeferredWritebackPendingOrFailed());
  volume().ReleaseAsyncFlushes();
  ASSERT_TRUE(volume().WaitForAsyncFlushesFinished(1));
  const std::vector<pbrpc::UpdateFileSizeRequest> updates = metadata_.update_file_size_requests();
  // Only growth is required, as the number of updates is not the point. The last one must carry
  // the 25 bytes written.
  ASSERT_GT(updates.size(), updates_before);
  EXPECT_EQ(updates.back().file_size_record().logical_size_in_bytes(),
            static_cast<int64_t>(data.size()));
  EXPECT_FALSE(info->IsDeferredWritebackPendingOrFailed());
  handle->Close();
  handle.reset();
  info.reset();
}

// The first pass of the write-back calls Flush three times from inside the FileIO. Those calls
// must neither start a second write-back nor be lost: together they lead to one further pass, so
// the FileIO sees two flushes.
TEST_F(FileInfoCloseTest, FlushesDuringAWritebackCauseExactlyOneMorePass) {
  RecordingFileIO* io = nullptr;
  std::shared_ptr<FileIO> file_io;
  std::shared_ptr<FileInfo> info = InfoWithRecordingIO(&io, &file_io);
  info->SetDeferWritebackAfterCloseS(kDeferSeconds);
  FileInfo* raw = info.get();
  std::atomic<int> passes{0};
  // Only the first pass flushes again, otherwise every pass would ask for another. The hook uses a
  // raw pointer so that it does not own the file; the write-back thread holds the FileInfo while
  // the hook runs.
  io->SetHook("Flush", [raw, &passes](const FileIOCall&) {
    if (passes.fetch_add(1) == 0) {
      for (int i = 0; i < 3; ++i) raw->Flush(false);
    }
  });
  // The metric may already have counted write-backs of other tests, so the test looks at the
  // difference.
  const int64_t deferred_before = MetricValue("/file/deferred_writeback");

  // Even with wait=true the flush goes to the background, because the deferral policy decides
  // first.
  info->Flush(true);

  ASSERT_TRUE(volume().WaitForAsyncFlushesFinished(1));
  EXPECT_EQ(io->count("Flush"), 2);
  EXPECT_EQ(MetricValue("/file/deferred_writeback") - deferred_before, 2);
  const std::string id = kFileId;
  EXPECT_EQ(volume().count("MaybeScheduleAsyncFlush " + id + " in flight"), 3u);
  // The shorter prefix matches both kinds of record: one accepted request plus three refused as in
  // flight gives 4. Two passes still end with a single AsyncFlushFinished.
  EXPECT_EQ(volume().count("MaybeScheduleAsyncFlush"), 4u);
  EXPECT_EQ(volume().count("AsyncFlushFinished"), 1u);
  EXPECT_FALSE(info->IsDeferredWritebackPendingOrFailed());
  // The hook refers to the local counter, so it is removed while file_io still keeps the FileIO
  // alive.
  io->SetHook("Flush", nullptr);
  file_io.reset();
  info.reset();
}

// After a background failure nobody is left to tell, so the file remembers it. From then on
// flushes run in the foreground, and the last close flushes once more, where an error can reach
// the caller.
TEST_F(FileInfoCloseTest, FailedWritebackMakesFlushAndTheLastCloseWriteAndReport) {
  RecordingFileIO* io = nullptr;
  std::shared_ptr<FileIO> file_io;
  std::shared_ptr<FileInfo> info = InfoWithRecordingIO(&io, &file_io);
  info->SetDeferWritebackAfterCloseS(kDeferSeconds);
  std::unique_ptr<FileHandle> handle = FileInfoTestPeer::NewHandle(info.get(), kReadWrite, file_io);
  // The 1 limits the failure to one flush: the background one fails, and the direct flush further
  // down succeeds.
  io->FailOn("Flush", Failure("device gone"), 1);
  LogCapture log;
  // The write-back starts after the flush returned.
  volume().HoldAsyncFlushes();

  info->Flush(false);

  EXPECT_EQ(io->count("Flush"), 0);
  volume().ReleaseAsyncFlushes();
  ASSERT_TRUE(volume().WaitForAsyncFlushesFinished(1));
  EXPECT_EQ(log.Count(std::string("Failed to write back ") + kFileId + ": device gone"), 1);
  EXPECT_TRUE(info->IsDeferredWritebackPendingOrFailed());
  // A failed write-back blocks new ones just as a running one does, which is what keeps later
  // flushes out of the background.
  EXPECT_FALSE(info->RegisterDeferredWritebackInFlight());
  // Nobody writes in the background any more: the file may be closed whenever.
  EXPECT_TRUE(info->IsCloseDeferralExpired(int64_t{1} << 40));

  // The next flush writes at once and schedules nothing.
  const size_t scheduled = volume().count("MaybeScheduleAsyncFlush");
  // The volume records refused requests too, so an unchanged count below means that Flush did not
  // even ask it.
  info->Flush(false);
  EXPECT_EQ(io->calls("Flush"), (std::vector<std::string>{"Flush report=1", "Flush report=0"}));
  EXPECT_EQ(volume().count("MaybeScheduleAsyncFlush"), scheduled);

  // The last close writes too, finishes and reports what failed.
  io->FailOn("Flush", Failure("still gone"), 1);
  try {
    // The handle's close must pass on the new error, "still gone", and not the remembered "device
    // gone".
    handle->Close();
    ADD_FAILURE() << "the close did not report the failed flush";
  } catch (const KelvaneException& error) {
    EXPECT_STREQ(error.what(), "still gone");
  }
  // Three flushes in total: the failed write-back, the direct Flush and the one made by the close.
  EXPECT_EQ(io->count("Flush"), 3);
  // The handle was given the FileIO as well, so it goes before the file is closed.
  handle.reset();
  file_io.reset();
  info.reset();
}

// FlushForClose relies on a write-back that is still to come, but once that has ended it writes in
// the foreground again, although the policy still defers.
TEST_F(FileInfoCloseTest, CloseFlushSkipsOnlyWhileAWritebackIsInFlight) {
  RecordingFileIO* io = nullptr;
  std::shared_ptr<FileIO> file_io;
  std::shared_ptr<FileInfo> info = InfoWithRecordingIO(&io, &file_io);
  info->SetDeferWritebackAfterCloseS(kDeferSeconds);
  volume().HoldAsyncFlushes();

  info->Flush(false);
  ASSERT_TRUE(info->IsDeferredWritebackPendingOrFailed());
  // Not even a negative deferral lets the file close while data is waiting to be written.
  EXPECT_FALSE(info->IsCloseDeferralExpired(-1));
  info->FlushForClose();
  EXPECT_EQ(io->count("Flush"), 0);

  volume().ReleaseAsyncFlushes();
  ASSERT_TRUE(volume().WaitForAsyncFlushesFinished(1));
  // Nothing is in flight any more, so this adds a second flush with report=1, made by the caller
  // itself.
  info->FlushForClose();
  EXPECT_EQ(io->calls("Flush"), (std::vector<std::string>{"Flush report=1", "Flush report=1"}));
  file_io.reset();
  info.reset();
}

// A file at an external location is read-only: a writable handle's flush and close must not
// fail on the flush its FileIO refuses.
TEST_F(FileInfoCloseTest, FileAtAnExternalLocationIsNeverFlushed) {
  RecordingFileIO* io = nullptr;
  std::shared_ptr<FileIO> file_io;
  std::shared_ptr<FileInfo> info = InfoWithRecordingIO(&io, &file_io);
  io->SetExternal(true, "https://objects.example/bucket/key");
  // Any flush that got through to the FileIO would throw here and fail the test, in addition to
  // being counted.
  io->FailOn("Flush", Failure("Operation is not available for file stub"));

  // Covers the three foreground paths in turn: an explicit flush, the close of a handle and a
  // forced close.
  info->Flush(true);
  info->FlushForClose();
  info->FlushBeforeForcedClose();

  EXPECT_EQ(io->count("Flush"), 0);
  file_io.reset();
  info.reset();
}

TEST_F(FileInfoCloseTest, WritebackWithoutFileIOOnlyReportsItsEnd) {
  std::shared_ptr<FileInfo> info = volume().FileInfoFor(kFileId);
  const int64_t deferred_before = MetricValue("/file/deferred_writeback");
  // AsyncFlush is called directly here, so the test first registers the write-back as the volume
  // would. A second registration is refused until the first has ended.
  ASSERT_TRUE(info->RegisterDeferredWritebackInFlight());
  EXPECT_FALSE(info->RegisterDeferredWritebackInFlight());

  // With a null FileIO there is nothing to write, yet the byte count of 4096 is handed back to the
  // volume and the pass still counts in the metric.
  info->AsyncFlush(nullptr, 4096, 9);

  EXPECT_EQ(volume().count("AsyncFlushFinished 4096"), 1u);
  EXPECT_FALSE(info->IsDeferredWritebackPendingOrFailed());
  EXPECT_EQ(MetricValue("/file/deferred_writeback") - deferred_before, 1);
  // The end of the empty write-back cleared the mark, so registering works again. The next line
  // ends this one too, leaving nothing in flight at the close.
  EXPECT_TRUE(info->RegisterDeferredWritebackInFlight());
  info->AsyncFlush(nullptr, 0, 10);
  info.reset();
}

// Both rounds expect the same results: a refused unlock must not keep the second unlock, the
// release of the FileIO, the block on size updates or the callback from happening.
TEST_F(FileInfoCloseTest, CloseUnlocksBlocksSizeUpdatesAndFinishesWhenUnlocksFail) {
  for (const bool unlocks_fail : {false, true}) {
    SCOPED_TRACE(unlocks_fail ? "unlocks fail" : "unlocks succeed");
    // Opened before the fault is set up, and the requests are cleared afterwards, so only what
    // follows is counted.
    OpenFile();
    cluster_.ClearRequests();
    if (unlocks_fail) {
      standin::StorageCluster::Fault fault;
      fault.kind = standin::StorageCluster::FaultKind::kError;
      fault.proc_id = standin::StorageCluster::kUnlockProcId;
      fault.count = -1;
      fault.error_type = pbrpc::ERRNO;
      fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
      fault.message = "unlock refused";
      cluster_.AddFault(fault);
    }
    std::shared_ptr<FileInfo> info = volume().FileInfoFor(global_file_id());
    // Lives on the stack and is used by the lock manager during the close, so the file has to be
    // released while this object still exists.
    RetryModeRecordingClient lock_client(file()->GetLockingOsdClient());
    info->lock_manager()->SetClient(&lock_client, /*local_only=*/false);
    // Two separate locks, so the close owes two unlocks and a failure of the first would show if
    // it stopped the second.
    info->lock_manager()->SetLock(1, 0, 100, /*exclusive=*/true, /*wait=*/false);
    info->lock_manager()->SetLock(2, 200, 100, /*exclusive=*/true, /*wait=*/false);

    // The file's size updater reports until the close blocks it.
    info->credentials_holder()->UpdateFromOpenResponse(open_response());
    FileSizeUpdater* updater = info->file_size_updater();
    FileSizeRecord record;
    record.set_logical_size_in_bytes(4096);
    // The epoch is copied from the open answer so that the reported size belongs to the same
    // truncate state as the opened file.
    record.set_truncate_epoch(open_response().stat().system_attrs().truncate_epoch());
    updater->SetFileSizeRecord(record, 0);
    updater->Touch();
    // This update must arrive. Otherwise the unchanged count after the close would prove nothing,
    // as the updater might never have worked.
    const size_t updates_before = metadata_.update_file_size_requests().size();
    updater->Flush(/*wait=*/true);
    ASSERT_EQ(metadata_.update_file_size_requests().size(), updates_before + 1);

    auto recording = std::make_unique<RecordingFileIO>(global_file_id());
    RecordingFileIO* io = recording.get();
    // Kept alive by the file alone: the close drops it after the unlocks.
    FileInfoTestPeer::Install(info.get(), std::move(recording), /*retain=*/true);
    size_t unlocks_when_released = 0;
    // Runs as the file lets go of the FileIO and notes how many unlocks the cluster has received
    // by then. Seeing 2 shows that the unlocks came first.
    io->SetHook("Close", [this, &unlocks_when_released](const FileIOCall&) {
      unlocks_when_released = cluster_.requests(standin::StorageCluster::kUnlockProcId).size();
    });
    int on_close_runs = 0;
    size_t updates_after_block = 0;
    // Tries to send another size update from within the close. The total must stay at
    // updates_before + 1, which shows that the updater is blocked before the callback runs.
    info->SetOnCloseCallback([&] {
      ++on_close_runs;
      updater->Touch();
      updater->Flush(/*wait=*/true);
      updates_after_block = metadata_.update_file_size_requests().size();
    });

    // The stand-in's channels set a process-wide mode that outranks the thread's: lift it
    // while the close runs to see the mode the close asks for.
    const RpcRetryMode process_mode = GetCurrentRpcRetryMode();
    SetDefaultRpcRetryMode(kRetryUndefined);
    // The volume's table holds only a weak reference, so this is the last owner and the whole
    // close runs here, on this thread, before the next line.
    info.reset();
    // Restored before any assertion, since a failing ASSERT returns from the test and would leave
    // the mode changed for the whole process.
    SetDefaultRpcRetryMode(process_mode);

    const std::vector<standin::StorageCluster::Request> unlocks =
        cluster_.requests(standin::StorageCluster::kUnlockProcId);
    ASSERT_EQ(unlocks.size(), 2u);
    for (const standin::StorageCluster::Request& unlock : unlocks) {
      EXPECT_EQ(unlock.priority, 4);
    }
    EXPECT_EQ(lock_client.unlock_modes(),
              (std::vector<RpcRetryMode>{kRetryInteractive, kRetryInteractive}));
    EXPECT_EQ(unlocks_when_released, 2u);
    EXPECT_EQ(on_close_runs, 1);
    EXPECT_EQ(updates_after_block, updates_before + 1);
    EXPECT_EQ(volume().count("CloseFile " + global_file_id()), 1u);
    // Removed before the fixture closes its own file, so the refused unlocks stay limited to the
    // close under test.
    cluster_.ClearFaults();
    CloseFile();
  }
}

TEST_F(FileInfoCloseTest, FailingOnCloseCallbackIsLoggedAndTheCloseFinishes) {
  RecordingFileIO* io = nullptr;
  std::shared_ptr<FileIO> file_io;
  std::shared_ptr<FileInfo> info = InfoWithRecordingIO(&io, &file_io);
  info->SetOnCloseCallback([] { throw KelvaneException("first"); });
  // The later callback replaces the first.
  info->SetOnCloseCallback([] { throw KelvaneException("data still referenced"); });
  LogCapture log;

  file_io.reset();
  // The close runs inside a shared_ptr deleter. The volume's deleter reports any exception that
  // leaves CloseFileInfo as a test failure, so this also checks that the error stays inside.
  info.reset();

  EXPECT_EQ(log.Count(std::string("Failed to delete ") + kFileId +
                      " on close: data still referenced. A cleanup task will remove the data"),
            1);
  EXPECT_EQ(log.Count("on close: first"), 0);
  EXPECT_EQ(volume().count(std::string("CloseFile ") + kFileId), 1u);
}

TEST_F(FileInfoCloseTest, CloseWaitsForAWritebackThatStillHoldsTheFileIO) {
  RecordingFileIO* io = nullptr;
  std::shared_ptr<FileIO> file_io;
  std::shared_ptr<FileInfo> info = InfoWithRecordingIO(&io, &file_io, /*retain=*/true);
  // Watches the number of owners without being one, so the test can tell when the file has given
  // up its reference.
  const std::weak_ptr<FileIO> watched = file_io;
  std::atomic<bool> flush_entered{false};
  std::atomic<bool> let_flush_end{false};
  std::atomic<bool> flush_ended{false};
  // Keeps the flush running until the test allows it to end, which pins the FileIO at a known
  // point.
  io->SetHook("Flush", [&](const FileIOCall&) {
    flush_entered.store(true);
    while (!let_flush_end.load()) std::this_thread::yield();
    flush_ended.store(true);
  });
  // A plain bool is enough: the closing thread writes it and the test reads it after joining that
  // thread.
  bool on_close_after_flush = false;
  info->SetOnCloseCallback([&] { on_close_after_flush = flush_ended.load(); });
  ASSERT_TRUE(info->RegisterDeferredWritebackInFlight());
  FileInfo* raw = info.get();
  // A write-back that holds the FileIO but not the file, as a volume's queue may.
  std::thread writeback(
      [raw, moved = std::move(file_io)]() mutable { raw->AsyncFlush(std::move(moved), 1, 1); });
  while (!flush_entered.load()) std::this_thread::yield();

  // Needs a thread of its own. The release blocks until the flush ends, and only the test's thread
  // can end it.
  std::thread closer([&info] { info.reset(); });
  // The close has dropped the file's own reference: the write-back's is the last one.
  while (watched.use_count() != 1) std::this_thread::yield();
  // Room for a close that does not wait to run ahead (a correct one blocks regardless).
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(volume().count(std::string("CloseFile ") + kFileId), 0u);
  // Lets the write-back finish and drop the last FileIO reference, which in turn lets the close go
  // on to the callback.
  let_flush_end.store(true);
  writeback.join();
  closer.join();
  EXPECT_TRUE(on_close_after_flush);
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(volume().count(std::string("CloseFile ") + kFileId), 1u);
  EXPECT_EQ(volume().count("AsyncFlushFinished 1"), 1u);
}

TEST_F(FileInfoCloseTest, LinkPathFollowsOnlyARenameOfTheCurrentPath) {
  std::shared_ptr<FileInfo> info = volume().FileInfoFor(kFileId, file_id_t(5), "a", "/d/a");
  struct Case {
    const char* old_path;
    const char* new_path;
    const char* expected;
  };
  const Case cases[] = {
      {"/d/b", "/d/c", "/d/a"},  // another file's rename
      {"/d/a", "/d/c", "/d/c"},
      {"/d/a", "/d/x", "/d/c"},  // the old name no longer applies
  };
  // The cases build on one another. The path starts as /d/a, stays when /d/b is renamed, becomes
  // /d/c, and a second rename of /d/a then finds no match.
  for (const Case& c : cases) {
    info->UpdateLinkPath(c.old_path, c.new_path);
    EXPECT_EQ(info->GetLinkPath(), c.expected) << c.old_path << " -> " << c.new_path;
  }
  // Empties only the path; the parent id and the file name stay as they were created.
  info->ClearLinkPath();
  EXPECT_EQ(info->GetLinkPath(), "");
  EXPECT_EQ(info->GetParentId(), file_id_t(5));
  EXPECT_EQ(info->GetFileName(), "a");
  info.reset();
}

TEST_F(FileInfoCloseTest, CloseDeferralUsesTheFilesOwnSecondsOrTheDefault) {
  struct Case {
    int64_t own_seconds;
    int64_t default_seconds;
    bool expired;
  };
  // Unused for 100 s; the margins dwarf any time the test takes.
  const Case cases[] = {{0, 50, true}, {0, 500, false}, {500, 50, false}, {50, 500, true}};
  std::shared_ptr<FileInfo> info = volume().FileInfoFor(kFileId);
  // The file's own seconds win unless they are 0. With 100 s unused, 0/50 takes the default and
  // has expired, 0/500 has not, 500/50 has not because of its own value, and 50/500 has.
  for (const Case& c : cases) {
    FileInfoTestPeer::SetDeferCloseSeconds(info.get(), c.own_seconds);
    // Set again for each case so that time spent in earlier ones does not add up. The 64-bit
    // factor is needed because 100 s in nanoseconds does not fit into 32 bits.
    FileInfoTestPeer::SetLastUseNs(info.get(),
                                   Clock::Get()->SteadyCoarseNow() - int64_t{100} * 1000000000);
    EXPECT_EQ(info->IsCloseDeferralExpired(c.default_seconds), c.expired)
        << "own " << c.own_seconds << " default " << c.default_seconds;
  }
  // A write-back in flight keeps the file open whatever the time.
  ASSERT_TRUE(info->RegisterDeferredWritebackInFlight());
  // The last case left 50 own seconds and a last use 100 s ago, so time alone would allow the
  // close. The write-back is the sole reason for the refusal.
  EXPECT_FALSE(info->IsCloseDeferralExpired(0));
  info->AsyncFlush(nullptr, 0, 1);
  EXPECT_TRUE(info->IsCloseDeferralExpired(0));
  info.reset();
}

TEST_F(FileInfoCloseTest, ForwardsReachTheFileIOAndNeedNone) {
  RecordingFileIO* io = nullptr;
  std::shared_ptr<FileIO> file_io;
  std::shared_ptr<FileInfo> info = InfoWithRecordingIO(&io, &file_io);
  info->SetNewMtimeNs(1234);
  EXPECT_EQ(io->calls("SetModificationTime"), std::vector<std::string>{"SetModificationTime 1234"});
  // The recorded call names the size before the epoch, so swapped arguments would show.
  info->TruncateAtOSD(/*truncate_epoch=*/3, /*new_size=*/4096);
  EXPECT_EQ(io->calls("TruncateWithEpoch"),
            std::vector<std::string>{"TruncateWithEpoch 4096 epoch=3"});
  // The file was set up without retain, so this drops the FileIO while the FileInfo lives on.
  file_io.reset();
  // Without a FileIO nothing is forwarded (and nothing fails).
  info->SetNewMtimeNs(99);
  info->MaybeSendFileSizeUpdate();
  info->FlushBeforeForcedClose();
  info->Flush(true);
  info.reset();
}

using FileInfoCloseConcurrencyTest = FileInfoCloseTest;

// Run under ThreadSanitizer: handles opened and closed, flushes deferred to background
// write-backs, forced flushes and the final close of one file, all at once.
TEST_F(FileInfoCloseConcurrencyTest, HandlesFlushesWritebacksAndCloseOfOneFile) {
  constexpr int kRounds = 100;
  RecordingFileIO* io = nullptr;
  std::shared_ptr<FileIO> file_io;
  std::shared_ptr<FileInfo> info = InfoWithRecordingIO(&io, &file_io);
  info->SetDeferWritebackAfterCloseS(kDeferSeconds);
  // Exceptions must not leave a thread function, so failed closes are counted here and checked
  // after the join.
  std::atomic<int> close_failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Each thread copies the shared pointer, so the file stays open until the last of them, or the
  // last write-back, lets go.
  threads.emplace_back([&go, &close_failures, info, file_io] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      std::unique_ptr<FileHandle> handle =
          FileInfoTestPeer::NewHandle(info.get(), kReadWrite, file_io);
      try {
        handle->Close();
      } catch (const KelvaneException&) {
        close_failures.fetch_add(1);
      }
    }
  });
  threads.emplace_back([&go, info] {
    while (!go.load()) std::this_thread::yield();
    // Alternates waiting and non-waiting flushes; with the policy set, both compete to register a
    // write-back.
    for (int i = 0; i < kRounds; ++i) info->Flush(i % 2 == 0);
  });
  threads.emplace_back([&go, info] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      info->FlushBeforeForcedClose();
      info->UpdateLinkPath("(lowlevel-file)", "/renamed");
      static_cast<void>(info->IsCloseDeferralExpired(1));
      static_cast<void>(info->IsDeferredWritebackPendingOrFailed());
      info->SetNewMtimeNs(i);
    }
  });
  // The test lets go of the file while the others work: the last owner closes it.
  file_io.reset();
  info.reset();
  // All threads spin until this point, so their loops overlap instead of running one after another
  // as the threads start.
  go.store(true);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(close_failures.load(), 0);
  const std::string id = kFileId;
  // Refused requests carry the same prefix plus "in flight", so they are subtracted. With 12
  // records of which 9 were refused, 3 write-backs were registered.
  const size_t registered = volume().count("MaybeScheduleAsyncFlush " + id) -
                            volume().count("MaybeScheduleAsyncFlush " + id + " in flight");
  // All callers have been joined, so no new write-back can be registered and the number is final.
  // The wait only guarantees at least this many ends; the check below rules out extra ones.
  ASSERT_TRUE(volume().WaitForAsyncFlushesFinished(registered));
  // Each registered write-back ended exactly once.
  EXPECT_EQ(volume().count("AsyncFlushFinished"), registered);
}

}  // namespace file_info_close_test
}  // namespace kelvane::testing
