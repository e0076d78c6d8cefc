#include "file/stream_prefetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/prefetch_operation.h"
#include "file/plain_file_fixture.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "testing/byte_pattern.h"

namespace kelvane::file::stream_prefetcher_test {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kObjectSize = kMiB;
constexpr int64_t kFileSize = 16 * kMiB;

// Reaps until no operation is active, at most a minute; false when that never happened.
bool ReapUntilIdle(StreamPrefetcher* prefetcher, int64_t current, int64_t window) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    prefetcher->Reap(current, window);
    if (prefetcher->active_operations() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The prefetcher's operations handed to a real plain file over the stand-in storage devices:
// its stripe cache queues, reads and completes their sub-operations.
class StreamPrefetcherTest : public testing::PlainFileFixture {
 protected:
  void SetUp() override {
    testing::PlainFileSetup setup;
    setup.layout = testing::MakeLayout(1, 0, 1, 1, kObjectSize, 4096, /*open_ended=*/true);
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
    cluster_.Store(StripeDevices(0, 0), StripeFileId(0, 0), kObjectSize, 4096,
                   pbrpc::OnDiskFormat::CRC_32C, 0, testing::Pattern('s', kFileSize));
    ASSERT_EQ(Write(kFileSize - 1, "s"), 1) << last_exception();
  }

  // Storage reads of the objects in [first, end).
  size_t ReadsOfObjects(int64_t first, int64_t end) const {
    size_t reads = 0;
    for (const auto& request : cluster_.requests(standin::StorageCluster::kReadProcId)) {
      const int64_t object = request.request.read_request().object_number();
      if (object >= first && object < end) ++reads;
    }
    return reads;
  }
};

TEST_F(StreamPrefetcherTest, HorizonBecomesOneOperationAtATimeThroughTheCache) {
  StreamPrefetcher prefetcher(30);
  prefetcher.SetHorizon(2 * kMiB);

  PrefetchOperation::Range first = prefetcher.NextPrefetch(10 * kMiB, kFileSize);
  ASSERT_TRUE(first.IsValid());
  EXPECT_EQ(first.GetAbsoluteRange(), Range(10 * kMiB, 2 * kMiB));
  const std::shared_ptr<PrefetchOperation> operation = first.operation();
  // Not handed on yet: no second operation.
  EXPECT_FALSE(prefetcher.NextPrefetch(10 * kMiB, kFileSize).IsValid());
  EXPECT_EQ(prefetcher.active_operations(), 1u);

  file()->StartPrefetch(std::move(first));
  ASSERT_TRUE(operation->AllSubOperationsIssued());
  // Queued: the next range starts at 12 MiB, empty until the reader moves on.
  EXPECT_FALSE(prefetcher.NextPrefetch(10 * kMiB, kFileSize).IsValid());
  PrefetchOperation::Range second = prefetcher.NextPrefetch(11 * kMiB, kFileSize);
  ASSERT_TRUE(second.IsValid());
  EXPECT_EQ(second.GetAbsoluteRange(), Range(12 * kMiB, kMiB));
  file()->StartPrefetch(std::move(second));

  ASSERT_TRUE(ReapUntilIdle(&prefetcher, 11 * kMiB, 8 * kMiB));
  EXPECT_TRUE(operation->AllSubOperationsSucceeded());
  EXPECT_EQ(prefetcher.finished_operations(), 2u);
  EXPECT_EQ(prefetcher.prefetched_up_to(), 13 * kMiB);
  EXPECT_GT(prefetcher.GetAveragePrefetchLatency(), 0);
  // The cache read the objects: reading them now reads none of them again (the file's own
  // detector may prefetch beyond them).
  EXPECT_EQ(ReadsOfObjects(10, 13), 3u);
  std::string data;
  ASSERT_EQ(Read(10 * kMiB, 3 * kMiB, &data), 3 * kMiB) << last_exception();
  EXPECT_EQ(ReadsOfObjects(10, 13), 3u);
  EXPECT_EQ(data, testing::Pattern('s', kFileSize).substr(10 * kMiB, 3 * kMiB));

  // Nothing more than the horizon allows; the file's end caps the range.
  EXPECT_FALSE(prefetcher.NextPrefetch(11 * kMiB, kFileSize).IsValid());
  PrefetchOperation::Range tail = prefetcher.NextPrefetch(15 * kMiB, kFileSize);
  EXPECT_EQ(tail.GetAbsoluteRange(), Range(15 * kMiB, kMiB));
  EXPECT_FALSE(prefetcher.NextPrefetch(kFileSize, kFileSize).IsValid());
}

// An operation of `size` bytes at `offset` with one sub-operation, done or (`fail`) failed.
std::shared_ptr<PrefetchOperation> FinishedOperation(int64_t offset, int64_t size, bool fail) {
  auto operation = std::make_shared<PrefetchOperation>(Range(offset, size));
  const int32_t id = operation->AddSubOperation(Range(offset, size));
  operation->MarkQueued(id);
  operation->MarkSent(id);
  if (fail) {
    operation->MarkFailed(id, "device down");
  } else {
    operation->MarkDone(id);
  }
  return operation;
}

TEST(StreamPrefetcherUnitTest, FailedSubOperationRaisesTheReachButNotTheAverage) {
  StreamPrefetcher prefetcher(30);
  prefetcher.AddOperation(FinishedOperation(0, kMiB, /*fail=*/false));
  prefetcher.Reap(0, 8 * kMiB);
  const int64_t average = prefetcher.GetAveragePrefetchLatency();
  EXPECT_EQ(prefetcher.prefetched_up_to(), kMiB);

  prefetcher.AddOperation(FinishedOperation(kMiB, 4 * kMiB, /*fail=*/true));
  prefetcher.Reap(0, 8 * kMiB);
  EXPECT_EQ(prefetcher.prefetched_up_to(), 5 * kMiB);
  EXPECT_EQ(prefetcher.GetAveragePrefetchLatency(), average);
  EXPECT_EQ(prefetcher.finished_operations(), 2u);
  EXPECT_EQ(prefetcher.active_operations(), 0u);
  // The next range starts after what was prefetched.
  prefetcher.SetHorizon(8 * kMiB);
  EXPECT_EQ(prefetcher.NextPrefetch(kMiB, kFileSize).GetAbsoluteRange(), Range(5 * kMiB, 4 * kMiB));
}

TEST(StreamPrefetcherUnitTest, FinishedOperationsAreReleasedInOrderOnceAWindowBehind) {
  StreamPrefetcher prefetcher(1);
  const int64_t ends[] = {10, 12, 14, 11};  // MiB; the third stops the release
  std::vector<std::weak_ptr<PrefetchOperation>> kept;
  for (int64_t end : ends) {
    auto operation = FinishedOperation(end * kMiB - kMiB, kMiB, false);
    kept.push_back(operation);
    prefetcher.AddOperation(operation);
  }
  prefetcher.Reap(0, 8 * kMiB);
  ASSERT_EQ(prefetcher.finished_operations(), 4u);

  prefetcher.Reap(20 * kMiB, 8 * kMiB);
  EXPECT_EQ(prefetcher.finished_operations(), 2u);
  EXPECT_TRUE(kept[0].expired());
  EXPECT_TRUE(kept[1].expired());
  EXPECT_FALSE(kept[2].expired());
  EXPECT_FALSE(kept[3].expired());

  prefetcher.Reset();
  EXPECT_EQ(prefetcher.finished_operations(), 0u);
  EXPECT_EQ(prefetcher.GetHorizon(), 0);
  EXPECT_EQ(prefetcher.prefetched_up_to(), 0);
  EXPECT_EQ(prefetcher.GetAveragePrefetchLatency(), 0);
  EXPECT_TRUE(kept[3].expired());
}

TEST(StreamPrefetcherUnitTest, UnfinishedOperationsStayActiveInOrder) {
  StreamPrefetcher prefetcher(4);
  auto pending = std::make_shared<PrefetchOperation>(Range(0, kMiB));
  const int32_t id = pending->AddSubOperation(Range(0, kMiB));
  pending->MarkQueued(id);
  prefetcher.AddOperation(pending);
  prefetcher.AddOperation(FinishedOperation(kMiB, kMiB, false));
  prefetcher.Reap(0, kMiB);
  EXPECT_EQ(prefetcher.active_operations(), 1u);
  EXPECT_EQ(prefetcher.finished_operations(), 1u);
  // The newest active operation is fully issued: the next range starts after it.
  prefetcher.SetHorizon(4 * kMiB);
  EXPECT_EQ(prefetcher.NextPrefetch(0, kFileSize).GetAbsoluteRange(), Range(2 * kMiB, 2 * kMiB));
}

TEST(StreamPrefetcherUnitTest, HugeHorizonReachesTheEndOfTheFile) {
  StreamPrefetcher prefetcher(1);
  prefetcher.SetHorizon(INT64_MAX);
  EXPECT_EQ(prefetcher.NextPrefetch(kMiB, kFileSize).GetAbsoluteRange(),
            Range(kMiB, kFileSize - kMiB));
}

}  // namespace
}  // namespace kelvane::file::stream_prefetcher_test
