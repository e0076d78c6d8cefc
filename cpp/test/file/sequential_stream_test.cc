#include "file/sequential_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "file/pattern_detector_ng_config.h"
#include "file/read_latency.h"
#include "testing/log_capture.h"
#include "time/clock.h"

namespace kelvane::file::sequential_stream_test {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;
constexpr int64_t kHugeFile = int64_t{1} << 50;

ReadLatencyFuture DoneAfter(int64_t latency_ns) { return ReadLatencyFuture::Ready(latency_ns); }

class SequentialStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetMillis(now_ms_);
    config_ = GetDefaultPatternDetectorNgConfig().read_stream;
  }
  void TearDown() override { FakeClock::Shutdown(); }

  void Advance(int64_t ms) {
    now_ms_ += ms;
    FakeClock::SetMillis(now_ms_);
  }

  int64_t now_ms_ = 1000000;
  StreamConfig config_;
};

TEST_F(SequentialStreamTest, WindowReachesExactlyWindowSizeAroundTheCurrentOffset) {
  SequentialStream stream(config_);
  stream.Reset(Range(100 * kMiB, kMiB));
  const int64_t current = 101 * kMiB - 1;
  ASSERT_EQ(stream.current_offset(), current);
  const struct {
    Range range;
    bool in_window;
  } cases[] = {
      {Range(current + 8 * kMiB, 1), true},
      {Range(current + 8 * kMiB + 1, 1), false},
      {Range(current - 8 * kMiB - 1, 2), true},  // ends one byte past the lower edge
      {Range(current - 8 * kMiB - 1, 1), false},
      {Range(0, 200 * kMiB), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.Begin());
    EXPECT_EQ(stream.IsInWindow(c.range), c.in_window);
  }
}

TEST_F(SequentialStreamTest, FreshStreamRendersNothingAndExpiresAfterTheDropTime) {
  SequentialStream stream(config_);
  EXPECT_TRUE(stream.ToJson().is_null());
  stream.RecordAccess(Range(0, 4096));
  const int64_t now = Clock::Get()->SteadyNow();
  EXPECT_FALSE(stream.IsExpired(now + 10000 * 1000000LL));
  EXPECT_TRUE(stream.IsExpired(now + 10000 * 1000000LL + 1));
  const nlohmann::json json = stream.ToJson();
  EXPECT_EQ(json["access_pattern"], "Random");  // inside the first configured initial range
  EXPECT_EQ(json["start_offset"], 0);
  EXPECT_EQ(json["tracked_bytes"], 4096);
}

// 1 MiB reads from 64 MiB on (outside every initial range): Random until the first analysis
// that sees a full last MiB, probably sequential on, Sequential once more than 4 MiB are
// tracked. Analyses happen only every 2 MiB of progress.
TEST_F(SequentialStreamTest, DefaultRulesTurnAStreamSequentialAndNameTheRule) {
  SequentialStream stream(config_);
  const int64_t start = 64 * kMiB;
  stream.Reset(Range(start, 0));
  const AccessPattern expected[] = {
      AccessPattern::kRandom,
      AccessPattern::kRandom,
      AccessPattern::kRandom,
      AccessPattern::kExpectingSequential,
      AccessPattern::kExpectingSequential,
      AccessPattern::kSequential,
  };
  int64_t offset = start;
  for (const AccessPattern pattern : expected) {
    SCOPED_TRACE(offset / kMiB);
    stream.RecordAccess(Range(offset, kMiB));
    EXPECT_EQ(stream.GetPattern(), pattern);
    offset += kMiB;
    Advance(1);
  }
  const nlohmann::json json = stream.ToJson();
  EXPECT_EQ(json["analysis"]["matched_rule"]["name"], "last_4M_sequential");
  EXPECT_EQ(json["analysis"]["access_percent"][0]["percent"], 100);
  EXPECT_EQ(json["analysis"]["access_percent"][0]["range_start"], offset - 4 * kMiB);
  EXPECT_EQ(json["analysis"]["access_percent"][0]["range_bytes"], 4 * kMiB);
}

TEST_F(SequentialStreamTest, InitialSequentialRangeTurnsSequentialAtOnce) {
  config_.range_to_initial_pattern = {{Range(0, kGiB), AccessPattern::kSequential}};
  SequentialStream stream(config_);
  stream.Reset(Range(kMiB, 4096));
  stream.RecordRead(Range(kMiB, 4096), DoneAfter(1000));
  EXPECT_EQ(stream.GetPattern(), AccessPattern::kSequential);
}

// 4 MiB read by a Sequential stream caps the horizon at half of it, polled at the high
// frequency; reads still in flight leave the horizon at 0.
TEST_F(SequentialStreamTest, FourMibStreamKeepsATwoMibHorizonAtTenMilliseconds) {
  // Sequential from the first read on, whatever the rules would say of the first MiBs.
  config_.range_to_initial_pattern = {{Range(0, kGiB), AccessPattern::kSequential}};
  config_.rules.clear();
  SequentialStream stream(config_);
  stream.Reset(Range(0, kMiB));

  ReadLatencyTimer in_flight;
  stream.RecordRead(Range(0, kMiB), in_flight.GetFuture());
  ASSERT_EQ(stream.GetPattern(), AccessPattern::kSequential);
  (void)stream.MaybePrefetch(kHugeFile);
  EXPECT_EQ(stream.prefetch_horizon(), 0);
  in_flight.Complete(2000000);

  PrefetchOperation::Range last;
  bool first = true;
  for (int64_t offset = kMiB; offset < 4 * kMiB; offset += kMiB) {
    // Handed on (released unstarted): the prefetcher may plan the next range.
    last.Release();
    Advance(100);
    stream.RecordRead(Range(offset, kMiB), DoneAfter(2000000));
    last = stream.MaybePrefetch(kHugeFile);
    if (first && last.IsValid()) {
      // Nothing of the read just made: the prefetch starts where the reader goes on.
      EXPECT_EQ(last.GetAbsoluteRange().Begin(), offset + kMiB);
      first = false;
    }
  }
  EXPECT_FALSE(first);
  EXPECT_EQ(stream.prefetch_horizon(), 2 * kMiB);
  EXPECT_EQ(stream.prefetch_interval_ms(), 10);
  ASSERT_TRUE(last.IsValid());
  EXPECT_EQ(last.GetAbsoluteRange().End(), 4 * kMiB + 2 * kMiB);
  const nlohmann::json json = stream.ToJson();
  EXPECT_EQ(json["prefetch_horizon"], 2 * kMiB);
  EXPECT_EQ(json["average_io_latency_ns"], 2000000);
  EXPECT_GT(json["estimated_consumer_demand_bytes_per_second"].get<int64_t>(), 0);
}

// A stream that is not Sequential makes no decisions, yet it does not hoard its reads: the
// completed ones are taken at the next read, in order, up to the first still in flight, and
// the access time is when the read began.
TEST_F(SequentialStreamTest, ReadsAreTakenAtEveryReadAndTimedFromTheirStart) {
  SequentialStream stream(config_);
  stream.Reset(Range(200 * kMiB, 4096));
  ASSERT_NE(stream.GetPattern(), AccessPattern::kSequential);
  const int64_t started_ns = now_ms_ * 1000000;
  ReadLatencyTimer in_flight;
  Advance(50);
  stream.RecordRead(Range(200 * kMiB, 4096), in_flight.GetFuture());
  EXPECT_EQ(stream.GetLastAccessTime(), started_ns);
  stream.RecordRead(Range(200 * kMiB + 4096, 4096), DoneAfter(3000));
  // The first read is still in flight: nothing is taken past it.
  EXPECT_FALSE(stream.ToJson().contains("average_io_latency_ns")) << stream.ToJson();
  in_flight.Complete(1000);
  stream.RecordRead(Range(200 * kMiB + 8192, 4096), DoneAfter(5000));
  EXPECT_EQ(stream.GetLastAccessTime(), now_ms_ * 1000000);
  EXPECT_EQ(stream.ToJson()["average_io_latency_ns"], 2000);  // (1000 + 3000) / 2
  ASSERT_NE(stream.GetPattern(), AccessPattern::kSequential);
}

// A stream that has covered 100 GiB at a rate measured over ten milliseconds wants a horizon
// beyond the largest allowed; it keeps the largest and says so once.
TEST_F(SequentialStreamTest, HugeHorizonIsCappedAndLoggedOnce) {
  testing::LogCapture log;
  config_.prefetch_target_cache_duration = std::chrono::milliseconds(60000);
  SequentialStream stream(config_);
  stream.Reset(Range(0, 100 * kGiB));
  stream.RecordRead(Range(0, 100 * kGiB), DoneAfter(900000));
  int64_t offset = 100 * kGiB;
  for (int i = 0; i < 6; ++i) {
    Advance(10);
    stream.RecordRead(Range(offset, 10 * kMiB), DoneAfter(900000));
    offset += 10 * kMiB;
    ASSERT_EQ(stream.GetPattern(), AccessPattern::kSequential) << i;
    const PrefetchOperation::Range range = stream.MaybePrefetch(kHugeFile);
    if (range.IsValid()) {
      EXPECT_LE(range.GetAbsoluteRange().End(), offset + kMaxPrefetchHorizon);
    }
    EXPECT_EQ(stream.prefetch_horizon(), kMaxPrefetchHorizon) << i;
  }
  EXPECT_EQ(log.Count("Capped a prefetch horizon"), 1);
}

// The reader's own reads wait longer as a deep prefetch queues in front of them, and the
// estimated demand, and with it the horizon, grows with that wait. An owner's bound holds the
// horizon (at the high-frequency interval) whatever the wait.
TEST_F(SequentialStreamTest, BoundedHorizonDoesNotGrowWithTheReadersWait) {
  config_.range_to_initial_pattern = {{Range(0, kHugeFile), AccessPattern::kSequential}};
  config_.rules.clear();
  constexpr int64_t kBound = 16 * kMiB;
  // Read latencies as the reader's own queueing would make them: 2 ms, 8 ms and 20 ms for a
  // 1 MiB read every 10 ms.
  const int64_t latencies_ms[] = {2, 8, 20};
  int64_t unbounded_before = 0;
  for (const int64_t latency_ms : latencies_ms) {
    SCOPED_TRACE(latency_ms);
    const int64_t latency_ns = latency_ms * 1000000;
    // Ten GiB covered already: the access ratio limit is far away.
    SequentialStream unbounded(config_);
    SequentialStream bounded(config_);
    for (SequentialStream* stream : {&unbounded, &bounded}) {
      stream->Reset(Range(0, 10 * kGiB));
      stream->RecordRead(Range(0, 10 * kGiB), DoneAfter(latency_ns));
    }
    int64_t offset = 10 * kGiB;
    for (int i = 0; i < 40; ++i) {
      Advance(10);
      for (SequentialStream* stream : {&unbounded, &bounded}) {
        stream->RecordRead(Range(offset, kMiB), DoneAfter(latency_ns));
        ASSERT_EQ(stream->GetPattern(), AccessPattern::kSequential);
      }
      const PrefetchOperation::Range ahead = bounded.MaybePrefetch(kHugeFile, kBound);
      if (ahead.IsValid()) {
        EXPECT_LE(ahead.GetAbsoluteRange().End(), offset + kMiB + kBound);
      }
      (void)unbounded.MaybePrefetch(kHugeFile);
      offset += kMiB;
    }
    EXPECT_GT(unbounded.prefetch_horizon(), unbounded_before);
    unbounded_before = unbounded.prefetch_horizon();
    EXPECT_EQ(bounded.prefetch_horizon(), kBound);
    EXPECT_EQ(bounded.prefetch_interval_ms(), 10);
  }
  // The loop the bound breaks: without it the wait alone made the horizon many times larger.
  EXPECT_GT(unbounded_before, 8 * kBound);
}

}  // namespace
}  // namespace kelvane::file::sequential_stream_test
