// The maintenance calls of single rows and whole segments of a 4+2 coded file over six
// stand-in devices (one per stripe), asked through the plain file as the Java services ask:
// the rebuild state (also while another client holds the lease), the size validation, the
// rebuild of one row's objects, and the conversion of a row coded with the legacy encrypted
// zero blocks.
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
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
namespace coded_segment_maintenance_test {

using standin::MetadataService;
using standin::StorageCluster;

using namespace testing::coded_geometry;
constexpr char kKey[] = "0123456789abcdefghijklmnopqrstuv";

std::string Pattern(int64_t size, int32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((i * 139 + seed * 37 + i / 4079) & 0xff);
  }
  return bytes;
}

class CodedSegmentMaintenanceTest : public testing::CodedSegmentFixture {
 protected:
  static MetadataService::StorageLayout Layout(bool encrypted = false) {
    return CodedLayout(encrypted ? kKey : "");
  }
  static testing::CodedGeometry Geometry(bool encrypted = false) {
    return CodedGeometryWithKey(encrypted ? kKey : "");
  }
  // Every stripe file of the segment locked by another client's lease.
  void LeaseElsewhere() {
    osd::Lock lease;
    lease.set_owner_id("other-client/1:1");
    lease.set_offset(0);
    lease.set_length(-1);
    lease.set_exclusive(true);
    lease.set_lock_namespace(osd::Lock::EC_LEASE);
    for (int32_t s = 0; s < kN; ++s) cluster_.PutLock(DeviceOf(s), StripeFileId(0, s), lease);
  }
  // The device of `stripe` refuses `proc` with UNGRACEFULLY_CLOSED until the faults are
  // cleared: the stripe misses the writes.
  void Refuse(int32_t stripe, uint32_t proc) {
    StorageCluster::Fault fault;
    fault.device_id = DeviceOf(stripe);
    fault.proc_id = proc;
    fault.error_type = pbrpc::UNGRACEFULLY_CLOSED;
    fault.count = -1;
    cluster_.AddFault(fault);
  }
  void LeaseBack() {
    for (int32_t s = 0; s < kN; ++s) cluster_.ClearLocks(DeviceOf(s), StripeFileId(0, s));
  }
  void WriteAndFlush(const std::string& bytes) {
    for (int64_t done = 0; done < static_cast<int64_t>(bytes.size()); done += 40000) {
      const std::string piece = bytes.substr(static_cast<size_t>(done), 40000);
      ASSERT_EQ(Write(done, piece), static_cast<int64_t>(piece.size())) << last_exception();
    }
    file()->Flush(true);
  }
  // The errno of what `call` threw (0: none, -1: not a POSIX failure); its text and
  // erasure-coding code in last_text_ and last_code_.
  template <typename Call>
  int32_t ErrnoOf(Call&& call) {
    last_text_.clear();
    last_code_ = -1;
    try {
      call();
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

TEST_F(CodedSegmentMaintenanceTest, TheRebuildStateListsTheUsableStripesAlsoUnderAnotherLease) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  const testing::PlainFileSetup setup = ExistingFile("rebuild-state", Layout());
  OpenFile(setup);
  WriteAndFlush(Pattern(kRowBytes + 10, 1));
  ASSERT_EQ(CloseFile(), "");
  struct Case {
    const char* name;
    int32_t away;  // a stripe whose device does not answer, or -1
    bool leased_elsewhere;
    std::vector<int32_t> healthy;
  };
  const Case cases[] = {
      {"all devices answer", -1, false, {0, 1, 2, 3, 4, 5}},
      {"one device away", 3, false, {0, 1, 2, 4, 5}},
      {"another client holds the lease", -1, true, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.away >= 0) {
      StorageCluster::Fault away;
      away.device_id = DeviceOf(c.away);
      away.error_type = pbrpc::IO_ERROR;
      away.count = -1;
      cluster_.AddFault(away);
    }
    if (c.leased_elsewhere) LeaseElsewhere();
    OpenFile(setup);
    jni::EcRebuildState state;
    ASSERT_EQ(ErrnoOf([&] { file()->GetRebuildState(0, &state); }), 0) << last_text_;
    EXPECT_EQ(state.required_number_of_stripes(), kK);
    EXPECT_EQ(std::vector<int32_t>(state.healthy_stripes().begin(), state.healthy_stripes().end()),
              c.healthy);
    EXPECT_EQ(state.has_has_unavailable_stripes(), c.away >= 0);
    cluster_.ClearFaults();
    LeaseBack();
    ASSERT_EQ(CloseFile(), "");
  }
}

TEST_F(CodedSegmentMaintenanceTest, TheSizeIsValidatedAndLeftAloneUnderAnotherLease) {
  const testing::PlainFileSetup setup = ExistingFile("validated", Layout());
  OpenFile(setup);
  const int64_t size = kRowBytes + 3 * kB + 5;
  WriteAndFlush(Pattern(size, 2));
  EXPECT_EQ(file()->ValidateFileSize(), size);
  ASSERT_EQ(CloseFile(), "");
  LeaseElsewhere();
  OpenFile(setup);
  cluster_.ClearRequests();
  EXPECT_EQ(ErrnoOf([&] { file()->ValidateFileSize(); }), 0) << last_text_;
  EXPECT_EQ(cluster_.requests(StorageCluster::kCommitEcStateProcId).size(), 0u);
  LeaseBack();
}

// A block of stripe 1 changed at rest together with its CRC: the row's rebuild on that stripe
// writes the row's bytes back; a row never written changes nothing.
TEST_F(CodedSegmentMaintenanceTest, ARowsObjectsAreRebuiltOnTheGivenStripes) {
  const testing::PlainFileSetup setup = ExistingFile("row-rebuilt", Layout());
  OpenFile(setup);
  const std::string bytes = Pattern(2 * kRowBytes, 3);
  WriteAndFlush(bytes);
  ASSERT_EQ(CloseFile(), "");
  ASSERT_TRUE(cluster_.ScrambleBlock(DeviceOf(1), StripeFileId(0, 1), /*object_no=*/1,
                                     /*block_no=*/2, pbrpc::OnDiskFormat::CRC_32C, kB));
  ASSERT_NE(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry()), "");
  OpenFile(setup);
  cluster_.ClearRequests();
  ASSERT_EQ(ErrnoOf([&] { file()->RebuildObject(0, 5, StripeMask({1})); }), 0) << last_text_;
  EXPECT_EQ(cluster_.requests(StorageCluster::kWriteProcId).size(), 0u);
  ASSERT_EQ(ErrnoOf([&] { file()->RebuildObject(0, 1, StripeMask({1})); }), 0) << last_text_;
  // The rewritten stripe is committed again: no stripe file is left dirty.
  EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry()), "");
  // A stripe that missed a write needs its catch-up first.
  Refuse(4, StorageCluster::kWriteProcId);
  WriteAndFlush(Pattern(kB, 4));
  ASSERT_EQ(state()->GetStripeHealth(4), StripeHealth::OUTDATED) << state()->DebugString();
  EXPECT_EQ(ErrnoOf([&] { file()->RebuildObject(0, 0, StripeMask({1})); }), EPERM) << last_text_;
  EXPECT_EQ(last_text_, "File needs catchup");
}

TEST_F(CodedSegmentMaintenanceTest, ALegacyEncryptedRowIsConvertedAndAPlainFileIsLeftAlone) {
  {
    const testing::PlainFileSetup setup = ExistingFile("plain", Layout());
    OpenFile(setup);
    WriteAndFlush(Pattern(2 * kRowBytes, 4));
    cluster_.ClearRequests();
    int64_t converted = -1;
    ASSERT_EQ(ErrnoOf([&] { converted = file()->ConvertEcEncryption(0); }), 0) << last_text_;
    EXPECT_EQ(converted, 0);
    EXPECT_EQ(cluster_.requests(StorageCluster::kCommitEcStateProcId).size(), 0u);
    EXPECT_EQ(cluster_.requests(StorageCluster::kWriteProcId).size(), 0u);
    ASSERT_EQ(CloseFile(), "");
  }
  // Two full rows, then a block and 100 bytes: in block row 0 of row 2 stripes 2 and 3 hold
  // nothing, and the parity coded them in the legacy form.
  const std::string bytes = Pattern(2 * kRowBytes + kB + 100, 5);
  const testing::PlainFileSetup setup = ExistingFile("legacy", Layout(true));
  const std::optional<int64_t> id = metadata_.Lookup(MetadataService::kRootId, "legacy");
  ASSERT_TRUE(id.has_value());
  metadata_.SetStorageLayout(Layout(true));
  metadata_.LayEncryptedCodedFile(&cluster_, kVolumeUuid, *id, bytes,
                                  {{2, MetadataService::ZeroBlockForm::kLegacy}});
  ASSERT_NE(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry(true)),
            "");
  OpenFile(setup);
  int64_t converted = -1;
  ASSERT_EQ(ErrnoOf([&] { converted = file()->ConvertEcEncryption(0); }), 0) << last_text_;
  EXPECT_EQ(converted, 1);
  EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry(true)),
            "");
  ASSERT_EQ(CloseFile(), "");
  // The converted row reads back without two data stripes, through its new parity.
  OpenFile(setup);
  EXPECT_EQ(ReadsBack(bytes, {0, 1}), "");
}

}  // namespace coded_segment_maintenance_test
}  // namespace kelvane
