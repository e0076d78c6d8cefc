// Eight threads on one plain file over the stand-in services: writers and readers of their own
// regions, flushes, syncs, size polls, truncates and layout changes at once. Run under
// ThreadSanitizer as well; afterwards every region holds what its owner wrote last.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/read_result.h"
#include "file/file_options.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "testing/scoped_option.h"

namespace kelvane {
namespace plain_file_concurrency_test {

constexpr int64_t kSegmentLength = 1024 * 1024;
constexpr int kRegionOwners = 5;
constexpr int64_t kRegionStride = 256 * 1024;
constexpr int64_t kRegionSize = 48 * 1024;
// Every truncate keeps the regions: it moves the end between here and two segments.
constexpr int64_t kRegionsEnd = (kRegionOwners - 1) * kRegionStride + kRegionSize;
constexpr int kIterations = 12;

// Owner `owner`'s bytes of iteration `iteration`: different per owner, iteration and offset.
std::string RegionData(int owner, int iteration) {
  std::string data(kRegionSize, '\0');
  for (int64_t i = 0; i < kRegionSize; ++i) {
    data[i] = static_cast<char>('A' + (owner * 7 + iteration * 3 + i / 512) % 26);
  }
  return data;
}

class PlainFileConcurrencyTest : public testing::PlainFileFixture {
 protected:
  // The calls of the fixture's helpers share its exception text; these keep theirs apart.
  int64_t WriteRegion(int64_t offset, const std::string& data, bool sync) {
    try {
      return file()->Write(data.data(), Range(offset, static_cast<int64_t>(data.size())), sync,
                           /*direct=*/false, FileIoCallback(), /*deallocate=*/false,
                           /*ignored=*/false, std::nullopt, /*stream_id=*/0);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "write at " << offset << ": " << e.what();
      return -1;
    }
  }
  std::string ReadRegion(int64_t offset, int64_t size) {
    std::string out(static_cast<size_t>(size), '\0');
    ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out.data()));
    try {
      const int64_t read = file()->Read(collector.GetView(), Range(offset, size),
                                        /*direct=*/false, FileIoCallback(), /*stream_id=*/0,
                                        /*block_marker=*/nullptr);
      EXPECT_EQ(read, size) << "read at " << offset;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "read at " << offset << ": " << e.what();
    }
    return out;
  }
  template <typename Call>
  void Run(const char* what, Call call) {
    try {
      call();
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what();
    }
  }
};

TEST_F(PlainFileConcurrencyTest, EightThreadsKeepEveryRegion) {
  // Polls on every call, so that they meet the other operations.
  testing::ScopedOption<long> grace(&kUpdateOpenFileSizeGraceMs, -1);
  testing::ScopedOption<int> after_stats(&kUpdateOpenFileSizeAfterStats, -1);
  testing::ScopedOption<long> interval(&kUpdateOpenFileSizeIntervalMs, -1);
  testing::PlainFileSetup setup;
  setup.layout = testing::MakeLayout(2, kSegmentLength, 2, 1, 64 * 1024, 4096, true);
  // A created file has one segment: this one is opened as an existing empty file.
  setup.edit_answer = [](pbrpc::openResponse* answer) { answer->set_file_was_created(false); };
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  const pbrpc::FileLayout opened_layout = open_response().file_storage_descriptor().file_layout();
  const int64_t first_epoch = file()->GetFileSizeRecord().truncate_epoch();

  std::atomic<int> ready{0};
  auto start_together = [&ready] {
    ++ready;
    while (ready.load() < 8) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int owner = 0; owner < kRegionOwners; ++owner) {
    threads.emplace_back([&, owner] {
      start_together();
      const int64_t offset = owner * kRegionStride;
      for (int iteration = 0; iteration < kIterations; ++iteration) {
        const std::string data = RegionData(owner, iteration);
        EXPECT_EQ(WriteRegion(offset, data, /*sync=*/iteration % 4 == 3), kRegionSize);
        EXPECT_TRUE(ReadRegion(offset, kRegionSize) == data)
            << "owner " << owner << " iteration " << iteration;
      }
    });
  }
  threads.emplace_back([&] {  // flushes and syncs
    start_together();
    for (int i = 0; i < kIterations; ++i) {
      Run("flush", [&] { file()->Flush(i % 2 == 0); });
      Run("sync", [&] { file()->Sync(i % 3 == 0); });
      file()->UpdateFileSizeFromStorage();
    }
  });
  threads.emplace_back([&] {  // truncates, each under a new epoch
    start_together();
    for (int i = 0; i < kIterations; ++i) {
      const int64_t size = kRegionsEnd + (i % 3) * (kSegmentLength / 2);
      Run("truncate", [&] { file()->Truncate(size, first_epoch + 1 + i); });
    }
  });
  threads.emplace_back([&] {  // layout changes: the same segments under higher versions
    start_together();
    for (int i = 0; i < kIterations; ++i) {
      pbrpc::FileLayout layout = opened_layout;
      layout.set_version(opened_layout.version() + 1 + i);
      Run("layout change", [&] { file()->MaybeReconfigure(layout); });
      Run("coding state", [&] { file()->UpdateEcState(); });
    }
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(file()->layout_version(), opened_layout.version() + kIterations);
  EXPECT_EQ(file()->GetFileSizeRecord().truncate_epoch(), first_epoch + kIterations);
  EXPECT_GE(file()->GetFileSizeRecord().logical_size_in_bytes(), kRegionsEnd);
  file()->Sync(false);
  for (int owner = 0; owner < kRegionOwners; ++owner) {
    EXPECT_TRUE(ReadRegion(owner * kRegionStride, kRegionSize) ==
                RegionData(owner, kIterations - 1))
        << "owner " << owner;
  }
}

}  // namespace plain_file_concurrency_test
}  // namespace kelvane
