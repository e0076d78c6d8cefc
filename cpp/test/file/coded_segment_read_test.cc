// Reads of a 4+2 coded file over six stand-in devices (one per stripe), through the
// plain file as applications read: files laid on the devices by the stand-in (data placed and
// parity computed there with the erasure-code library), read with all stripes, with stripes
// away, lost, corrupted or short, and past the end.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/prefetch_operation.h"
#include "cache/read_result.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_options.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coded_test_geometry.h"
#include "file/file_options.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {
namespace coded_segment_read_test {

using standin::StorageCluster;

using namespace testing::coded_geometry;

// Empty when equal, else where and how the two first differ (files are too long to print).
std::string Difference(const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) +
         ", first difference at " + std::to_string(i);
}

// Byte i of every laid file.
std::string Laid(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i % 251);
  return bytes;
}

class ScopedInfoLogging {
 public:
  ScopedInfoLogging() : saved_(Logging::Get()->verbosity()) { Logging::Get()->SetLogLevel(kLogInfo); }
  ~ScopedInfoLogging() { Logging::Get()->SetLogLevel(saved_); }
  ScopedInfoLogging(const ScopedInfoLogging&) = delete;
  ScopedInfoLogging& operator=(const ScopedInfoLogging&) = delete;

 private:
  const int saved_;
};

class CodedSegmentReadTest : public testing::PlainFileFixture {
 protected:
  static standin::MetadataService::StorageLayout Layout() {
    standin::MetadataService::StorageLayout layout =
        testing::MakeLayout(1, kSegment, kK, 1, kObject, kB);
    layout.segments[0].code_stripe_count = kM;
    layout.segments[0].required_code_stripe_writes = 1;
    layout.ec_version = 2;
    return layout;
  }
  void TearDown() override {
    cluster_.ClearFaults();
    for (int64_t device = 1; device <= kDevices; ++device) cluster_.SetDown(device, false);
    if (file() != nullptr) {
      EXPECT_EQ(CloseFile(), "");
    }
  }

  // A committed file of `size` bytes (byte i is i mod 251) laid by another client, opened.
  void OpenLaid(const std::string& name, int64_t size,
                uint32_t flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, bool verify_crcs = false) {
    testing::PlainFileSetup setup = ExistingFile(name, Layout());
    setup.open_flags = flags;
    if (verify_crcs) {
      pbrpc::IoPolicy policy;
      policy.set_enable_client_checksum_verification_after_read(true);
      setup.io_policy = policy;
    }
    const std::optional<int64_t> id = metadata_.Lookup(standin::MetadataService::kRootId, name);
    ASSERT_TRUE(id.has_value());
    metadata_.SetStorageLayout(Layout());
    metadata_.LayCodedFile(&cluster_, kVolumeUuid, *id, Laid(size));
    OpenFile(setup);
    ASSERT_NE(segment(), nullptr);
  }

  CodedSegment* segment() {
    ReaderLock lock(file()->layout_lock_for_testing());
    FileSegment* found = file()->FindSegment(0).second;
    if (found == nullptr) return nullptr;
    return dynamic_cast<CodedSegment*>(found->base_segment());
  }
  EcStateHolder* state() { return segment()->ec_state_holder(); }
  // The device that holds stripe `stripe` of the open file.
  int64_t DeviceOf(int32_t stripe) const { return StripeDevices(0, stripe).at(0); }
  // The device answers every call ENTITY_NOT_FOUND, as one that lost the stripe file.
  void LoseStripe(int32_t stripe) {
    StorageCluster::Fault fault;
    fault.device_id = DeviceOf(stripe);
    fault.count = -1;
    fault.error_type = pbrpc::ENTITY_NOT_FOUND;
    fault.message = "No such stripe file";
    cluster_.AddFault(fault);
  }
  void SetStripeDown(int32_t stripe, bool down) { cluster_.SetDown(DeviceOf(stripe), down); }

  // Reads [offset, offset + size) into a buffer that held 0xAA; the bytes in `*out`.
  int64_t ReadInto(int64_t offset, int64_t size, std::string* out) {
    out->assign(static_cast<size_t>(size), static_cast<char>(0xAA));
    ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out->data()));
    return CallRead(collector.GetView(), offset, size);
  }
  // The same in list mode: every byte of the range must have been delivered.
  int64_t ReadListed(int64_t offset, int64_t size, std::string* out) {
    ReadResultCollector collector(size, nullptr);
    const int64_t result = CallRead(collector.GetView(), offset, size);
    out->clear();
    if (result < 0) return result;
    for (const ReadResultCollector::Piece& piece : collector.ConvertAlreadySortedList(-1)) {
      out->append(reinterpret_cast<const char*>(piece.first), piece.second);
    }
    return result;
  }
  int64_t CallRead(ReadResultView* view, int64_t offset, int64_t size) {
    last_text_.clear();
    last_errno_ = 0;
    try {
      return file()->Read(view, Range(offset, size), false, FileIoCallback(), 0, nullptr);
    } catch (const PosixErrorException& e) {
      last_text_ = e.what();
      last_errno_ = e.posix_errno();
    } catch (const std::exception& e) {
      last_text_ = e.what();
      last_errno_ = -1;
    }
    return kThrew;
  }
  // What a read of the laid file must give: its bytes up to `size`, zeros after.
  static std::string Expected(int64_t size, int64_t offset, int64_t length) {
    const std::string all = Laid(size);
    std::string expected(static_cast<size_t>(length), '\0');
    for (int64_t i = 0; i < length && offset + i < size; ++i) {
      expected[static_cast<size_t>(i)] = all[static_cast<size_t>(offset + i)];
    }
    return expected;
  }
  // The stored contents of every stripe, to show that reads change nothing.
  std::vector<std::string> StoredStripes() {
    std::vector<std::string> stored;
    for (int32_t s = 0; s < kN; ++s) {
      stored.push_back(cluster_.Contents(DeviceOf(s), StripeFileId(0, s), kObject, kB));
    }
    return stored;
  }

  std::string last_text_;
  int32_t last_errno_ = 0;
};

TEST_F(CodedSegmentReadTest, HealthyReadsReturnTheLaidBytesAndZerosPastTheEnd) {
  const int64_t size = 2 * kRowBytes + 3 * kB + 1000;  // the last row ends inside a block
  OpenLaid("healthy", size);
  struct Case {
    const char* name;
    int64_t offset;
    int64_t length;
  };
  const Case cases[] = {
      {"one block", 0, kB},
      {"inside a block", 100, 200},
      {"crossing blocks and stripes", kB - 10, 3 * kB + 20},
      {"a whole object", kObject, kObject},
      {"crossing objects and rows", kRowBytes - kObject - 5, kObject + 10},
      {"the whole file", 0, size},
      {"crossing the end", size - 500, 3000},
      {"wholly past the end", size + 10, 2 * kB},
  };
  const int64_t rows_before = GetErasureCodingMetrics().created_coding_rows.Get();
  const std::vector<std::string> before = StoredStripes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    const int64_t expected_count =
        std::max<int64_t>(0, std::min(size, c.offset + c.length) - c.offset);
    EXPECT_EQ(ReadInto(c.offset, c.length, &got), expected_count) << last_text_;
    EXPECT_EQ(Difference(got, Expected(size, c.offset, c.length)), "");
    EXPECT_EQ(ReadListed(c.offset, c.length, &got), expected_count) << last_text_;
    EXPECT_EQ(Difference(got, Expected(size, c.offset, c.length)), "");
  }
  // Healthy pieces come from the stripes alone: no row was opened, nothing written.
  EXPECT_EQ(GetErasureCodingMetrics().created_coding_rows.Get(), rows_before);
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
  EXPECT_TRUE(cluster_.requests(StorageCluster::kSetLockProcId).empty());
  EXPECT_EQ(StoredStripes(), before);
}

// Each case in a fixture of its own: a device that was away keeps its connections in
// back-off for a while after it is back.
struct DegradedCase {
  const char* name;
  std::set<int32_t> down;  // stripes whose devices close every connection
  std::set<int32_t> lost;  // stripes whose devices lost the file
};

class CodedSegmentDegradedReadTest : public CodedSegmentReadTest,
                                     public ::testing::WithParamInterface<DegradedCase> {};

TEST_P(CodedSegmentDegradedReadTest, PiecesOfUnusableStripesAreRebuiltFromTheirRows) {
  const DegradedCase& c = GetParam();
  const int64_t size = 2 * kRowBytes + kRowBytes / 2 + 777;
  OpenLaid("degraded", size);
  // The first read (of the last row) finds every stripe healthy; then they go away.
  std::string got;
  ASSERT_EQ(ReadInto(2 * kRowBytes, kB, &got), kB) << last_text_;
  for (int32_t stripe : c.down) SetStripeDown(stripe, true);
  for (int32_t stripe : c.lost) LoseStripe(stripe);
  ScopedInfoLogging info;
  testing::LogCapture log;
  const int64_t rows_before = GetErasureCodingMetrics().created_coding_rows.Get();
  EXPECT_EQ(ReadInto(0, kRowBytes, &got), kRowBytes) << last_text_;
  EXPECT_EQ(Difference(got, Expected(size, 0, kRowBytes)), "");
  const int64_t read = 2 * kRowBytes;
  EXPECT_EQ(ReadListed(kRowBytes + kB / 2, read, &got), size - kRowBytes - kB / 2) << last_text_;
  EXPECT_EQ(Difference(got, Expected(size, kRowBytes + kB / 2, read)), "");
  // A row per segment object read with a missing piece at most, not one per piece.
  EXPECT_LE(GetErasureCodingMetrics().created_coding_rows.Get() - rows_before, 4 * kK);
  // No attempt failed: every piece was rebuilt within its read.
  EXPECT_EQ(log.Count(" is blocked. Next attempt in "), 0);
  for (int32_t stripe : c.lost) {
    EXPECT_EQ(state()->GetStripeHealth(stripe), StripeHealth::LOST) << state()->DebugString();
    if (stripe >= kK) continue;
    EXPECT_GE(log.Count("Failed to read file " + segment()->GetFileName() + " with error: "), 1);
    EXPECT_GE(log.Count("Stripe is lost and needs to be rebuilt"), 1);
  }
  // Stripes merely away are not taken for lost.
  for (int32_t stripe : c.down) {
    EXPECT_NE(state()->GetStripeHealth(stripe), StripeHealth::LOST) << state()->DebugString();
  }
  // A read never writes.
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodedSegmentDegradedReadTest,
    ::testing::Values(DegradedCase{"OneDataStripeAway", {1}, {}},
                      DegradedCase{"ADataAndAParityStripeAway", {0}, {5}},
                      DegradedCase{"TwoDataStripesAway", {1, 2}, {}},
                      DegradedCase{"OneDataStripeLost", {}, {2}},
                      DegradedCase{"TwoDataStripesLost", {}, {0, 3}},
                      DegradedCase{"OneLostOneAway", {3}, {0}}),
    [](const ::testing::TestParamInfo<DegradedCase>& info) { return info.param.name; });

TEST_F(CodedSegmentReadTest, MoreThanMLostStripesAbortTheReadWithEio) {
  const int64_t size = 2 * kRowBytes;
  OpenLaid("three-lost", size);
  std::string got;
  ASSERT_EQ(ReadInto(kRowBytes, kB, &got), kB) << last_text_;
  for (int32_t stripe : {0, 1, 4}) LoseStripe(stripe);
  CounterMetric& aborted = GetErasureCodingMetrics().aborted_reads;
  const int64_t before = aborted.Get();
  testing::LogCapture log;
  ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
  EXPECT_EQ(ReadInto(0, 2 * kB, &got), kThrew);
  EXPECT_EQ(last_errno_, EIO) << last_text_;
  EXPECT_NE(last_text_.find("Reading from segment 0 of file " + segment()->GetFileName() +
                            " failed, since 3 stripes reported unrecoverable errors."),
            std::string::npos)
      << last_text_;
  EXPECT_EQ(aborted.Get(), before + 1);
}

TEST_F(CodedSegmentReadTest, AStripeObjectShorterThanItsShareReadsAsZerosUpToTheSize) {
  const int64_t size = kRowBytes / 2;
  OpenLaid("short", size);
  // Data stripe 2 lost the second half of its object (its size says so); the segment's size
  // still reaches over it.
  const std::string stripe = StripeFileId(0, 2);
  const int64_t device = DeviceOf(2);
  const int64_t kept = cluster_.SizeRecord(device, stripe).size_in_bytes() / 2;
  cluster_.SetSizeRecord(device, stripe, kept, cluster_.SizeRecord(device, stripe).truncate_epoch());
  std::string got;
  EXPECT_EQ(ReadInto(0, size, &got), size) << last_text_;
  std::string expected = Expected(size, 0, size);
  for (int64_t j = 0; j < size / (kK * kB); ++j) {
    if (j * kB < kept) continue;
    // Block j of stripe 2 holds the row's bytes from (j * k + 2) * block size.
    expected.replace(static_cast<size_t>((j * kK + 2) * kB), kB, std::string(kB, '\0'));
  }
  EXPECT_EQ(Difference(got, expected), "");
  EXPECT_EQ(ReadListed(0, size, &got), size) << last_text_;
  EXPECT_EQ(Difference(got, expected), "");
}

TEST_F(CodedSegmentReadTest, ADamagedBlockIsReadFromTheOtherStripesAndItsStripeIsOutdated) {
  const int64_t size = kRowBytes + kRowBytes / 3;
  OpenLaid("damaged", size, pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, /*verify_crcs=*/true);
  // Data stripe 1's first block changes on its disk, its CRC kept.
  ASSERT_TRUE(cluster_.CorruptBlock(DeviceOf(1), StripeFileId(0, 1), 0, 0));
  const std::vector<std::string> before = StoredStripes();
  ScopedInfoLogging info;
  testing::LogCapture log;
  std::string got;
  EXPECT_EQ(ReadInto(0, size, &got), size) << last_text_;
  EXPECT_EQ(Difference(got, Expected(size, 0, size)), "");
  EXPECT_EQ(log.Count("Failed to read file " + segment()->GetFileName() + " with error: "), 1);
  EXPECT_EQ(log.Count("Stripe needs to be rebuilt"), 1);
  EXPECT_EQ(state()->GetStripeHealth(1), StripeHealth::OUTDATED) << state()->DebugString();
  EXPECT_EQ(state()->ShortDebugString(), "[1] 1H 1O 1H 1H || 1H 1H");
  // A read never writes: the devices hold what they held.
  EXPECT_EQ(StoredStripes(), before);
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
  EXPECT_TRUE(cluster_.requests(StorageCluster::kCommitEcStateProcId).empty());
}

TEST_F(CodedSegmentReadTest, WipedDevicesAreReadAroundUpToMOfThem) {
  const int64_t size = 3 * kRowBytes + 999;
  struct Case {
    const char* name;
    std::vector<int32_t> wiped;
  };
  const Case cases[] = {{"one data stripe", {2}}, {"a data and a parity stripe", {0, 4}},
                        {"two data stripes", {1, 3}}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenLaid("wiped-" + std::to_string(index++), size, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY);
    for (int32_t stripe : c.wiped) cluster_.LoseFile(DeviceOf(stripe), StripeFileId(0, stripe));
    std::string got;
    EXPECT_EQ(ReadListed(0, size, &got), size) << last_text_;
    EXPECT_EQ(Difference(got, Expected(size, 0, size)), "");
    for (int32_t stripe : c.wiped) {
      EXPECT_EQ(state()->GetStripeHealth(stripe), StripeHealth::LOST) << state()->DebugString();
    }
    ASSERT_EQ(CloseFile(), "");
  }
  // Three stripes gone: a new handle is refused at once, one that read before counts an
  // aborted read.
  OpenLaid("wiped-three", size, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY);
  std::string got;
  ASSERT_EQ(ReadInto(2 * kRowBytes, kB, &got), kB) << last_text_;
  for (int32_t stripe : {0, 1, 5}) {
    cluster_.LoseFile(DeviceOf(stripe), StripeFileId(0, stripe));
  }
  CounterMetric& aborted = GetErasureCodingMetrics().aborted_reads;
  const int64_t aborted_before = aborted.Get();
  {
    ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
    EXPECT_EQ(ReadInto(0, kB, &got), kThrew);
  }
  EXPECT_EQ(last_errno_, EIO) << last_text_;
  EXPECT_EQ(aborted.Get(), aborted_before + 1);
  ASSERT_EQ(CloseFile(), "");
  OpenFile([&] {
    testing::PlainFileSetup setup;
    setup.layout = Layout();
    setup.file_name = "wiped-three";
    setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
    return setup;
  }());
  {
    ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
    EXPECT_EQ(ReadInto(0, kB, &got), kThrew);
  }
  EXPECT_EQ(last_errno_, EIO) << last_text_;
  EXPECT_EQ(aborted.Get(), aborted_before + 1);
}

TEST_F(CodedSegmentReadTest, APrefetchByObjectStartsTheUpToDateStripesAndAnswersOnce) {
  const int64_t size = 2 * kRowBytes;
  OpenLaid("prefetched", size);
  std::string got;
  ASSERT_EQ(ReadInto(kRowBytes, kB, &got), kB) << last_text_;
  state()->MarkOutdated(2);
  struct Answers {
    Mutex mutex;
    ConditionVariable changed;
    std::vector<int64_t> values;  // guarded by mutex
  } answers;
  cluster_.ClearRequests();
  // Object 3 is the last of row 0: one object to the row's end.
  EXPECT_EQ(segment()->Prefetch(3, [&answers](int64_t bytes) {
    MutexLock lock(&answers.mutex);
    answers.values.push_back(bytes);
    answers.changed.NotifyAll();
  }), 1);
  EXPECT_EQ(segment()->Prefetch(4, [](int64_t) {}), kK);
  {
    MutexLock lock(&answers.mutex);
    while (answers.values.empty()) answers.changed.WaitForMilliseconds(&lock, 60000);
    ASSERT_EQ(answers.values.size(), 1u);
    // Three stripe objects of row 0, the outdated stripe's left out.
    EXPECT_EQ(answers.values[0], 3 * kObject);
  }
  std::set<int64_t> devices;
  for (const StorageCluster::Request& sent : cluster_.requests(StorageCluster::kReadProcId)) {
    if (sent.request.read_request().object_number() == 0) devices.insert(sent.device_id);
  }
  EXPECT_EQ(devices, (std::set<int64_t>{DeviceOf(0), DeviceOf(1), DeviceOf(3)}));
}

TEST_F(CodedSegmentReadTest, APrefetchOfARangeOfAnUnreadableSegmentRecordsItsError) {
  OpenLaid("unreadable", kRowBytes);
  for (int32_t stripe : {0, 1, 5}) {
    cluster_.LoseFile(DeviceOf(stripe), StripeFileId(0, stripe));
  }
  const Range range(0, kRowBytes);
  auto operation = std::make_shared<PrefetchOperation>(range);
  // Nothing leaves the prefetch: the failure is the operation's.
  segment()->Prefetch(PrefetchOperation::Range(range, range, operation));
  EXPECT_TRUE(operation->AllSubOperationsFinished());
  EXPECT_FALSE(operation->AllSubOperationsSucceeded());
  bool told = false;
  for (const PrefetchOperation::SubOperation& entry : operation->GetSubOperations()) {
    told |= entry.state == PrefetchOperation::kFailed && !entry.error.empty();
  }
  EXPECT_TRUE(told);
}

TEST_F(CodedSegmentReadTest, RepairabilityRestoresADirtySegmentAndMapsItsFailures) {
  OpenLaid("repairable", kRowBytes);
  // Another client stopped after writing back, before its commit.
  for (int32_t s = 0; s < kN; ++s) {
    osd::EcState left = cluster_.EcState(DeviceOf(s), StripeFileId(0, s));
    left.set_dirty(true);
    cluster_.SetEcState(DeviceOf(s), StripeFileId(0, s), left);
  }
  CounterMetric& restored = GetErasureCodingMetrics().restored_segments;
  const int64_t before = restored.Get();
  {
    const EcLeaseReference lease = segment()->EnsureRepairableLocked();
    EXPECT_EQ(restored.Get(), before + 1);
    EXPECT_TRUE(segment()->lease_holder()->HasLease());
    for (int32_t s = 0; s < kN; ++s) {
      EXPECT_FALSE(cluster_.EcState(DeviceOf(s), StripeFileId(0, s)).dirty()) << s;
    }
  }
  // Released, the reference gives the lease back.
  EXPECT_FALSE(segment()->lease_holder()->HasLease());
  ASSERT_EQ(CloseFile(), "");

  // Two stripes lost: a writer could lose a third. The EIO becomes the restore's error.
  OpenLaid("unrepairable", kRowBytes);
  for (int32_t stripe : {1, 4}) cluster_.LoseFile(DeviceOf(stripe), StripeFileId(0, stripe));
  try {
    segment()->EnsureRepairableLocked();
    ADD_FAILURE() << "a segment with two lost stripes was repairable";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EPERM) << e.what();
    EXPECT_EQ(e.ec_error(), EcErrorException::INCOMPLETE_REPAIR) << e.what();
    const std::string text = e.what();
    EXPECT_EQ(text.find("Error during restore file " + segment()->GetFileName() + ": "), 0u)
        << text;
    EXPECT_TRUE(text.ends_with("(5)")) << text;
  }
}

// With three devices merely away a read waits in the retry loop, read-only and read-write
// handles alike, and reads once one device is back.
struct WaitCase {
  const char* name;
  uint32_t flags;
};

class CodedSegmentWaitingReadTest : public CodedSegmentReadTest,
                                    public ::testing::WithParamInterface<WaitCase> {};

TEST_P(CodedSegmentWaitingReadTest, ThreeDevicesAwayTheReadWaitsUntilOneIsBack) {
  testing::ScopedOption<float> short_waits(&kEcInitialRetryDelay, 0.05f);
  const int64_t size = kRowBytes;
  OpenLaid("waiting", size, GetParam().flags);
  for (int32_t stripe : {0, 1, 2}) SetStripeDown(stripe, true);
  ScopedInfoLogging info;
  testing::LogCapture log;
  std::atomic<int64_t> result{-2};
  std::string got;
  std::thread reader([&] {
    ScopedRpcRetryMode forever(kRetryForever, /*force=*/true);
    result.store(ReadInto(0, size, &got));
  });
  // The read is in the retry loop's wait, not failed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (log.Count(" is blocked. Next attempt in ") < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  EXPECT_GE(log.Count(" is blocked. Next attempt in "), 2);
  EXPECT_EQ(result.load(), -2) << last_text_;
  SetStripeDown(1, false);
  reader.join();
  EXPECT_EQ(result.load(), size) << last_text_;
  EXPECT_EQ(Difference(got, Expected(size, 0, size)), "");
  EXPECT_EQ(log.Count(" for read: File was opened read-only"), 0);
  for (int32_t stripe : {0, 2}) SetStripeDown(stripe, false);
}

INSTANTIATE_TEST_SUITE_P(
    Handles, CodedSegmentWaitingReadTest,
    ::testing::Values(WaitCase{"ReadOnly", pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY},
                      WaitCase{"ReadWrite", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST_F(CodedSegmentReadTest, EightReadersAndAWriterWhileADeviceGoesDownAndUp) {
  const int64_t size = 4 * kRowBytes;
  OpenLaid("concurrent", size);
  constexpr int kReaders = 8;
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      // Readers stay in rows 0 and 1; the writer writes rows 2 and 3.
      int64_t offset = (r * 12345) % (2 * kRowBytes - 3 * kB);
      while (!stop.load()) {
        // The fixture's helpers keep their last error in members: each reader has its own.
        const int64_t length = 3 * kB + r * 100;
        std::string got(static_cast<size_t>(length), '\0');
        ReadResultCollector collector(length, reinterpret_cast<uint8_t*>(got.data()));
        int64_t result = -1;
        try {
          result = file()->Read(collector.GetView(), Range(offset, length), false,
                                FileIoCallback(), 0, nullptr);
        } catch (const std::exception&) {
        }
        if (result != length || got != Expected(size, offset, length)) wrong.fetch_add(1);
        reads.fetch_add(1);
        offset = (offset + 7 * kB + 333) % (2 * kRowBytes - 3 * kB);
      }
    });
  }
  const std::string written(static_cast<size_t>(kRowBytes), 'w');
  std::thread writer([&] {
    for (int64_t done = 0; done < 2 * kRowBytes; done += kRowBytes / 4) {
      EXPECT_EQ(Write(2 * kRowBytes + done, written.substr(0, kRowBytes / 4)), kRowBytes / 4)
          << last_exception();
    }
  });
  const auto until = [&reads](int64_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (reads.load() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    return reads.load() >= count;
  };
  EXPECT_TRUE(until(3 * kReaders));
  SetStripeDown(1, true);
  EXPECT_TRUE(until(reads.load() + 3 * kReaders));
  writer.join();
  SetStripeDown(1, false);
  EXPECT_TRUE(until(reads.load() + 3 * kReaders));
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  segment()->Flush();
  std::string got;
  EXPECT_EQ(ReadInto(2 * kRowBytes, 2 * kRowBytes, &got), 2 * kRowBytes) << last_text_;
  EXPECT_TRUE(got == std::string(static_cast<size_t>(2 * kRowBytes), 'w'));
}

}  // namespace coded_segment_read_test
}  // namespace kelvane
