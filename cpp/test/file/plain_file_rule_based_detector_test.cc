// A plain file with the rule-based access-pattern detector (feature flag "pattern_detector_ng")
// on the stand-in services: every open path tells it the file size, sequential readers turn
// Sequential and are read ahead of, the pre-open prefetch reaches the storage before the
// first read, and interleaved writes and syncs make writes synchronous.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/feature_flag.h"
#include "cache/read_result.h"
#include "file/file_options.h"
#include "file/pattern_detector_ng.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "file/sequential_window.h"
#include "testing/byte_pattern.h"
#include "testing/metric_values.h"
#include "testing/scoped_feature_flags.h"
#include "testing/scoped_option.h"
#include "time/clock.h"

namespace kelvane::file::plain_file_rule_based_detector_test {
namespace {

using standin::StorageCluster;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kObjectSize = kMiB;

class PlainFileRuleBasedDetectorTest : public testing::PlainFileFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(SetFeatureByName("pattern_detector_ng")); }

  testing::PlainFileSetup FileSetup(const std::string& name = "") {
    testing::PlainFileSetup setup;
    setup.layout = testing::MakeLayout(1, 0, 1, 1, kObjectSize, 4096, /*open_ended=*/true);
    setup.file_name = name;
    return setup;
  }

  // Stores `size` bytes of pattern 's' in the open file's only stripe and grows the file.
  void StoreData(int64_t size) {
    cluster_.Store(StripeDevices(0, 0), StripeFileId(0, 0), kObjectSize, 4096,
                   pbrpc::OnDiskFormat::CRC_32C, 0, testing::Pattern('s', size));
    ASSERT_EQ(Write(size - 1, "s"), 1) << last_exception();
  }

  PatternDetectorNg* detector() const { return file()->pattern_detector_ng(); }

  // Object numbers of the storage reads so far.
  std::set<int64_t> ObjectsRead() const {
    std::set<int64_t> objects;
    for (const auto& request : cluster_.requests(StorageCluster::kReadProcId)) {
      objects.insert(request.request.read_request().object_number());
    }
    return objects;
  }

  // Waits (a minute at most) until the objects read satisfy `done`.
  template <typename Done>
  bool WaitForObjectsRead(Done done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(ObjectsRead())) return true;
      cluster_.WaitForRequests(StorageCluster::kReadProcId,
                               cluster_.requests(StorageCluster::kReadProcId).size() + 1,
                               std::chrono::milliseconds(100));
    }
    return false;
  }

  int64_t ReadAs(uint64_t handle, int64_t offset, int64_t size) {
    std::string out(static_cast<size_t>(size), '\0');
    ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out.data()));
    return file()->Read(collector.GetView(), Range(offset, size), /*direct=*/false,
                        FileIoCallback(), handle, /*block_marker=*/nullptr);
  }

  testing::ScopedFeatureFlags flags_;
};

// Every way a plain file is opened sets the detector's size before a read can reach it.
TEST_F(PlainFileRuleBasedDetectorTest, EveryOpenPathSetsTheFileSizeBeforeTheFirstRead) {
  testing::ScopedOption<long> preopen_size(&kPrefetchSizeOnPreopen, kMiB);
  {
    SCOPED_TRACE("a new, empty file");
    OpenFile(FileSetup());
    ASSERT_NE(detector(), nullptr);
    ASSERT_EQ(file()->pattern_detector(), nullptr);
    EXPECT_EQ(detector()->file_size(), 0);
    std::string out;
    EXPECT_EQ(Read(0, 100, &out), 0) << last_exception();
  }
  {
    SCOPED_TRACE("an existing file, opened anew");
    OpenFile(FileSetup("open-paths"));
    StoreData(3 * kMiB);
    ASSERT_EQ(CloseFile(), "");
    OpenFile(FileSetup("open-paths"));
    EXPECT_EQ(detector()->file_size(), 3 * kMiB);
    std::string out;
    EXPECT_EQ(Read(0, 100, &out), 100) << last_exception();
  }
  {
    SCOPED_TRACE("a reopen from the stored open state");
    testing::PlainFileSetup setup = FileSetup("open-paths");
    setup.open = false;
    OpenFile(setup);
    FileSizeRecord record;
    record.set_logical_size_in_bytes(3 * kMiB);
    file()->Reopen(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, open_response(), record, nullptr);
    EXPECT_EQ(detector()->file_size(), 3 * kMiB);
    std::string out;
    EXPECT_EQ(Read(kMiB, 100, &out), 100) << last_exception();
  }
  {
    SCOPED_TRACE("a pre-open");
    testing::PlainFileSetup setup = FileSetup("open-paths");
    setup.open = false;
    OpenFile(setup);
    bool done = false;
    file()->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, open_response(), false, nullptr,
                             /*preopen_prefetch=*/true, [&done] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(detector()->file_size(), 3 * kMiB);
    std::string out;
    EXPECT_EQ(Read(2 * kMiB, 100, &out), 100) << last_exception();
  }
}

TEST_F(PlainFileRuleBasedDetectorTest, PreopenAsksTheStorageForTheFirstBytesBeforeAnyRead) {
  testing::ScopedOption<long> size(&kPrefetchSizeOnPreopen, 2 * kMiB);
  OpenFile(FileSetup("preopened"));
  StoreData(8 * kMiB);
  ASSERT_EQ(CloseFile(), "");
  testing::PlainFileSetup setup = FileSetup("preopened");
  setup.open = false;
  OpenFile(setup);
  cluster_.ClearRequests();
  file()->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, open_response(), false, nullptr,
                           /*preopen_prefetch=*/true, nullptr);
  EXPECT_TRUE(WaitForObjectsRead(
      [](const std::set<int64_t>& objects) { return objects.count(0) && objects.count(1); }));
  std::string out;
  EXPECT_EQ(Read(0, kMiB, &out), kMiB) << last_exception();
  EXPECT_EQ(out, testing::Pattern('s', 8 * kMiB).substr(0, kMiB));
}

// 1 MiB reads, 100 ms apart on a fake clock: ExpectingSequential in the first MiBs, Sequential
// by the last 4 MiB and later by the long-running rule, and read ahead of on the storage.
TEST_F(PlainFileRuleBasedDetectorTest, SequentialReaderIsReadAheadOf) {
  constexpr int64_t kFileSize = 32 * kMiB;
  constexpr int64_t kReadUpTo = 24 * kMiB;
  OpenFile(FileSetup());
  StoreData(kFileSize);
  cluster_.ClearRequests();
  const int64_t queued_before = testing::MetricValue("/client/cache/prefetch_operations");
  FakeClock::Install();
  FakeClock::SetMillis(1000000);
  int64_t now_ms = 1000000;
  std::set<std::string> patterns;
  std::set<std::string> rules;
  std::string out;
  for (int64_t offset = 0; offset < kReadUpTo; offset += kMiB) {
    now_ms += 100;
    FakeClock::SetMillis(now_ms);
    ASSERT_EQ(Read(offset, kMiB, &out), kMiB) << last_exception();
    const nlohmann::json stream = detector()->StreamsToJson()["streams"]["read"]["0"][0];
    patterns.insert(stream["access_pattern"].get<std::string>());
    if (stream.contains("analysis") && stream["analysis"].contains("matched_rule")) {
      rules.insert(stream["analysis"]["matched_rule"]["name"].get<std::string>());
    }
  }
  FakeClock::Shutdown();
  EXPECT_EQ(patterns, (std::set<std::string>{"ExpectingSequential", "Sequential"}));
  EXPECT_TRUE(rules.count("last_4M_sequential")) << nlohmann::json(rules);
  EXPECT_TRUE(rules.count("long_running_sequential")) << nlohmann::json(rules);
  // Objects beyond the last one read can only have been asked for by a prefetch, and this
  // detector's prefetches are read by the stripe's prefetch-queue handlers.
  EXPECT_TRUE(WaitForObjectsRead([](const std::set<int64_t>& objects) {
    return objects.lower_bound(kReadUpTo / kObjectSize) != objects.end();
  }));
  EXPECT_GT(testing::MetricValue("/client/cache/prefetch_operations"), queued_before);
}

// A stream keeps no more ahead of its reader than a classic window may: that many objects.
TEST_F(PlainFileRuleBasedDetectorTest, ReadAheadStopsAtTheClassicWindowsLargestHorizon) {
  constexpr int64_t kFileSize = 32 * kMiB;
  constexpr int64_t kReadUpTo = 24 * kMiB;
  constexpr int kObjectsAhead = 3;
  testing::ScopedOption<int> objects_ahead(&kSequentialWindowMaxPrefetchHorizon, kObjectsAhead);
  OpenFile(FileSetup());
  EXPECT_EQ(detector()->max_prefetch_horizon(), kObjectsAhead * kObjectSize);
  StoreData(kFileSize);
  cluster_.ClearRequests();
  FakeClock::Install();
  int64_t now_ms = 1000000;
  int64_t widest = 0;
  std::string out;
  for (int64_t offset = 0; offset < kReadUpTo; offset += kMiB) {
    now_ms += 100;
    FakeClock::SetMillis(now_ms);
    ASSERT_EQ(Read(offset, kMiB, &out), kMiB) << last_exception();
    const nlohmann::json stream = detector()->StreamsToJson()["streams"]["read"]["0"][0];
    widest = std::max<int64_t>(widest, stream.value("prefetch_horizon", int64_t{0}));
  }
  FakeClock::Shutdown();
  // Unbounded, the access ratio limit alone would have allowed 12 MiB by now.
  EXPECT_EQ(widest, kObjectsAhead * kObjectSize);
  ASSERT_TRUE(WaitForObjectsRead([](const std::set<int64_t>& objects) {
    return objects.lower_bound(kReadUpTo / kObjectSize) != objects.end();
  }));
  // Every prefetch ended within three objects of the position it was decided at.
  EXPECT_LT(*ObjectsRead().rbegin(), kReadUpTo / kObjectSize + kObjectsAhead);
}

TEST_F(PlainFileRuleBasedDetectorTest, NoPrefetchWhenTheIoPolicySwitchesItOff) {
  constexpr int64_t kReadUpTo = 12 * kMiB;
  testing::PlainFileSetup setup = FileSetup();
  pbrpc::IoPolicy policy;
  policy.set_enable_prefetching(false);
  setup.io_policy = policy;
  OpenFile(setup);
  StoreData(16 * kMiB);
  cluster_.ClearRequests();
  FakeClock::Install();
  int64_t now_ms = 1000000;
  std::string out;
  for (int64_t offset = 0; offset < kReadUpTo; offset += kMiB) {
    now_ms += 100;
    FakeClock::SetMillis(now_ms);
    ASSERT_EQ(Read(offset, kMiB, &out), kMiB) << last_exception();
  }
  FakeClock::Shutdown();
  EXPECT_EQ(detector()->StreamsToJson()["streams"]["read"]["0"][0]["access_pattern"],
            "Sequential");
  // Nothing was handed to the cache: no read beyond the reader can be on its way.
  EXPECT_EQ(*ObjectsRead().rbegin(), kReadUpTo / kObjectSize - 1);
}

// A failed read and one cut short at the end of the file still give the stream a latency:
// draining them in the Sequential state neither stalls nor ends the process.
TEST_F(PlainFileRuleBasedDetectorTest, FailedAndShortReadsStillReportTheirLatency) {
  constexpr int64_t kFileSize = 8 * kMiB;
  OpenFile(FileSetup());
  StoreData(kFileSize);
  FakeClock::Install();
  int64_t now_ms = 1000000;
  std::string out;
  for (int64_t offset = 0; offset < kFileSize; offset += kMiB) {
    now_ms += 100;
    FakeClock::SetMillis(now_ms);
    const bool fail = offset == 2 * kMiB;
    if (fail) {
      StorageCluster::Fault fault;
      fault.kind = StorageCluster::FaultKind::kError;
      fault.proc_id = StorageCluster::kReadProcId;
      fault.count = -1;
      fault.posix_errno = EIO;
      fault.message = "failed on purpose";
      cluster_.AddFault(fault);
    }
    const int64_t length = offset + kMiB < kFileSize ? kMiB : 2 * kMiB;
    const int64_t result = Read(offset, length, &out);
    if (fail) {
      EXPECT_NE(result, kMiB);
      cluster_.ClearFaults();
    } else {
      EXPECT_EQ(result, std::min(length, kFileSize - offset)) << last_exception();
    }
  }
  now_ms += 100;
  FakeClock::SetMillis(now_ms);
  EXPECT_EQ(Read(kFileSize - kMiB, kMiB, &out), kMiB) << last_exception();
  FakeClock::Shutdown();
  const nlohmann::json stream = detector()->StreamsToJson()["streams"]["read"]["0"][0];
  EXPECT_EQ(stream["access_pattern"], "Sequential");
  EXPECT_TRUE(stream.contains("average_io_latency_ns")) << stream;
}

TEST_F(PlainFileRuleBasedDetectorTest, ReleasingAHandleForgetsExactlyItsStreams) {
  OpenFile(FileSetup());
  StoreData(4 * kMiB);
  EXPECT_EQ(ReadAs(1, 0, 4096), 4096);
  EXPECT_EQ(ReadAs(2, kMiB, 4096), 4096);
  file()->ReleaseHandleState(1);
  const nlohmann::json json = detector()->StreamsToJson()["streams"]["read"];
  EXPECT_FALSE(json.contains("1"));
  EXPECT_EQ(json["2"].size(), 1u);
}

TEST_F(PlainFileRuleBasedDetectorTest, InterleavedSyncsMakeTheNextWriteSynchronous) {
  const struct {
    std::string events;  // w: write, s: sync
    int32_t pattern;
    const char* gauge;
  } cases[] = {
      {"wswsw", 2, "/client/file/current_write_sync"},
      {"wwwww", 1, "/client/file/current_write_nonsync"},
      {"wsws", 0, "/client/file/current_write_undecided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events);
    OpenFile(FileSetup());
    const int64_t gauge_before = testing::MetricValue(c.gauge);
    int64_t offset = 0;
    for (const char event : c.events) {
      if (event == 's') {
        file()->Sync(/*datasync=*/false);
      } else {
        ASSERT_EQ(Write(offset, "data"), 4) << last_exception();
        offset += 4;
      }
    }
    EXPECT_EQ(file()->write_sync_pattern(), c.pattern);
    // Counted in the gauge of its pattern (the file was there from the open on).
    EXPECT_EQ(testing::MetricValue(c.gauge), gauge_before + (c.pattern == 0 ? 0 : 1));
    if (c.pattern != 2) continue;
    const int64_t effective_before =
        testing::MetricValue("/client/file/write_operations_sync_effective");
    cluster_.ClearRequests();
    ASSERT_EQ(Write(offset, "sync"), 4) << last_exception();
    EXPECT_EQ(testing::MetricValue("/client/file/write_operations_sync_effective"),
              effective_before + 1);
    // Sent before the call returned.
    EXPECT_FALSE(cluster_.requests(StorageCluster::kWriteProcId).empty());
  }
}

}  // namespace
}  // namespace kelvane::file::plain_file_rule_based_detector_test
