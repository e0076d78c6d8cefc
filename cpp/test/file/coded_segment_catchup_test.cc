// The catch-up of a 4+2 coded file's outdated stripes over six stand-in devices (one per
// stripe), asked through the plain file as the maintenance calls ask: a stripe whose device was
// away during writes, and one that missed a truncate, get their rows back and are committed
// with the others; a lost stripe asked for is refused before anything is sent; another
// client's lease makes it a no-op.
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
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
#include "standin/storage_service.h"
#include "testing/scoped_option.h"
#include "threads/mutex.h"

namespace kelvane {
namespace coded_segment_catchup_test {

using standin::MetadataService;
using standin::StorageCluster;

using namespace testing::coded_geometry;

std::string Pattern(int64_t size, int32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((i * 137 + seed * 31 + i / 4091) & 0xff);
  }
  return bytes;
}

class CodedSegmentCatchUpTest : public testing::CodedSegmentFixture {
 protected:
  static MetadataService::StorageLayout Layout() { return CodedLayout(); }
  static testing::CodedGeometry Geometry() { return CodedGeometryWithKey(); }
  void TearDown() override {
    for (int64_t device = 1; device <= kN; ++device) cluster_.SetDown(device, false);
    CodedSegmentFixture::TearDown();
  }
  // The device of `stripe` refuses `proc` with `error` until the faults are cleared.
  void Refuse(int32_t stripe, int32_t proc, pbrpc::ErrorType error) {
    StorageCluster::Fault fault;
    fault.device_id = DeviceOf(stripe);
    fault.proc_id = proc;
    fault.error_type = error;
    fault.count = -1;
    cluster_.AddFault(fault);
  }
  void WriteAndFlush(int64_t offset, const std::string& bytes) {
    for (int64_t done = 0; done < static_cast<int64_t>(bytes.size()); done += 40000) {
      const std::string piece = bytes.substr(static_cast<size_t>(done), 40000);
      ASSERT_EQ(Write(offset + done, piece), static_cast<int64_t>(piece.size())) << last_exception();
    }
    file()->Flush(true);
  }
  // The errno of what the catch-up threw (0: none, -1: not a POSIX failure), its text and
  // erasure-coding code in last_text_ and last_code_.
  int32_t CatchUpErrno(std::vector<int32_t> stripes) {
    last_text_.clear();
    last_code_ = -1;
    try {
      file()->CatchUp(0, &stripes);
    } catch (const EcErrorException& e) {
      last_text_ = e.what();
      last_code_ = e.ec_error();
      return e.posix_errno();
    } catch (const PosixErrorException& e) {
      last_text_ = e.what();
      return e.posix_errno();
    } catch (const std::exception& e) {
      last_text_ = e.what();
      return -1;
    }
    return 0;
  }
  // Every stripe holds its part and the parity of `expected`, one commit id for all, and the
  // file reads back without the caught-up stripe's two neighbours in the row.
  void ExpectNothingLost(const testing::PlainFileSetup& setup, const std::string& expected,
                         int32_t caught_up) {
    EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), expected, Geometry()),
              "");
    ASSERT_EQ(CloseFile(), "");
    OpenFile(setup);
    std::set<int32_t> lost;
    for (int32_t s = 0; s < kN && lost.size() < 2; ++s) {
      if (s != caught_up) lost.insert(s);
    }
    EXPECT_EQ(ReadsBack(expected, lost), "");
  }

  std::string last_text_;
  int32_t last_code_ = -1;
};

// A device that refused the writes of a file, the file closed, the device answering again.
TEST_F(CodedSegmentCatchUpTest, AStripeThatMissedWritesIsCaughtUpAndCommittedWithTheOthers) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  const testing::PlainFileSetup setup = ExistingFile("missed-writes", Layout());
  OpenFile(setup);
  const std::string first = Pattern(kRowBytes + 5 * kB, 1);
  WriteAndFlush(0, first);
  ASSERT_EQ(CloseFile(), "");
  OpenFile(setup);
  // An overwrite of the first row and a new row, both without stripe 2.
  Refuse(2, StorageCluster::kWriteProcId, pbrpc::UNGRACEFULLY_CLOSED);
  const std::string second = Pattern(2 * kRowBytes, 2);
  WriteAndFlush(kB, second);
  ASSERT_EQ(CloseFile(), "");
  cluster_.ClearFaults();
  std::string expected = first;
  expected.resize(static_cast<size_t>(kB + second.size()));
  expected.replace(kB, second.size(), second);

  OpenFile(setup);
  segment()->UpdateEcState();
  ASSERT_EQ(state()->GetStripeHealth(2), StripeHealth::OUTDATED) << state()->DebugString();
  const size_t updates_before = metadata_.update_file_size_requests().size();
  const int64_t caught_up_before = GetErasureCodingMetrics().catchedup_segments.Get();
  ASSERT_EQ(CatchUpErrno({2}), 0) << last_text_;
  EXPECT_EQ(state()->GetStripeHealth(2), StripeHealth::HEALTHY) << state()->DebugString();
  EXPECT_TRUE(state()->IsStripeUpToDate(2));
  EXPECT_EQ(GetErasureCodingMetrics().catchedup_segments.Get(), caught_up_before + 1);
  // Nothing more to do: a second call sends nothing and counts nothing.
  cluster_.ClearRequests();
  ASSERT_EQ(CatchUpErrno({2}), 0) << last_text_;
  EXPECT_EQ(cluster_.requests(StorageCluster::kWriteProcId).size(), 0u);
  EXPECT_EQ(GetErasureCodingMetrics().catchedup_segments.Get(), caught_up_before + 1);
  // The next size update tells the metadata service.
  WriteAndFlush(0, expected.substr(0, kB));
  bool reported = false;
  const std::vector<pbrpc::UpdateFileSizeRequest> sent = metadata_.update_file_size_requests();
  for (size_t i = updates_before; i < sent.size(); ++i) {
    for (int64_t offset : sent[i].ec_catchup_record().catched_up_segment_offsets()) {
      reported |= offset == 0;
    }
  }
  EXPECT_TRUE(reported);
  ExpectNothingLost(setup, expected, 2);
}

// A stripe a truncate could not cut keeps the old epoch: it is reset and rebuilt.
TEST_F(CodedSegmentCatchUpTest, AStripeThatMissedATruncateIsResetAndRebuilt) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  const testing::PlainFileSetup setup = ExistingFile("missed-truncate", Layout());
  OpenFile(setup);
  const std::string bytes = Pattern(2 * kRowBytes + 3 * kB, 3);
  WriteAndFlush(0, bytes);
  Refuse(5, StorageCluster::kTruncateProcId, pbrpc::COMMIT_ID_MISMATCH);
  const int64_t new_size = kRowBytes + 2 * kB + 99;
  file()->Truncate(new_size, int64_t{7});
  ASSERT_EQ(CloseFile(), "");
  cluster_.ClearFaults();

  OpenFile(setup);
  segment()->UpdateEcState();
  ASSERT_EQ(state()->GetStripeHealth(5), StripeHealth::OUTDATED) << state()->DebugString();
  cluster_.ClearRequests();
  ASSERT_EQ(CatchUpErrno({5}), 0) << last_text_;
  EXPECT_EQ(state()->GetStripeHealth(5), StripeHealth::HEALTHY) << state()->DebugString();
  EXPECT_EQ(cluster_.SizeRecord(DeviceOf(5), StripeFileId(0, 5)).truncate_epoch(), 7);
  ExpectNothingLost(setup, bytes.substr(0, static_cast<size_t>(new_size)), 5);
}

TEST_F(CodedSegmentCatchUpTest, ALostStripeAskedForIsRefusedBeforeAnythingIsSent) {
  const testing::PlainFileSetup setup = ExistingFile("lost-asked", Layout());
  OpenFile(setup);
  WriteAndFlush(0, Pattern(kRowBytes, 4));
  state()->MarkLost(1);
  state()->MarkOutdated(3);
  cluster_.ClearRequests();
  EXPECT_EQ(CatchUpErrno({3, 1}), EAGAIN);
  EXPECT_EQ(last_code_, EcErrorException::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE);
  EXPECT_EQ(last_text_, "Stripe 1 of file " + segment()->GetFileName() + " is unavailable or lost");
  for (const int32_t proc : {StorageCluster::kTruncateProcId, StorageCluster::kWriteProcId}) {
    EXPECT_EQ(cluster_.requests(proc).size(), 0u) << proc;
  }
  EXPECT_EQ(state()->GetStripeHealth(3), StripeHealth::OUTDATED);
  // Numbers outside the segment are the caller's mistake, not the process's end.
  for (const int32_t wrong : {-1, kN}) {
    EXPECT_EQ(CatchUpErrno({wrong}), EINVAL) << wrong << " " << last_text_;
  }
}

TEST_F(CodedSegmentCatchUpTest, AnotherClientsLeaseMakesItANoOp) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  const testing::PlainFileSetup setup = ExistingFile("leased-elsewhere", Layout());
  OpenFile(setup);
  const std::string bytes = Pattern(kRowBytes, 5);
  WriteAndFlush(0, bytes);
  ASSERT_EQ(CloseFile(), "");
  OpenFile(setup);
  Refuse(0, StorageCluster::kWriteProcId, pbrpc::UNGRACEFULLY_CLOSED);
  WriteAndFlush(0, Pattern(kB, 6));
  ASSERT_EQ(CloseFile(), "");
  cluster_.ClearFaults();
  OpenFile(setup);
  segment()->UpdateEcState();
  ASSERT_EQ(state()->GetStripeHealth(0), StripeHealth::OUTDATED) << state()->DebugString();
  osd::Lock lease;
  lease.set_owner_id("other-client/1:1");
  lease.set_offset(0);
  lease.set_length(-1);
  lease.set_exclusive(true);
  lease.set_lock_namespace(osd::Lock::EC_LEASE);
  for (int32_t s = 0; s < kN; ++s) cluster_.PutLock(DeviceOf(s), StripeFileId(0, s), lease);
  cluster_.ClearRequests();
  EXPECT_EQ(CatchUpErrno({0}), 0) << last_text_;
  EXPECT_EQ(state()->GetStripeHealth(0), StripeHealth::OUTDATED);
  for (const int32_t proc : {StorageCluster::kTruncateProcId, StorageCluster::kWriteProcId}) {
    EXPECT_EQ(cluster_.requests(proc).size(), 0u) << proc;
  }
  for (int32_t s = 0; s < kN; ++s) cluster_.ClearLocks(DeviceOf(s), StripeFileId(0, s));
}

// A catch-up asked for while the same client writes other rows of the segment (and the
// periodic write-back runs) runs or is told to come back; the writes and the rebuilt rows
// both end on the devices.
TEST_F(CodedSegmentCatchUpTest, ACatchUpRacingWritesLosesNeitherTheirBytesNorTheRebuiltRows) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  const testing::PlainFileSetup setup = ExistingFile("racing", Layout());
  OpenFile(setup);
  const std::string first = Pattern(2 * kRowBytes, 7);
  WriteAndFlush(0, first);
  ASSERT_EQ(CloseFile(), "");
  OpenFile(setup);
  Refuse(3, StorageCluster::kWriteProcId, pbrpc::UNGRACEFULLY_CLOSED);
  const std::string overwrite = Pattern(kRowBytes + 3 * kB, 8);
  WriteAndFlush(2 * kB, overwrite);
  ASSERT_EQ(CloseFile(), "");
  cluster_.ClearFaults();
  std::string expected = first;
  expected.replace(2 * kB, overwrite.size(), overwrite);

  OpenFile(setup);
  segment()->UpdateEcState();
  ASSERT_EQ(state()->GetStripeHealth(3), StripeHealth::OUTDATED) << state()->DebugString();
  const std::string later = Pattern(3 * kRowBytes, 9);
  std::string written;
  std::thread writer([&] {
    for (int64_t done = 0; done < static_cast<int64_t>(later.size()); done += 20000) {
      const std::string piece = later.substr(static_cast<size_t>(done), 20000);
      if (Write(2 * kRowBytes + done, piece) != static_cast<int64_t>(piece.size())) {
        written = "write at " + std::to_string(done) + ": " + last_exception();
        return;
      }
    }
  });
  int32_t caught_up = CatchUpErrno({3});
  writer.join();
  ASSERT_EQ(written, "");
  file()->Flush(true);
  // While the writer holds the lease the catch-up is told to come back (EAGAIN); the flush
  // gave the lease back. The writer's own preparation may have caught the stripe up already.
  if (caught_up == EAGAIN) caught_up = CatchUpErrno({3});
  EXPECT_EQ(caught_up, 0) << last_text_;
  EXPECT_TRUE(state()->IsStripeUpToDate(3)) << state()->DebugString();
  ExpectNothingLost(setup, expected + later, 3);
}

}  // namespace coded_segment_catchup_test
}  // namespace kelvane
