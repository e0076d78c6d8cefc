// The file handle over a recording FileIO and the real per-file state of a file opened on
// the stand-in services: access checks, what reaches the file and with which flags, the zero
// fallbacks of fallocate, locks, the handle gauge, the open-file record's operation counts,
// and the close and release of a handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/time_units.h"
#include "cache/read_result.h"
#include "file/file_handle_implementation.h"
#include "file/file_info.h"
#include "file/file_info_fixture.h"
#include "file/file_options.h"
#include "file/recording_file_io.h"
#include "metadata/GlobalTypes.pb.h"
#include "pbrpc/RPC.pb.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/operation_readings.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace file_handle_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
constexpr uint32_t kWriteOnly = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;
constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr uint32_t kSync = pbrpc::SYSTEM_V_FCNTL_H_O_SYNC;
constexpr uint32_t kDirect = pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT;
constexpr int64_t kMiB = 1024 * 1024;
constexpr char kHandlesGauge[] = "/files/current_file_handles";

// The errno and text of the PosixErrorException `call` threw; (0, "") when it threw none.
std::pair<int32_t, std::string> PosixErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const PosixErrorException& e) {
    return {e.posix_errno(), e.what()};
  }
  return {0, ""};
}

// Handles over a recording FileIO and the shared state of a file opened on the stand-in
// services (whose own FileIO the opening handle keeps, so that closes can flush it).
class FileHandleTest : public testing::FileInfoFixture {
 protected:
  void SetUp() override {
    opened_ = OpenHandle(testing::PlainFileSetup(), &file_info_);
    ASSERT_NE(opened_, nullptr);
  }
  void TearDown() override {
    opened_.reset();
    file_info_.reset();
  }

  std::unique_ptr<FileHandleImplementation> MakeHandle(uint32_t flags) {
    return std::make_unique<FileHandleImplementation>(flags, file_info_, io_,
                                                      file_info_->lock_manager(), record_);
  }

  std::shared_ptr<testing::RecordingFileIO> io_ =
      std::make_shared<testing::RecordingFileIO>("volume-uuid:42");
  std::shared_ptr<OpenFileInfo> record_ = std::make_shared<OpenFileInfo>();
  std::unique_ptr<FileHandle> opened_;
  std::shared_ptr<FileInfo> file_info_;
};

// Every operation that needs read or write access, refused on handles without it: EPERM with
// the exact text, nothing reaches the file and nothing is counted.
TEST_F(FileHandleTest, AccessModeViolationsAreRefusedBeforeAnythingHappens) {
  constexpr char kRead[] = "Trying to read on a write-only file handle.";
  constexpr char kWrite[] = "Trying to write on a read-only file handle.";
  constexpr char kTruncate[] = "Trying to truncate on a read-only file handle.";
  char byte = 'x';
  ReadResultCollector collector(1, reinterpret_cast<uint8_t*>(&byte));
  const Range one(0, 1);
  struct Case {
    const char* name;
    uint32_t flags;
    std::function<void(FileHandle*)> operation;
    const char* message;  // nullptr: allowed
  };
  const std::vector<Case> cases = {
      {"read write-only", kWriteOnly, [&](FileHandle* h) { h->Read(collector.GetView(), one, {}, nullptr); }, kRead},
      {"read mode 3", 3, [&](FileHandle* h) { h->Read(collector.GetView(), one, {}, nullptr); }, kRead},
      {"read read-only", kReadOnly, [&](FileHandle* h) { h->Read(collector.GetView(), one, {}, nullptr); }, nullptr},
      {"write read-only", kReadOnly, [&](FileHandle* h) { h->Write(&byte, one, false, false, {}); }, kWrite},
      {"write mode 3", 3, [&](FileHandle* h) { h->Write(&byte, one, false, false, {}); }, kWrite},
      {"write write-only", kWriteOnly, [&](FileHandle* h) { h->Write(&byte, one, false, false, {}); }, nullptr},
      {"merge", kReadOnly, [&](FileHandle* h) { h->Merge(one, 1); }, kWrite},
      {"truncate", kReadOnly, [](FileHandle* h) { h->Truncate(0, false); }, kTruncate},
      {"fallocate", kReadOnly, [](FileHandle* h) { h->Fallocate(true, 0, 1, {}); }, kWrite},
      {"catch-up", kReadOnly, [](FileHandle* h) { h->CatchUp(0, nullptr); }, kWrite},
      {"rebuild object", kReadOnly, [](FileHandle* h) { h->RebuildObject(0, 1, 2); }, kWrite},
      {"rebuild stripes", kReadOnly, [](FileHandle* h) { h->RebuildStripes(0, 1); }, kWrite},
      {"encryption conversion", kReadOnly, [](FileHandle* h) { h->ConvertEcEncryption(0); }, kWrite},
      {"consistency check", kReadOnly, [](FileHandle* h) { h->CheckConsistencyAndRepair(0); }, kWrite},
      {"rebuild stripes write-only", kWriteOnly, [](FileHandle* h) { h->RebuildStripes(0, 1); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_->ClearCalls();
    const int64_t operations = record_->GetCount(HierarchicalCounter::kIoOperations);
    auto handle = MakeHandle(c.flags);
    const auto [posix_errno, message] = PosixErrorOf([&] { c.operation(handle.get()); });
    if (c.message == nullptr) {
      EXPECT_EQ(posix_errno, 0) << message;
      EXPECT_EQ(io_->calls().size(), 1u);
    } else {
      EXPECT_EQ(posix_errno, EPERM);
      EXPECT_EQ(message, c.message);
      EXPECT_THAT(io_->calls(), IsEmpty());
      EXPECT_EQ(record_->GetCount(HierarchicalCounter::kIoOperations), operations);
    }
  }
}

TEST_F(FileHandleTest, IgnoringTheAccessModeMakesAHandleReadableAndWritable) {
  char byte = 'x';
  ReadResultCollector collector(1, reinterpret_cast<uint8_t*>(&byte));
  auto write_only = MakeHandle(kWriteOnly);
  write_only->IgnoreAccessMode();
  EXPECT_NO_THROW(write_only->Read(collector.GetView(), Range(0, 1), {}, nullptr));
  auto read_only = MakeHandle(kReadOnly);
  read_only->IgnoreAccessMode();
  EXPECT_NO_THROW(read_only->Write(&byte, Range(0, 1), false, false, {}));
  EXPECT_NO_THROW(read_only->Truncate(0, false));
  EXPECT_EQ(io_->count("Read") + io_->count("Write") + io_->count("Truncate"), 3);
}

// Exclusive and write-intent locks need a handle open for writing, as fcntl(2) has it.
TEST_F(FileHandleTest, WriteLocksOnAHandleNotOpenForWritingAreBadDescriptors) {
  struct Case {
    const char* name;
    uint32_t flags;
    std::function<std::unique_ptr<osd::Lock>(FileHandle*)> operation;
    int32_t expected_errno;
    uint64_t owner = 0;
    bool expected_exclusive = false;
  };
  const std::vector<Case> cases = {
      {"exclusive byte range", kReadOnly, [](FileHandle* h) { return h->SetLock(7, 0, 10, true, false); }, EBADF},
      {"exclusive share mode", kReadOnly, [](FileHandle* h) { return h->SetShareModeLock(7, false, true, true, false); }, EBADF},
      {"share mode for writing", kReadOnly, [](FileHandle* h) { return h->SetShareModeLock(7, true, true, true, true); }, EBADF},
      {"exclusive byte range, mode 3", 3, [](FileHandle* h) { return h->SetLock(7, 0, 10, true, false); }, EBADF},
      {"shared byte range", kReadOnly, [](FileHandle* h) { return h->SetLock(7, 0, 10, false, false); }, 0, 7, false},
      {"shared share mode", kReadOnly, [](FileHandle* h) { return h->SetShareModeLock(8, true, true, true, false); }, 0, 8, false},
      {"exclusive, write-only", kWriteOnly, [](FileHandle* h) { return h->SetLock(9, 0, 10, true, false); }, 0, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_->ClearCalls();
    auto handle = MakeHandle(c.flags);
    std::unique_ptr<osd::Lock> lock;
    const auto [posix_errno, message] = PosixErrorOf([&] { lock = c.operation(handle.get()); });
    EXPECT_EQ(posix_errno, c.expected_errno) << message;
    if (c.expected_errno != 0) {
      EXPECT_EQ(lock, nullptr);
      EXPECT_EQ(file_info_->lock_manager()->CountLocalLocks(), 0);
      EXPECT_THAT(io_->calls(), IsEmpty());
    } else {
      ASSERT_NE(lock, nullptr);
      EXPECT_EQ(lock->exclusive(), c.expected_exclusive);
      handle->ReleaseLocksOfOwner(c.owner);
    }
  }
}

TEST_F(FileHandleTest, AByteRangeLockRefreshesTheFileAfterItIsGranted) {
  auto handle = MakeHandle(kReadWrite);
  ASSERT_NE(handle->SetLock(7, 0, 10, true, false), nullptr);
  EXPECT_THAT(io_->calls(), ElementsAre("OnLockAcquired"));
}

TEST_F(FileHandleTest, ReleasingALockFlushesAWritableHandleFirstAndSurvivesAFailedFlush) {
  io_->FailOn("Flush", std::make_exception_ptr(KelvaneException("storage gone")));
  auto writable = MakeHandle(kReadWrite);
  writable->SetLock(7, 0, 10, true, false);
  io_->ClearCalls();
  EXPECT_NO_THROW(writable->ReleaseLock(7, 0, 10, true));
  EXPECT_THAT(io_->calls(), ElementsAre("Flush report=1"));
  EXPECT_EQ(file_info_->lock_manager()->CountLocalLocks(), 0);

  auto read_only = MakeHandle(kReadOnly);
  read_only->SetLock(8, 0, 10, false, false);
  io_->ClearCalls();
  read_only->ReleaseLock(8, 0, 10, false);
  EXPECT_THAT(io_->calls(), IsEmpty());
}

TEST_F(FileHandleTest, FsyncAndFlushOnAHandleNotOpenForWritingDoNothing) {
  auto handle = MakeHandle(kReadOnly);
  EXPECT_NO_THROW(handle->Fsync(false));
  EXPECT_NO_THROW(handle->Fsync(true));
  EXPECT_NO_THROW(handle->Flush());
  EXPECT_THAT(io_->calls(), IsEmpty());
  EXPECT_EQ(volume().count("InvalidateCache"), 0u);
}

// The flags of the open decide what the file is asked for.
TEST_F(FileHandleTest, OpenFlagsReachTheFile) {
  const char data[4] = {1, 2, 3, 4};
  struct Case {
    uint32_t flags;
    bool sync_argument;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {kReadWrite, false, "Write 0 4 sync=0 direct=0 deallocate=0 data=1 ignored=0 callback=0"},
      {kReadWrite, true, "Write 0 4 sync=1 direct=0 deallocate=0 data=1 ignored=0 callback=0"},
      {kReadWrite | kSync, false, "Write 0 4 sync=1 direct=0 deallocate=0 data=1 ignored=0 callback=0"},
      {kWriteOnly | kDirect, false, "Write 0 4 sync=0 direct=1 deallocate=0 data=1 ignored=0 callback=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    io_->ClearCalls();
    auto handle = MakeHandle(c.flags);
    EXPECT_EQ(handle->Write(data, Range(0, 4), c.sync_argument, false, {}), 4);
    EXPECT_THAT(io_->calls(), ElementsAre(c.expected));
  }
  io_->ClearCalls();
  char out[4] = {};
  ReadResultCollector collector(4, reinterpret_cast<uint8_t*>(out));
  EXPECT_EQ(MakeHandle(kReadOnly | kDirect)->Read(collector.GetView(), Range(0, 4), {}, nullptr),
            4);
  EXPECT_THAT(io_->calls("Read"), ElementsAre("Read 0 4 direct=1 callback=0"));
  EXPECT_EQ(std::string(out, 4), std::string(data, 4));
}

// Storage that cannot allocate zeros gets them written in chunks of at most 8 MiB.
TEST_F(FileHandleTest, ZeroRangeFallsBackToWritingZerosInChunks) {
  struct Case {
    int64_t offset;
    int64_t length;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {0, 20 * kMiB,
       {"Write 0 8388608 sync=0 direct=0 deallocate=0 data=1 ignored=0 callback=0",
        "Write 8388608 8388608 sync=0 direct=0 deallocate=0 data=1 ignored=0 callback=0",
        "Write 16777216 4194304 sync=0 direct=0 deallocate=0 data=1 ignored=0 callback=0"}},
      {100, 3 * kMiB, {"Write 100 3145728 sync=0 direct=0 deallocate=0 data=1 ignored=0 callback=0"}},
  };
  io_->FailOn("Write",
              std::make_exception_ptr(
                  ErrorResponseException(pbrpc::NOT_IMPLEMENTED, "cannot allocate")),
              -1, [](const testing::FileIOCall& call) { return call.deallocate; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    io_->ClearCalls();
    io_->SetContent(std::string(c.offset + c.length, 'x'));
    MakeHandle(kReadWrite)->Fallocate(true, c.offset, c.length, {});
    std::vector<std::string> expected = {"Write " + std::to_string(c.offset) + " " +
                                         std::to_string(c.length) +
                                         " sync=0 direct=0 deallocate=1 data=0 ignored=0 callback=0"};
    expected.insert(expected.end(), c.writes.begin(), c.writes.end());
    EXPECT_EQ(io_->calls("Write"), expected);
    EXPECT_EQ(io_->content(), std::string(c.offset, 'x') + std::string(c.length, '\0'));
  }
}

TEST_F(FileHandleTest, ZeroRangeAllocatesAtOnceAndPassesOtherRefusalsOn) {
  auto handle = MakeHandle(kReadWrite);
  handle->Fallocate(true, 10, 5, {});
  EXPECT_THAT(io_->calls(),
              ElementsAre("Write 10 5 sync=0 direct=0 deallocate=1 data=0 ignored=0 callback=0"));

  io_->ClearCalls();
  io_->FailOn("Write", std::make_exception_ptr(ErrorResponseException(
                           pbrpc::ERRNO, ENOSPC, "no space")));
  EXPECT_THROW(handle->Fallocate(true, 10, 5, {}), ErrorResponseException);
  EXPECT_EQ(io_->count("Write"), 1);
}

// Without zero_range the file is only made to cover the range; data is never changed.
TEST_F(FileHandleTest, FallocateWithoutZeroRangeExtendsOnlyAShortFile) {
  struct Case {
    int64_t file_size;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {200, {}},
      {150, {}},
      {149, {"Write 149 1 sync=0 direct=0 deallocate=0 data=1 ignored=0 callback=0"}},
      {0, {"Write 149 1 sync=0 direct=0 deallocate=0 data=1 ignored=0 callback=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_size);
    io_->ClearCalls();
    io_->SetContent(std::string(c.file_size, 'x'));
    MakeHandle(kReadWrite)->Fallocate(false, 100, 50, {});
    EXPECT_THAT(io_->calls("Read"), ElementsAre("Read 149 1 direct=0 callback=0"));
    EXPECT_EQ(io_->calls("Write"), c.writes);
    const std::string content = io_->content();
    EXPECT_EQ(content.size(), static_cast<size_t>(std::max<int64_t>(c.file_size, 150)));
    EXPECT_EQ(content.substr(0, c.file_size), std::string(c.file_size, 'x'));
  }
}

TEST_F(FileHandleTest, FallocateRefusesRangesOutsideTheFile) {
  auto handle = MakeHandle(kReadWrite);
  for (const auto& [offset, length] : std::vector<std::pair<int64_t, int64_t>>{
           {-1, 10}, {0, 0}, {0, -5}, {INT64_MAX, 2}}) {
    EXPECT_EQ(PosixErrorOf([&] { handle->Fallocate(false, offset, length, {}); }).first, EINVAL);
  }
  EXPECT_THAT(io_->calls(), IsEmpty());
}

// The open-file record counts each read and write from its start to its end, also when
// the file fails it.
TEST_F(FileHandleTest, ReadsAndWritesAreCountedInTheOpenFileRecordAlsoWhenTheyFail) {
  auto handle = MakeHandle(kReadWrite);
  int32_t in_flight_during_call = -1;
  io_->SetHook("Write", [&](const testing::FileIOCall&) {
    in_flight_during_call = record_->GetInFlight();
  });
  const std::string data(300, 'a');
  handle->Write(data.data(), Range(0, 300), false, false, {});
  EXPECT_EQ(in_flight_during_call, 1);

  io_->FailOn("Read", std::make_exception_ptr(KelvaneException("read failed")));
  ReadResultCollector collector(20, nullptr);
  EXPECT_THROW(handle->Read(collector.GetView(), Range(0, 20), {}, nullptr), KelvaneException);

  EXPECT_EQ(record_->GetCount(HierarchicalCounter::kIoOperations), 2);
  EXPECT_EQ(record_->GetCount(HierarchicalCounter::kIoBytes), 320);
  EXPECT_EQ(record_->GetInFlight(), 0);
  EXPECT_EQ(record_->GetMaxInFlight(), 1);
  EXPECT_GT(record_->GetLastAccessMs(), 0);
}

// Inside an adapter read that offers its start reading, the record is stamped with that
// reading, which precedes the counts, and again at the end with a reading taken after them: a
// latency timer's end when one finished meanwhile, else the clock's.
TEST_F(FileHandleTest, AReadStampedWithAnOfferedStartIsStampedAgainAfterItsCounts) {
  const struct {
    const char* name;
    bool timer_ends_inside;
  } cases[] = {{"the clock", false}, {"a timer's end", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = MakeHandle(kReadWrite);
    const int64_t offered_ns = Clock::Get()->GetSteadyNanos();
    const int64_t timer_end_ns = offered_ns + int64_t{3600} * kNanosPerSecond;
    int64_t stamp_during_call = -1;
    io_->SetHook("Read", [&](const testing::FileIOCall&) {
      stamp_during_call = record_->GetLastAccessMs();
      if (c.timer_ends_inside) operation_readings.latest_end_ns = timer_end_ns;
    });
    // Left by no timer of this read: never used for its stamp.
    operation_readings.latest_end_ns = offered_ns + int64_t{7200} * kNanosPerSecond;
    operation_readings.offered_start_ns = offered_ns;
    ReadResultCollector collector(0, nullptr);
    handle->Read(collector.GetView(), Range(0, 0), {}, nullptr);
    operation_readings.offered_start_ns = 0;
    const int64_t after_ms = Clock::Get()->GetSteadyCoarseMillis();

    EXPECT_GE(stamp_during_call, offered_ns / kNanosPerMilli);
    if (c.timer_ends_inside) {
      EXPECT_EQ(record_->GetLastAccessMs(), timer_end_ns / kNanosPerMilli);
    } else {
      EXPECT_GE(record_->GetLastAccessMs(), offered_ns / kNanosPerMilli);
      EXPECT_LE(record_->GetLastAccessMs(), after_ms);
    }
    EXPECT_EQ(record_->GetInFlight(), 0);
    io_->SetHook("Read", nullptr);
    handle->Close();
  }
}

TEST_F(FileHandleTest, TheGaugeCountsLiveHandlesOnce) {
  const int64_t before = testing::MetricValue(kHandlesGauge);
  auto first = MakeHandle(kReadWrite);
  auto second = MakeHandle(kReadOnly);
  EXPECT_EQ(testing::MetricValue(kHandlesGauge), before + 2);
  first->Close();
  EXPECT_EQ(testing::MetricValue(kHandlesGauge), before + 2);
  first.reset();
  EXPECT_EQ(testing::MetricValue(kHandlesGauge), before + 1);
  second.release()->Release(nullptr);
  EXPECT_EQ(testing::MetricValue(kHandlesGauge), before);
}

// Close lets go of the per-handle state once; the destructor does not close again.
TEST_F(FileHandleTest, CloseDropsTheHandleStateOnceAndLetsGoOfTheFile) {
  auto handle = MakeHandle(kReadOnly);
  const long owners = file_info_.use_count();
  handle->Close();
  EXPECT_EQ(file_info_.use_count(), owners - 1);
  ASSERT_EQ(io_->count("ReleaseHandleState"), 1);
  EXPECT_EQ(io_->records()[0].stream_id, reinterpret_cast<uintptr_t>(handle.get()));
  handle->Close();
  handle.reset();
  EXPECT_EQ(io_->count("ReleaseHandleState"), 1);
  EXPECT_EQ(io_.use_count(), 1);
}

TEST_F(FileHandleTest, ReleaseHandsOutThePathAndDeletesTheHandle) {
  const int64_t before = testing::MetricValue(kHandlesGauge);
  std::string path = "untouched";
  MakeHandle(kReadWrite).release()->Release(&path);
  EXPECT_EQ(path, "");
  EXPECT_EQ(io_->count("ReleaseHandleState"), 1);
  EXPECT_EQ(testing::MetricValue(kHandlesGauge), before);
}

// Whether opening the file repaired it is the file's answer, asked anew each time (the open
// answer of the JNI bridge carries it).
TEST_F(FileHandleTest, AHandleTellsWhetherItsFilesOpenRepairedIt) {
  auto handle = MakeHandle(kReadOnly);
  for (const bool repaired : {true, false}) {
    io_->SetSizeRepairedOnOpen(repaired);
    EXPECT_EQ(handle->SizeRepairedOnOpen(), repaired);
  }
  EXPECT_EQ(io_->count("SizeRepairedOnOpen"), 2);
}

TEST_F(FileHandleTest, TheFileIdentityComesFromTheGlobalFileId) {
  auto handle = MakeHandle(kReadOnly);
  EXPECT_EQ(handle->GetGlobalFileId(), "volume-uuid:42");
  EXPECT_EQ(handle->GetVolumeUuid(), "volume-uuid");
  EXPECT_EQ(handle->GetFileId(), file_id_t(42));
}

TEST_F(FileHandleTest, TheSizeRecordBecomesAWriteResponse) {
  struct Case {
    const char* name;
    std::vector<int64_t> allocated;
    bool with_epoch;
    const char* expected;  // the response's text format
  };
  const std::vector<Case> cases = {
      {"two devices", {4096, 8192}, true, "size_in_bytes: 5000 truncate_epoch: 3 allocated_size_in_bytes: 12288"},
      {"nothing allocated", {0}, true, "size_in_bytes: 5000 truncate_epoch: 3"},
      {"no epoch", {}, false, "size_in_bytes: 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSizeRecord record;
    record.set_logical_size_in_bytes(5000);
    if (c.with_epoch) record.set_truncate_epoch(3);
    for (int64_t bytes : c.allocated) {
      record.add_allocated_size_record()->set_allocated_size_in_bytes(bytes);
    }
    io_->SetFileSizeRecord(record);
    auto handle = MakeHandle(kReadOnly);
    EXPECT_EQ(handle->GetFileSizeAsWriteResponse().ShortDebugString(), c.expected);
    int64_t sum = 0;
    for (int64_t bytes : c.allocated) sum += bytes;
    EXPECT_EQ(handle->GetNumberOfAllocatedBytes(), sum);
  }
}

// A file without a retry mode of its own leaves the thread's mode to the file's calls.
TEST_F(FileHandleTest, AFileWithoutRetryModeLeavesTheThreadsMode) {
  ASSERT_EQ(file_info_->GetRpcRetryMode(), kRetryUndefined);
  ScopedRpcRetryMode thread_mode(kRetryMaintenance, /*force=*/true);
  auto handle = MakeHandle(kReadWrite);
  handle->Truncate(10, false);
  ASSERT_EQ(io_->records().size(), 1u);
  EXPECT_EQ(io_->records()[0].retry_mode, kRetryMaintenance);
}

// Handles of files opened through their shared state over the stand-in services.
class FileHandleOpenFileTest : public testing::FileInfoFixture {
 protected:
  static testing::PlainFileSetup WithPolicy(const pbrpc::IoPolicy& policy) {
    testing::PlainFileSetup setup;
    setup.io_policy = policy;
    return setup;
  }

  // A failure to every write that reaches the storage services from now on.
  void RefuseWrites() {
    standin::StorageCluster::Fault fault;
    fault.proc_id = standin::StorageCluster::kWriteProcId;
    fault.count = -1;
    fault.posix_errno = EIO;
    fault.message = "device gone";
    cluster_.AddFault(fault);
  }
};

// Only an fsync of the metadata too, under a policy that does not disable it, makes the
// next stat ask the metadata service.
TEST_F(FileHandleOpenFileTest, FsyncDropsTheCachedAttributesAsThePolicySays) {
  struct Case {
    std::optional<pbrpc::ModeOverride> fsync_behavior;
    bool datasync;
    size_t drops;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, 1}, {pbrpc::ENABLE_ALWAYS, false, 1}, {pbrpc::AS_REQUESTED, false, 1},
      {pbrpc::DISABLE_ALWAYS, false, 0}, {std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fsync_behavior.value_or(pbrpc::ModeOverride(0))
                                      << " datasync " << c.datasync);
    pbrpc::IoPolicy policy;
    if (c.fsync_behavior) policy.set_fsync_behavior(*c.fsync_behavior);
    std::unique_ptr<FileHandle> handle = OpenHandle(WithPolicy(policy));
    ASSERT_NE(handle, nullptr);
    const size_t before = volume().count("InvalidateCache");
    handle->Fsync(c.datasync);
    EXPECT_EQ(volume().count("InvalidateCache") - before, c.drops);
    if (c.drops > 0) {
      EXPECT_EQ(volume().calls().back(),
                "InvalidateCache " + std::to_string(handle->GetFileId().get()));
    }
  }
}

// The file's retry mode holds for the file's calls and ends with the operation.
TEST_F(FileHandleOpenFileTest, OperationsRunUnderTheFilesRetryMode) {
  pbrpc::IoPolicy policy;
  policy.set_rpc_retry_mode(pbrpc::RETRY_INTERACTIVE);
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> opened = OpenHandle(WithPolicy(policy), &info);
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(info->GetRpcRetryMode(), kRetryInteractive);

  // The stand-ins' channels set a process default, which outranks a thread's mode.
  const RpcRetryMode process_default = GetCurrentRpcRetryMode();
  SetDefaultRpcRetryMode(kRetryUndefined);
  auto io = std::make_shared<testing::RecordingFileIO>(info->GetGlobalFileId());
  FileHandleImplementation handle(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, info, io,
                                  info->lock_manager(), nullptr);
  ScopedRpcRetryMode thread_mode(kRetryForever);
  const char byte = 'b';
  handle.Write(&byte, Range(0, 1), false, false, {});
  handle.Truncate(0, false);
  handle.Fallocate(true, 0, 1, {});
  for (const testing::FileIOCall& call : io->records()) {
    EXPECT_EQ(call.retry_mode, kRetryInteractive) << call.text;
  }
  EXPECT_EQ(io->records().size(), 3u);
  EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryForever);
  SetDefaultRpcRetryMode(process_default);
  handle.Close();
  opened.reset();
  info.reset();
}

// A flush that fails at close is logged and reaches the caller once the close is done, as
// close(2) reports EIO; the destructor can only log it.
TEST_F(FileHandleOpenFileTest, AFailedFlushAtCloseIsReportedAfterTheClose) {
  const int64_t handles = testing::MetricValue(kHandlesGauge);
  {
    std::unique_ptr<FileHandle> handle = OpenHandle();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(HandleWrite(handle.get(), 0, std::string(4096, 'c')), 4096) << handle_exception();
    RefuseWrites();
    testing::LogCapture log;
    EXPECT_THROW(handle->Close(), KelvaneException);
    EXPECT_EQ(log.Count("Flush on close of"), 1);
    // The file was let go of: its state is closed.
    EXPECT_EQ(volume().count("CloseFile"), 1u);
    EXPECT_NO_THROW(handle->Close());
  }
  cluster_.ClearFaults();
  {
    std::unique_ptr<FileHandle> handle = OpenHandle();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(HandleWrite(handle.get(), 0, "released"), 8) << handle_exception();
    RefuseWrites();
    std::string path = "untouched";
    EXPECT_THROW(handle.release()->Release(&path), KelvaneException);
    EXPECT_EQ(path, "");
    EXPECT_EQ(volume().count("CloseFile"), 2u);
  }
  cluster_.ClearFaults();
  {
    std::unique_ptr<FileHandle> handle = OpenHandle();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(HandleWrite(handle.get(), 0, "dropped"), 7) << handle_exception();
    RefuseWrites();
    testing::LogCapture log;
    EXPECT_NO_THROW(handle.reset());
    EXPECT_EQ(log.Count("Flush on close of"), 1);
    EXPECT_EQ(volume().count("CloseFile"), 3u);
  }
  cluster_.ClearFaults();
  EXPECT_EQ(testing::MetricValue(kHandlesGauge), handles);
}

TEST_F(FileHandleOpenFileTest, ADuplicateKeepsTheFlagsButNotTheIgnoredAccessMode) {
  testing::PlainFileSetup setup;
  setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY |
                     pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT;
  std::unique_ptr<FileHandle> opened = OpenHandle(setup);
  ASSERT_NE(opened, nullptr);
  auto* original = static_cast<FileHandleImplementation*>(opened.get());
  original->IgnoreAccessMode();
  const int64_t handles = testing::MetricValue(kHandlesGauge);

  std::unique_ptr<FileHandle> duplicate = original->Duplicate();
  ASSERT_NE(duplicate, nullptr);
  EXPECT_EQ(testing::MetricValue(kHandlesGauge), handles + 1);
  EXPECT_EQ(static_cast<FileHandleImplementation*>(duplicate.get())->flags(), original->flags());
  EXPECT_EQ(duplicate->GetGlobalFileId(), original->GetGlobalFileId());
  EXPECT_EQ(PosixErrorOf([&] { duplicate->Truncate(0, false); }).first, EPERM);
  std::string path = "untouched";
  duplicate.release()->Release(&path);
  EXPECT_EQ(path, "");
  EXPECT_EQ(testing::MetricValue(kHandlesGauge), handles);
}

}  // namespace file_handle_test
}  // namespace kelvane
