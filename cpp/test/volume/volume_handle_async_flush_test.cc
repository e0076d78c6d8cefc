// Background write-back of a real volume over the stand-in services: the limits of files,
// bytes and age in flight, the start-time bookkeeping and the refusal of a second write-back
// of one file. A write-back is held in flight by holding its size update at the metadata
// stand-in; time is a fake clock frozen at the test's start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_cleanup.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "testing/file_handle_io.h"
#include "testing/scoped_option.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "volume/volume_handle_fixture.h"
#include "volume/volume_handle_options.h"

namespace kelvane {
namespace volume_handle_async_flush_test {

constexpr auto kGenerous = std::chrono::seconds(60);
constexpr int64_t kDeferSeconds = 10;

// Polls `condition` until it holds or a generous deadline passed (real time: the process
// clock is frozen).
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class VolumeHandleAsyncFlushTest : public testing::VolumeHandleFixture {
 protected:
  void SetUp() override {
    // Frozen at the real reading, so nothing sees time run backwards.
    const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
    FakeClock::Install();
    FakeClock::SetMillis(now_ms);
    start_ms_ = now_ms;
    pbrpc::IoPolicy policy;
    policy.set_defer_writeback_after_close_up_to_s(kDeferSeconds);
    metadata_.SetEffectiveIoPolicy(policy);
    metadata_.SetStorageLayout(standin::MetadataService::StorageLayout{});
    StartVolume();
  }

  void TearDown() override {
    // Whatever failed, no call stays held and no write-back stays in flight at the stop.
    metadata_.Release();
    EXPECT_TRUE(Eventually([this] { return volume()->files_in_flight() == 0; }));
    StopVolume();
    FakeClock::Shutdown();
  }

  // A created file with `bytes` bytes written (none for 0).
  std::unique_ptr<FileHandle> OpenWritten(const std::string& name, int64_t bytes,
                                          int64_t* file_id = nullptr) {
    std::unique_ptr<FileHandle> handle = OpenFile(name, kCreateFlags, file_id);
    if (handle == nullptr || bytes == 0) return handle;
    std::string error;
    const std::string data(static_cast<size_t>(bytes), 'x');
    EXPECT_EQ(testing::WriteThroughHandle(handle.get(), 0, data, /*sync=*/true, &error), bytes)
        << error;
    return handle;
  }

  // Flushes `handle` and holds its write-back in flight at its size update.
  void FlushAndHold(FileHandle* handle) {
    const size_t updates = metadata_.update_file_size_requests().size();
    metadata_.HoldNext();
    handle->Flush();
    ASSERT_TRUE(metadata_.WaitUntilHolding(kGenerous));
    ASSERT_EQ(metadata_.update_file_size_requests().size(), updates + 1)
        << "the held call is not the write-back's size update";
  }

  // handle->Flush() on its own thread, as the test's user.
  std::future<void> FlushInBackground(FileHandle* handle) {
    return std::async(std::launch::async, [this, handle] {
      SetCurrentOperationContext(&context_);
      handle->Flush();
      ClearCurrentOperationContext();
    });
  }

  static void Close(std::unique_ptr<FileHandle>* handle) {
    if (*handle == nullptr) return;
    EXPECT_NO_THROW((*handle)->Close());
    handle->reset();
  }

  int64_t start_ms_ = 0;
};

// One write-back is held in flight; a second file's flush then waits or is admitted.
struct AdmissionCase {
  const char* name;
  int file_limit;
  int bytes_limit;
  int64_t first_bytes;   // written to the file held in flight
  int64_t advance_ms;    // the clock moves this far after the first write-back started
  bool waits;
};

constexpr int kDefaultBytesLimit = 1 << 30;

const AdmissionCase kAdmissionCases[] = {
    {"FileLimitReached", 1, kDefaultBytesLimit, 100, 0, true},
    {"BelowFileLimit", 2, kDefaultBytesLimit, 100, 0, false},
    // One file larger than the limit is admitted with nothing in flight; the next waits.
    {"OneFileAboveBytesLimit", 500, 4096, 8192, 0, true},
    {"BelowBytesLimit", 500, 8193, 8192, 0, false},
    // The oldest in flight older than the file's own deferral limit (10 s).
    {"OldestOlderThanDeferral", 500, kDefaultBytesLimit, 100, kDeferSeconds * 1000 + 1, true},
    {"OldestAsOldAsDeferral", 500, kDefaultBytesLimit, 100, kDeferSeconds * 1000, false},
};

class VolumeHandleAsyncFlushAdmissionTest
    : public VolumeHandleAsyncFlushTest,
      public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(VolumeHandleAsyncFlushAdmissionTest, SecondFlushWaitsOnlyWhileALimitIsReached) {
  const AdmissionCase& c = GetParam();
  testing::ScopedOption<int> file_limit(&kAsyncFlushFileLimit, c.file_limit);
  testing::ScopedOption<int> bytes_limit(&kAsyncFlushBytesLimit, c.bytes_limit);
  VolumeHandleMetrics& metrics = GetVolumeHandleMetrics();
  std::unique_ptr<FileHandle> first = OpenWritten("first", c.first_bytes);
  std::unique_ptr<FileHandle> second = OpenWritten("second", 10);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const int64_t files_gauge = metrics.files_in_flight.Get();
  const int64_t bytes_gauge = metrics.bytes_in_flight.Get();

  ASSERT_NO_FATAL_FAILURE(FlushAndHold(first.get()));
  EXPECT_EQ(volume()->files_in_flight(), 1);
  EXPECT_EQ(volume()->bytes_in_flight(), c.first_bytes);
  EXPECT_EQ(metrics.files_in_flight.Get(), files_gauge + 1);
  EXPECT_EQ(metrics.bytes_in_flight.Get(), bytes_gauge + c.first_bytes);
  FakeClock::SetMillis(start_ms_ + c.advance_ms);
  EXPECT_EQ(volume()->GetOldestAsyncFlushAgeMs(), c.advance_ms);

  const int64_t blocked = metrics.blocked_waiting_for_writes_in_flight.Get();
  const int64_t blocked_now = metrics.current_blocked_waiting_for_writes_in_flight.Get();
  // An admitted second write-back is held at its size update as well, so that it is still in
  // flight when the counts are read.
  if (!c.waits) metadata_.HoldNext();
  std::future<void> second_flush = FlushInBackground(second.get());
  // Before the future's destructor, which waits for the flush, on every way out.
  ScopedCleanup release([this] { metadata_.Release(); });
  if (c.waits) {
    // The gauge and the counter move one after the other: wait for both.
    ASSERT_TRUE(Eventually([&] {
      return metrics.current_blocked_waiting_for_writes_in_flight.Get() == blocked_now + 1 &&
             metrics.blocked_waiting_for_writes_in_flight.Get() > blocked;
    }));
    EXPECT_EQ(metrics.blocked_waiting_for_writes_in_flight.Get(), blocked + 1);
    EXPECT_EQ(second_flush.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(volume()->files_in_flight(), 1);
    metadata_.Release();
    ASSERT_EQ(second_flush.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(metrics.current_blocked_waiting_for_writes_in_flight.Get(), blocked_now);
  } else {
    ASSERT_EQ(second_flush.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(metrics.blocked_waiting_for_writes_in_flight.Get(), blocked);
    EXPECT_EQ(volume()->files_in_flight(), 2);
    EXPECT_EQ(volume()->bytes_in_flight(), c.first_bytes + 10);
    metadata_.Release();
  }
  second_flush.get();

  ASSERT_TRUE(Eventually([this] { return volume()->files_in_flight() == 0; }));
  EXPECT_EQ(volume()->bytes_in_flight(), 0);
  EXPECT_EQ(volume()->GetOldestAsyncFlushAgeMs(), 0);
  EXPECT_EQ(metrics.files_in_flight.Get(), files_gauge);
  EXPECT_EQ(metrics.bytes_in_flight.Get(), bytes_gauge);
  // Both write-backs reached the metadata service.
  EXPECT_EQ(metadata_.update_file_size_requests().size(), 2u);
  Close(&first);
  Close(&second);
}

INSTANTIATE_TEST_SUITE_P(Cases, VolumeHandleAsyncFlushAdmissionTest,
                         ::testing::ValuesIn(kAdmissionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The default limits: 500 write-backs in flight hold the 501st; a file of 2 GiB is admitted
// with nothing in flight and holds the next one.
TEST_F(VolumeHandleAsyncFlushTest, DefaultLimitsHoldThe501stAndTheFileAfterOneOf2GiB) {
  ASSERT_EQ(kAsyncFlushFileLimit.Get(), 500);
  ASSERT_EQ(kAsyncFlushBytesLimit.Get(), 1 << 30);
  VolumeHandleMetrics& metrics = GetVolumeHandleMetrics();
  std::vector<std::unique_ptr<FileHandle>> handles;
  for (int i = 0; i <= 500; ++i) {
    handles.push_back(OpenWritten("file-" + std::to_string(i), 10));
    ASSERT_NE(handles.back(), nullptr);
  }
  const int64_t blocked = metrics.blocked_waiting_for_writes_in_flight.Get();
  // Every size update answers five seconds late: the write-backs stay in flight meanwhile.
  metadata_.SetUpdateFileSizeDelay(std::chrono::seconds(5));
  ScopedCleanup no_delay([this] { metadata_.SetUpdateFileSizeDelay(std::chrono::seconds(0)); });
  for (int i = 0; i < 500; ++i) handles[i]->Flush();
  EXPECT_EQ(volume()->files_in_flight(), 500);
  std::future<void> last = FlushInBackground(handles[500].get());
  ASSERT_TRUE(Eventually(
      [&] { return metrics.blocked_waiting_for_writes_in_flight.Get() == blocked + 1; }));
  EXPECT_EQ(last.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  metadata_.SetUpdateFileSizeDelay(std::chrono::seconds(0));
  ASSERT_EQ(last.wait_for(kGenerous), std::future_status::ready);
  last.get();
  ASSERT_TRUE(Eventually([this] { return volume()->files_in_flight() == 0; }));
  for (std::unique_ptr<FileHandle>& handle : handles) Close(&handle);

  // A sparse block at its end makes the file 2 GiB long.
  constexpr int64_t kTwoGiB = int64_t{2} << 30;
  std::unique_ptr<FileHandle> big = OpenFile("big");
  std::unique_ptr<FileHandle> small = OpenWritten("small", 10);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(small, nullptr);
  std::string error;
  ASSERT_EQ(testing::WriteThroughHandle(big.get(), kTwoGiB - 4096, std::string(4096, 'b'),
                                        /*sync=*/true, &error),
            4096)
      << error;
  ASSERT_NO_FATAL_FAILURE(FlushAndHold(big.get()));
  EXPECT_EQ(volume()->bytes_in_flight(), kTwoGiB);
  std::future<void> small_flush = FlushInBackground(small.get());
  ScopedCleanup release([this] { metadata_.Release(); });
  ASSERT_TRUE(Eventually(
      [&] { return metrics.blocked_waiting_for_writes_in_flight.Get() == blocked + 2; }));
  EXPECT_EQ(small_flush.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  metadata_.Release();
  ASSERT_EQ(small_flush.wait_for(kGenerous), std::future_status::ready);
  small_flush.get();
  ASSERT_TRUE(Eventually([this] { return volume()->files_in_flight() == 0; }));
  Close(&big);
  Close(&small);
}

TEST_F(VolumeHandleAsyncFlushTest, SecondScheduleOfAFileInFlightReturnsFalseWithoutWaiting) {
  // With one file allowed, any wait would last until the held write-back ends.
  testing::ScopedOption<int> file_limit(&kAsyncFlushFileLimit, 1);
  int64_t file_id = 0;
  std::unique_ptr<FileHandle> handle = OpenWritten("file", 100, &file_id);
  ASSERT_NE(handle, nullptr);
  ASSERT_NO_FATAL_FAILURE(FlushAndHold(handle.get()));
  const int64_t blocked = GetVolumeHandleMetrics().blocked_waiting_for_writes_in_flight.Get();
  std::shared_ptr<FileInfo> file_info = volume()->MaybeGetFileInfo(file_id_t(file_id));
  ASSERT_NE(file_info, nullptr);
  std::shared_ptr<FileIO> file_io = file_info->GetFileIO();
  ASSERT_NE(file_io, nullptr);

  std::future<bool> scheduled = std::async(std::launch::async, [&] {
    return volume()->MaybeScheduleAsyncFlush(file_info, file_io);
  });
  ScopedCleanup release([this] { metadata_.Release(); });

  ASSERT_EQ(scheduled.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(scheduled.get());
  EXPECT_EQ(GetVolumeHandleMetrics().blocked_waiting_for_writes_in_flight.Get(), blocked);
  EXPECT_EQ(volume()->files_in_flight(), 1);
  file_info.reset();
  file_io.reset();
  metadata_.Release();
  ASSERT_TRUE(Eventually([this] { return volume()->files_in_flight() == 0; }));
  EXPECT_EQ(metadata_.update_file_size_requests().size(), 1u);
  Close(&handle);
}

TEST_F(VolumeHandleAsyncFlushTest, FlushesStartedInTheSameMillisecondKeepOneStartEach) {
  std::unique_ptr<FileHandle> held = OpenWritten("held", 100);
  // Nothing written: its write-back has nothing to send and ends at once.
  std::unique_ptr<FileHandle> quick = OpenWritten("quick", 0);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(quick, nullptr);
  ASSERT_NO_FATAL_FAILURE(FlushAndHold(held.get()));

  // The clock is frozen: both start at the same millisecond.
  quick->Flush();
  ASSERT_TRUE(Eventually([this] { return volume()->files_in_flight() == 1; }));
  FakeClock::SetMillis(start_ms_ + 5000);
  // The held write-back's own start is still there.
  EXPECT_EQ(volume()->GetOldestAsyncFlushAgeMs(), 5000);
  EXPECT_EQ(volume()->bytes_in_flight(), 100);

  metadata_.Release();
  ASSERT_TRUE(Eventually([this] { return volume()->files_in_flight() == 0; }));
  EXPECT_EQ(volume()->GetOldestAsyncFlushAgeMs(), 0);
  Close(&held);
  Close(&quick);
}

TEST_F(VolumeHandleAsyncFlushTest, FailedWritebackLowersTheCountsAndAdmitsTheNext) {
  testing::ScopedOption<int> file_limit(&kAsyncFlushFileLimit, 1);
  VolumeHandleMetrics& metrics = GetVolumeHandleMetrics();
  std::unique_ptr<FileHandle> failing = OpenWritten("failing", 4096);
  std::unique_ptr<FileHandle> next = OpenWritten("next", 10);
  ASSERT_NE(failing, nullptr);
  ASSERT_NE(next, nullptr);
  const int64_t files_gauge = metrics.files_in_flight.Get();
  const int64_t bytes_gauge = metrics.bytes_in_flight.Get();
  const int64_t blocked = metrics.blocked_waiting_for_writes_in_flight.Get();
  metadata_.AddUpdateFileSizeFault({});  // one EIO

  failing->Flush();
  ASSERT_TRUE(Eventually([this] { return volume()->files_in_flight() == 0; }));
  EXPECT_EQ(volume()->bytes_in_flight(), 0);
  EXPECT_EQ(volume()->GetOldestAsyncFlushAgeMs(), 0);
  EXPECT_EQ(metrics.files_in_flight.Get(), files_gauge);
  EXPECT_EQ(metrics.bytes_in_flight.Get(), bytes_gauge);
  // The one file allowed in flight is free again: the next flush does not wait.
  std::future<void> next_flush = FlushInBackground(next.get());
  ASSERT_EQ(next_flush.wait_for(kGenerous), std::future_status::ready);
  next_flush.get();
  EXPECT_EQ(metrics.blocked_waiting_for_writes_in_flight.Get(), blocked);

  ASSERT_TRUE(Eventually([this] { return volume()->files_in_flight() == 0; }));
  // The failed file writes at its close, now that the service answers again.
  Close(&failing);
  Close(&next);
}

}  // namespace volume_handle_async_flush_test
}  // namespace kelvane
