/*
 * Checks the arithmetic that turns a segment size into the length of one stripe and back, and how
 * a stripe passes size records and dirty marks up to its segment. The size tests run on stripes
 * with no segment at all, since the conversion needs just the stripe number, the width and the
 * chunk size. The report tests put a recording sink in the segment's place and compare what
 * arrives there with what the stripe was given.
 */
#include "io/file_stripe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cache/file_size_sink.h"
#include "io/base_file.h"

namespace kelvane {
namespace file_stripe_test {

constexpr int64_t kKiB = 1024;
constexpr int64_t kChunk = 64 * kKiB;
// Counts data stripes only, so a row holds 4 * 64 KiB = 256 KiB of segment data and the stripe
// numbered kWidth is the coding one.
constexpr int64_t kWidth = 4;

using Record = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// The stripe gets a raw pointer, so a test declares its segment before the stripe and the segment
// is destroyed last.
std::unique_ptr<FileStripe> MakeStripe(int32_t stripe_no, FileSizeSinkWithSource* segment) {
  return std::make_unique<FileStripe>(stripe_no, kWidth, kChunk, nullptr, segment, nullptr,
                                      nullptr, nullptr);
}

// Stripes 0..3 carry data, stripe 4 is a coding stripe.
std::vector<std::unique_ptr<FileStripe>> MakeStripes() {
  std::vector<std::unique_ptr<FileStripe>> stripes;
  // The position in the vector equals the stripe number, which the size tests rely on when they
  // index it.
  for (int32_t i = 0; i <= kWidth; ++i) stripes.push_back(MakeStripe(i, nullptr));
  return stripes;
}

TEST(FileStripeSizeTest, StripeSizesOfSegmentSizes) {
  struct Case {
    int64_t segment_size;
    std::vector<int64_t> stripe_sizes;  // data stripes 0..3, then the coding stripe
  };
  // A data stripe gets whole chunks for full rows plus its share of the last row; the coding
  // stripe gets a whole chunk for each row begun. 257 KiB is one full row plus 1 KiB: stripe 0
  // grows to 65 KiB, stripes 1 to 3 stay at 64 KiB, and the coding stripe has two chunks. A
  // negative size counts as empty.
  const std::vector<Case> cases = {
      {0, {0, 0, 0, 0, 0}},
      {1, {1, 0, 0, 0, kChunk}},
      {200 * kKiB, {kChunk, kChunk, kChunk, 8 * kKiB, kChunk}},
      {256 * kKiB, {kChunk, kChunk, kChunk, kChunk, kChunk}},
      {257 * kKiB, {kChunk + kKiB, kChunk, kChunk, kChunk, 2 * kChunk}},
      {2 * 256 * kKiB + 2 * kChunk, {3 * kChunk, 3 * kChunk, 2 * kChunk, 2 * kChunk, 3 * kChunk}},
      {-5, {0, 0, 0, 0, 0}},
  };
  const auto stripes = MakeStripes();
  for (const Case& c : cases) {
    for (size_t i = 0; i < stripes.size(); ++i) {
      EXPECT_EQ(stripes[i]->GetStripeSize(c.segment_size), c.stripe_sizes[i])
          << "segment size " << c.segment_size << " stripe " << i;
    }
  }
}

TEST(FileStripeSizeTest, SegmentSizesOfStripeSizes) {
  struct Case {
    int32_t stripe_no;
    int64_t stripe_size;
    int64_t segment_size;
  };
  // The result is the segment offset just past the stripe's last byte. For stripe 1 with kChunk +
  // 1 bytes, that byte opens row 1: 4 chunks of row 0, 1 chunk of stripe 0, then 1 byte, so 5 *
  // kChunk + 1. An empty or negative length gives 0 whatever the stripe number.
  const std::vector<Case> cases = {
      {3, 8 * kKiB, 200 * kKiB},
      {0, kChunk, kChunk},
      {0, 0, 0},
      {2, 0, 0},
      {1, -3, 0},
      {1, 1, kChunk + 1},
      {1, kChunk + 1, 5 * kChunk + 1},
      {3, 2 * kChunk, 8 * kChunk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeStripe(c.stripe_no, nullptr)->GetSegmentSize(c.stripe_size), c.segment_size)
        << "stripe " << c.stripe_no << " size " << c.stripe_size;
  }
}

// The data stripe that holds a segment's last byte gives the segment size back from its own
// length: the records of that stripe carry the segment's end.
TEST(FileStripeSizeTest, StripeHoldingTheEndGivesTheSegmentSizeBack) {
  const auto stripes = MakeStripes();
  for (int64_t size : {int64_t{1}, kChunk - 1, kChunk, kChunk + 1, 200 * kKiB, 256 * kKiB,
                       257 * kKiB, 10 * 256 * kKiB + 3 * kChunk + 17}) {
    // Uses the last byte, not the end: a size of exactly kChunk ends in stripe 0, while kChunk /
    // kChunk would pick stripe 1, which is still empty.
    const int64_t last = ((size - 1) / kChunk) % kWidth;
    const FileStripe& stripe = *stripes[last];
    EXPECT_EQ(stripe.GetSegmentSize(stripe.GetStripeSize(size)), size) << "size " << size;
  }
}

// Stripe lengths come from storage answers: a length beyond the arithmetic's range saturates.
TEST(FileStripeSizeTest, HugeStripeLengthSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(MakeStripe(2, nullptr)->GetSegmentSize(kMax), kMax);
  // kMax is one byte short of a full row, so stripe 0 has its whole chunk in that last row too.
  EXPECT_EQ(MakeStripe(0, nullptr)->GetStripeSize(kMax), kMax / (kChunk * kWidth) * kChunk +
                                                             kChunk);
}

// Records what the stripes pass up.
class RecordingSegment : public FileSizeSinkWithSource {
 public:
  struct Report {
    bool coding;
    int64_t source;
    // Held by value, so a report stays valid after the stripe's own record is gone.
    Record record;
  };

  bool MarkFileSizeDirty() override {
    ++dirty_calls;
    return dirty_answer;
  }
  void HandleNewDataStripeFileSizeRecord(int64_t source, const Record& record) override {
    reports.push_back({false, source, record});
  }
  void HandleNewCodingStripeFileSizeRecord(int64_t source, const Record& record) override {
    reports.push_back({true, source, record});
  }

  std::vector<Report> reports;
  int dirty_calls = 0;
  bool dirty_answer = false;
};

Record MakeRecord(int64_t size, int64_t epoch, pbrpc::DeviceClass device_class, int64_t bytes) {
  Record record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  auto* allocated = record.add_allocated_size_record();
  allocated->set_device_class(device_class);
  allocated->set_allocated_size_in_bytes(bytes);
  return record;
}

// Only the logical size is converted: 8 KiB on stripe 3 follow three full chunks, 3 * 64 + 8 = 200
// KiB. The epoch and the allocated bytes, which describe this stripe's own storage, pass through.
TEST(FileStripeReportTest, DataStripeReportsInSegmentUnits) {
  RecordingSegment segment;
  auto stripe = MakeStripe(3, &segment);
  stripe->HandleNewFileSizeRecord(MakeRecord(8 * kKiB, 7, pbrpc::SSD, 8 * kKiB));

  ASSERT_EQ(segment.reports.size(), 1u);
  const auto& report = segment.reports[0];
  EXPECT_FALSE(report.coding);
  EXPECT_EQ(report.source, 3);
  EXPECT_EQ(report.record.logical_size_in_bytes(), 200 * kKiB);
  EXPECT_EQ(report.record.truncate_epoch(), 7);
  ASSERT_EQ(report.record.allocated_size_record_size(), 1);
  EXPECT_EQ(report.record.allocated_size_record(0).device_class(), pbrpc::SSD);
  EXPECT_EQ(report.record.allocated_size_record(0).allocated_size_in_bytes(), 8 * kKiB);
}

TEST(FileStripeReportTest, CodingStripeReportsUnchanged) {
  RecordingSegment segment;
  auto stripe = MakeStripe(kWidth, &segment);
  const Record record = MakeRecord(kChunk, 2, pbrpc::HDD, kChunk);
  stripe->HandleNewFileSizeRecord(record);

  ASSERT_EQ(segment.reports.size(), 1u);
  EXPECT_TRUE(segment.reports[0].coding);
  EXPECT_EQ(segment.reports[0].source, kWidth);
  // Comparing the serialized form covers every field, including the logical size, which is not
  // converted for a coding stripe.
  EXPECT_EQ(segment.reports[0].record.SerializeAsString(), record.SerializeAsString());
}

TEST(FileStripeReportTest, DirtyMarkAnswersWithTheSegmentsPreviousMark) {
  RecordingSegment segment;
  auto stripe = MakeStripe(1, &segment);
  EXPECT_FALSE(stripe->MarkFileSizeDirty());
  // The second mark must reach the segment as well; a stripe that remembered its first answer
  // would fail both checks below.
  segment.dirty_answer = true;
  EXPECT_TRUE(stripe->MarkFileSizeDirty());
  EXPECT_EQ(segment.dirty_calls, 2);
}

TEST(FileStripeReportTest, StripeWithoutStorageHasNoCache) {
  auto stripe = MakeStripe(0, nullptr);
  EXPECT_EQ(stripe->GetBaseFile(), nullptr);
  EXPECT_EQ(stripe->GetObjectCacheIO(), nullptr);
  EXPECT_FALSE(stripe->is_coding_stripe());
  EXPECT_TRUE(MakeStripe(kWidth, nullptr)->is_coding_stripe());
}

}  // namespace file_stripe_test
}  // namespace kelvane
