// Truncation of a plain file over the stand-ins: the order in which segments are cut, the
// sizes and epochs they end with, growth past the last segment, the implicit lock, and the
// authoritative size from the metadata service.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/advisory_lock_manager.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace kelvane {
namespace plain_file_truncate_test {

using standin::StorageCluster;

constexpr int64_t kGiB = 1024LL * 1024 * 1024;
constexpr int64_t kMiB = 1024 * 1024;
constexpr auto kWait = std::chrono::seconds(60);

struct TruncateCall {
  std::string file_id;
  int64_t size;
  int64_t epoch;
};

class PlainFileTruncateTest : public testing::PlainFileFixture {
 protected:
  std::vector<TruncateCall> TruncateCalls() const {
    std::vector<TruncateCall> calls;
    for (const StorageCluster::Request& r : cluster_.requests(StorageCluster::kTruncateProcId)) {
      calls.push_back({r.request.storage_file_id(), r.request.truncate_request().new_file_size(),
                       r.request.truncate_request().truncate_epoch()});
    }
    return calls;
  }
  // The size record of the segment's only stripe on its first device.
  pbrpc::OSDWriteResponse StoredRecord(int64_t segment_start) const {
    const std::vector<int64_t> devices = StripeDevices(segment_start, 0);
    EXPECT_FALSE(devices.empty());
    if (devices.empty()) return {};
    return cluster_.SizeRecord(devices.front(), StripeFileId(segment_start, 0));
  }
};

// Two segments (0, 1 GiB) and (1 GiB, 1 GiB): the segment holding the new end is cut first,
// on the calling thread; every segment ends with its share of the size and the new epoch.
TEST_F(PlainFileTruncateTest, TheSegmentOfTheNewEndIsCutFirstAndAllTakeTheEpoch) {
  const struct {
    int64_t new_size;
    int64_t first_segment;
    int64_t first_size;   // segment 0's stripe
    int64_t second_size;  // segment 1's stripe
  } cases[] = {
      {kGiB + kGiB / 2, kGiB, kGiB, kGiB / 2},
      {kGiB / 2, 0, kGiB / 2, 0},
      {0, 0, 0, 0},
  };
  int64_t epoch = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_size);
    OpenFile(ExistingFile("cut-" + std::to_string(c.new_size), testing::MakeLayout(2, kGiB, 1, 1)));
    ASSERT_NE(file(), nullptr);
    cluster_.ClearRequests();
    ++epoch;
    file()->Truncate(c.new_size, epoch);

    const std::vector<TruncateCall> calls = TruncateCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].file_id, StripeFileId(c.first_segment, 0));
    for (const TruncateCall& call : calls) EXPECT_EQ(call.epoch, epoch) << call.file_id;
    const pbrpc::OSDWriteResponse first = StoredRecord(0);
    const pbrpc::OSDWriteResponse second = StoredRecord(kGiB);
    EXPECT_EQ(first.size_in_bytes(), c.first_size);
    EXPECT_EQ(first.truncate_epoch(), epoch);
    EXPECT_EQ(second.size_in_bytes(), c.second_size);
    EXPECT_EQ(second.truncate_epoch(), epoch);
    EXPECT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), c.new_size);
    EXPECT_TRUE(file()->needs_flush());
  }
}

TEST_F(PlainFileTruncateTest, GrowingPastTheLastSegmentCreatesTheSegmentOfTheNewEnd) {
  standin::MetadataService::StorageLayout layout = testing::MakeLayout(2, kMiB, 1, 1);
  layout.initial_segments = 1;
  OpenFile(ExistingFile("grown", layout));
  ASSERT_NE(file(), nullptr);
  ASSERT_EQ(file()->segment_count(), 1u);
  cluster_.ClearRequests();

  file()->Truncate(kMiB + kMiB / 2, int64_t{7});
  EXPECT_EQ(metadata_.segment_count(file_id()), 2u);
  EXPECT_EQ(file()->segment_count(), 2u);
  const std::vector<TruncateCall> calls = TruncateCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].file_id, StripeFileId(kMiB, 0));
  EXPECT_EQ(calls[0].size, kMiB / 2);
  EXPECT_EQ(calls[1].file_id, StripeFileId(0, 0));
  EXPECT_EQ(calls[1].size, kMiB);
  EXPECT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), kMiB + kMiB / 2);
}

// Mode 5: a blocking exclusive whole-file lock, held until the size update has been answered.
TEST_F(PlainFileTruncateTest, BlockingImplicitLockIsHeldUntilTheSizeIsReported) {
  testing::PlainFileSetup setup;
  pbrpc::IoPolicy policy;
  policy.set_implicit_locking_mode(pbrpc::IO_BLOCKING);
  setup.io_policy = policy;
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  cluster_.ClearRequests();
  const size_t updates_before = metadata_.update_file_size_requests().size();

  metadata_.HoldNext();  // the size update
  auto truncated =
      std::async(std::launch::async, [this] { file()->Truncate(int64_t{5000}, int64_t{3}); });
  ASSERT_TRUE(metadata_.WaitUntilHolding(kWait));

  const std::vector<StorageCluster::Request> set_locks =
      cluster_.requests(StorageCluster::kSetLockProcId);
  ASSERT_EQ(set_locks.size(), 1u);
  const osd::SetLockRequest& asked = set_locks[0].request.set_lock_request();
  ASSERT_EQ(asked.lock_size(), 1);
  EXPECT_EQ(asked.lock(0).offset(), 0);
  EXPECT_EQ(asked.lock(0).length(), -1);
  EXPECT_TRUE(asked.lock(0).exclusive());
  EXPECT_TRUE(asked.wait_for_lock());
  const int64_t device = set_locks[0].device_id;
  const std::string lock_file = set_locks[0].request.storage_file_id();
  EXPECT_EQ(cluster_.Locks(device, lock_file).size(), 1u);
  EXPECT_TRUE(cluster_.requests(StorageCluster::kUnlockProcId).empty());

  metadata_.Release();
  ASSERT_EQ(truncated.wait_for(kWait), std::future_status::ready);
  truncated.get();
  EXPECT_EQ(metadata_.update_file_size_requests().size(), updates_before + 1);
  EXPECT_TRUE(cluster_.Locks(device, lock_file).empty());
  EXPECT_EQ(lock_manager()->CountLocalLocks(), 0);
}

TEST_F(PlainFileTruncateTest, AFailedSegmentTruncateEndsTheTruncateWithoutASizeUpdate) {
  testing::PlainFileSetup setup = ExistingFile("failing", testing::MakeLayout(2, kMiB, 1, 1));
  pbrpc::IoPolicy policy;
  policy.set_implicit_locking_mode(pbrpc::IO_BLOCKING);
  setup.io_policy = policy;
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.proc_id = StorageCluster::kTruncateProcId;
  fault.file_id = StripeFileId(0, 0);
  fault.error_type = pbrpc::ERRNO;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  fault.count = -1;
  cluster_.AddFault(fault);
  const size_t updates_before = metadata_.update_file_size_requests().size();

  // The second segment holds the new end and is cut; the first one's task fails.
  EXPECT_THROW(file()->Truncate(kMiB + 10, int64_t{4}), KelvaneException);
  EXPECT_EQ(metadata_.update_file_size_requests().size(), updates_before);
  EXPECT_EQ(StoredRecord(kMiB).size_in_bytes(), 10);
  // The implicit lock is given back on the failure path too.
  EXPECT_EQ(lock_manager()->CountLocalLocks(), 0);
}

// The size and epoch come from the metadata service, asked under the file's capability.
TEST_F(PlainFileTruncateTest, AuthoritativeSizeAndEpochComeFromTheMetadataService) {
  OpenFile();
  ASSERT_NE(file(), nullptr);
  file()->Truncate(int64_t{5000}, int64_t{3});  // reported: the service takes size and epoch
  pbrpc::OSDWriteResponse answer;
  file()->GetFileSizeAndTruncateEpoch(&answer);
  EXPECT_EQ(answer.size_in_bytes(), 5000);
  EXPECT_EQ(answer.truncate_epoch(), 3);
  const auto request = metadata_.last_request<pbrpc::GetFileSizeAndTruncateEpochRequest>(
      standin::MetadataService::kGetFileSizeAndTruncateEpochProcId,
      standin::MetadataService::kHighLevelInterfaceId);
  EXPECT_EQ(request.access_capability().global_file_id(), global_file_id());

  file()->Truncate(int64_t{700}, int64_t{8});
  file()->GetFileSizeAndTruncateEpoch(&answer);
  EXPECT_EQ(answer.size_in_bytes(), 700);
  EXPECT_EQ(answer.truncate_epoch(), 8);

  metadata_.Fail(pbrpc::ERRNO, "refused by the test");
  EXPECT_THROW(file()->GetFileSizeAndTruncateEpoch(&answer), KelvaneException);
}

}  // namespace plain_file_truncate_test
}  // namespace kelvane
