// The consistency check of a 4+2 coded file over six stand-in devices (one per stripe): blocks
// scrambled at rest together with their CRCs (as a faulty writer leaves them, so that only a
// comparison with the other stripes finds them) are found, the stripes that hold them are
// rebuilt when the redundancy allows it and the devices hold the right bytes again; a segment
// without findings is classified; the check on first access disables a corrupt stripe.
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/cached_object.h"
#include "ec/ec_options.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coded_stripe_check.h"
#include "file/coding_row.h"
#include "file/file_options.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "io/file_stripe.h"
#include "standin/storage_service.h"
#include "testing/scoped_option.h"
#include "threads/mutex.h"

namespace kelvane {
namespace coded_segment_consistency_test {

using standin::MetadataService;
using standin::StorageCluster;

constexpr int32_t kK = 4;
constexpr int32_t kM = 2;
constexpr int32_t kN = kK + kM;
constexpr int32_t kB = 4096;
constexpr int32_t kBlockRows = 8;
constexpr int64_t kObject = kBlockRows * kB;
constexpr int64_t kRowBytes = kK * kObject;
constexpr int64_t kSegment = 16 * kRowBytes;
constexpr int32_t kNoErrno = 9999;

std::string Pattern(int64_t size, int32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((i * 131 + seed * 29 + i / 4093) & 0xff);
  }
  return bytes;
}

// A place in a stripe file: object (row) and block in it.
struct Spot {
  int32_t stripe;
  int64_t row;
  int32_t block;
};

class CodedSegmentConsistencyTest : public testing::PlainFileFixture {
 protected:
  static MetadataService::StorageLayout Layout() {
    MetadataService::StorageLayout layout = testing::MakeLayout(1, kSegment, kK, 1, kObject, kB);
    layout.segments[0].code_stripe_count = kM;
    layout.segments[0].required_code_stripe_writes = 1;
    layout.ec_version = 2;
    return layout;
  }
  static testing::CodedGeometry Geometry() {
    testing::CodedGeometry geometry;
    geometry.k = kK;
    geometry.m = kM;
    geometry.block_size = kB;
    geometry.object_size = kObject;
    return geometry;
  }
  void TearDown() override {
    cluster_.ClearFaults();
    for (int32_t s = 0; s < kN; ++s) cluster_.SetDown(DeviceOf(s), false);
    if (file() != nullptr) {
      EXPECT_EQ(CloseFile(), "");
    }
  }
  CodedSegment* segment() {
    ReaderLock lock(file()->layout_lock_for_testing());
    FileSegment* found = file()->FindSegment(0).second;
    if (found == nullptr) return nullptr;
    return dynamic_cast<CodedSegment*>(found->base_segment());
  }
  EcStateHolder* state() { return segment()->ec_state_holder(); }
  int64_t DeviceOf(int32_t stripe) const { return StripeDevices(0, stripe).at(0); }
  std::vector<int64_t> Devices() const {
    std::vector<int64_t> devices;
    for (int32_t s = 0; s < kN; ++s) devices.push_back(DeviceOf(s));
    return devices;
  }
  std::vector<std::string> StripeFiles() const {
    std::vector<std::string> files;
    for (int32_t s = 0; s < kN; ++s) files.push_back(StripeFileId(0, s));
    return files;
  }
  // Writes `bytes` in `flushes` parts, each flushed (each flush commits once).
  void WriteAndFlush(const std::string& bytes, int32_t flushes = 1) {
    const int64_t part = static_cast<int64_t>(bytes.size()) / flushes + 1;
    for (int64_t done = 0; done < static_cast<int64_t>(bytes.size()); done += part) {
      const std::string piece = bytes.substr(static_cast<size_t>(done), static_cast<size_t>(part));
      ASSERT_EQ(Write(done, piece), static_cast<int64_t>(piece.size())) << last_exception();
      file()->Flush(true);
    }
  }
  void Scramble(const Spot& spot) {
    ASSERT_TRUE(cluster_.ScrambleBlock(DeviceOf(spot.stripe), StripeFileId(0, spot.stripe),
                                       spot.row, spot.block, pbrpc::OnDiskFormat::CRC_32C, kB))
        << spot.stripe << " " << spot.row << " " << spot.block;
  }
  // The check as the attribute asks for it (versions and time from the file); the outcome's
  // errno, code and text.
  struct Outcome {
    int32_t error = 0;
    int32_t code = -1;
    std::string text;
  };
  template <typename Check>
  static Outcome Run(const Check& check) {
    Outcome outcome;
    try {
      check();
      outcome.text = "returned normally";
    } catch (const EcErrorException& e) {
      outcome.error = e.posix_errno();
      outcome.code = e.ec_error();
      outcome.text = e.what();
    } catch (const PosixErrorException& e) {
      outcome.error = e.posix_errno();
      outcome.text = e.what();
    } catch (const std::exception& e) {
      outcome.error = -1;
      outcome.text = e.what();
    }
    return outcome;
  }
  Outcome CheckFile() {
    return Run([this] { file()->CheckConsistencyAndRepair(0); });
  }
  Outcome CheckSegment(int64_t modification_time, const std::vector<int64_t>& versions) {
    return Run([&] { segment()->CheckConsistencyAndRepair(modification_time, versions); });
  }
  // Empty when the file reads back as `expected` with the devices of `lost` answering that
  // they lack the stripe.
  std::string ReadsBack(const std::string& expected, const std::set<int32_t>& lost) {
    for (int32_t s : lost) {
      StorageCluster::Fault fault;
      fault.device_id = DeviceOf(s);
      fault.count = -1;
      fault.error_type = pbrpc::ENTITY_NOT_FOUND;
      cluster_.AddFault(fault);
    }
    std::string got;
    const int64_t size = static_cast<int64_t>(expected.size());
    const int64_t result = Read(0, size, &got);
    cluster_.ClearFaults();
    if (result != size) return "read " + std::to_string(result) + " " + last_exception();
    if (got != expected) return "the bytes differ";
    return "";
  }
};

// Three rows and a part of a fourth, whose data end inside a block.
const int64_t kFileBytes = 3 * kRowBytes + 2 * kObject + 3 * kB + 17;

// The row's own question, asked with different guesses on a row whose stripe 1 was scrambled.
TEST_F(CodedSegmentConsistencyTest, ARowNamesTheGuessedStripesItsOthersRebuildDifferently) {
  const testing::PlainFileSetup setup = ExistingFile("question", Layout());
  OpenFile(setup);
  const std::string bytes = Pattern(kFileBytes, 1);
  WriteAndFlush(bytes);
  ASSERT_EQ(CloseFile(), "");
  // Row 3 holds the partial block: stripe 3 ends inside its block row 4 there.
  Scramble({1, 3, 2});
  OpenFile(setup);
  std::string got;
  ASSERT_EQ(Read(0, 10, &got), 10) << last_exception();
  CodedSegment* coded = segment();
  const int64_t size = coded->GetFileSizeRecord().logical_size_in_bytes();
  ASSERT_EQ(size, kFileBytes);
  MutexLock flush_free(coded->segment_mutex());
  coded->DropCachedObjects();
  CodingRowHolder row = coded->coding_row_manager()->GetOrCreateLockedCodingRowForRepair(
      3, AccessPattern::kSequential, "check");
  std::vector<FileStripe*> stripes;
  for (int32_t s = 0; s < kN; ++s) stripes.push_back(coded->stripe(s));
  std::vector<int32_t> failed;
  row->LoadForRepair(size, stripes, &failed);
  ASSERT_TRUE(failed.empty());
  struct Case {
    const char* name;
    std::set<int32_t> erasures;
    std::vector<int32_t> not_compared;
    std::set<int32_t> expected;
  };
  const Case cases[] = {
      {"nothing guessed: nothing decoded", {}, {}, {}},
      {"both parities decoded with the scrambled stripe among the others", {4, 5}, {}, {4, 5}},
      {"the scrambled stripe guessed with a parity", {1, 4}, {}, {1}},
      {"the scrambled stripe guessed but not compared", {1, 4}, {1}, {}},
      {"a stripe whose data end inside a block, with the scrambled one", {1, 3}, {}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row->GetInconsistentStripes(c.erasures, c.not_compared, size), c.expected);
  }
  // With m stripes away nothing is left to check against; with one the check runs.
  state()->MarkLost(0);
  EXPECT_EQ(row->GetInconsistentStripes({1, 4}, {0}, size), std::set<int32_t>({1}));
  state()->MarkLost(3);
  try {
    row->GetInconsistentStripes({1, 4}, {}, size);
    ADD_FAILURE() << "no exception";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EAGAIN);
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    EXPECT_NE(std::string(e.what()).find(": too many stripes unavailable for consistency check"),
              std::string::npos)
        << e.what();
  }
  row.Release();
}

}  // namespace coded_segment_consistency_test
}  // namespace kelvane
