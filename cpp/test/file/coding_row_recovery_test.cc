// The recovery engine of coding rows on a 4+2 file laid on six stand-in devices by the
// stand-in (parity computed there with the erasure-code library): every two-stripe erasure
// pattern rebuilds the stored blocks, contradicting code words are refused, the effective
// erasure lists of repairs, recovery into a caller's buffer and the write-back of repairs.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/cached_object.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coded_test_geometry.h"
#include "file/coding_row.h"
#include "file/coding_row_manager.h"
#include "file/file_options.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "testing/log_capture.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace coding_row_recovery_test {

using standin::StorageCluster;

using namespace testing::coded_geometry;

class CodingRowRecoveryTest : public testing::PlainFileFixture {
 protected:
  static standin::MetadataService::StorageLayout Layout() {
    standin::MetadataService::StorageLayout layout =
        testing::MakeLayout(1, kSegment, kK, 1, kObject, kB);
    layout.segments[0].code_stripe_count = kM;
    layout.segments[0].required_code_stripe_writes = 1;
    layout.ec_version = 2;
    return layout;
  }
  void SetUp() override {
    testing::PlainFileSetup setup = ExistingFile("laid", Layout());
    const std::optional<int64_t> id = metadata_.Lookup(standin::MetadataService::kRootId, "laid");
    ASSERT_TRUE(id.has_value());
    std::string bytes(static_cast<size_t>(kSize), '\0');
    for (int64_t i = 0; i < kSize; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 5000);
    metadata_.SetStorageLayout(Layout());
    metadata_.LayCodedFile(&cluster_, kVolumeUuid, *id, bytes);
    OpenFile(setup);
    ASSERT_NE(segment(), nullptr);
    segment()->EnsureReadable(/*throw_if_unreadable=*/true);
  }
  void TearDown() override {
    row_.Release();
    cluster_.ClearFaults();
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

  // Row 0, locked, with every stripe's object loaded.
  CodingRow* LoadedRow() {
    row_ = segment()->coding_row_manager()->GetOrCreateLockedCodingRowForRepair(
        0, AccessPattern::kSequential, segment()->lease_holder()->GetLockOwnerId());
    std::vector<int32_t> erasures;
    row_->LoadStripesToCache(0, kObject, 0, kN, &erasures);
    EXPECT_TRUE(erasures.empty());
    return row_.get();
  }
  // The stored block of a stripe, zero-padded to the block size.
  std::string StoredBlock(int32_t stripe, int32_t block_row) {
    const std::optional<StorageCluster::StoredBlock> block =
        cluster_.Block(stripe + 1, StripeFileId(0, stripe), 0, block_row);
    std::string bytes = block.has_value() ? block->data : std::string();
    bytes.resize(kB, '\0');
    return bytes;
  }
  // Installs fresh stripe states with these healths (commit id 1), replacing the held ones.
  void InstallHealths(const std::vector<StripeHealth>& healths) {
    state()->Reset();
    auto states = std::make_unique<StripeStates>(kN);
    for (int32_t s = 0; s < kN; ++s) {
      (*states)[s].health = healths[s];
      (*states)[s].ec_state.set_commit_id(healths[s] == StripeHealth::UNKNOWN ? 0 : 1);
      (*states)[s].ec_state.set_dirty(false);
      // Both rows of the laid file, committed at 1.
      if (healths[s] != StripeHealth::UNKNOWN) {
        (*states)[s].ec_state.add_object_commit_ids(1);
        (*states)[s].ec_state.add_object_commit_ids(1);
      }
    }
    state()->Update(&states);
  }

  // A row and a half: the second row's last block row is partly filled.
  static constexpr int64_t kSize = kRowBytes + kRowBytes / 2 + 1234;
  CodingRowHolder row_;
};

TEST_F(CodingRowRecoveryTest, EveryTwoStripeErasurePatternRebuildsTheStoredBlocks) {
  CodingRow* row = LoadedRow();
  const int32_t block_rows = static_cast<int32_t>(kObject / kB);
  int patterns = 0;
  for (int32_t a = 0; a < kN; ++a) {
    for (int32_t b = a + 1; b < kN; ++b) {
      SCOPED_TRACE("erased " + std::to_string(a) + "," + std::to_string(b));
      ++patterns;
      int delivered = 0;
      int differing = 0;
      row->RecoverBlocks(kSize, {a, b}, {a, b}, 0, block_rows - 1, /*verify=*/true,
                         [&](int32_t stripe, int32_t block_row, bool is_padding_block,
                             char* data, int64_t length) {
                           ++delivered;
                           EXPECT_FALSE(is_padding_block);
                           EXPECT_EQ(length, kB);
                           if (std::memcmp(data, StoredBlock(stripe, block_row).data(), kB) != 0) {
                             ++differing;
                           }
                         });
      EXPECT_EQ(delivered, 2 * block_rows);
      EXPECT_EQ(differing, 0);
    }
  }
  EXPECT_EQ(patterns, 15);
  // An empty range reads nothing and delivers nothing.
  int calls = 0;
  row->RecoverBlocks(kSize, {1}, {1}, 3, 2, false,
                     [&](int32_t, int32_t, bool, char*, int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST_F(CodingRowRecoveryTest, ACodeWordThatContradictsItselfIsRefusedAndCounted) {
  CodingRow* row = LoadedRow();
  // Stripe 0's cached block 2 no longer matches what the parity was computed over.
  const std::string garbage(kB, 'g');
  row->GetCachedObject(0)->WriteRaw(2, garbage.data(), kB, /*is_volatile=*/true, false);
  CounterMetric& inconsistent = GetErasureCodingMetrics().inconsistent_erasure_coding;
  const int64_t before = inconsistent.Get();
  testing::LogCapture log;
  try {
    // Erasures [1]: stripes 0 and 1 are decoded, and 0 is checked against its cached block.
    row->RecoverBlocks(kSize, {1}, {1}, 0, 7, /*verify=*/true,
                       [](int32_t, int32_t, bool, char*, int64_t) {});
    ADD_FAILURE() << "an inconsistent code word was accepted";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EPERM);
    EXPECT_EQ(e.ec_error(), EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
    EXPECT_NE(std::string(e.what()).find("Failed to verify block 2 of object 0 of stripe 0. "
                                         "Run EC consistency check on file."),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(inconsistent.Get(), before + 1);
  EXPECT_EQ(log.Count(" has inconsistent erasure code. Failed to verify block 2"), 1);
}

TEST_F(CodingRowRecoveryTest, SurvivorsMissingFromTheCacheAreErasedNotFatal) {
  // A row whose survivors were never loaded: each missing block counts as an erasure, and with
  // more than m of them the recovery fails for now instead of ending the process.
  row_ = segment()->coding_row_manager()->GetOrCreateLockedCodingRowForRepair(
      0, AccessPattern::kSequential, segment()->lease_holder()->GetLockOwnerId());
  CounterMetric& broken = GetErasureCodingMetrics().broken_recovery_inputs;
  const int64_t before = broken.Get();
  testing::LogCapture log;
  try {
    row_->RecoverBlocks(kSize, {1}, {1}, 0, 0, /*verify=*/false,
                        [](int32_t, int32_t, bool, char*, int64_t) {
                          ADD_FAILURE() << "a block was delivered";
                        });
    ADD_FAILURE() << "a recovery without survivors succeeded";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EAGAIN) << e.what();
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  EXPECT_GE(broken.Get(), before + 1);
  EXPECT_GE(log.Count("Preloading existing data for recoverToVolatile failed on file "), 1);
  // Loaded, the same row recovers.
  std::vector<int32_t> erasures;
  row_->LoadStripesToCache(0, kObject, 0, kN, &erasures);
  int differing = 0;
  row_->RecoverBlocks(kSize, {1}, {1}, 0, 0, false,
                      [&](int32_t stripe, int32_t block_row, bool, char* data, int64_t) {
                        if (std::memcmp(data, StoredBlock(stripe, block_row).data(), kB) != 0) {
                          ++differing;
                        }
                      });
  EXPECT_EQ(differing, 0);
}

TEST_F(CodingRowRecoveryTest, EffectiveErasuresAddTheUnusableStripes) {
  CodingRow* row = LoadedRow();
  using H = StripeHealth;
  struct Case {
    const char* name;
    std::vector<StripeHealth> healths;
    std::vector<int32_t> to_recover;
    int32_t error;  // 0: none
    EcErrorException::EcErrorCode code;
    std::vector<int32_t> result;
  };
  const Case cases[] = {
      {"one outdated", {H::HEALTHY, H::HEALTHY, H::OUTDATED, H::HEALTHY, H::HEALTHY, H::HEALTHY},
       {0}, 0, EcErrorException::NO_EC_ERROR, {0, 2}},
      {"outdated and lost", {H::HEALTHY, H::HEALTHY, H::OUTDATED, H::LOST, H::HEALTHY, H::HEALTHY},
       {0}, EIO, EcErrorException::TOO_MANY_STRIPES_LOST, {}},
      {"outdated and unknown",
       {H::HEALTHY, H::HEALTHY, H::OUTDATED, H::UNKNOWN, H::HEALTHY, H::HEALTHY}, {0}, EAGAIN,
       EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, {}},
      {"many asked, none unusable", std::vector<StripeHealth>(kN, H::HEALTHY), {4, 0, 2}, 0,
       EcErrorException::NO_EC_ERROR, {4, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHealths(c.healths);
    try {
      EXPECT_EQ(row->GetEffectiveErasures(c.to_recover), c.result);
      EXPECT_EQ(c.error, 0);
    } catch (const EcErrorException& e) {
      EXPECT_EQ(e.posix_errno(), c.error) << e.what();
      EXPECT_EQ(e.ec_error(), c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find("Aborting RecoverRow of row 0 on file "),
                std::string::npos);
    }
  }
}

TEST_F(CodingRowRecoveryTest, RecoverToBufferRebuildsOneRangeOfOneStripe) {
  CodingRow* row = LoadedRow();
  std::string buffer(kB, 'x');
  // Inside one block of data stripe 1.
  EXPECT_EQ(row->RecoverToBuffer(1, 3 * kB + 100, 500, buffer.data()), 500);
  EXPECT_EQ(buffer.substr(0, 500), StoredBlock(1, 3).substr(100, 500));
  // Parity stripes and ranges behind a stripe's data hold nothing to recover.
  EXPECT_EQ(row->RecoverToBuffer(kK, 0, kB, buffer.data()), 0);
  row_.Release();
  row_ = segment()->coding_row_manager()->GetOrCreateLockedCodingRowForRepair(
      1, AccessPattern::kSequential, segment()->lease_holder()->GetLockOwnerId());
  std::vector<int32_t> erasures;
  row_->LoadStripesToCache(0, kObject, 0, kN, &erasures);
  // Row 1 holds half a row and 1234 bytes: stripe 0's data end inside block row 4.
  EXPECT_EQ(row_->RecoverToBuffer(0, 7 * kB, kB, buffer.data()), 0);
  // With three stripes unusable nothing can be rebuilt.
  for (int32_t s : {0, 2, 4}) state()->MarkLost(s);
  testing::LogCapture log;
  EXPECT_EQ(row_->RecoverToBuffer(1, 0, kB, buffer.data()), -1);
  EXPECT_EQ(log.Count("RecoverToBuffer failed on row 1 of file "), 1);
}

TEST_F(CodingRowRecoveryTest, ARepairWhoseStripeCannotBeWrittenFailsByTheStripesHealth) {
  const EcLeaseReference lease = segment()->EnsureWriteable();
  struct Case {
    const char* name;
    pbrpc::ErrorType refusal;
    int32_t error;
    bool says_try_again;
  };
  const Case cases[] = {{"device error", pbrpc::IO_ERROR, EAGAIN, true},
                        {"stripe gone", pbrpc::ENTITY_NOT_FOUND, EPERM, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodingRow* row = LoadedRow();
    const std::unordered_set<int32_t> repaired = row->RepairRow(kSize, {1}, {1});
    EXPECT_EQ(repaired, (std::unordered_set<int32_t>{1}));
    StorageCluster::Fault fault;
    fault.device_id = 2;
    fault.proc_id = StorageCluster::kWriteProcId;
    fault.count = -1;
    fault.error_type = c.refusal;
    cluster_.AddFault(fault);
    try {
      row->WriteBackAfterRepair(1, repaired, {1}, {1}, {1, 5});
      ADD_FAILURE() << "a failed repair was accepted";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(e.posix_errno(), c.error) << e.what();
      EXPECT_EQ(e.ec_error(), EcErrorException::INCOMPLETE_REPAIR);
      const std::string text = e.what();
      EXPECT_NE(text.find("Not all of the requested stripes (1) repaired on row 0 of file "),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(". effective erasures (1,5)"), std::string::npos) << text;
      EXPECT_EQ(text.find("Make sure all devices are available an try again.") != std::string::npos,
                c.says_try_again)
          << text;
    }
    // The unwritten repair leaves nothing dirty behind.
    EXPECT_FALSE(row->GetCachedObject(1)->UpdateDirtyFlag());
    cluster_.ClearFaults();
    row_.Release();
    InstallHealths(std::vector<StripeHealth>(kN, StripeHealth::HEALTHY));
  }
}

// The attempt itself fails (here reading its results: a stripe written while its state went
// LOST meanwhile leaves too few stripes that count): nothing tells which stripes hold the
// repair, so every repaired stripe counts as failed and keeps no dirty data; a stripe that had
// to succeed fails the repair, one that did not comes back in the list.
TEST_F(CodingRowRecoveryTest, AWriteBackAttemptThatThrowsCountsEveryRepairedStripeFailed) {
  const EcLeaseReference lease = segment()->EnsureWriteable();
  struct Case {
    const char* name;
    std::vector<int32_t> must_succeed;
    bool throws;
  };
  const Case cases[] = {{"the stripe had to succeed", {1}, true},
                        {"the stripe was repaired along", {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodingRow* row = LoadedRow();
    const std::unordered_set<int32_t> repaired = row->RepairRow(kSize, {1}, {1});
    ASSERT_EQ(repaired, (std::unordered_set<int32_t>{1}));
    ASSERT_TRUE(row->GetCachedObject(1)->UpdateDirtyFlag());
    state()->MarkLost(1);
    testing::LogCapture log;
    std::vector<int32_t> failed;
    try {
      failed = row->WriteBackAfterRepair(1, repaired, {1}, c.must_succeed, {1});
      EXPECT_FALSE(c.throws) << "a repair that had to succeed was accepted";
    } catch (const EcErrorException& e) {
      EXPECT_TRUE(c.throws) << e.what();
      EXPECT_EQ(e.posix_errno(), EPERM) << e.what();
      EXPECT_EQ(e.ec_error(), EcErrorException::INCOMPLETE_REPAIR) << e.what();
      EXPECT_NE(std::string(e.what()).find("Not all of the requested stripes (1) repaired on row 0"),
                std::string::npos)
          << e.what();
    }
    if (!c.throws) {
      EXPECT_EQ(failed, std::vector<int32_t>{1});
    }
    EXPECT_EQ(log.Count("Write-back of repaired row 0 of "), 1);
    EXPECT_FALSE(row->GetCachedObject(1)->UpdateDirtyFlag());
    row_.Release();
    InstallHealths(std::vector<StripeHealth>(kN, StripeHealth::HEALTHY));
  }
}

}  // namespace coding_row_recovery_test
}  // namespace kelvane
