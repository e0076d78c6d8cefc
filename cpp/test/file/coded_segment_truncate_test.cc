// Truncation of 4+2 coded files over six stand-in devices (one per stripe), through the plain
// file: shrinking into a row, to block-row and row boundaries, growing and cutting to 0, for
// plain and encrypted files; afterwards the file reads back with two devices down and every
// stripe holds the placement and an independent encode of the truncated bytes. Stripes that
// cannot be cut, devices that refuse truncates (the wait, its give-up and its interruption),
// and a stale empty size record that must not cost the data.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "ec/ec_options.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coded_segment_fixture.h"
#include "file/coded_test_geometry.h"
#include "file/file_options.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "standin/coded_stripe_check.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"
#include "testing/test_operation_context.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {
namespace coded_segment_truncate_test {

using standin::MetadataService;
using standin::StorageCluster;

using namespace testing::coded_geometry;
constexpr char kKey[] = "0123456789abcdefghijklmnopqrstuv";

std::string Pattern(int64_t size, int32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((i * 131 + seed * 29 + i / 4093) & 0xff);
  }
  return bytes;
}

class CodedSegmentTruncateTest : public testing::CodedSegmentFixture {
 protected:
  static MetadataService::StorageLayout Layout(bool encrypted) {
    return CodedLayout(encrypted ? kKey : "");
  }
  static testing::CodedGeometry Geometry(bool encrypted) {
    return CodedGeometryWithKey(encrypted ? kKey : "");
  }
  void TearDown() override {
    for (int64_t device = 1; device <= kN; ++device) cluster_.SetDown(device, false);
    CodedSegmentFixture::TearDown();
  }
  void OpenNew(bool encrypted) {
    testing::PlainFileSetup setup;
    setup.layout = Layout(encrypted);
    OpenFile(setup);
    ASSERT_NE(segment(), nullptr);
  }
  // Writes `bytes` from 0 in 40000-byte pieces and flushes.
  void WriteAndFlush(const std::string& bytes) {
    for (int64_t done = 0; done < static_cast<int64_t>(bytes.size()); done += 40000) {
      const std::string piece = bytes.substr(static_cast<size_t>(done), 40000);
      ASSERT_EQ(Write(done, piece), static_cast<int64_t>(piece.size())) << last_exception();
    }
    file()->Flush(true);
  }
  // The errno of what the truncate threw (0: none, -1: no POSIX failure); its text in
  // last_text_.
  int32_t TruncateErrno(int64_t size, int64_t epoch) {
    last_text_.clear();
    try {
      file()->Truncate(size, epoch);
    } catch (const PosixErrorException& e) {
      last_text_ = e.what();
      return e.posix_errno();
    } catch (const std::exception& e) {
      last_text_ = e.what();
      return -1;
    }
    return 0;
  }
  // Empty when the file reads back as `expected` (and zeros past its end), with the devices
  // of `lost` answering that they lack the stripe; else what differs.
  // Hides the fixture's: a truncated file must also read zeros past its end.
  std::string ReadsBack(const std::string& expected, const std::set<int32_t>& lost = {}) {
    for (int32_t s : lost) {
      StorageCluster::Fault fault;
      fault.device_id = DeviceOf(s);
      fault.count = -1;
      fault.error_type = pbrpc::ENTITY_NOT_FOUND;
      cluster_.AddFault(fault);
    }
    std::string got;
    const int64_t size = static_cast<int64_t>(expected.size());
    const int64_t result = Read(0, size + 5000, &got);
    cluster_.ClearFaults();
    if (result != size) return "read " + std::to_string(result) + " " + last_exception();
    if (got.substr(0, expected.size()) != expected) return "the bytes differ";
    if (got.substr(expected.size()) != std::string(5000, '\0')) return "no zeros past the end";
    return "";
  }

  std::string last_text_;
};

TEST_F(CodedSegmentTruncateTest, TruncatedFilesHoldTheirBytesAndAnIndependentParity) {
  const int64_t size = 2 * kRowBytes + 5 * kB + 777;
  struct Case {
    const char* name;
    int64_t new_size;
  };
  const Case cases[] = {
      {"shrink into the middle of a row", kRowBytes + 3 * kB + 100},
      {"shrink inside the last block row", size - 300},
      {"shrink to a block row boundary", kRowBytes + 2 * kK * kB},
      {"shrink to a row boundary", kRowBytes},
      {"grow", size + kRowBytes + 1234},
      {"to 0", 0},
  };
  int64_t epoch = 10;
  for (const bool encrypted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(encrypted ? "encrypted: " : "plain: ") + c.name);
      const testing::PlainFileSetup setup =
          ExistingFile("truncated-" + std::to_string(epoch), Layout(encrypted));
      OpenFile(setup);
      ASSERT_NE(segment(), nullptr);
      const std::string bytes = Pattern(size, static_cast<int32_t>(epoch));
      WriteAndFlush(bytes);
      ASSERT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes,
                                            Geometry(encrypted)),
                "");
      ASSERT_EQ(TruncateErrno(c.new_size, ++epoch), 0) << last_text_;
      std::string expected = bytes.substr(0, static_cast<size_t>(c.new_size));
      expected.resize(static_cast<size_t>(c.new_size), '\0');
      EXPECT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), c.new_size);
      EXPECT_EQ(ReadsBack(expected), "");
      // Growing an encrypted file leaves holes, which no independent encode describes.
      if (!encrypted || c.new_size <= size) {
        EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), expected,
                                              Geometry(encrypted)),
                  "");
      }
      for (int32_t s = 0; s < kN; ++s) {
        EXPECT_EQ(cluster_.SizeRecord(DeviceOf(s), StripeFileId(0, s)).truncate_epoch(), epoch)
            << "stripe " << s;
      }
      ASSERT_EQ(CloseFile(), "");
      // Opened again, the truncated file reads around two lost stripes.
      for (const std::set<int32_t>& lost : {std::set<int32_t>{0, 4}, std::set<int32_t>{1, 2}}) {
        OpenFile(setup);
        EXPECT_EQ(ReadsBack(expected, lost), "");
        ASSERT_EQ(CloseFile(), "");
      }
    }
  }
}

TEST_F(CodedSegmentTruncateTest, ALostStripeIsSkippedAndTheOthersCarryTheTruncate) {
  const testing::PlainFileSetup setup = ExistingFile("one-lost", Layout(false));
  OpenFile(setup);
  const std::string bytes = Pattern(2 * kRowBytes + 999, 3);
  WriteAndFlush(bytes);
  cluster_.LoseFile(DeviceOf(2), StripeFileId(0, 2));
  state()->MarkLost(2);
  const int64_t new_size = kRowBytes + kB + 10;
  ASSERT_EQ(TruncateErrno(new_size, 5), 0) << last_text_;
  // No truncate reached the lost stripe; it stays out of the commit.
  for (const StorageCluster::Request& request : cluster_.requests(StorageCluster::kTruncateProcId)) {
    EXPECT_NE(request.device_id, DeviceOf(2));
  }
  EXPECT_EQ(state()->GetStripeHealth(2), StripeHealth::LOST);
  const std::string expected = bytes.substr(0, static_cast<size_t>(new_size));
  EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), expected,
                                        Geometry(false), {2}),
            "");
  EXPECT_EQ(ReadsBack(expected), "");
}

// Truncates refused by three devices wait; an interactive caller gets EIO after the fourth pass
// and a waiting one can be interrupted. The stripes cut meanwhile serve nothing old; the next
// writer finishes the cut. The truncates follow the metadata service's, as a file handle's do.
class CodedSegmentRefusedTruncateTest : public CodedSegmentTruncateTest {
 protected:
  // A file of a row and three blocks whose devices of stripes 0, 1 and 4 refuse truncates
  // with an error worth retrying (3 of the 5 required stripes answer), and whose size the
  // metadata service already cut to a row (truncate epoch 1).
  void OpenRefusing(const std::string& name) {
    setup_ = ExistingFile(name, Layout(false));
    const std::optional<int64_t> id = metadata_.Lookup(MetadataService::kRootId, name);
    ASSERT_TRUE(id.has_value());
    OpenFile(setup_);
    bytes_ = Pattern(kRowBytes + 3 * kB, 4);
    WriteAndFlush(bytes_);
    for (int32_t s : {0, 1, 4}) {
      StorageCluster::Fault fault;
      fault.device_id = DeviceOf(s);
      fault.proc_id = StorageCluster::kTruncateProcId;
      fault.count = -1;
      fault.error_type = pbrpc::IO_ERROR;
      cluster_.AddFault(fault);
    }
    metadata_.SetSize(*id, kRowBytes);
  }
  // After the devices answer again: the cut stripes served nothing, and the next writer
  // restores the segment to the metadata service's size, so that the truncate goes through.
  void ExpectTheNextWriterFinishes() {
    cluster_.ClearFaults();
    {
      // Neither version has k stripes: a reader that waits would wait for good.
      ScopedRpcRetryMode interactive(kRetryInteractive, true);
      std::string got;
      EXPECT_EQ(Read(0, kRowBytes, &got), kThrew);
    }
    ASSERT_EQ(CloseFile(), "");
    OpenFile(setup_);
    ASSERT_EQ(TruncateErrno(kRowBytes, 1), 0) << last_text_;
    const std::string expected = bytes_.substr(0, static_cast<size_t>(kRowBytes));
    EXPECT_EQ(ReadsBack(expected), "");
    EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), expected,
                                          Geometry(false)),
              "");
  }

  testing::PlainFileSetup setup_;
  std::string bytes_;
};

TEST_F(CodedSegmentRefusedTruncateTest, AnInteractiveTruncateGivesUpAtTheFourthPass) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  OpenRefusing("refused");
  {
    ScopedRpcRetryMode interactive(kRetryInteractive, true);
    testing::LogCapture log;
    EXPECT_EQ(TruncateErrno(kRowBytes, 1), EIO);
    EXPECT_NE(last_text_.find("Cannot Truncate file " + segment()->GetFileName() +
                              " Not enough available data stripes: "),
              std::string::npos)
        << last_text_;
    // Three waits, then the fourth pass gives up.
    EXPECT_EQ(log.Count("Truncate of " + segment()->GetFileName() + " is blocked waiting for "
                        "available devices. 3 of the required 5 stripes returned successful. "),
              3);
    EXPECT_EQ(log.Count(" Retry in 0.01 seconds."), 1);
    EXPECT_EQ(cluster_.requests(StorageCluster::kTruncateProcId).size(), 4u * 3 + 3);
  }
  ExpectTheNextWriterFinishes();
}

TEST_F(CodedSegmentRefusedTruncateTest, AWaitingTruncateEndsWhenTheOperationIsInterrupted) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  OpenRefusing("interrupted");
  {
    ScopedRpcRetryMode forever(kRetryForever, true);
    testing::TestOperationContext context;
    context.SetInterruptCheck(
        [&] { return cluster_.requests(StorageCluster::kTruncateProcId).size() >= 15; });
    SetCurrentOperationContext(&context);
    EXPECT_EQ(TruncateErrno(kRowBytes, 1), EINTR);
    ClearCurrentOperationContext();
    EXPECT_NE(last_text_.find("Operation interrupted " + segment()->GetFileName()),
              std::string::npos)
        << last_text_;
  }
  ExpectTheNextWriterFinishes();
}

// A size record of 0 that the stripes contradict is stale: growing the file must not cut the
// stripes to 0.
TEST_F(CodedSegmentTruncateTest, AStaleEmptyRecordDoesNotCostTheData) {
  const testing::PlainFileSetup setup = ExistingFile("stale", Layout(false));
  const std::optional<int64_t> id = metadata_.Lookup(MetadataService::kRootId, "stale");
  ASSERT_TRUE(id.has_value());
  metadata_.SetStorageLayout(Layout(false));
  const std::string bytes = Pattern(kRowBytes + 5000, 5);
  metadata_.LayCodedFile(&cluster_, kVolumeUuid, *id, bytes);
  OpenFile(setup);
  // The segment's record says empty; the stripes hold the data.
  SegmentFileSizeRecord record = segment()->GetFileSizeRecord();
  record.set_logical_size_in_bytes(0);
  segment()->SetFileSizeRecord(record);
  const int64_t new_size = 2 * kRowBytes;
  testing::LogCapture log;
  ASSERT_EQ(TruncateErrno(new_size, 3), 0) << last_text_;
  EXPECT_EQ(log.Count("found data on the stripes of a segment recorded empty"), 1);
  std::string expected = bytes;
  expected.resize(static_cast<size_t>(new_size), '\0');
  EXPECT_EQ(ReadsBack(expected), "");
  EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), expected,
                                        Geometry(false)),
            "");
}

}  // namespace coded_segment_truncate_test
}  // namespace kelvane
