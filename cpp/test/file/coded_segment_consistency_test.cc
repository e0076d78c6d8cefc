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
#include "file/coded_segment_fixture.h"
#include "file/coded_test_geometry.h"
#include "file/coding_row.h"
#include "file/file_options.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "io/file_stripe.h"
#include "standin/coded_stripe_check.h"
#include "standin/storage_service.h"
#include "testing/scoped_option.h"
#include "threads/mutex.h"

namespace kelvane {
namespace coded_segment_consistency_test {

using standin::MetadataService;
using standin::StorageCluster;

using namespace testing::coded_geometry;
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

class CodedSegmentConsistencyTest : public testing::CodedSegmentFixture {
 protected:
  static MetadataService::StorageLayout Layout() { return CodedLayout(); }
  static testing::CodedGeometry Geometry() { return CodedGeometryWithKey(); }
  void TearDown() override {
    for (int32_t s = 0; s < kN; ++s) cluster_.SetDown(DeviceOf(s), false);
    CodedSegmentFixture::TearDown();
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
  // The state holder is looked up before segment_mutex_: the lookup takes the file's layout
  // lock, which comes first.
  EcStateHolder* const holder = coded->ec_state_holder();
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
  holder->MarkLost(0);
  EXPECT_EQ(row->GetInconsistentStripes({1, 4}, {0}, size), std::set<int32_t>({1}));
  holder->MarkLost(3);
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

// Corrupt stripes within the redundancy are rebuilt and the devices hold the right bytes
// again; more than the redundancy is reported and nothing is rebuilt.
TEST_F(CodedSegmentConsistencyTest, ScrambledStripesAreFoundAndRepairedWithinTheRedundancy) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  // Every device answers each lease request, but on a loaded machine the answers may come
  // further apart than the negotiation's window after the first: wait for them.
  testing::ScopedOption<int> patient(&kEcEstimatedRoundTripTimeMs, 60000);
  struct Case {
    const char* name;
    std::vector<Spot> scrambled;
    int32_t error;
    int32_t code;
    std::string text;  // what the outcome's text holds
    bool repaired;
  };
  const Case cases[] = {
      {"a data block", {{1, 0, 0}}, kNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
       " successfully. Inconsistent stripes: 1.", true},
      {"a parity block of the partial row", {{5, 3, 3}}, kNoErrno,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
       " successfully. Inconsistent stripes: 5.", true},
      {"two stripes in two rows", {{3, 1, 4}, {1, 0, 7}}, kNoErrno,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
       " successfully. Inconsistent stripes: 1,3.", true},
      {"three stripes in three rows", {{0, 0, 1}, {2, 1, 0}, {4, 2, 5}}, kNoErrno,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
       " failed. Inconsistent stripes: 0,2,4. File needs manual inspection. ", false},
      {"two stripes of one row", {{0, 1, 1}, {4, 1, 1}}, kNoErrno,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
       " has too many corrupt stripes", false},
  };
  int32_t seed = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::PlainFileSetup setup = ExistingFile("scrambled-" + std::to_string(seed), Layout());
    OpenFile(setup);
    const std::string bytes = Pattern(kFileBytes, seed++);
    WriteAndFlush(bytes);
    ASSERT_EQ(CloseFile(), "");
    for (const Spot& spot : c.scrambled) Scramble(spot);
    OpenFile(setup);
    ErasureCodingMetrics& metrics = GetErasureCodingMetrics();
    const int64_t repaired = metrics.consistency_repaired.Get();
    const int64_t unable = metrics.consistency_unable_to_repair.Get();
    const int64_t executed = metrics.consistency_executed.Get();
    cluster_.ClearRequests();
    const Outcome outcome = CheckFile();
    EXPECT_EQ(outcome.error, c.error) << outcome.text;
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    EXPECT_NE(outcome.text.find(c.text), std::string::npos) << outcome.text;
    EXPECT_EQ(metrics.consistency_executed.Get(), executed + 1);
    EXPECT_FALSE(segment()->repair_in_progress()->load());
    if (c.repaired) {
      EXPECT_EQ(outcome.text.rfind("EC consistency check repaired " + segment()->GetFileName() +
                                       "#0 successfully.",
                                   0),
                0u)
          << outcome.text;
      EXPECT_EQ(metrics.consistency_repaired.Get(), repaired + 1);
      EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry()),
                "");
      ASSERT_EQ(CloseFile(), "");
      OpenFile(setup);
      // A second check finds nothing: the file was never regenerated.
      const Outcome again = CheckFile();
      EXPECT_EQ(again.code, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED) << again.text;
      // The rebuilt stripes carry the file: read without two others.
      std::set<int32_t> away;
      for (int32_t s = 0; s < kN && away.size() < 2; ++s) {
        bool scrambled = false;
        for (const Spot& spot : c.scrambled) scrambled = scrambled || spot.stripe == s;
        if (!scrambled) away.insert(s);
      }
      EXPECT_EQ(ReadsBack(bytes, away), "");
    } else {
      EXPECT_EQ(metrics.consistency_repaired.Get(), repaired);
      if (c.scrambled.size() == 3) {
        EXPECT_EQ(metrics.consistency_unable_to_repair.Get(), unable + 1);
      }
      EXPECT_EQ(cluster_.requests(StorageCluster::kResetFileForEcRebuildProcId).size(), 0u);
      EXPECT_EQ(cluster_.requests(StorageCluster::kWriteProcId).size(), 0u);
    }
    ASSERT_EQ(CloseFile(), "");
  }
}

// A segment in which nothing is found is classified by its regenerated stripes, its commits
// and its modification time; nothing is written.
TEST_F(CodedSegmentConsistencyTest, ASegmentWithoutFindingsIsClassified) {
  const int32_t install = kInstallTimestamp17582S.Get();
  struct Case {
    const char* name;
    int32_t flushes;                      // commits of the writer
    std::vector<int64_t> versions;        // replica-set versions from the layout
    std::set<int32_t> fixed;              // stripes whose state says regenerate_truncate_zero false
    int64_t modification_time;
    int32_t code;
    std::string text;
  };
  const Case cases[] = {
      {"nothing regenerated", 2, {1, 1, 1, 1, 1, 1}, {}, install + 10,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED, " was not regenerated. Skipping"},
      {"regenerated stripes, every stripe fixed", 2, {1, 2, 1, 2, 1, 1}, {0, 1, 2, 3, 4, 5},
       install + 10,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED, " was not regenerated. Skipping"},
      {"one regenerated on a segment committed once", 1, {1, 1, 1, 1, 3, 1}, {}, install + 10,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
       " does not show inconsistency and number of regenerated stripes is less than number of "
       "parity stripes. Skipping"},
      {"one regenerated, not modified since", 2, {2, 1, 1, 1, 1, 1}, {}, install - 10,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
       " does not show inconsistency and wasn't modified after bug was introduced. Skipping"},
      {"one regenerated, modified since", 2, {2, 1, 1, 1, 1, 1}, {}, install + 10,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED, ". Unclear result"},
      {"two regenerated", 3, {1, 2, 1, 2, 1, 1}, {}, install + 10,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED, ". Unclear result"},
  };
  int32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::PlainFileSetup setup = ExistingFile("classified-" + std::to_string(seed), Layout());
    OpenFile(setup);
    WriteAndFlush(Pattern(kFileBytes, seed++), c.flushes);
    ASSERT_EQ(CloseFile(), "");
    for (int32_t s = 0; s < kN; ++s) {
      const std::optional<bool> value =
          c.fixed.contains(s) ? std::optional<bool>(false) : std::nullopt;
      ASSERT_TRUE(cluster_.SetRegenerateTruncateZero(DeviceOf(s), StripeFileId(0, s), value));
    }
    OpenFile(setup);
    std::string got;
    ASSERT_EQ(Read(0, 10, &got), 10) << last_exception();
    if (c.flushes == 1) {
      ASSERT_EQ(state()->GetCurrentCommitId(), 1);
    }
    cluster_.ClearRequests();
    const Outcome outcome = CheckSegment(c.modification_time, c.versions);
    EXPECT_EQ(outcome.error, kNoErrno) << outcome.text;
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    EXPECT_NE(outcome.text.find(segment()->GetFileName() + "#0" + c.text), std::string::npos)
        << outcome.text;
    EXPECT_EQ(cluster_.requests(StorageCluster::kResetFileForEcRebuildProcId).size(), 0u);
    EXPECT_EQ(cluster_.requests(StorageCluster::kWriteProcId).size(), 0u);
    ASSERT_EQ(CloseFile(), "");
  }
}

// What the check cannot judge is answered without a verdict, and never ends the process.
TEST_F(CodedSegmentConsistencyTest, ChecksThatCannotRunSayWhy) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  const testing::PlainFileSetup empty = ExistingFile("empty", Layout());
  OpenFile(empty);
  ASSERT_EQ(Write(0, "x"), 1) << last_exception();
  ASSERT_NO_THROW(file()->Truncate(int64_t{0}, int64_t{1}));
  file()->Flush(true);
  Outcome outcome = CheckFile();
  EXPECT_EQ(outcome.code, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED) << outcome.text;
  EXPECT_NE(outcome.text.find(" as file is too small"), std::string::npos) << outcome.text;
  ASSERT_EQ(CloseFile(), "");

  const testing::PlainFileSetup setup = ExistingFile("cannot-run", Layout());
  OpenFile(setup);
  WriteAndFlush(Pattern(kFileBytes, 30));
  // Replica-set versions that do not name every stripe come from a broken layout.
  for (const std::vector<int64_t>& versions :
       {std::vector<int64_t>{}, std::vector<int64_t>{1, 1, 1, 1, 1}, std::vector<int64_t>(7, 2)}) {
    outcome = CheckSegment(0, versions);
    EXPECT_EQ(outcome.error, EIO) << outcome.text;
    EXPECT_EQ(outcome.code, -1) << outcome.text;
  }
  // A device down when the file is opened: come back later, before anything is read.
  ASSERT_EQ(CloseFile(), "");
  cluster_.SetDown(DeviceOf(2), true);
  OpenFile(setup);
  cluster_.ClearRequests();
  outcome = CheckFile();
  EXPECT_EQ(cluster_.requests(StorageCluster::kReadProcId).size(), 0u);
  EXPECT_EQ(outcome.error, EAGAIN) << outcome.text;
  EXPECT_EQ(outcome.code, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY) << outcome.text;
  EXPECT_NE(outcome.text.find("Skipping consistency check for "), std::string::npos)
      << outcome.text;
  cluster_.SetDown(DeviceOf(2), false);
}

// With the check on first access a scrambled stripe is disabled when the file is first read;
// the read rebuilds its bytes from the others, and the stripe's rebuild refills it. The check
// of sparse files alone looks only at rows a data stripe holds no version of: none here.
TEST_F(CodedSegmentConsistencyTest, TheFirstAccessDisablesACorruptStripe) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  for (const bool all_rows : {true, false}) {
    SCOPED_TRACE(all_rows ? "every row" : "sparse rows only");
    testing::ScopedOption<bool> on_first_access(&kEnableEcConsistencyCheckOnFirstAccess, all_rows);
    testing::ScopedOption<bool> sparse(&kEnableEcConsistencyCheckOfSparseFiles, !all_rows);
    const testing::PlainFileSetup setup =
        ExistingFile(all_rows ? "first-access" : "first-access-sparse", Layout());
    OpenFile(setup);
    const std::string bytes = Pattern(kFileBytes, all_rows ? 40 : 41);
    WriteAndFlush(bytes);
    ASSERT_EQ(CloseFile(), "");
    Scramble({2, 1, 6});
    OpenFile(setup);
    std::string got;
    const int64_t size = static_cast<int64_t>(bytes.size());
    ASSERT_EQ(Read(0, size, &got), size) << last_exception();
    // Unchecked, the scrambled block reaches the reader: no CRC tells it.
    EXPECT_EQ(got == bytes, all_rows);
    EXPECT_EQ(state()->IsStripeOutdated(2), all_rows) << state()->DebugString();
    for (int32_t s = 0; s < kN; ++s) {
      if (s != 2) {
        EXPECT_TRUE(state()->IsStripeUpToDate(s)) << s << " " << state()->DebugString();
      }
    }
    if (all_rows) {
      EXPECT_EQ(state()->GetNumObjectCommitIdsForStripe(2), 0) << state()->DebugString();
      ASSERT_NO_THROW(file()->RebuildStripes(0, int64_t{1} << 2));
      EXPECT_TRUE(state()->IsStripeUpToDate(2)) << state()->DebugString();
      EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry()),
                "");
    }
    ASSERT_EQ(CloseFile(), "");
  }
}

// A stripe the check on first access disabled stays disabled when the stripes' states are
// fetched again (the devices still call it current), and reads keep rebuilding its bytes from
// the others, until a rebuild or a catch-up empties and refills it; nothing is lost. Found
// under the writer's lease, it is emptied on its device at once.
TEST_F(CodedSegmentConsistencyTest, AStripeTheFirstAccessDisabledStaysDisabledUntilRefilled) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  testing::ScopedOption<bool> on_first_access(&kEnableEcConsistencyCheckOnFirstAccess, true);
  struct Case {
    const char* name;
    bool found_by_write;  // else by a read, without the lease
    bool refilled_by_rebuild;  // else by a catch-up
  };
  const Case cases[] = {
      {"found by a read, rebuilt", false, true},
      {"found by a read, caught up", false, false},
      {"found by the write preparation, rebuilt", true, true},
  };
  int32_t seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::PlainFileSetup setup = ExistingFile("disabled-" + std::to_string(seed), Layout());
    OpenFile(setup);
    const std::string bytes = Pattern(kFileBytes, seed++);
    const int64_t size = static_cast<int64_t>(bytes.size());
    WriteAndFlush(bytes);
    ASSERT_EQ(CloseFile(), "");
    Scramble({2, 1, 6});
    OpenFile(setup);
    std::string got;
    if (c.found_by_write) {
      // The same bytes again: the preparation for the write checks the segment.
      ASSERT_EQ(Write(0, bytes.substr(0, kB)), kB) << last_exception();
      file()->Flush(true);
      // The device itself says that the stripe must be rebuilt.
      EXPECT_EQ(cluster_.EcState(DeviceOf(2), StripeFileId(0, 2)).commit_id(), 0);
      EXPECT_EQ(cluster_.EcState(DeviceOf(2), StripeFileId(0, 2)).object_commit_ids_size(), 0);
    } else {
      ASSERT_EQ(Read(0, size, &got), size) << last_exception();
      EXPECT_TRUE(got == bytes);
    }
    ASSERT_TRUE(state()->IsStripeOutdated(2)) << state()->DebugString();
    // Fresh states from every device, and the stripes' caches gone: the scrambled block must
    // not come back.
    segment()->UpdateEcState();
    EXPECT_TRUE(state()->IsStripeOutdated(2)) << state()->DebugString();
    {
      CodedSegment* coded = segment();
      MutexLock lock(coded->segment_mutex());
      coded->DropCachedObjects();
    }
    got.clear();
    ASSERT_EQ(Read(0, size, &got), size) << last_exception();
    EXPECT_TRUE(got == bytes);
    if (c.refilled_by_rebuild) {
      ASSERT_NO_THROW(file()->RebuildStripes(0, int64_t{1} << 2));
    } else {
      std::vector<int32_t> report;
      ASSERT_NO_THROW(file()->CatchUp(0, &report));
    }
    EXPECT_TRUE(state()->IsStripeUpToDate(2)) << state()->DebugString();
    // Refilled, it is the devices' state that counts again.
    segment()->UpdateEcState();
    EXPECT_TRUE(state()->IsStripeUpToDate(2)) << state()->DebugString();
    EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry()),
              "");
    ASSERT_EQ(CloseFile(), "");
    // Read with two other stripes away, the refilled stripe carries its share.
    OpenFile(setup);
    EXPECT_EQ(ReadsBack(bytes, {0, 4}), "");
    ASSERT_EQ(CloseFile(), "");
  }
}

// The check on first access runs once per open of the segment: neither the write after a
// read nor a read that first repairs the segment through the write preparation checks again.
// Every check reads the last row of the parity stripes, which these accesses never need.
TEST_F(CodedSegmentConsistencyTest, TheFirstAccessCheckRunsOncePerOpen) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  testing::ScopedOption<bool> on_first_access(&kEnableEcConsistencyCheckOnFirstAccess, true);
  const int64_t last_row = kFileBytes / kRowBytes;
  auto parity_reads_of_last_row = [&] {
    int32_t count = 0;
    for (const StorageCluster::Request& r : cluster_.requests()) {
      if (r.device_id != DeviceOf(kK) && r.device_id != DeviceOf(kK + 1)) continue;
      if ((r.proc_id == StorageCluster::kReadProcId &&
           r.request.read_request().object_number() == last_row) ||
          (r.proc_id == StorageCluster::kInconsistentReadProcId &&
           r.request.inconsistent_read_request().object_number() == last_row)) {
        ++count;
      }
    }
    return count;
  };
  const testing::PlainFileSetup setup = ExistingFile("once", Layout());
  OpenFile(setup);
  const std::string bytes = Pattern(kFileBytes, 80);
  WriteAndFlush(bytes);
  ASSERT_EQ(CloseFile(), "");

  // A read, then a write of the same bytes.
  OpenFile(setup);
  cluster_.ClearRequests();
  std::string got;
  ASSERT_EQ(Read(0, 10, &got), 10) << last_exception();
  const int32_t one_check = parity_reads_of_last_row();
  ASSERT_GT(one_check, 0);
  cluster_.ClearRequests();
  ASSERT_EQ(Write(0, bytes.substr(0, kB)), kB) << last_exception();
  file()->Flush(true);
  EXPECT_EQ(parity_reads_of_last_row(), 0);
  ASSERT_EQ(CloseFile(), "");

  // Three stripes left closed ungracefully: too few readable stripes, so the read first
  // prepares the segment for writing, which recommits them.
  for (int32_t s = 0; s <= kM; ++s) {
    osd::EcState left = cluster_.EcState(DeviceOf(s), StripeFileId(0, s));
    left.set_ungracefully_closed(true);
    cluster_.SetEcState(DeviceOf(s), StripeFileId(0, s), left);
  }
  OpenFile(setup);
  cluster_.ClearRequests();
  got.clear();
  ASSERT_EQ(Read(0, 10, &got), 10) << last_exception();
  EXPECT_EQ(got, bytes.substr(0, 10));
  EXPECT_FALSE(cluster_.requests(StorageCluster::kCommitEcStateProcId).empty());
  EXPECT_EQ(parity_reads_of_last_row(), one_check);
  EXPECT_EQ(ReadsBack(bytes), "");
}

// A stripe whose versions do not reach as far as the segment's size asks is incomplete: it is
// counted, reset and rebuilt with the check's repair.
TEST_F(CodedSegmentConsistencyTest, AnIncompleteStripeIsRebuilt) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  const testing::PlainFileSetup setup = ExistingFile("incomplete", Layout());
  OpenFile(setup);
  const std::string bytes = Pattern(kFileBytes, 60);
  WriteAndFlush(bytes);
  ASSERT_EQ(CloseFile(), "");
  osd::EcState cut = cluster_.EcState(DeviceOf(4), StripeFileId(0, 4));
  ASSERT_EQ(cut.object_commit_ids_size(), 4);
  cut.mutable_object_commit_ids()->RemoveLast();
  cluster_.SetEcState(DeviceOf(4), StripeFileId(0, 4), cut);
  OpenFile(setup);
  std::string got;
  ASSERT_EQ(Read(0, 10, &got), 10) << last_exception();
  ErasureCodingMetrics& metrics = GetErasureCodingMetrics();
  const int64_t incomplete = metrics.consistency_found_incomplete_stripe.Get();
  const Outcome outcome = CheckFile();
  EXPECT_EQ(outcome.code, EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED) << outcome.text;
  EXPECT_NE(outcome.text.find(" successfully. Inconsistent stripes: 4."), std::string::npos)
      << outcome.text;
  EXPECT_EQ(metrics.consistency_found_incomplete_stripe.Get(), incomplete + 1);
  EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry()), "");
}

// The attribute asks the real check of every coded segment and says its verdict: a repair in
// the check's own words, a skip never as a success.
TEST_F(CodedSegmentConsistencyTest, TheAttributeReportsTheVerdictOfEachSegment) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  const testing::PlainFileSetup setup = ExistingFile("attribute", Layout());
  OpenFile(setup);
  const std::string bytes = Pattern(kFileBytes, 50);
  WriteAndFlush(bytes);
  ASSERT_EQ(CloseFile(), "");
  Scramble({3, 2, 0});
  OpenFile(setup);
  std::string got;
  ASSERT_EQ(Read(0, 10, &got), 10) << last_exception();
  const std::string name = segment()->GetFileName();
  std::string value;
  ASSERT_TRUE(file()->GetClientXattr("kelvane.ec_check_consistency", &value));
  EXPECT_EQ(value, "Segment at offset 0: EC consistency check repaired " + name +
                       "#0 successfully. Inconsistent stripes: 3.");
  EXPECT_EQ(testing::CheckStoredStripes(cluster_, Devices(), StripeFiles(), bytes, Geometry()), "");
  value.clear();
  ASSERT_TRUE(file()->GetClientXattr("kelvane.ec_check_consistency", &value));
  EXPECT_EQ(value, "Segment at offset 0: check skipped: File " + name +
                       "#0 was not regenerated. Skipping");
}

}  // namespace coded_segment_consistency_test
}  // namespace kelvane
