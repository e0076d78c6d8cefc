// Writes into a 4+2 coded file over six stand-in devices (stripe s on device s + 1), through
// the plain file as applications write: the preparation for writing (lease, repairs, blocked
// devices), buffered and write-through writes, and what the devices hold afterwards, checked
// against the data placement and parity computed here with the erasure-code library.
#include <isa-l.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/object_cache_io.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_options.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coded_test_geometry.h"
#include "file/coding_row_manager.h"
#include "file/file_options.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace coded_segment_write_test {

using standin::StorageCluster;

using namespace testing::coded_geometry;

char PatternByte(int64_t offset, int32_t seed) {
  return static_cast<char>((offset * 131 + seed * 29 + offset / 4093) & 0xff);
}

std::string Pattern(int64_t begin, int64_t size, int32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = PatternByte(begin + i, seed);
  return bytes;
}

// The parity blocks of one block row's k data blocks, from the erasure-code library called
// directly.
std::vector<std::string> IndependentParity(std::vector<std::string> data) {
  std::vector<uint8_t> matrix(kN * kK);
  std::vector<uint8_t> tables(kK * kM * 32);
  gf_gen_cauchy1_matrix(matrix.data(), kN, kK);
  ec_init_tables(kK, kM, matrix.data() + kK * kK, tables.data());
  std::vector<std::string> parity(kM, std::string(kB, '\0'));
  uint8_t* in[kK];
  uint8_t* out[kM];
  for (int32_t i = 0; i < kK; ++i) in[i] = reinterpret_cast<uint8_t*>(data[i].data());
  for (int32_t p = 0; p < kM; ++p) out[p] = reinterpret_cast<uint8_t*>(parity[p].data());
  ec_encode_data(kB, kK, kM, tables.data(), in, out);
  return parity;
}

// Waits up to a minute for `done`, checking it as often as the machine lets us.
bool WaitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Info lines (the preparation's "blocked" line among them) are written while it lives.
class ScopedInfoLogging {
 public:
  ScopedInfoLogging() : saved_(Logging::Get()->verbosity()) { Logging::Get()->SetLogLevel(kLogInfo); }
  ~ScopedInfoLogging() { Logging::Get()->SetLogLevel(saved_); }
  ScopedInfoLogging(const ScopedInfoLogging&) = delete;
  ScopedInfoLogging& operator=(const ScopedInfoLogging&) = delete;

 private:
  const int saved_;
};

class CodedSegmentWriteTest : public testing::PlainFileFixture {
 protected:
  // A 4+2 layout (r = 1) of 16 rows of `object` byte objects.
  static standin::MetadataService::StorageLayout Layout(int64_t object = kObject) {
    standin::MetadataService::StorageLayout layout =
        testing::MakeLayout(1, 16 * kK * object, kK, 1, object, kB);
    layout.segments[0].code_stripe_count = kM;
    layout.segments[0].required_code_stripe_writes = 1;
    layout.ec_version = 2;
    return layout;
  }
  void OpenNew() {
    testing::PlainFileSetup setup;
    setup.layout = Layout();
    OpenFile(setup);
    ASSERT_NE(segment(), nullptr);
  }
  void TearDown() override {
    for (int64_t device = 1; device <= kN; ++device) cluster_.SetDown(device, false);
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

  // A synchronous write through the file; the errno of what it threw (0: none, -1: not a
  // POSIX failure), the text in `*text` (last_text_ when null).
  int32_t WriteErrno(int64_t offset, const std::string& data, bool sync = false,
                     bool direct = false, std::string* text = nullptr) {
    std::string& last_text = text != nullptr ? *text : last_text_;
    last_text.clear();
    try {
      const int64_t result =
          file()->Write(data.data(), Range(offset, static_cast<int64_t>(data.size())), sync,
                        direct, FileIoCallback(), false, false, std::nullopt, 0);
      EXPECT_EQ(result, static_cast<int64_t>(data.size()));
    } catch (const PosixErrorException& e) {
      last_text = e.what();
      return e.posix_errno();
    } catch (const std::exception& e) {
      last_text = e.what();
      return -1;
    }
    return 0;
  }
  // Writes `bytes` from `offset` in pieces of `piece` bytes; every piece must succeed.
  void WriteAll(int64_t offset, const std::string& bytes, int64_t piece, bool sync = false) {
    for (int64_t done = 0; done < static_cast<int64_t>(bytes.size()); done += piece) {
      ASSERT_EQ(WriteErrno(offset + done, bytes.substr(static_cast<size_t>(done),
                                                       static_cast<size_t>(piece)),
                           sync),
                0)
          << last_text_;
    }
  }

  // The stored stripe objects of row `row` against the placement of `row_bytes` (the row's
  // first bytes) and its independently computed parity. Stripes in `away` are not looked
  // at; at least k + 1 stripes must hold their part, and each stripe that holds a part must
  // report a commit id no older than the row's object.
  void ExpectRowOnDevices(int64_t row, const std::string& row_bytes,
                          const std::set<int32_t>& away = {}) {
    const int64_t bytes_in_row = static_cast<int64_t>(row_bytes.size());
    const int64_t block_rows = (bytes_in_row + kK * kB - 1) / (kK * kB);
    ASSERT_GE(kN - static_cast<int32_t>(away.size()), kK + 1) << "too few stripes to hold data";
    // Data stripes without a written byte in the row hold nothing of it.
    std::vector<bool> holds(kN, true);
    for (int32_t i = 0; i < kK; ++i) {
      bool any = false;
      for (int64_t j = 0; j < block_rows && !any; ++j) {
        const int64_t from = (j * kK + i) * kB;
        for (int64_t b = from; b < std::min(from + kB, bytes_in_row) && !any; ++b) {
          any = row_bytes[static_cast<size_t>(b)] != '\0';
        }
      }
      holds[i] = any;
    }
    std::vector<std::string> stored(kN);
    for (int32_t s = 0; s < kN; ++s) {
      if (away.count(s) != 0) continue;
      stored[s] = cluster_.Contents(s + 1, StripeFileId(0, s), object_, kB);
      stored[s].resize(static_cast<size_t>((row + 1) * object_), '\0');
      if (!holds[s]) continue;
      const int64_t object_commit_id = cluster_.ObjectCommitId(s + 1, StripeFileId(0, s), row);
      EXPECT_GT(object_commit_id, 0) << "stripe " << s << " row " << row;
      EXPECT_GE(cluster_.EcState(s + 1, StripeFileId(0, s)).commit_id(), object_commit_id)
          << "stripe " << s << " row " << row;
    }
    for (int64_t j = 0; j < block_rows; ++j) {
      const int64_t at = row * object_ + j * kB;
      std::vector<std::string> data(kK, std::string(kB, '\0'));
      for (int32_t i = 0; i < kK; ++i) {
        const int64_t from = (j * kK + i) * kB;
        if (from < bytes_in_row) {
          data[i].replace(0, static_cast<size_t>(std::min<int64_t>(kB, bytes_in_row - from)),
                          row_bytes.substr(static_cast<size_t>(from), kB));
        }
        if (away.count(i) != 0) continue;
        EXPECT_EQ(stored[i].substr(static_cast<size_t>(at), kB), data[i])
            << "row " << row << " block row " << j << " data stripe " << i;
      }
      const std::vector<std::string> parity = IndependentParity(data);
      for (int32_t p = 0; p < kM; ++p) {
        if (away.count(kK + p) != 0) continue;
        EXPECT_EQ(stored[kK + p].substr(static_cast<size_t>(at), kB), parity[p])
            << "row " << row << " block row " << j << " parity stripe " << p;
      }
    }
  }
  // Every byte of `bytes` (the file from offset 0) held by the stripes not in `away`.
  void ExpectNothingLost(const std::string& bytes, const std::set<int32_t>& away = {}) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    const int64_t row_bytes = kK * object_;
    for (int64_t row = 0; row * row_bytes < size; ++row) {
      ExpectRowOnDevices(row, bytes.substr(static_cast<size_t>(row * row_bytes),
                                           static_cast<size_t>(row_bytes)),
                         away);
    }
  }
  // Opens `setup` read-only and reads `bytes` (the file from offset 0) back whole.
  void ExpectReadBack(testing::PlainFileSetup setup, const std::string& bytes) {
    setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
    OpenFile(setup);
    const int64_t size = static_cast<int64_t>(bytes.size());
    std::string read;
    ASSERT_EQ(Read(0, size, &read), size) << last_exception();
    const auto wrong = std::mismatch(bytes.begin(), bytes.end(), read.begin()).first;
    EXPECT_EQ(wrong, bytes.end()) << "first wrong byte at " << (wrong - bytes.begin());
    EXPECT_EQ(CloseFile(), "");
  }
  void ExpectCommittedEverywhere(int64_t commit_id) {
    for (int32_t s = 0; s < kN; ++s) {
      const osd::EcState stored = cluster_.EcState(s + 1, StripeFileId(0, s));
      EXPECT_EQ(stored.commit_id(), commit_id) << s;
      EXPECT_FALSE(stored.dirty()) << s;
    }
  }
  // Creates `name`, writes `bytes` from offset 0, flushes and closes; returns the setup that
  // opens the file again.
  testing::PlainFileSetup WrittenAndClosed(const std::string& name, const std::string& bytes) {
    testing::PlainFileSetup setup;
    setup.layout = Layout();
    setup.file_name = name;
    OpenFile(setup);
    WriteAll(0, bytes, 32 * 1024);
    segment()->Flush();
    EXPECT_EQ(CloseFile(), "");
    setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    return setup;
  }
  int32_t LeaseLocksLeft() {
    int32_t left = 0;
    for (int32_t s = 0; s < kN; ++s) {
      for (const osd::Lock& lock : cluster_.Locks(s + 1, StripeFileId(0, s))) {
        if (lock.lock_namespace() == osd::Lock::EC_LEASE) ++left;
      }
    }
    return left;
  }

  std::string last_text_;
  // The object size of the layout the checks of the devices' contents use.
  int64_t object_ = kObject;
};

TEST_F(CodedSegmentWriteTest, SequentialWritesLandWithThePlacementAndParityAndLeaveNoLease) {
  OpenNew();
  // Two and a half rows in pieces that cross blocks, objects and rows.
  const int64_t size = 2 * kRowBytes + kRowBytes / 2 + 1000;
  const std::string bytes = Pattern(0, size, 1);
  for (int64_t done = 0; done < size; done += 12288 + 512) {
    const int64_t piece = std::min<int64_t>(12288 + 512, size - done);
    ASSERT_EQ(WriteErrno(done, bytes.substr(static_cast<size_t>(done), static_cast<size_t>(piece))),
              0)
        << last_text_;
  }
  EXPECT_TRUE(segment()->prepared_for_write());
  // Buffered: nothing committed before the flush.
  EXPECT_TRUE(cluster_.requests(StorageCluster::kCommitEcStateProcId).empty());
  segment()->Flush();
  ExpectNothingLost(bytes);
  ExpectCommittedEverywhere(1);
  const std::string owner = segment()->lease_holder()->GetLockOwnerId();
  for (const StorageCluster::Request& sent : cluster_.requests(StorageCluster::kWriteProcId)) {
    EXPECT_EQ(sent.request.lock_owner_id(), owner);
  }
  ASSERT_EQ(CloseFile(), "");
  EXPECT_EQ(LeaseLocksLeft(), 0);
}

// The layout of the cluster program's coded volumes (128 KiB objects, 4 KiB blocks), written
// as the Java services write: 1 MiB pieces, then fsync and close.
TEST_F(CodedSegmentWriteTest, MebibyteWritesLandAsPlacedAndCodedWithTheClustersLayout) {
  object_ = 128 * 1024;
  testing::PlainFileSetup setup;
  setup.layout = Layout(object_);
  OpenFile(setup);
  ASSERT_NE(segment(), nullptr);
  constexpr int64_t kPiece = 1 << 20;
  const std::string bytes = Pattern(0, 6 * kPiece, 16);
  WriteAll(0, bytes, kPiece);
  file()->Sync(/*datasync=*/false);
  ExpectNothingLost(bytes);
  ExpectCommittedEverywhere(1);
  EXPECT_EQ(cluster_.requests(StorageCluster::kSyncFileProcId).size(), static_cast<size_t>(kN));
  ASSERT_EQ(CloseFile(), "");
  EXPECT_EQ(LeaseLocksLeft(), 0);
}

TEST_F(CodedSegmentWriteTest, WriteThroughReturnsCommittedAndLeavesNothingToFlush) {
  struct Case {
    const char* name;
    bool sync;
    bool direct;
  };
  const Case cases[] = {{"O_SYNC", true, false}, {"O_DIRECT", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenNew();
    // Three pieces: the tail of block 1, block 2 and the head of block 3 of row 0.
    const int64_t offset = kB + 100;
    const std::string bytes = Pattern(offset, 2 * kB, 2);
    CounterMetric& counted = GetErasureCodingMetrics().direct_or_sync_ec_writes;
    const int64_t before = counted.Get();
    ASSERT_EQ(WriteErrno(offset, bytes, c.sync, c.direct), 0) << last_text_;
    EXPECT_EQ(counted.Get(), before + 3);
    // Committed before the write returned: every stripe's commit reached its device.
    ExpectCommittedEverywhere(3);
    std::string expected(static_cast<size_t>(offset), '\0');
    expected += bytes;
    ExpectNothingLost(expected);
    EXPECT_FALSE(segment()->coding_row_manager()->HasDirtyRows());
    cluster_.ClearRequests();
    segment()->Flush();
    EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
    EXPECT_TRUE(cluster_.requests(StorageCluster::kCommitEcStateProcId).empty());
    ASSERT_EQ(CloseFile(), "");
    EXPECT_EQ(LeaseLocksLeft(), 0);
  }
}

TEST_F(CodedSegmentWriteTest, EdgeCasesTakeNoLease) {
  OpenNew();
  int64_t called = -1;
  segment()->Write(0, Range(0, 0), nullptr, false, false,
                   [&called](int64_t result) { called = result; }, false, std::nullopt,
                   AccessPattern::kSequential);
  EXPECT_EQ(called, 0);
  const std::string block(kB, 'x');
  try {
    segment()->Write(0, Range(0, kB), block.data(), false, false, IoCallback(), true,
                     std::nullopt, AccessPattern::kSequential);
    ADD_FAILURE() << "deallocation was accepted";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::NOT_IMPLEMENTED);
    EXPECT_NE(std::string(e.what()).find("Calling deallocate on "), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(" which is not supported for EC files"),
              std::string::npos);
  }
  EXPECT_TRUE(cluster_.requests(StorageCluster::kSetLockProcId).empty());
  EXPECT_FALSE(segment()->prepared_for_write());
}

TEST_F(CodedSegmentWriteTest, OneDeviceDownWritesSucceedAndItsStripeIsOutdated) {
  OpenNew();
  const std::string first = Pattern(0, kRowBytes, 3);
  WriteAll(0, first, 64 * 1024);
  segment()->Flush();
  // Data stripe 1 goes away: its part of later rows lives on as parity.
  cluster_.SetDown(2, true);
  const std::string second = Pattern(kRowBytes, kRowBytes + kRowBytes / 3, 3);
  WriteAll(kRowBytes, second, 64 * 1024);
  segment()->Flush();
  EXPECT_EQ(state()->GetStripeHealth(1), StripeHealth::OUTDATED) << state()->DebugString();
  // The client's attribute shows it: stripe 1 stayed at the first commit, outdated.
  std::string ec_state;
  ASSERT_TRUE(file()->GetClientXattr("kelvane.ec_state", &ec_state));
  EXPECT_NE(ec_state.find("\"ec_state\": \"[2] 2H 1O 2H 2H || 2H 2H\""), std::string::npos)
      << ec_state;
  ASSERT_EQ(CloseFile(), "");
  bool catch_up_recorded = false;
  for (const pbrpc::UpdateFileSizeRequest& sent : metadata_.update_file_size_requests()) {
    if (!sent.has_ec_catchup_record()) continue;
    for (int64_t offset : sent.ec_catchup_record().segment_offsets_to_catchup()) {
      if (offset == 0) catch_up_recorded = true;
    }
  }
  EXPECT_TRUE(catch_up_recorded);
  ExpectNothingLost(first + second, {1});
}

// The next writer's preparation catches an outdated stripe up: the row it missed is rebuilt
// onto it, it is committed with the others, and the metadata service hears of the catch-up.
TEST_F(CodedSegmentWriteTest, AnOutdatedStripeFoundOnOpenIsCaughtUpByTheNextWriter) {
  // Every device answers each lease request, but on a loaded machine the answers may come
  // further apart than the negotiation's window after the first: wait for them.
  testing::ScopedOption<int> patient(&kEcEstimatedRoundTripTimeMs, 60000);
  const std::string first = Pattern(0, kRowBytes, 17);
  testing::PlainFileSetup setup = WrittenAndClosed("outdated-on-open", first);
  // Data stripe 1 refuses the second row's write: the others take it and commit without it.
  OpenFile(setup);
  StorageCluster::Fault refused;
  refused.device_id = 2;
  refused.proc_id = StorageCluster::kWriteProcId;
  refused.error_type = pbrpc::UNGRACEFULLY_CLOSED;
  refused.count = -1;
  cluster_.AddFault(refused);
  const std::string second = Pattern(kRowBytes, kRowBytes, 17);
  WriteAll(kRowBytes, second, 64 * 1024);
  segment()->Flush();
  ASSERT_EQ(CloseFile(), "");
  cluster_.ClearFaults();

  const size_t updates_before = metadata_.update_file_size_requests().size();
  const int64_t caught_up_before = GetErasureCodingMetrics().catchedup_segments.Get();
  OpenFile(setup);
  segment()->UpdateEcState();
  ASSERT_EQ(state()->GetStripeHealth(1), StripeHealth::OUTDATED) << state()->DebugString();
  ScopedInfoLogging info;
  testing::LogCapture log;
  // A new row: nothing of it is loaded.
  const std::string third = Pattern(2 * kRowBytes, kB, 17);
  ASSERT_EQ(WriteErrno(2 * kRowBytes, third), 0) << last_text_;
  segment()->Flush();
  EXPECT_EQ(log.Count("Catchup on " + segment()->GetFileName() + " completed "), 1);
  EXPECT_EQ(log.Count("EnsureAvailableDevices failed to CatchUp"), 0);
  EXPECT_EQ(GetErasureCodingMetrics().catchedup_segments.Get(), caught_up_before + 1);
  EXPECT_EQ(state()->GetStripeHealth(1), StripeHealth::HEALTHY) << state()->DebugString();
  ASSERT_EQ(CloseFile(), "");
  bool caught_up_reported = false;
  const std::vector<pbrpc::UpdateFileSizeRequest> sent = metadata_.update_file_size_requests();
  for (size_t i = updates_before; i < sent.size(); ++i) {
    for (int64_t offset : sent[i].ec_catchup_record().catched_up_segment_offsets()) {
      if (offset == 0) caught_up_reported = true;
    }
  }
  EXPECT_TRUE(caught_up_reported);
  ExpectNothingLost(first + second + third);
}

// A stripe that missed a row's write holds nothing of it: a partial overwrite of that row must
// not code the parity with what the stripe reads back, which would leave the stripe's data
// nowhere. Its blocks are rebuilt from the row's other stripes instead.
TEST_F(CodedSegmentWriteTest, APartialOverwriteNeverCodesWithAnOutdatedStripesBlocks) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  // Written back in place, one data stripe at a time, and as a whole row.
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "whole row");
    testing::ScopedOption<bool> fast_overwrites(&kEcEnableFastOverwrites, in_place);
    testing::PlainFileSetup setup;
    setup.layout = Layout();
    setup.file_name = in_place ? "outdated-in-place" : "outdated-whole-row";
    OpenFile(setup);
    // Refused from the start: a periodic write-back of the row must not reach the stripe
    // before the fault does.
    StorageCluster::Fault refused;
    refused.device_id = 2;
    refused.proc_id = StorageCluster::kWriteProcId;
    refused.error_type = pbrpc::UNGRACEFULLY_CLOSED;
    refused.count = -1;
    cluster_.AddFault(refused);
    std::string expected = Pattern(0, kRowBytes, 20);
    WriteAll(0, expected, 64 * 1024);
    segment()->Flush();
    // The device keeps refusing writes: no catch-up can give the stripe the row before the
    // partial write below.
    ASSERT_EQ(state()->GetStripeHealth(1), StripeHealth::OUTDATED) << state()->DebugString();
    // 4 KiB in the middle of block row 3, on data stripe 2.
    const int64_t offset = 3 * kK * kB + 2 * kB;
    const std::string bytes = Pattern(offset, kB, 21);
    {
      ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
      EXPECT_EQ(WriteErrno(offset, bytes), 0) << last_text_;
    }
    expected.replace(static_cast<size_t>(offset), bytes.size(), bytes);
    // Closing a file leaves the flush to its owner.
    segment()->Flush();
    ASSERT_EQ(CloseFile(), "");
    cluster_.ClearFaults();
    // Stripe 1's part of the row lives on in the parity, which was coded with its real blocks,
    // and the stripe was given nothing that passes for the row.
    ExpectNothingLost(expected, {1});
    ExpectReadBack(setup, expected);
  }
}

// A partial write that needs the block of a data stripe it cannot read rebuilds that block
// from the row's other stripes: the write goes on, and the parity keeps the stripe's data.
TEST_F(CodedSegmentWriteTest, APartialWriteRebuildsTheBlocksOfADataStripeItCannotRead) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  std::string expected = Pattern(0, kRowBytes, 18);
  testing::PlainFileSetup setup = WrittenAndClosed("preload-absent", expected);
  cluster_.SetDown(2, true);
  OpenFile(setup);
  // 4 KiB in the middle of block row 3, on data stripe 2: stripe 1's block is needed too.
  const int64_t offset = 3 * kK * kB + 2 * kB;
  const std::string bytes = Pattern(offset, kB, 19);
  {
    ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
    EXPECT_EQ(WriteErrno(offset, bytes), 0) << last_text_;
  }
  expected.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  segment()->Flush();
  ASSERT_EQ(CloseFile(), "");
  cluster_.SetDown(2, false);
  ExpectNothingLost(expected, {1});
  ExpectReadBack(setup, expected);
}

TEST_F(CodedSegmentWriteTest, TwoDevicesDownBlockAndInteractiveWritesFailAfterTheFourthAttempt) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  const std::string first = Pattern(0, kRowBytes / 2, 4);
  testing::PlainFileSetup setup = WrittenAndClosed("two-down", first);
  // Opened again while data stripes 1 and 2 are away: their states are unknown.
  cluster_.SetDown(2, true);
  cluster_.SetDown(3, true);
  OpenFile(setup);
  ScopedInfoLogging info;
  testing::LogCapture log;
  {
    ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
    EXPECT_EQ(WriteErrno(kRowBytes, Pattern(kRowBytes, kB, 4)), EIO) << last_text_;
  }
  EXPECT_NE(last_text_.find("Prepare for write"), std::string::npos) << last_text_;
  EXPECT_NE(last_text_.find("gave up after 4 attempts"), std::string::npos) << last_text_;
  EXPECT_EQ(log.Count(" is currently blocked waiting for available devices "), 4);
  EXPECT_FALSE(segment()->prepared_for_write());
  cluster_.SetDown(2, false);
  cluster_.SetDown(3, false);
  EXPECT_EQ(LeaseLocksLeft(), 0);
  ExpectNothingLost(first);
}

TEST_F(CodedSegmentWriteTest, DevicesBackDuringTheWaitLetTheWriteFinish) {
  // Interactive: the requests to absent devices fail instead of waiting for them; the second
  // attempt comes a second after the first, when the devices are back.
  testing::ScopedOption<float> waits(&kEcInitialRetryDelay, 1.0f);
  const std::string first = Pattern(0, kRowBytes / 2, 5);
  testing::PlainFileSetup setup = WrittenAndClosed("back-again", first);
  cluster_.SetDown(2, true);
  cluster_.SetDown(3, true);
  OpenFile(setup);
  ScopedInfoLogging info;
  testing::LogCapture log;
  const std::string second = Pattern(kRowBytes / 2, kRowBytes + 3 * kB, 5);
  std::atomic<int32_t> result{-2};
  std::string text;
  std::thread writer([&] {
    ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
    result.store(WriteErrno(kRowBytes / 2, second, false, false, &text));
  });
  EXPECT_TRUE(WaitUntil([&] { return log.Count(" is currently blocked waiting for ") > 0; }));
  EXPECT_EQ(result.load(), -2) << "the write did not wait";
  cluster_.SetDown(2, false);
  cluster_.SetDown(3, false);
  writer.join();
  EXPECT_EQ(result.load(), 0) << text;
  segment()->Flush();
  // The write overwrote the committed half of row 0: with fast overwrites each of its four
  // dirty data stripes is written with the parity under the next commit id (2 to 5).
  ExpectCommittedEverywhere(1 + kK);
  ExpectNothingLost(first + second);
}

TEST_F(CodedSegmentWriteTest, DevicesLostWhileTheStripesAreKnownHealthyBlockTheWrite) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.01f);
  struct Case {
    const char* name;
    int64_t offset;
    int64_t size;
    bool interactive;
  };
  // A new row would only meet the absent devices in its write-back; a partial write into the
  // committed row would meet them loading the other blocks of its block rows.
  const Case cases[] = {{"new row", kRowBytes, kRowBytes, false},
                        {"partial write into a committed row", kB + 100, 2 * kB, false},
                        {"new row, interactive", kRowBytes, kRowBytes, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenNew();
    std::string expected = Pattern(0, kRowBytes, 13);
    WriteAll(0, expected, 64 * 1024);
    segment()->Flush();
    ASSERT_TRUE(state()->CanWrite());
    // Data stripes 1 and 2 go away while the segment holds them as healthy: with one parity
    // write required nothing can be written until they return.
    cluster_.SetDown(2, true);
    cluster_.SetDown(3, true);
    ScopedInfoLogging info;
    testing::LogCapture log;
    const std::string bytes = Pattern(c.offset, c.size, 14);
    std::atomic<int32_t> result{-2};
    std::string text;
    std::thread writer([&] {
      std::optional<ScopedRpcRetryMode> interactive;
      if (c.interactive) interactive.emplace(kRetryInteractive, /*force=*/true);
      int32_t error = WriteErrno(c.offset, bytes, false, false, &text);
      if (error == 0) {
        try {
          segment()->Flush();
        } catch (const std::exception& e) {
          text = e.what();
          error = -1;
        }
      }
      result.store(error);
    });
    if (c.interactive) {
      writer.join();
      EXPECT_EQ(result.load(), EIO) << text;
      EXPECT_NE(text.find("Prepare for write"), std::string::npos) << text;
      EXPECT_NE(text.find("gave up after 4 attempts"), std::string::npos) << text;
      EXPECT_EQ(log.Count(" is currently blocked waiting for available devices "), 4);
      // Nothing was taken that could not be written.
      EXPECT_FALSE(segment()->coding_row_manager()->HasDirtyRows());
    } else {
      EXPECT_TRUE(WaitUntil([&] {
        return log.Count(" is currently blocked waiting for available devices ") >= 3 ||
               result.load() != -2;
      }));
      EXPECT_EQ(result.load(), -2) << "the write did not wait for the devices";
    }
    // The wait came before the write was taken: no write-back or preload ever waited.
    for (const std::string& line : log.lines()) {
      if (line.find(" is blocked. Next attempt in ") == std::string::npos) continue;
      EXPECT_NE(line.find("Prepare for write on "), std::string::npos) << line;
    }
    cluster_.SetDown(2, false);
    cluster_.SetDown(3, false);
    if (c.interactive) {
      ASSERT_EQ(WriteErrno(c.offset, bytes), 0) << last_text_;
      segment()->Flush();
    } else {
      writer.join();
      EXPECT_EQ(result.load(), 0) << text;
    }
    if (expected.size() < static_cast<size_t>(c.offset + c.size)) {
      expected.resize(static_cast<size_t>(c.offset + c.size), '\0');
    }
    expected.replace(static_cast<size_t>(c.offset), bytes.size(), bytes);
    // A device still reconnecting when the lease came back may have missed the write: its
    // stripe is outdated, the others hold the data.
    std::set<int32_t> outdated;
    for (int32_t s = 0; s < kN; ++s) {
      if (state()->GetStripeHealth(s) != StripeHealth::HEALTHY) outdated.insert(s);
    }
    EXPECT_LE(outdated.size(), 1u) << state()->DebugString();
    EXPECT_FALSE(state()->NeedsCommit());
    ExpectNothingLost(expected, outdated);
    ASSERT_EQ(CloseFile(), "");
  }
}

TEST_F(CodedSegmentWriteTest, ThreeDevicesDownTheLeaseIsRefusedWithEagain) {
  testing::ScopedOption<int> no_wait(&kEcInteractiveTimeToWaitS, 0);
  const std::string first = Pattern(0, kRowBytes / 2, 10);
  testing::PlainFileSetup setup = WrittenAndClosed("three-down", first);
  OpenFile(setup);
  for (int64_t device : {2, 3, 6}) cluster_.SetDown(device, true);
  {
    ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
    EXPECT_EQ(WriteErrno(kRowBytes, Pattern(kRowBytes, kB, 10)), EAGAIN) << last_text_;
  }
  EXPECT_NE(last_text_.find("Could not acquire lease"), std::string::npos) << last_text_;
  for (int64_t device : {2, 3, 6}) cluster_.SetDown(device, false);
  EXPECT_EQ(LeaseLocksLeft(), 0);
  ExpectNothingLost(first);
}

TEST_F(CodedSegmentWriteTest, ARowKeepsTheTruncateEpochAWriteGaveItsObjects) {
  OpenNew();
  const std::string block(kB, 'e');
  // Blocks 0 and 1 of row 0 (data stripes 0 and 1): the first write names the file's
  // truncate epoch, the second none.
  segment()->Write(0, Range(0, kB), block.data(), false, false, IoCallback(), false,
                   std::optional<int64_t>(0), AccessPattern::kSequential);
  segment()->Write(0, Range(kB, kB), block.data(), false, false, IoCallback(), false,
                   std::nullopt, AccessPattern::kSequential);
  segment()->Flush();
  int32_t data_writes = 0;
  for (const StorageCluster::Request& sent : cluster_.requests(StorageCluster::kWriteProcId)) {
    if (sent.device_id > kK) continue;
    ++data_writes;
    EXPECT_TRUE(sent.request.write_request().expected_filesize().has_truncate_epoch())
        << "device " << sent.device_id;
  }
  EXPECT_EQ(data_writes, 2);
  ExpectNothingLost(std::string(2 * kB, 'e'));
}

TEST_F(CodedSegmentWriteTest, ReadPreparation) {
  OpenNew();
  // A new segment's state is known and readable: nothing is asked.
  cluster_.ClearRequests();
  EXPECT_FALSE(segment()->EnsureReadable(true));
  EXPECT_TRUE(cluster_.requests(StorageCluster::kGetEcStateProcId).empty());
  ASSERT_EQ(WriteErrno(0, Pattern(0, kB, 11)), 0) << last_text_;
  EXPECT_TRUE(segment()->EnsureReadable(true));
  ASSERT_EQ(CloseFile(), "");

  // Three stripes closed ungracefully: the segment needs a restore, which a read-only handle
  // cannot do.
  const std::string bytes = Pattern(0, kRowBytes / 4, 12);
  testing::PlainFileSetup setup = WrittenAndClosed("read-only", bytes);
  setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
  for (int32_t s = 0; s < 3; ++s) {
    osd::EcState closed = cluster_.EcState(s + 1, StripeFileId(0, s));
    closed.set_ungracefully_closed(true);
    cluster_.SetEcState(s + 1, StripeFileId(0, s), closed);
  }
  OpenFile(setup);
  {
    testing::LogCapture log;
    try {
      ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
      segment()->EnsureReadable(true);
      ADD_FAILURE() << "a segment that needs a restore was prepared for reading";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
      EXPECT_STREQ(e.what(), "File was opened read-only");
    }
    EXPECT_EQ(log.Count("Cannot repair file "), 1);
    EXPECT_EQ(log.Count(" for read: File was opened read-only"), 1);
    EXPECT_TRUE(cluster_.requests(StorageCluster::kSetLockProcId).empty());
  }
  ASSERT_EQ(CloseFile(), "");

  // Opened read-only while three stripes are away: no repair may be tried, and none is
  // needed: the handle waits for the devices like any other (here it fails fast).
  for (int32_t s = 0; s < 3; ++s) {
    osd::EcState closed = cluster_.EcState(s + 1, StripeFileId(0, s));
    closed.set_ungracefully_closed(false);
    cluster_.SetEcState(s + 1, StripeFileId(0, s), closed);
  }
  for (int64_t device : {1, 2, 3}) cluster_.SetDown(device, true);
  OpenFile(setup);
  testing::LogCapture log;
  try {
    ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
    segment()->EnsureReadable(true);
    ADD_FAILURE() << "an unreadable segment was prepared for reading";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EAGAIN);
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    EXPECT_NE(std::string(e.what()).find("Not enough data devices available for reading on file "),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(log.Count("Cannot repair file "), 0);
  EXPECT_TRUE(cluster_.requests(StorageCluster::kSetLockProcId).empty());
}

TEST_F(CodedSegmentWriteTest, ASegmentLeftDirtyIsRestoredBeforeTheFirstWrite) {
  testing::PlainFileSetup setup;
  setup.layout = Layout();
  setup.file_name = "left-dirty";
  OpenFile(setup);
  const std::string first = Pattern(0, kRowBytes, 6);
  WriteAll(0, first, 64 * 1024);
  segment()->Flush();
  ASSERT_EQ(CloseFile(), "");
  const int64_t committed = cluster_.EcState(1, StripeFileId(0, 0)).commit_id();
  // Another client stopped after writing back, before its commit.
  for (int32_t s = 0; s < kN; ++s) {
    osd::EcState left = cluster_.EcState(s + 1, StripeFileId(0, s));
    left.set_dirty(true);
    cluster_.SetEcState(s + 1, StripeFileId(0, s), left);
  }
  setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
  OpenFile(setup);
  CounterMetric& restored = GetErasureCodingMetrics().restored_segments;
  const int64_t before = restored.Get();
  ScopedInfoLogging info;
  testing::LogCapture log;
  const std::string second = Pattern(0, kB, 7);
  EXPECT_EQ(WriteErrno(0, second), 0) << last_text_;
  EXPECT_EQ(log.Count(" retored successfully "), 1);
  EXPECT_EQ(restored.Get(), before + 1);
  EXPECT_TRUE(segment()->prepared_for_write());
  // The restore committed every stripe again; nothing of the row was rewritten.
  ExpectCommittedEverywhere(committed);
  segment()->Flush();
  ASSERT_EQ(CloseFile(), "");
  EXPECT_EQ(LeaseLocksLeft(), 0);
  bool told = false;
  for (const pbrpc::UpdateFileSizeRequest& sent : metadata_.update_file_size_requests()) {
    told |= sent.restored_ec_file();
  }
  EXPECT_TRUE(told);
  std::string expected = first;
  expected.replace(0, second.size(), second);
  ExpectNothingLost(expected);
}

TEST_F(CodedSegmentWriteTest, ALeaseHeldBeforeTheFirstWriteStillStartsThePeriodicWriteBack) {
  testing::ScopedOption<int> no_idle(&kEcMaxIdleSecsBeforeWriteback, 0);
  testing::ScopedOption<int> no_floor(&kEcMinIdleSecsBeforeWriteback, 0);
  OpenNew();
  // Taken as a truncate would take it, before the segment was ever prepared.
  WriteResponses answers(kN);
  std::optional<EcLeaseReference> held(
      segment()->lease_holder()->TryAcquireFastLease(true, &answers));
  const std::string bytes = Pattern(0, 3 * kB, 8);
  ASSERT_EQ(WriteErrno(0, bytes), 0) << last_text_;
  held.reset();
  // No flush: only the periodic task writes the idle row back and commits it.
  EXPECT_TRUE(WaitUntil([&] {
    return !cluster_.requests(StorageCluster::kCommitEcStateProcId).empty() &&
           !state()->NeedsCommit() && !segment()->coding_row_manager()->HasRows();
  }));
  ExpectNothingLost(bytes);
}

// A block of an encrypted stripe that holds nothing reads as zeros, and the cache holds
// ciphertext: the parity codes it as the encryption of zeros at its place (at object 0 with
// the legacy option), so that a block rebuilt from the parity decrypts to zeros.
TEST_F(CodedSegmentWriteTest, EncryptedStripesCodeAnAbsentBlockAsEncryptedZeros) {
  const std::string key = "0123456789abcdefghijklmnopqrstuv";
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy zero blocks" : "zero blocks at their place");
    testing::ScopedOption<bool> legacy_option(&kEcEncodeWithLegacyZeroBlockEncryption, legacy);
    testing::PlainFileSetup setup;
    setup.layout = Layout();
    setup.layout.segments[0].persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
    setup.edit_answer = [key](pbrpc::openResponse* answer) {
      answer->mutable_encryption_context()->set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
      for (pbrpc::Segment& segment :
           *answer->mutable_file_storage_descriptor()->mutable_file_layout()->mutable_segment()) {
        segment.mutable_encryption_key()->set_segment_key(key);
      }
    };
    OpenFile(setup);
    ASSERT_NE(segment(), nullptr);
    // Data stripes 0 to 2 of block row 0 of row 1; stripe 3 holds nothing there.
    const std::string bytes = Pattern(kRowBytes, 3 * kB, 15);
    ASSERT_EQ(WriteErrno(kRowBytes, bytes), 0) << last_text_;
    segment()->Flush();

    auto block_on = [this](int32_t stripe) {
      std::string stored = cluster_.Contents(stripe + 1, StripeFileId(0, stripe), kObject, kB);
      stored.resize(static_cast<size_t>(2 * kObject), '\0');
      return stored.substr(static_cast<size_t>(kObject), kB);
    };
    auto encrypted_zeros = [this](int64_t object_no) {
      BufferView zeros = ScopedGlobalBufferPool::GetBufferPool()->AllocateViewWithOperations(
          kB, segment()->GetStripeCache(kK - 1)->CreateEncryptDecryptBufferOperations(
                  object_no, 0, 0));
      zeros.ZeroRange(Range(0, kB));
      return std::string(reinterpret_cast<const char*>(zeros.data()), kB);
    };
    const std::string absent = encrypted_zeros(legacy ? 0 : 1);
    ASSERT_NE(absent, std::string(kB, '\0'));
    ASSERT_NE(encrypted_zeros(0), encrypted_zeros(1));
    std::vector<std::string> data;
    for (int32_t i = 0; i < kK - 1; ++i) {
      data.push_back(block_on(i));
      EXPECT_NE(data.back(), bytes.substr(static_cast<size_t>(i * kB), kB))
          << "stripe " << i << " holds plain text";
    }
    data.push_back(absent);
    const std::vector<std::string> parity = IndependentParity(data);
    for (int32_t p = 0; p < kM; ++p) {
      EXPECT_EQ(block_on(kK + p), parity[p]) << "parity stripe " << p;
    }
    ASSERT_EQ(CloseFile(), "");
  }
}

TEST_F(CodedSegmentWriteTest, SyncWritersAFlusherAndThePeriodicTaskLoseNothing) {
  testing::ScopedOption<int> no_idle(&kEcMaxIdleSecsBeforeWriteback, 0);
  testing::ScopedOption<int> no_floor(&kEcMinIdleSecsBeforeWriteback, 0);
  OpenNew();
  constexpr int32_t kWriters = 8;
  constexpr int64_t kBlocks = 3 * kRowBytes / kB;
  const std::string bytes = Pattern(0, kBlocks * kB, 9);
  std::atomic<int32_t> writers_left{kWriters};
  std::atomic<int32_t> failures{0};
  std::vector<std::thread> threads;
  for (int32_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Neighbouring blocks of one row go to different writers.
      std::string text;
      for (int64_t block = w; block < kBlocks; block += kWriters) {
        if (WriteErrno(block * kB, bytes.substr(static_cast<size_t>(block * kB), kB),
                       /*sync=*/true, /*direct=*/false, &text) != 0) {
          failures.fetch_add(1);
          ADD_FAILURE() << text;
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    while (writers_left.load() > 0) segment()->Flush();
  });
  threads.emplace_back([&] {
    while (writers_left.load() > 0) segment()->coding_row_manager()->PerformPeriodicEncodeAndWriteback();
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  segment()->Flush();
  EXPECT_FALSE(state()->NeedsCommit());
  ExpectNothingLost(bytes);
  ASSERT_EQ(CloseFile(), "");
  EXPECT_EQ(LeaseLocksLeft(), 0);
}

}  // namespace coded_segment_write_test
}  // namespace kelvane
