// The rebuild of whole stripes of a 4+2 coded file over six stand-in devices (one per stripe),
// asked through the plain file as the maintenance calls ask: a stripe file its device lost is
// emptied and refilled from the others, and nothing is lost; requests the segment cannot carry
// out are refused before any stripe is reset.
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
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "standin/coded_stripe_check.h"
#include "standin/storage_service.h"
#include "testing/scoped_option.h"
#include "threads/mutex.h"

namespace kelvane {
namespace coded_segment_rebuild_test {

using standin::MetadataService;
using standin::StorageCluster;

using namespace testing::coded_geometry;

std::string Pattern(int64_t size, int32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((i * 139 + seed * 37 + i / 4079) & 0xff);
  }
  return bytes;
}

class CodedSegmentRebuildTest : public testing::CodedSegmentFixture {
 protected:
  static MetadataService::StorageLayout Layout() { return CodedLayout(); }
  static testing::CodedGeometry Geometry() { return CodedGeometryWithKey(); }
  void WriteAndFlush(const std::string& bytes) {
    for (int64_t done = 0; done < static_cast<int64_t>(bytes.size()); done += 40000) {
      const std::string piece = bytes.substr(static_cast<size_t>(done), 40000);
      ASSERT_EQ(Write(done, piece), static_cast<int64_t>(piece.size())) << last_exception();
    }
    file()->Flush(true);
  }
  // The errno of what the rebuild threw (0: none, -1: not a POSIX failure); its text and
  // erasure-coding code in last_text_ and last_code_.
  int32_t RebuildErrno(int64_t mask) {
    last_text_.clear();
    last_code_ = -1;
    try {
      file()->RebuildStripes(0, mask);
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

  std::string last_text_;
  int32_t last_code_ = -1;
};

// A device lost the stripe file (wiped, or replaced by an empty one): the rebuilt stripe holds
// its part again, proven by reading without two other stripes.
TEST_F(CodedSegmentRebuildTest, ALostStripeFileIsRebuiltAndNothingIsLost) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  for (const int32_t stripe : {1, 4}) {
    SCOPED_TRACE("stripe " + std::to_string(stripe));
    const testing::PlainFileSetup setup = ExistingFile("wiped-" + std::to_string(stripe), Layout());
    OpenFile(setup);
    const std::string bytes = Pattern(2 * kRowBytes + 3 * kB + 17, stripe);
    WriteAndFlush(bytes);
    ASSERT_EQ(CloseFile(), "");
    cluster_.LoseFile(DeviceOf(stripe), StripeFileId(0, stripe));
    OpenFile(setup);
    cluster_.ClearRequests();
    ASSERT_EQ(RebuildErrno(StripeMask({stripe})), 0) << last_text_;
    EXPECT_EQ(cluster_.requests(StorageCluster::kResetFileForEcRebuildProcId).size(), 1u);
    EXPECT_TRUE(state()->IsStripeUpToDate(stripe)) << state()->DebugString();
    EXPECT_FALSE(segment()->repair_in_progress()->load());
    EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry()), "");
    ASSERT_EQ(CloseFile(), "");
    OpenFile(setup);
    std::set<int32_t> others;
    for (int32_t s = 0; s < kN && others.size() < 2; ++s) {
      if (s != stripe) others.insert(s);
    }
    EXPECT_EQ(ReadsBack(bytes, others), "");
    ASSERT_EQ(CloseFile(), "");
  }
}

TEST_F(CodedSegmentRebuildTest, RequestsTheSegmentCannotCarryOutResetNothing) {
  const testing::PlainFileSetup setup = ExistingFile("refused", Layout());
  OpenFile(setup);
  WriteAndFlush(Pattern(kRowBytes + 100, 9));
  struct Case {
    const char* name;
    int64_t mask;
    int32_t error;
    int32_t code;
  };
  const Case cases[] = {
      {"three stripes with two parities", StripeMask({0, 2, 5}), EIO,
       EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE},
      {"a stripe past the segment", StripeMask({kN}), EINVAL, -1},
      {"a negative mask", -1, EINVAL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.ClearRequests();
    EXPECT_EQ(RebuildErrno(c.mask), c.error) << last_text_;
    EXPECT_EQ(last_code_, c.code) << last_text_;
    EXPECT_EQ(cluster_.requests(StorageCluster::kResetFileForEcRebuildProcId).size(), 0u);
  }
  // A reset the device answers as lost ends the rebuild with errno 1.
  StorageCluster::Fault lost;
  lost.device_id = DeviceOf(3);
  lost.proc_id = StorageCluster::kResetFileForEcRebuildProcId;
  lost.error_type = pbrpc::ENTITY_NOT_FOUND;
  lost.count = -1;
  cluster_.AddFault(lost);
  EXPECT_EQ(RebuildErrno(StripeMask({3})), EPERM) << last_text_;
  EXPECT_EQ(last_code_, EcErrorException::REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE);
  EXPECT_NE(last_text_.find("Could not truncate stripe 3 for rebuild on file "), std::string::npos)
      << last_text_;
  EXPECT_FALSE(segment()->repair_in_progress()->load());
}

TEST_F(CodedSegmentRebuildTest, AReadOnlyHandleIsRefusedAndANeverWrittenSegmentNeedsNothing) {
  testing::PlainFileSetup written = ExistingFile("read-only", Layout());
  OpenFile(written);
  WriteAndFlush(Pattern(kRowBytes, 10));
  ASSERT_EQ(CloseFile(), "");
  written.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
  OpenFile(written);
  cluster_.ClearRequests();
  EXPECT_EQ(RebuildErrno(StripeMask({2})), EPERM) << last_text_;
  EXPECT_EQ(last_text_, "Trying to write on a read-only file handle.");
  EXPECT_EQ(cluster_.requests(StorageCluster::kResetFileForEcRebuildProcId).size(), 0u);
  ASSERT_EQ(CloseFile(), "");

  testing::PlainFileSetup empty;
  empty.layout = Layout();
  OpenFile(empty);
  cluster_.ClearRequests();
  EXPECT_EQ(RebuildErrno(StripeMask({0, 5})), 0) << last_text_;
  EXPECT_EQ(cluster_.requests(StorageCluster::kResetFileForEcRebuildProcId).size(), 0u);
}

// A rebuild asked for while the same client writes later rows (and the periodic write-back
// runs) runs or is told to come back; both the rebuilt stripe and the writes end on the
// devices.
TEST_F(CodedSegmentRebuildTest, ARebuildRacingWritesLosesNothing) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  const testing::PlainFileSetup setup = ExistingFile("racing", Layout());
  OpenFile(setup);
  const std::string first = Pattern(2 * kRowBytes, 11);
  WriteAndFlush(first);
  ASSERT_EQ(CloseFile(), "");
  cluster_.LoseFile(DeviceOf(2), StripeFileId(0, 2));
  OpenFile(setup);
  const std::string later = Pattern(3 * kRowBytes, 12);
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
  int32_t rebuilt = RebuildErrno(StripeMask({2}));
  writer.join();
  ASSERT_EQ(written, "");
  file()->Flush(true);
  // While the writer holds the lease the rebuild is told to come back (EAGAIN); the flush gave
  // the lease back.
  if (rebuilt == EAGAIN) rebuilt = RebuildErrno(StripeMask({2}));
  EXPECT_EQ(rebuilt, 0) << last_text_;
  EXPECT_TRUE(state()->IsStripeUpToDate(2)) << state()->DebugString();
  EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), first + later,
                                        Geometry()),
            "");
}

}  // namespace coded_segment_rebuild_test
}  // namespace kelvane
