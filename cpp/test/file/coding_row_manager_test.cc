// Coding rows of a 4+2 coded file over six stand-in devices, driven through the coding-row
// manager as the write path drives them: the bytes and parity the devices end up with
// (checked against the data placement and an independent encode), the preload of a partial
// overwrite, back pressure, idle write-back, lookups that wait outside the table's lock,
// read references, flush, freeze and close.
#include "file/coded_test_geometry.h"
#include "file/coding_row_manager.h"

#include <isa-l.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/cached_object.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_options.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "testing/gf256_reference.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace kelvane {
namespace coding_row_manager_test {

using standin::MetadataService;
using standin::StorageCluster;

using namespace testing::coded_geometry;

// Byte `offset` of the file, for row contents written and expected.
char PatternByte(int64_t offset, int32_t seed) {
  return static_cast<char>((offset * 131 + seed * 29 + offset / 4093) & 0xff);
}

std::string Pattern(int64_t begin, int64_t size, int32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = PatternByte(begin + i, seed);
  return bytes;
}

class CodingRowManagerTest : public testing::PlainFileFixture {
 protected:
  // A new 4+2 file of `object` bytes per object.
  void OpenNew(bool take_lease = true, int64_t object = kObject) {
    object_ = object;
    testing::PlainFileSetup setup;
    setup.layout = testing::MakeLayout(1, 10 * kK * object, kK, 1, object, kB);
    setup.layout.segments[0].code_stripe_count = kM;
    setup.layout.segments[0].required_code_stripe_writes = 1;
    setup.layout.ec_version = 2;
    OpenFile(setup);
    ASSERT_NE(segment(), nullptr);
    if (take_lease) {
      WriteResponses answers(kN);
      lease_.emplace(segment()->lease_holder()->TryAcquireFastLease(true, &answers));
    }
  }
  void TearDown() override {
    lease_.reset();
    EXPECT_EQ(CloseFile(), "");
  }

  CodedSegment* segment() {
    ReaderLock lock(file()->layout_lock_for_testing());
    FileSegment* found = file()->FindSegment(0).second;
    if (found == nullptr) return nullptr;
    return dynamic_cast<CodedSegment*>(found->base_segment());
  }
  CodingRowManager* manager() { return segment()->coding_row_manager(); }
  std::string owner() { return segment()->lease_holder()->GetLockOwnerId(); }

  CodingRowHolder Row(int64_t row, bool exclusive = false) {
    return manager()->GetOrCreateLockedCodingRow(row, false, exclusive, AccessPattern::kSequential,
                                                 std::nullopt, owner());
  }

  // Writes the pattern's bytes of [offset, offset + size) of the row into its data stripes'
  // objects, where the segment's block placement puts them, and marks them written. With a
  // `file_size`, the block rows the write touches are loaded first, as the segment's writes
  // do: a row retired between two writes has only what it loads.
  void WriteIntoRow(CodingRowHolder* holder, int64_t offset, int64_t size, int32_t seed,
                    std::optional<int64_t> file_size = std::nullopt) {
    if (file_size.has_value()) (*holder)->LoadBlockRowsForWrite(*file_size, Range(offset, size));
    const int64_t row_start = (*holder)->GetObjectNo() * kK * object_;
    const std::string bytes = Pattern(row_start + offset, size, seed);
    for (int64_t done = 0; done < size;) {
      const int64_t at = offset + done;
      const int32_t block_row = static_cast<int32_t>(at / (kK * kB));
      const int32_t stripe = static_cast<int32_t>((at % (kK * kB)) / kB);
      const int64_t in_object = int64_t{block_row} * kB + at % kB;
      const int64_t piece = std::min<int64_t>(size - done, kB - at % kB);
      (*holder)->GetCachedObject(stripe)->Write(in_object, piece, bytes.data() + done, false);
      (*holder)->MarkBlockRowsWritten(stripe, block_row, block_row, (in_object + piece) % kB == 0);
      done += piece;
    }
    holder->MarkDirty();
  }

  // Each stripe's object `row` on its device holds the placement of `row_bytes` (the row's
  // first `row_bytes.size()` bytes) and parity computed here with the erasure-code library.
  void ExpectRowOnDevices(int64_t row, const std::string& row_bytes) {
    const int64_t bytes_in_row = static_cast<int64_t>(row_bytes.size());
    const int64_t block_rows = (bytes_in_row + kK * kB - 1) / (kK * kB);
    std::vector<std::string> stored(kN);
    for (int32_t s = 0; s < kN; ++s) {
      stored[s] = cluster_.Contents(s + 1, StripeFileId(0, s), object_, kB);
      stored[s].resize(static_cast<size_t>((row + 1) * object_), '\0');
    }
    std::vector<uint8_t> matrix(kN * kK);
    std::vector<uint8_t> tables(kK * kM * 32);
    gf_gen_cauchy1_matrix(matrix.data(), kN, kK);
    ec_init_tables(kK, kM, matrix.data() + kK * kK, tables.data());
    for (int64_t j = 0; j < block_rows; ++j) {
      std::vector<std::string> data(kK, std::string(kB, '\0'));
      for (int32_t i = 0; i < kK; ++i) {
        const int64_t from = (j * kK + i) * kB;
        if (from < bytes_in_row) {
          data[i].replace(0, static_cast<size_t>(std::min<int64_t>(kB, bytes_in_row - from)),
                          row_bytes.substr(static_cast<size_t>(from), kB));
        }
        const int64_t at = row * object_ + j * kB;
        EXPECT_EQ(stored[i].substr(static_cast<size_t>(at), kB), data[i])
            << "row " << row << " block row " << j << " data stripe " << i;
      }
      std::vector<std::string> parity(kM, std::string(kB, '\0'));
      uint8_t* in[kK];
      uint8_t* out[kM];
      for (int32_t i = 0; i < kK; ++i) in[i] = reinterpret_cast<uint8_t*>(data[i].data());
      for (int32_t p = 0; p < kM; ++p) out[p] = reinterpret_cast<uint8_t*>(parity[p].data());
      ec_encode_data(kB, kK, kM, tables.data(), in, out);
      for (int32_t p = 0; p < kM; ++p) {
        const int64_t at = row * object_ + j * kB;
        EXPECT_EQ(stored[kK + p].substr(static_cast<size_t>(at), kB), parity[p])
            << "row " << row << " block row " << j << " parity stripe " << p;
      }
    }
  }

  void ExpectCommittedEverywhere(int64_t commit_id) {
    for (int32_t s = 0; s < kN; ++s) {
      const osd::EcState stored = cluster_.EcState(s + 1, StripeFileId(0, s));
      EXPECT_EQ(stored.commit_id(), commit_id) << s;
      EXPECT_FALSE(stored.dirty()) << s;
    }
    EXPECT_FALSE(segment()->ec_state_holder()->NeedsCommit());
    EXPECT_EQ(segment()->ec_state_holder()->GetCurrentCommitId(), commit_id);
  }

  std::optional<EcLeaseReference> lease_;
  int64_t object_ = kObject;
};

TEST_F(CodingRowManagerTest, FlushedRowsHoldThePlacementAndIndependentParityOnTheDevices) {
  OpenNew();
  const int64_t fully_marked = GetErasureCodingMetrics().fully_marked_coding_rows_released.Get();
  {
    CodingRowHolder row = Row(0);
    WriteIntoRow(&row, 0, kRowBytes, 1);
    EXPECT_TRUE(row->IsComplete());
  }
  // A complete row is written back when released; the flush waits for it.
  EXPECT_EQ(GetErasureCodingMetrics().fully_marked_coding_rows_released.Get(), fully_marked + 1);
  const int64_t partial = kK * kB + kK * kB / 2 + 100;  // 1.5 block rows and a bit
  {
    CodingRowHolder row = Row(1);
    WriteIntoRow(&row, 0, partial, 1);
    EXPECT_FALSE(row->IsComplete());
  }
  segment()->Flush();
  EXPECT_FALSE(manager()->HasRows());
  ExpectRowOnDevices(0, Pattern(0, kRowBytes, 1));
  ExpectRowOnDevices(1, Pattern(kRowBytes, partial, 1));
  ExpectCommittedEverywhere(1);
  for (int32_t s = 0; s < kN; ++s) {
    EXPECT_EQ(cluster_.ObjectCommitId(s + 1, StripeFileId(0, s), 0), 1) << s;
    EXPECT_EQ(cluster_.ObjectCommitId(s + 1, StripeFileId(0, s), 1), 1) << s;
  }
  for (const StorageCluster::Request& sent : cluster_.requests(StorageCluster::kWriteProcId)) {
    EXPECT_EQ(sent.request.lock_owner_id(), owner());
  }
}

TEST_F(CodingRowManagerTest, APartialOverwriteOfACommittedRowPreloadsItsBlockRow) {
  OpenNew();
  {
    CodingRowHolder row = Row(0);
    WriteIntoRow(&row, 0, kRowBytes, 1);
  }
  segment()->Flush();
  ExpectCommittedEverywhere(1);
  const size_t reads_before = cluster_.requests(StorageCluster::kReadProcId).size();

  // 4 KiB into the middle of block row 3, on data stripe 2.
  const int64_t offset = 3 * kK * kB + 2 * kB;
  {
    CodingRowHolder row = Row(0);
    const std::vector<int32_t> loaded = row->LoadBlockRowsIfRequired(kRowBytes, Range(offset, kB));
    EXPECT_EQ(loaded, std::vector<int32_t>{3});
    EXPECT_GT(cluster_.requests(StorageCluster::kReadProcId).size(), reads_before);
    // Loaded once: the next write into it loads nothing.
    EXPECT_TRUE(row->LoadBlockRowsIfRequired(kRowBytes, Range(offset + 10, 10)).empty());
    WriteIntoRow(&row, offset, kB, 2);
  }
  segment()->Flush();
  std::string expected = Pattern(0, kRowBytes, 1);
  expected.replace(static_cast<size_t>(offset), kB, Pattern(offset, kB, 2));
  ExpectRowOnDevices(0, expected);
  ExpectCommittedEverywhere(2);
  // Clean data stripes only moved their object commit id.
  for (int32_t s = 0; s < kN; ++s) {
    EXPECT_EQ(cluster_.ObjectCommitId(s + 1, StripeFileId(0, s), 0), 2) << s;
  }
}

TEST_F(CodingRowManagerTest, WithOneOpenRowEachNewRowWritesThePreviousOneBack) {
  testing::ScopedOption<int> one_row(&kMaxOpenCodingRowsPerSegment, 1);
  OpenNew();
  ASSERT_EQ(manager()->max_open_rows(), 1);
  ErasureCodingMetrics& metrics = GetErasureCodingMetrics();
  const int64_t overflows = metrics.overflow_encodes_triggered.Get();
  // The high-water mark starts at what is open now.
  metrics.active_coding_rows.Reset();
  const int64_t active = metrics.active_coding_rows.Get();
  for (int64_t r = 0; r < 3; ++r) {
    CodingRowHolder row = Row(r);
    EXPECT_EQ(manager()->NumberOfRows(), 1u);
    WriteIntoRow(&row, 0, 100, 3);
  }
  EXPECT_EQ(metrics.overflow_encodes_triggered.Get(), overflows + 2);
  EXPECT_EQ(metrics.active_coding_rows.GetMax(), active + 1);
  segment()->Flush();
  for (int64_t r = 0; r < 3; ++r) ExpectRowOnDevices(r, Pattern(r * kRowBytes, 100, 3));
  ExpectCommittedEverywhere(1);
}

TEST_F(CodingRowManagerTest, AWriterWaitingForABusyRowStopsNoOtherRow) {
  OpenNew();
  CodingRowHolder held = Row(0);
  CodingRow* row0 = held.get();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    CodingRowHolder second = Row(0);
    got.store(true);
  });
  // The waiter has its reference (taken under the table's lock) and waits for the row.
  while (row0->GetReferences() < 2) std::this_thread::yield();
  {
    CodingRowHolder other = Row(1);
    EXPECT_TRUE(other);
    EXPECT_EQ(manager()->NumberOfRows(), 2u);
  }
  EXPECT_FALSE(got.load());
  held.Release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(manager()->HasRows()) << "clean rows leave with their last reference";
}

TEST_F(CodingRowManagerTest, ARegisteredReadReferenceKeepsWritersOfItsRowAway) {
  OpenNew();
  std::atomic<bool> written{false};
  std::thread writer;
  {
    CodingRowReadReference reading =
        manager()->MaybeGetLockedCodingRowForRead(2, false, AccessPattern::kRandom, owner());
    EXPECT_TRUE(reading.IsRegistered());
    EXPECT_FALSE(reading);
    writer = std::thread([&] {
      CodingRowHolder row = Row(2);
      written.store(true);
    });
    // Another registered reader of the row upgrades to the locked row meanwhile.
    CodingRowReadReference upgrading =
        manager()->MaybeGetLockedCodingRowForRead(5, false, AccessPattern::kRandom, owner());
    manager()->Upgrade(5, false, false, AccessPattern::kRandom, std::nullopt, owner(), &upgrading);
    EXPECT_TRUE(upgrading);
    EXPECT_EQ(upgrading->GetObjectNo(), 5);
    EXPECT_FALSE(written.load());
  }
  writer.join();
  EXPECT_TRUE(written.load());
  // An open row is handed to a reader locked.
  CodingRowHolder open = Row(7);
  open.Release();
}

TEST_F(CodingRowManagerTest, AnIdleDirtyRowIsWrittenBackAndCommittedByThePeriodicTask) {
  testing::ScopedOption<int> no_idle(&kEcMaxIdleSecsBeforeWriteback, 0);
  testing::ScopedOption<int> no_floor(&kEcMinIdleSecsBeforeWriteback, 0);
  OpenNew();
  ErasureCodingMetrics& metrics = GetErasureCodingMetrics();
  const int64_t idle_writebacks = metrics.async_encode_and_writeback.Get();
  const int64_t commits = metrics.async_commits_triggered.Get();
  CodingRow* released;
  {
    CodingRowHolder row = Row(0);
    WriteIntoRow(&row, 0, 3 * kB, 4);
    released = row.get();
  }
  // A row never released is not idle; this one was released: its stamp is in the past once
  // the clock moved on.
  const int64_t stamp = released->GetLastReleaseMs();
  ASSERT_GT(stamp, 0);
  while (Clock::Get()->GetRealtimeCoarseMillis() <= stamp) std::this_thread::yield();
  manager()->PerformPeriodicEncodeAndWriteback();
  segment()->async_flush_and_commits_in_flight()->WaitForNoReferences();
  EXPECT_EQ(metrics.async_encode_and_writeback.Get(), idle_writebacks + 1);
  EXPECT_EQ(metrics.async_commits_triggered.Get(), commits + 1);
  EXPECT_FALSE(manager()->HasRows());
  ExpectRowOnDevices(0, Pattern(0, 3 * kB, 4));
  ExpectCommittedEverywhere(1);
}

TEST_F(CodingRowManagerTest, FlushWithNothingToDoTakesNoLeaseAndSendsNothing) {
  OpenNew(/*take_lease=*/false);
  const size_t before = cluster_.requests().size();
  segment()->Flush();
  segment()->Sync();
  EXPECT_EQ(cluster_.requests().size(), before);
  EXPECT_FALSE(segment()->lease_holder()->HasLease());
}

TEST_F(CodingRowManagerTest, SyncMakesWhatWasCommittedBeforeItDurable) {
  testing::ScopedOption<int> no_idle(&kEcMaxIdleSecsBeforeWriteback, 0);
  testing::ScopedOption<int> no_floor(&kEcMinIdleSecsBeforeWriteback, 0);
  struct Case {
    const char* name;
    std::function<void()> commit;
  };
  const Case cases[] = {
      {"committed by a flush", [this] { segment()->Flush(); }},
      {"committed by the idle write-back",
       [this] {
         const int64_t commits = GetErasureCodingMetrics().async_commits_triggered.Get();
         while (GetErasureCodingMetrics().async_commits_triggered.Get() == commits) {
           manager()->PerformPeriodicEncodeAndWriteback();
         }
         segment()->async_flush_and_commits_in_flight()->WaitForNoReferences();
       }},
  };
  OpenNew();
  int32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      CodingRowHolder row = Row(0);
      WriteIntoRow(&row, 0, 3 * kB, ++seed);
    }
    c.commit();
    ASSERT_FALSE(segment()->ec_state_holder()->NeedsCommit());
    ASSERT_FALSE(manager()->HasRows());
    cluster_.ClearRequests();
    segment()->Sync();
    EXPECT_EQ(cluster_.requests(StorageCluster::kSyncFileProcId).size(), static_cast<size_t>(kN));
    EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
    EXPECT_TRUE(cluster_.requests(StorageCluster::kCommitEcStateProcId).empty());
    // Synced once: nothing is left to sync.
    cluster_.ClearRequests();
    segment()->Sync();
    EXPECT_TRUE(cluster_.requests(StorageCluster::kSyncFileProcId).empty());
  }
}

TEST_F(CodingRowManagerTest, AnUnusedLeaseIsGivenBackOffThePeriodicTask) {
  OpenNew(/*take_lease=*/false);
  WriteResponses answers(kN);
  segment()->lease_holder()->TryAcquireFastLease(true, &answers);
  ASSERT_TRUE(segment()->lease_holder()->HasLease());
  // Used within the last minute: kept.
  manager()->PerformPeriodicEncodeAndWriteback();
  segment()->async_flush_and_commits_in_flight()->WaitForNoReferences();
  EXPECT_TRUE(segment()->lease_holder()->HasLease());
  EXPECT_TRUE(cluster_.requests(StorageCluster::kUnlockProcId).empty());

  testing::ScopedOption<int> at_once(&kEcReleaseUnusedLeaseAfterS, 0);
  while (segment()->lease_holder()->GetUnusedTimeMs() <= 0) std::this_thread::yield();
  // Device 6 holds its answer to the unlock back for a minute.
  StorageCluster::Fault slow;
  slow.kind = StorageCluster::FaultKind::kSlow;
  slow.device_id = 6;
  slow.proc_id = StorageCluster::kUnlockProcId;
  slow.delay = std::chrono::seconds(60);
  cluster_.AddFault(slow);
  manager()->PerformPeriodicEncodeAndWriteback();
  // The periodic task came back while the unlock round still waits for the device.
  EXPECT_TRUE(segment()->async_flush_and_commits_in_flight()->HasReferences());
  // The device goes away: the round ends without its answer.
  cluster_.SetDown(6, true);
  segment()->async_flush_and_commits_in_flight()->WaitForNoReferences();
  cluster_.SetDown(6, false);
  EXPECT_FALSE(segment()->lease_holder()->HasLease());
  for (int32_t s = 0; s < kN - 1; ++s) {
    for (const osd::Lock& lock : cluster_.Locks(s + 1, StripeFileId(0, s))) {
      EXPECT_NE(lock.lock_namespace(), osd::Lock::EC_LEASE) << "stripe " << s;
    }
  }
}

TEST_F(CodingRowManagerTest, FreezeWaitsForTheCommitOfWrittenRows) {
  OpenNew();
  {
    CodingRowHolder row = Row(0);
    WriteIntoRow(&row, 0, kB, 5);
  }
  // Written back, not committed.
  manager()->SyncEncodeAll();
  ASSERT_TRUE(segment()->ec_state_holder()->NeedsCommit());
  try {
    segment()->Freeze();
    ADD_FAILURE() << "froze uncommitted writes";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_EQ(std::string(e.what()), "Cannot freeze " + segment()->GetFileName() +
                                         ": uncommitted writes");
  }
  EXPECT_TRUE(cluster_.requests(StorageCluster::kFreezeFileProcId).empty());
  segment()->Flush();
  segment()->Freeze();
  EXPECT_EQ(cluster_.requests(StorageCluster::kFreezeFileProcId).size(), static_cast<size_t>(kN));
}

TEST_F(CodingRowManagerTest, ClosingWithADirtyRowLogsItAndWritesNothing) {
  OpenNew();
  {
    CodingRowHolder row = Row(4);
    WriteIntoRow(&row, 0, 10, 6);
  }
  testing::LogCapture log;
  const std::string name = segment()->GetFileName();
  manager()->Close();
  EXPECT_EQ(log.Count("File " + name + " dirty on close"), 1);
  EXPECT_FALSE(manager()->HasRows());
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
}

TEST_F(CodingRowManagerTest, DiscardingUnwrittenDataDropsEveryRowOnceUnreferenced) {
  OpenNew();
  ErasureCodingMetrics& metrics = GetErasureCodingMetrics();
  const int64_t active = metrics.active_coding_rows.Get();
  {
    CodingRowHolder row = Row(1);
    WriteIntoRow(&row, 0, 3 * kB, 10);
  }
  CodingRowHolder held = Row(3);
  WriteIntoRow(&held, kB, 10, 10);
  EXPECT_EQ(metrics.active_coding_rows.Get(), active + 2);
  std::atomic<bool> discarded{false};
  std::thread discard([&] {
    segment()->DiscardUnwrittenData();
    discarded.store(true);
  });
  // The held row is not dropped under its holder.
  EXPECT_FALSE(discarded.load());
  EXPECT_EQ(manager()->NumberOfRows(), 2u);
  held.Release();
  discard.join();
  EXPECT_TRUE(discarded.load());
  EXPECT_FALSE(manager()->HasRows());
  EXPECT_EQ(metrics.active_coding_rows.Get(), active);
  // Nothing of the dropped rows is ever sent, and nothing waits for a commit.
  segment()->Flush();
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
  EXPECT_TRUE(cluster_.requests(StorageCluster::kCommitEcStateProcId).empty());
  EXPECT_FALSE(segment()->ec_state_holder()->NeedsCommit());
}

TEST_F(CodingRowManagerTest, WritersFlushesAndThePeriodicTaskTogetherLoseNothing) {
  testing::ScopedOption<int> two_rows(&kMaxOpenCodingRowsPerSegment, 2);
  testing::ScopedOption<int> no_idle(&kEcMaxIdleSecsBeforeWriteback, 0);
  testing::ScopedOption<int> no_floor(&kEcMinIdleSecsBeforeWriteback, 0);
  OpenNew();
  constexpr int32_t kWriters = 4;
  constexpr int32_t kRounds = 3;
  // Writer t writes rows t and t + kWriters, a few blocks per round, each round its own bytes.
  const auto piece = [](int32_t round) { return int64_t{round} * 3 * kB; };
  std::atomic<int32_t> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int32_t round = 0; round < kRounds; ++round) {
        for (int64_t r : {int64_t{t}, int64_t{t + kWriters}}) {
          CodingRowHolder row = Row(r);
          // Earlier rounds of the row may be on the devices only.
          WriteIntoRow(&row, piece(round), 3 * kB, 7, 2 * kWriters * kRowBytes);
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    while (writers_left.load() > 0) segment()->Flush();
  });
  threads.emplace_back([&] {
    while (writers_left.load() > 0) manager()->PerformPeriodicEncodeAndWriteback();
  });
  for (std::thread& thread : threads) thread.join();
  segment()->async_flush_and_commits_in_flight()->WaitForNoReferences();
  segment()->Flush();
  EXPECT_FALSE(manager()->HasRows());
  for (int64_t r = 0; r < 2 * kWriters; ++r) {
    ExpectRowOnDevices(r, Pattern(r * kRowBytes, piece(kRounds), 7));
  }
  EXPECT_FALSE(segment()->ec_state_holder()->NeedsCommit());
}

TEST_F(CodingRowManagerTest, RowsOfManyBlockRowsEncodeInSeveralTasksToTheSameParity) {
  // 40 block rows of 4 KiB: the encode splits them over tasks of several block rows each,
  // the last one shorter.
  OpenNew(true, 40 * kB);
  const int64_t row_bytes = kK * object_;
  const int64_t partial = 33 * kK * kB + kB + 7;
  {
    CodingRowHolder row = Row(0);
    WriteIntoRow(&row, 0, row_bytes, 8);
  }
  {
    CodingRowHolder row = Row(1);
    WriteIntoRow(&row, 0, partial, 8);
  }
  segment()->Flush();
  ExpectRowOnDevices(0, Pattern(0, row_bytes, 8));
  ExpectRowOnDevices(1, Pattern(row_bytes, partial, 8));
  ExpectCommittedEverywhere(1);
}

TEST_F(CodingRowManagerTest, RowEncodesWhileEveryEncoderThreadIsBusy) {
  // The encoding thread takes the chunks itself: with every thread of the encoder pool held
  // up, a row of 40 block rows (three chunks) still encodes, to the right parity.
  const int32_t threads =
      std::max(4, static_cast<int32_t>(std::thread::hardware_concurrency())) - 2;
  auto started = std::make_shared<std::latch>(threads);
  auto release = std::make_shared<std::latch>(1);
  for (int32_t t = 0; t < threads; ++t) {
    EcEncoderExecutor()->Add("busy", [started, release] {
      started->count_down();
      release->wait();
    });
  }
  ScopedCleanup release_pool([release] { release->count_down(); });
  started->wait();
  OpenNew(true, 40 * kB);
  const int64_t row_bytes = kK * object_;
  {
    CodingRowHolder row = Row(0);
    WriteIntoRow(&row, 0, row_bytes, 9);
  }
  segment()->Flush();
  ExpectRowOnDevices(0, Pattern(0, row_bytes, 9));
  ExpectCommittedEverywhere(1);
}

// The parity blocks of one block row computed here in GF(2^8), without the coding library.
std::vector<std::string> ReferenceParity(const std::vector<std::string>& data) {
  std::vector<std::string> parity(kM, std::string(kB, '\0'));
  for (int32_t p = 0; p < kM; ++p) {
    for (int32_t i = 0; i < kK; ++i) {
      const uint8_t c = testing::CauchyCoefficient(kK, p, i);
      for (int32_t b = 0; b < kB; ++b) {
        parity[p][b] = static_cast<char>(
            static_cast<uint8_t>(parity[p][b]) ^
            testing::GfMul(c, static_cast<uint8_t>(data[i][static_cast<size_t>(b)])));
      }
    }
  }
  return parity;
}

// The data blocks of block row `block_row` of row 0 in `row_bytes`.
std::vector<std::string> DataOfBlockRow(const std::string& row_bytes, int32_t block_row) {
  std::vector<std::string> data;
  for (int32_t i = 0; i < kK; ++i) {
    data.push_back(row_bytes.substr(static_cast<size_t>((block_row * kK + i) * kB), kB));
  }
  return data;
}

struct OverwriteCase {
  const char* name;
  bool fast_overwrites;
  bool committed_first;  // else the row was written back but not committed
  int64_t offset;        // of the overwrite in row 0
  int64_t size;
  // Per device: its writes ("w"), object commit id moves ("u") and commits ("c"), each with
  // its (object) commit id, in the order the device received them.
  std::vector<std::string> sends;
};

class CodingRowOverwriteTest : public CodingRowManagerTest,
                               public ::testing::WithParamInterface<OverwriteCase> {
 protected:
  // The sends of device `device` as "w2 u3 c3".
  std::string SendsOf(int64_t device) {
    std::string sends;
    for (const StorageCluster::Request& sent : cluster_.requests()) {
      if (sent.device_id != device) continue;
      std::string one;
      if (sent.proc_id == StorageCluster::kWriteProcId) {
        one = "w" + std::to_string(sent.request.write_request().write_ec_options().object_commit_id());
      } else if (sent.proc_id == StorageCluster::kUpdateEcObjectCommitIdProcId) {
        one = "u" + std::to_string(
                        sent.request.update_ec_object_commit_id_request().new_object_commit_id());
      } else if (sent.proc_id == StorageCluster::kCommitEcStateProcId) {
        one = "c" + std::to_string(sent.request.commit_ec_state_request().commit_id());
      } else {
        continue;
      }
      sends += (sends.empty() ? "" : " ") + one;
    }
    return sends;
  }
};

// In block row 3 (file bytes 48 KiB to 64 KiB of the row): 4 KiB in the middle of data
// stripe 2, and 8 KiB over data stripes 1 and 2.
constexpr int64_t kMiddle = 3 * kK * kB + 2 * kB;
constexpr int64_t kAcross = 3 * kK * kB + kB;

const OverwriteCase kOverwriteCases[] = {
    // One dirty data stripe: one write to it and to each parity stripe either way.
    {"FastCommitted4K", true, true, kMiddle, kB,
     {"w1 c1 u2 c2", "w1 c1 u2 c2", "w1 c1 w2 c2", "w1 c1 u2 c2", "w1 c1 w2 c2", "w1 c1 w2 c2"}},
    {"FullRowCommitted4K", false, true, kMiddle, kB,
     {"w1 c1 u2 c2", "w1 c1 u2 c2", "w1 c1 w2 c2", "w1 c1 u2 c2", "w1 c1 w2 c2", "w1 c1 w2 c2"}},
    // Two dirty data stripes: per stripe, each parity stripe gets one write per dirty data
    // stripe with consecutive commit ids; the full row sends one write each.
    {"FastCommitted8K", true, true, kAcross, 2 * kB,
     {"w1 c1 u2 u3 c3", "w1 c1 w2 u3 c3", "w1 c1 u2 w3 c3", "w1 c1 u2 u3 c3", "w1 c1 w2 w3 c3",
      "w1 c1 w2 w3 c3"}},
    {"FullRowCommitted8K", false, true, kAcross, 2 * kB,
     {"w1 c1 u2 c2", "w1 c1 w2 c2", "w1 c1 w2 c2", "w1 c1 u2 c2", "w1 c1 w2 c2", "w1 c1 w2 c2"}},
    // Written back, not committed: the full-row write needs a commit first.
    {"FastUncommitted4K", true, false, kMiddle, kB,
     {"w1 u2 c2", "w1 u2 c2", "w1 w2 c2", "w1 u2 c2", "w1 w2 c2", "w1 w2 c2"}},
    {"FullRowUncommitted4K", false, false, kMiddle, kB,
     {"w1 c1 u2 c2", "w1 c1 u2 c2", "w1 c1 w2 c2", "w1 c1 u2 c2", "w1 c1 w2 c2", "w1 c1 w2 c2"}},
};

TEST_P(CodingRowOverwriteTest, AnOverwriteOfAWrittenRowSendsWhatItsSettingSays) {
  const OverwriteCase& c = GetParam();
  testing::ScopedOption<bool> fast(&kEcEnableFastOverwrites, c.fast_overwrites);
  OpenNew();
  const std::string before = Pattern(0, kRowBytes, 1);
  {
    CodingRowHolder row = Row(0);
    WriteIntoRow(&row, 0, kRowBytes, 1);
  }
  if (c.committed_first) {
    segment()->Flush();
    ExpectCommittedEverywhere(1);
  } else {
    manager()->SyncEncodeAll();
    ASSERT_TRUE(segment()->ec_state_holder()->NeedsCommit());
  }
  {
    CodingRowHolder row = Row(0);
    row->LoadBlockRowsForWrite(kRowBytes, Range(c.offset, c.size));
    WriteIntoRow(&row, c.offset, c.size, 2);
  }
  segment()->Flush();
  std::string after = before;
  after.replace(static_cast<size_t>(c.offset), static_cast<size_t>(c.size),
                Pattern(c.offset, c.size, 2));
  ExpectRowOnDevices(0, after);
  const std::vector<std::string> reference = ReferenceParity(DataOfBlockRow(after, 3));
  for (int32_t p = 0; p < kM; ++p) {
    EXPECT_EQ(cluster_.Contents(kK + p + 1, StripeFileId(0, kK + p), kObject, kB)
                  .substr(3 * kB, kB),
              reference[p])
        << "parity stripe " << p;
  }
  for (int32_t s = 0; s < kN; ++s) {
    EXPECT_EQ(SendsOf(s + 1), c.sends[s]) << "device " << s + 1;
  }
  EXPECT_FALSE(segment()->ec_state_holder()->NeedsCommit());
}

INSTANTIATE_TEST_SUITE_P(Settings, CodingRowOverwriteTest, ::testing::ValuesIn(kOverwriteCases),
                         [](const ::testing::TestParamInfo<OverwriteCase>& info) {
                           return std::string(info.param.name);
                         });

struct PerStripeCase {
  const char* name;
  int64_t stored_bytes;  // of row 0, committed before the overwrite
  // Also 8 KiB over stripes 1 and 2 of block row 5, which the first write marked loaded
  // without loading it (nothing stored there): no snapshot is taken of it.
  bool also_block_row_5;
};

class CodingRowPerStripeTest : public CodingRowManagerTest,
                               public ::testing::WithParamInterface<PerStripeCase> {};

const PerStripeCase kPerStripeCases[] = {
    // The overwritten blocks held data: their snapshots are the old content.
    {"OverStoredData", kRowBytes, false},
    // The row's data end before block row 3: the old content of its blocks is zeros.
    {"BeyondTheStoredData", 3 * kK * kB, false},
    {"IntoBlocksNeverLoaded", 3 * kK * kB, true},
};

TEST_P(CodingRowPerStripeTest, EachPerStripeWriteLeavesParityMatchingTheStoredData) {
  const PerStripeCase& c = GetParam();
  testing::ScopedOption<bool> fast(&kEcEnableFastOverwrites, true);
  OpenNew();
  std::string before = Pattern(0, c.stored_bytes, 1);
  before.resize(kRowBytes, '\0');
  {
    CodingRowHolder row = Row(0);
    WriteIntoRow(&row, 0, c.stored_bytes, 1);
  }
  segment()->Flush();
  const size_t first_overwrite_send = cluster_.requests().size();
  {
    CodingRowHolder row = Row(0);
    row->LoadBlockRowsForWrite(c.stored_bytes, Range(kAcross, 2 * kB));
    WriteIntoRow(&row, kAcross, 2 * kB, 2);
    if (c.also_block_row_5) {
      row->LoadBlockRowsForWrite(c.stored_bytes, Range(kAcross + 2 * kK * kB, 2 * kB));
      WriteIntoRow(&row, kAcross + 2 * kK * kB, 2 * kB, 2);
    }
  }
  segment()->Flush();
  // After the first step stripe 1 holds its new data and stripe 2 its old; after the second
  // both hold the new.
  std::vector<int32_t> block_rows{3};
  if (c.also_block_row_5) block_rows.push_back(5);
  std::string step1 = before;
  std::string step2 = before;
  for (int32_t j : block_rows) {
    const int64_t at = kAcross + (j - 3) * kK * kB;
    step1.replace(static_cast<size_t>(at), kB, Pattern(at, kB, 2));
    step2.replace(static_cast<size_t>(at), 2 * kB, Pattern(at, 2 * kB, 2));
  }
  // Per step and parity stripe: the blocks of the written block rows, in order.
  std::vector<std::string> expected[2] = {std::vector<std::string>(kM),
                                          std::vector<std::string>(kM)};
  for (int32_t j : block_rows) {
    const std::vector<std::string> first = ReferenceParity(DataOfBlockRow(step1, j));
    const std::vector<std::string> second = ReferenceParity(DataOfBlockRow(step2, j));
    for (int32_t p = 0; p < kM; ++p) {
      expected[0][p] += first[p];
      expected[1][p] += second[p];
    }
  }
  const std::vector<StorageCluster::Request> sent = cluster_.requests();
  size_t last_of_step1 = 0;
  size_t first_of_step2 = sent.size();
  int32_t parity_writes = 0;
  for (size_t i = first_overwrite_send; i < sent.size(); ++i) {
    const StorageCluster::Request& r = sent[i];
    if (r.proc_id != StorageCluster::kWriteProcId) continue;
    const int64_t id = r.request.write_request().write_ec_options().object_commit_id();
    ASSERT_TRUE(id == 2 || id == 3) << id;
    if (id == 2) last_of_step1 = i;
    if (id == 3) first_of_step2 = std::min(first_of_step2, i);
    if (r.device_id <= kK) continue;
    // A parity write carries the written block rows only.
    ASSERT_EQ(r.request.write_request().block_metadata_size(), static_cast<int>(block_rows.size()));
    EXPECT_EQ(r.data, expected[id - 2][r.device_id - kK - 1])
        << "parity stripe " << r.device_id - kK - 1 << " at " << id;
    ++parity_writes;
  }
  EXPECT_EQ(parity_writes, 2 * kM);
  EXPECT_LT(last_of_step1, first_of_step2) << "the second step starts after the first ended";
  const int64_t end = kAcross + 2 * kB + (c.also_block_row_5 ? 2 * kK * kB : 0);
  ExpectRowOnDevices(0, step2.substr(0, static_cast<size_t>(std::max(c.stored_bytes, end))));
}

INSTANTIATE_TEST_SUITE_P(Rows, CodingRowPerStripeTest, ::testing::ValuesIn(kPerStripeCases),
                         [](const ::testing::TestParamInfo<PerStripeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CodingRowManagerIdleTimeTest, RowsLeaveSoonerAsTheCacheFills) {
  const struct {
    double usage;
    int64_t idle_ms;
  } cases[] = {
      {0.0, 30000}, {0.5, 30000}, {0.6, 12000}, {0.9, 3000}, {0.99, 1000}, {1.5, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(CodingRowManager::GetIdleTimeBeforeWritebackMs(c.usage), c.idle_ms, 1)
        << c.usage;
  }
}

}  // namespace coding_row_manager_test
}  // namespace kelvane
