// The plain file's size bookkeeping over the stand-ins: allocated bytes per device class,
// records handed to the updater, Flush and its failure handling, and the changed-objects
// counts.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "pbrpc/RPC.pb.h"

namespace kelvane {
namespace plain_file_size_test {

using standin::StorageCluster;
// {device class, allocated, physical}.
using Allocation = std::tuple<pbrpc::DeviceClass, int64_t, int64_t>;

constexpr int64_t kSegment = 1024 * 1024;
constexpr int64_t kObject = 128 * 1024;

FileSizeRecord MakeRecord(int64_t size, int64_t epoch, const std::vector<Allocation>& entries) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  for (const auto& [device_class, allocated, physical] : entries) {
    pbrpc::AllocatedSizeRecord* entry = record.add_allocated_size_record();
    entry->set_device_class(device_class);
    entry->set_allocated_size_in_bytes(allocated);
    entry->set_physical_size_in_bytes(physical);
  }
  return record;
}

std::vector<Allocation> Allocations(const FileSizeRecord& record) {
  std::vector<Allocation> result;
  for (const pbrpc::AllocatedSizeRecord& entry : record.allocated_size_record()) {
    result.emplace_back(entry.device_class(), entry.allocated_size_in_bytes(),
                        entry.physical_size_in_bytes());
  }
  return result;
}

class PlainFileSizeTest : public testing::PlainFileFixture {
 protected:
  size_t SizeUpdates() const { return metadata_.update_file_size_requests().size(); }
};

TEST_F(PlainFileSizeTest, AllocatedBytesAreTotalledPerDeviceClassAcrossSegments) {
  OpenFile(ExistingFile("allocated", testing::MakeLayout(2, kSegment, 1, 1)));
  ASSERT_NE(file(), nullptr);

  file()->HandleNewFileSizeRecord(0, MakeRecord(100, 10, {{pbrpc::SSD, 10, 8}}));
  file()->HandleNewFileSizeRecord(
      kSegment, MakeRecord(kSegment + 5, 11, {{pbrpc::SSD, 5, 5}, {pbrpc::HDD, 1, 1}}));
  const std::vector<Allocation> expected = {{pbrpc::HDD, 1, 1}, {pbrpc::SSD, 15, 13}};
  EXPECT_EQ(Allocations(updater()->GetFileSizeRecord()), expected);
  EXPECT_EQ(Allocations(file()->GetFileSizeRecord()), expected);
  EXPECT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), kSegment + 5);

  // The totals reach the metadata service with the next report.
  const size_t before = SizeUpdates();
  file()->Flush(true);
  const auto requests = metadata_.update_file_size_requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(Allocations(requests.back().file_size_record()), expected);

  // A record without entries passes on an empty list and leaves the segment's totals alone:
  // the next record of the other segment still counts the first segment's SSD bytes.
  file()->HandleNewFileSizeRecord(0, MakeRecord(kSegment + 6, 12, {}));
  EXPECT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), kSegment + 6);
  EXPECT_TRUE(Allocations(file()->GetFileSizeRecord()).empty());
  file()->HandleNewFileSizeRecord(kSegment, MakeRecord(kSegment + 7, 13, {{pbrpc::NVME, 2, 2}}));
  const std::vector<Allocation> after = {{pbrpc::SSD, 10, 8}, {pbrpc::NVME, 2, 2}};
  EXPECT_EQ(Allocations(file()->GetFileSizeRecord()), after);
  EXPECT_EQ(updater()->GetFileSizeRecord().logical_size_in_bytes(), kSegment + 7);
}

TEST_F(PlainFileSizeTest, AllocatedBytesOfAnUnknownSegmentStartAreFatal) {
  OpenFile();
  ASSERT_NE(file(), nullptr);
  EXPECT_DEATH(file()->HandleNewFileSizeRecord(12345, MakeRecord(1, 1, {{pbrpc::SSD, 1, 1}})),
               "Assertion has failed it != file_allocated_bytes_.end\\(\\)");
}

TEST_F(PlainFileSizeTest, FlushOfACleanFileReportsOnlyWhenAsked) {
  OpenFile();
  ASSERT_NE(file(), nullptr);
  ASSERT_FALSE(file()->needs_flush());
  const struct {
    bool report;
    size_t updates;
  } cases[] = {{false, 0}, {true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    updater()->Touch();  // a pending update that a report would send
    const size_t before = SizeUpdates();
    const size_t storage_before = cluster_.requests().size();
    file()->Flush(c.report);
    EXPECT_EQ(SizeUpdates(), before + c.updates);
    EXPECT_EQ(cluster_.requests().size(), storage_before);
  }
}

// A successful write-back clears the need to flush; a failed one keeps it and still reports
// the size, unless the file froze.
TEST_F(PlainFileSizeTest, FailedFlushReportsExceptForFrozenFilesAndStaysDirty) {
  const struct {
    pbrpc::ErrorType error_type;
    bool reported;
  } cases[] = {
      {pbrpc::LOST_LOCK, true},
      {pbrpc::ERRNO, true},
      {pbrpc::FILE_IS_FROZEN, false},
      {pbrpc::FILE_IS_NOT_FROZEN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.error_type));
    OpenFile();
    ASSERT_NE(file(), nullptr);
    ASSERT_EQ(Write(0, std::string(3 * 4096, 'w')), 3 * 4096) << last_exception();
    ASSERT_TRUE(file()->needs_flush());
    file()->Flush(true);
    EXPECT_FALSE(file()->needs_flush());

    ASSERT_EQ(Write(4096, std::string(4096, 'x')), 4096) << last_exception();
    StorageCluster::Fault fault;
    fault.kind = StorageCluster::FaultKind::kError;
    fault.proc_id = StorageCluster::kWriteProcId;
    fault.error_type = c.error_type;
    fault.posix_errno = c.error_type == pbrpc::ERRNO ? pbrpc::POSIX_ERROR_EIO : 0;
    fault.message = "refused by the test";
    fault.count = -1;
    cluster_.AddFault(fault);

    updater()->Touch();
    const size_t before = SizeUpdates();
    try {
      file()->Flush(true);
      ADD_FAILURE() << "Flush did not fail";
    } catch (const ErrorResponseException& e) {
      EXPECT_EQ(e.error_type(), c.error_type);
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(c.error_type, pbrpc::ERRNO) << e.what();
    }
    EXPECT_EQ(SizeUpdates(), before + (c.reported ? 1 : 0));
    EXPECT_TRUE(file()->needs_flush());
    cluster_.ClearFaults();
    if (c.error_type == pbrpc::LOST_LOCK) {
      // Without the lock the dirty data is dropped: reads see what storage holds.
      std::string read_back;
      ASSERT_EQ(Read(4096, 4096, &read_back), 4096) << last_exception();
      EXPECT_EQ(read_back, std::string(4096, 'w'));
    }
    // Closed here: a segment that kept the write-back's failure reports it again on close.
    CloseFile();
  }
}

// Validation reports the size now and answers the size the metadata service was sent.
TEST_F(PlainFileSizeTest, ValidationReportsTheSizeAndReturnsIt) {
  OpenFile();
  ASSERT_NE(file(), nullptr);
  ASSERT_EQ(Write(0, std::string(10000, 'v')), 10000) << last_exception();
  file()->Flush(false);  // the data on storage: its size record is the file's
  EXPECT_EQ(file()->ValidateFileSize(), 10000);
  const auto requests = metadata_.update_file_size_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().file_size_record().logical_size_in_bytes(), 10000);
}

TEST_F(PlainFileSizeTest, ChangedObjectsCountTheFileSizeInObjects) {
  OpenFile(ExistingFile("changed", testing::MakeLayout(3, kSegment, 4, 3, kObject)));
  ASSERT_NE(file(), nullptr);
  ASSERT_EQ(file()->GetNumberOfStripes(), 12);

  const struct {
    int64_t size;
    int32_t objects;
  } cases[] = {{0, 1}, {1, 1}, {kObject, 1}, {kObject + 1, 2}, {3 * kSegment, 24}};
  int64_t epoch = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A newer epoch makes any size the file's record.
    file()->HandleNewFileSizeRecord(0, MakeRecord(c.size, ++epoch, {}));
    std::vector<int64_t> file_versions(12, 0);
    std::vector<int64_t> base_versions(12, -1);
    std::vector<uint8_t> bitmap(8, 0xff);
    EXPECT_EQ(file()->GetChangedObjects(file_versions.data(), base_versions.data(), 12,
                                        bitmap.data(), static_cast<int32_t>(bitmap.size())),
              c.objects);
    // Nothing was written: every object is unchanged.
    EXPECT_EQ(bitmap, std::vector<uint8_t>(8, 0));
  }

  // Arrays shorter than the stripes of the file are refused, not written past.
  std::vector<int64_t> short_versions(4, 0);
  std::vector<uint8_t> bitmap(8, 0);
  EXPECT_THROW(
      file()->GetChangedObjects(short_versions.data(), short_versions.data(), 4, bitmap.data(), 8),
      PosixErrorException);
}

TEST_F(PlainFileSizeTest, ChangedObjectsAreNotSupportedForMixedLayouts) {
  testing::PlainFileSetup setup = ExistingFile("mixed", testing::MakeLayout(2, kSegment, 1, 1));
  // Per-segment formats, none for the whole file.
  setup.edit_answer = [](pbrpc::openResponse* answer) {
    pbrpc::FileStorageDescriptor* descriptor = answer->mutable_file_storage_descriptor();
    for (pbrpc::Segment& segment : *descriptor->mutable_file_layout()->mutable_segment()) {
      if (!segment.has_on_disk_format()) {
        *segment.mutable_on_disk_format() = descriptor->on_disk_format();
      }
      if (!segment.has_distribution()) *segment.mutable_distribution() = descriptor->distribution();
    }
    descriptor->clear_on_disk_format();
    descriptor->clear_distribution();
  };
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  ASSERT_TRUE(file()->mixed_layout());
  std::vector<int64_t> versions(2, 0);
  std::vector<uint8_t> bitmap(8, 0);
  try {
    file()->GetNumberOfStripes();
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(), "Not supported");
  }
  try {
    file()->GetChangedObjects(versions.data(), versions.data(), 2, bitmap.data(), 8);
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(), "Not supported");
  }
}

}  // namespace plain_file_size_test
}  // namespace kelvane
