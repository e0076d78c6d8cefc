// One plain file through its whole life on the stand-ins: three segments of four stripes,
// replication 3, written across all segments, synced, truncated into its second segment and
// read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>

#include "file/plain_file.h"
#include "file/plain_file_fixture.h"

namespace kelvane {
namespace plain_file_end_to_end_test {

using standin::StorageCluster;

constexpr int64_t kSegment = 1024 * 1024;
constexpr int32_t kStripes = 4;

std::string RandomBytes(size_t size) {
  std::mt19937 random(27);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

using PlainFileEndToEndTest = testing::PlainFileFixture;

TEST_F(PlainFileEndToEndTest, WriteSyncTruncateIntoTheSecondSegmentAndReadBack) {
  // A new file has a single segment: the three-segment file exists before the open.
  metadata_.CreateFile(standin::MetadataService::kRootId, "whole-life");
  testing::PlainFileSetup setup;
  setup.file_name = "whole-life";
  setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
  setup.layout = testing::MakeLayout(3, kSegment, kStripes, 3);
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);

  // Across all three segments, ending inside the third; unaligned at both ends.
  const int64_t begin = 1000;
  const std::string data = RandomBytes(2 * kSegment + kSegment / 3);
  ASSERT_EQ(Write(begin, data), static_cast<int64_t>(data.size())) << last_exception();
  const int64_t written_end = begin + static_cast<int64_t>(data.size());

  file()->Sync(/*datasync=*/false);
  // Nothing is left to send: a second sync reaches no segment's storage.
  cluster_.ClearRequests();
  file()->Sync(/*datasync=*/false);
  EXPECT_TRUE(cluster_.requests().empty());

  std::string read_back;
  ASSERT_EQ(Read(0, written_end, &read_back), written_end) << last_exception();
  EXPECT_EQ(read_back, std::string(begin, '\0') + data);

  // Into the second segment: its stripes first, then the other segments' under the epoch.
  const int64_t new_size = kSegment + kSegment / 2 + 123;
  const int64_t epoch = file()->GetFileSizeRecord().truncate_epoch() + 1;
  cluster_.ClearRequests();
  const size_t updates_before = metadata_.update_file_size_requests().size();
  file()->Truncate(new_size, epoch);

  const auto calls = cluster_.requests(StorageCluster::kTruncateProcId);
  ASSERT_EQ(calls.size(), 3u * kStripes);
  std::set<std::string> second_segment;
  for (int32_t s = 0; s < kStripes; ++s) second_segment.insert(StripeFileId(kSegment, s));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].request.truncate_request().truncate_epoch(), epoch);
    EXPECT_EQ(second_segment.count(calls[i].request.storage_file_id()),
              i < static_cast<size_t>(kStripes) ? 1u : 0u)
        << calls[i].request.storage_file_id();
  }

  const auto updates = metadata_.update_file_size_requests();
  size_t reports_of_new_size = 0;
  for (size_t i = updates_before; i < updates.size(); ++i) {
    if (updates[i].file_size_record().logical_size_in_bytes() == new_size) {
      ++reports_of_new_size;
      EXPECT_EQ(updates[i].file_size_record().truncate_epoch(), epoch);
    }
  }
  EXPECT_EQ(reports_of_new_size, 1u);

  // Read past the new end: exactly the kept bytes come back.
  ASSERT_EQ(Read(0, written_end, &read_back), new_size) << last_exception();
  EXPECT_EQ(read_back.substr(0, static_cast<size_t>(new_size)),
            (std::string(begin, '\0') + data).substr(0, static_cast<size_t>(new_size)));
  EXPECT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), new_size);
}

}  // namespace plain_file_end_to_end_test
}  // namespace kelvane
