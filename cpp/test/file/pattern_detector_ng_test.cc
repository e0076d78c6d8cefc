/*
 * Drives the detector as open file handles would, recording reads, writes and syncs, and checks
 * the returned patterns, the prefetch decisions and the streams as rendered to JSON. The
 * configuration has no rules, so the pattern expected of a stream follows from where it starts.
 * Time comes from a fake clock that stands still until a test moves it, which makes the expiry of
 * streams exact. The file size has to be set before the first read; only the death test leaves
 * that out on purpose.
 */
#include "file/pattern_detector_ng.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "file/pattern_detector_ng_config.h"
#include "file/pattern_detector.h"
#include "file/read_latency.h"
#include "file/sequential_stream.h"
#include "metrics/array_metric.h"
#include "metrics/metric.h"
#include "time/clock.h"

namespace kelvane::file::pattern_detector_ng_test {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// The latency is already known, so no test has to complete a read afterwards.
ReadLatencyFuture ReadDone() { return ReadLatencyFuture::Ready(1000); }

class PatternDetectorNgTest : public ::testing::Test {
 protected:
  // The clock is installed before any test builds a detector, and the tests' detectors are locals
  // that are gone before it is shut down.
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetMillis(now_ms_);
    config_ = GetDefaultPatternDetectorNgConfig();
    // Reads in the first GiB start Sequential, all others Random (rules left out).
    for (StreamConfig* stream : {&config_.read_stream, &config_.write_stream}) {
      stream->rules.clear();
      // Reads and writes get the same range, because the skipped-write test relies on it for
      // writes too.
      stream->range_to_initial_pattern = {{Range(0, kGiB), AccessPattern::kSequential}};
    }
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // Moves time relative to the last value, so the blocks of one test share a clock that keeps
  // running from one detector to the next.
  void Advance(int64_t ms) {
    now_ms_ += ms;
    FakeClock::SetMillis(now_ms_);
  }

  AccessPattern Read(PatternDetectorNg& detector, uint64_t user, int64_t offset,
                     int64_t length = 4096) {
    return detector.RecordReadOperation(user, offset, length, ReadDone()).pattern;
  }

  // The start offsets of the user's read streams, in vector order.
  static std::vector<int64_t> ReadStreamStarts(PatternDetectorNg& detector, uint64_t user) {
    std::vector<int64_t> starts;
    const nlohmann::json json = detector.StreamsToJson();
    // `json` is const, and nlohmann::json requires a key to exist when a const object is indexed.
    // Call this only for a user who has a read stream.
    for (const nlohmann::json& stream : json["streams"]["read"][std::to_string(user)]) {
      starts.push_back(stream["start_offset"].get<int64_t>());
    }
    return starts;
  }

  int64_t now_ms_ = 5000000;
  PatternDetectorNgConfig config_;
};

TEST_F(PatternDetectorNgTest, WriteSyncHistoryDecidesByItsWindow) {
  const struct {
    std::string events;  // w: write, s: sync
    WriteSyncState state;
    int64_t percent;
  } cases[] = {
      {"wswsw", WriteSyncState::kInterleaved, 80},
      {"wwwww", WriteSyncState::kUnsynced, 0},
      {"wwww", WriteSyncState::kUndecided, 0},
      {"ssss", WriteSyncState::kUndecided, 200},
      {"wswswswwww", WriteSyncState::kUnsynced, 60},  // equal to the threshold
      {std::string(30, 's') + std::string(30, 'w'), WriteSyncState::kUnsynced, 0},
      {std::string(30, 'w') + "ssssssssssssss", WriteSyncState::kInterleaved, 93},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events);
    PatternDetectorNg detector(config_);
    for (const char event : c.events) {
      if (event == 's') {
        detector.RecordSyncOperation();
      } else {
        // A skipped write still enters the history, which keeps streams out of this test.
        detector.RecordWriteOperation(1, 0, 4096, /*skip_stream=*/true);
      }
    }
    EXPECT_EQ(detector.GetWriteSyncState(), c.state);
    const nlohmann::json json = detector.StreamsToJson();
    EXPECT_EQ(json["write_sync_percent"], c.percent);
    EXPECT_EQ(json["write_sync_interleaved"], WriteSyncStateName(c.state));
  }
}

TEST_F(PatternDetectorNgTest, SkippedWriteTouchesNoStreamButCountsAsAWrite) {
  PatternDetectorNg detector(config_);
  // Nothing recorded yet renders as null, not as an empty object.
  EXPECT_TRUE(detector.StreamsToJson().is_null());
  // Offset 0 lies in the range that starts Sequential; Random shows that a skipped write is not
  // classified by its place.
  EXPECT_EQ(detector.RecordWriteOperation(7, 0, 4096, /*skip_stream=*/true),
            AccessPattern::kRandom);
  nlohmann::json json = detector.StreamsToJson();
  EXPECT_FALSE(json.contains("streams"));
  EXPECT_EQ(json["write_sync_percent"], 0);
  EXPECT_EQ(detector.RecordWriteOperation(7, 0, 4096, /*skip_stream=*/false),
            AccessPattern::kSequential);
  json = detector.StreamsToJson();
  // Exactly one stream: the skipped write at the same offset left none behind.
  EXPECT_EQ(json["streams"]["write"]["7"].size(), 1u);
}

TEST_F(PatternDetectorNgTest, ReadsAreKeptPerUserAndForgottenPerUser) {
  PatternDetectorNg detector(config_);
  detector.SetFileSize(2 * kGiB);
  EXPECT_EQ(Read(detector, 1, 0), AccessPattern::kSequential);
  EXPECT_EQ(Read(detector, 2, 0), AccessPattern::kSequential);
  detector.RecordWriteOperation(1, 0, 4096, false);
  detector.RecordWriteOperation(2, 0, 4096, false);
  // Inside the first stream's window: no second stream.
  Read(detector, 1, 4 * kMiB);
  // The braces make a vector with one element, the offset 0, not an empty one.
  EXPECT_EQ(ReadStreamStarts(detector, 1), std::vector<int64_t>{0});

  detector.RemoveStreamsOfUser(1);
  const nlohmann::json json = detector.StreamsToJson();
  // User 2 keeps a stream of each kind, so both lists still exist and can be searched for user 1.
  EXPECT_FALSE(json["streams"]["read"].contains("1"));
  EXPECT_FALSE(json["streams"]["write"].contains("1"));
  EXPECT_TRUE(json["streams"]["read"].contains("2"));
  EXPECT_TRUE(json["streams"]["write"].contains("2"));
}

TEST_F(PatternDetectorNgTest, IgnoredUserIdsShareOneSetOfStreams) {
  config_.ignore_artificial_user_id = true;
  PatternDetectorNg detector(config_);
  detector.SetFileSize(2 * kGiB);
  Read(detector, 1, 0);
  // Continues where user 1 stopped, so in the shared set it joins the existing stream instead of
  // opening a second one.
  Read(detector, 2, 4096);
  // The shared streams are kept under id 0, yet forgetting user 0 must not drop them, since other
  // readers still use them.
  detector.RemoveStreamsOfUser(0);
  EXPECT_EQ(ReadStreamStarts(detector, 0), std::vector<int64_t>{0});
  EXPECT_FALSE(detector.StreamsToJson()["streams"]["read"].contains("1"));
}

// Three streams per user (the default); which one a fourth, unrelated read restarts.
TEST_F(PatternDetectorNgTest, EvictionPrefersExpiredThenRandomThenOldest) {
  constexpr int64_t kFar = 4 * kGiB;  // Random: outside the initial range
  {
    SCOPED_TRACE("all expired: the least recently used");
    PatternDetectorNg detector(config_);
    detector.SetFileSize(16 * kGiB);
    Read(detector, 1, 0);
    Advance(1);
    Read(detector, 1, kFar);
    Advance(1);
    Read(detector, 1, 2 * kFar);
    Advance(1);
    Read(detector, 1, 0);  // the first is now the newest
    // 10001 ms without a read is enough to expire all three streams, including the one just used.
    Advance(10001);
    Read(detector, 1, 3 * kFar);
    // The stream at `kFar` was unused the longest. The new stream takes its place in the vector,
    // so the order of the others does not change.
    EXPECT_EQ(ReadStreamStarts(detector, 1), (std::vector<int64_t>{0, 3 * kFar, 2 * kFar}));
  }
  // With two places, the third unrelated read already forces an eviction.
  config_.max_streams_per_user = 2;
  {
    SCOPED_TRACE("none expired: a newer Random before an older Sequential");
    PatternDetectorNg detector(config_);
    detector.SetFileSize(16 * kGiB);
    Read(detector, 1, 0);  // Sequential, older
    Advance(1);
    Read(detector, 1, kFar);  // Random, newer
    Advance(1);
    Read(detector, 1, 3 * kFar);
    EXPECT_EQ(ReadStreamStarts(detector, 1), (std::vector<int64_t>{0, 3 * kFar}));
  }
  {
    SCOPED_TRACE("none expired: an older Sequential after a Random");
    PatternDetectorNg detector(config_);
    detector.SetFileSize(16 * kGiB);
    Read(detector, 1, kFar);  // Random
    Advance(1);
    Read(detector, 1, 0);  // Sequential
    Advance(1);
    // Close enough to continue the stream at `kFar`, which leaves the Sequential stream as the
    // least recently used.
    Read(detector, 1, kFar + 4096);  // the Random stream is now the newer
    Advance(1);
    Read(detector, 1, 3 * kFar);
    // The older Sequential stream goes here, while the block above gives up the newer Random one.
    // The difference lies in the places: here Random is first and Sequential second, there it is
    // the other way round, so the order of the vector is part of the expected result.
    EXPECT_EQ(ReadStreamStarts(detector, 1), (std::vector<int64_t>{kFar, 3 * kFar}));
  }
  {
    SCOPED_TRACE("one expired among live ones");
    PatternDetectorNg detector(config_);
    detector.SetFileSize(16 * kGiB);
    Read(detector, 1, 0);
    Advance(10001);
    Read(detector, 1, kFar);
    Advance(1);
    Read(detector, 1, 3 * kFar);
    // The first stream has been idle for 10002 ms and goes even though it is Sequential and the
    // live one is Random: expiry outranks the pattern.
    EXPECT_EQ(ReadStreamStarts(detector, 1), (std::vector<int64_t>{3 * kFar, kFar}));
  }
}

TEST_F(PatternDetectorNgTest, PreopenPrefetchReachesExactlyOneStream) {
  PatternDetectorNg detector(config_);
  detector.SetFileSize(2 * kGiB);
  auto first = std::make_shared<PrefetchOperation>(Range(0, kMiB));
  // The test moves its own reference away below, so the weak pointer tells whether the detector or
  // one of its streams still holds the operation.
  std::weak_ptr<PrefetchOperation> first_weak = first;
  detector.SetPreopenPrefetch(std::move(first));
  auto second = std::make_shared<PrefetchOperation>(Range(0, 2 * kMiB));
  std::weak_ptr<PrefetchOperation> second_weak = second;
  detector.SetPreopenPrefetch(std::move(second));
  // A second hand-over before any read replaces the first and releases it.
  EXPECT_TRUE(first_weak.expired());
  ASSERT_FALSE(second_weak.expired());

  Read(detector, 1, 0);
  Read(detector, 2, 0);
  // Held by the first reader's stream only: forgetting that reader releases it.
  ASSERT_FALSE(second_weak.expired());
  // User 2 goes first to prove that its stream never held the operation.
  detector.RemoveStreamsOfUser(2);
  EXPECT_FALSE(second_weak.expired());
  detector.RemoveStreamsOfUser(1);
  EXPECT_TRUE(second_weak.expired());
}

TEST_F(PatternDetectorNgTest, SequentialReadAsksForAPrefetchUpToTheFileSize) {
  PatternDetectorNg detector(config_);
  detector.SetFileSize(kMiB + 100);
  detector.RecordReadOperation(1, 0, kMiB, ReadDone());
  Advance(100);
  const PatternDetectorNg::ReadDecision decision =
      detector.RecordReadOperation(1, kMiB, 50, ReadDone());
  EXPECT_EQ(decision.pattern, AccessPattern::kSequential);
  ASSERT_TRUE(decision.prefetch.IsValid());
  // The read ends at 1 MiB + 50, so only 50 bytes are left, and the prefetch must stop at the end
  // of the file.
  EXPECT_EQ(decision.prefetch.GetAbsoluteRange().End(), kMiB + 100);
}

TEST_F(PatternDetectorNgTest, MaxPrefetchHorizonBoundsTheReadStreams) {
  PatternDetectorNg detector(config_);
  EXPECT_EQ(detector.max_prefetch_horizon(), kMaxPrefetchHorizon);
  const struct {
    int64_t set;
    int64_t expected;
  } cases[] = {{kMiB, kMiB}, {1, 1}, {0, kMaxPrefetchHorizon}, {-5, kMaxPrefetchHorizon},
               {kMaxPrefetchHorizon + 1, kMaxPrefetchHorizon}, {2 * kMiB, 2 * kMiB}};
  for (const auto& c : cases) {
    detector.SetMaxPrefetchHorizon(c.set);
    EXPECT_EQ(detector.max_prefetch_horizon(), c.expected) << c.set;
  }
  // Ten GiB read in one go want far more than two MiB ahead.
  config_.read_stream.range_to_initial_pattern = {
      {Range(0, 20 * kGiB), AccessPattern::kSequential}};
  PatternDetectorNg wide(config_);
  wide.SetFileSize(20 * kGiB);
  wide.SetMaxPrefetchHorizon(2 * kMiB);
  wide.RecordReadOperation(1, 0, 10 * kGiB, ReadDone());
  Advance(100);
  const PatternDetectorNg::ReadDecision decision =
      wide.RecordReadOperation(1, 10 * kGiB, kMiB, ReadDone());
  ASSERT_TRUE(decision.prefetch.IsValid()) << wide.StreamsToJson().dump();
  // The end of the second read, 10 GiB + 1 MiB, plus the horizon of 2 MiB.
  EXPECT_EQ(decision.prefetch.GetAbsoluteRange().End(), 10 * kGiB + kMiB + 2 * kMiB);
  EXPECT_EQ(wide.StreamsToJson()["streams"]["read"]["1"][0]["prefetch_horizon"], 2 * kMiB);
}

TEST_F(PatternDetectorNgTest, ImpossibleRangesAreNotRecorded) {
  PatternDetectorNg detector(config_);
  detector.SetFileSize(kMiB);
  const struct {
    int64_t offset;
    int64_t length;
  } cases[] = {{-1, 10}, {0, -1}, {INT64_MAX - 5, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(detector.RecordReadOperation(1, c.offset, c.length, ReadDone()).pattern,
              AccessPattern::kRandom);
    EXPECT_EQ(detector.RecordWriteOperation(1, c.offset, c.length, false),
              AccessPattern::kRandom);
  }
  // contains() is false for a null value as well, so this holds whether or not anything else was
  // rendered.
  EXPECT_FALSE(detector.StreamsToJson().contains("streams"));
}

// Eight handles read and write while handles come and go, a pre-open prefetch is handed
// over and the streams are rendered; every read is counted in the patterns metric once.
TEST_F(PatternDetectorNgTest, EightThreadsReadWriteAndRenderConcurrently) {
  constexpr int64_t kReads = 200;
  constexpr int64_t kPassingHandles = 40;
  StripedCounterArrayMetric<4>& patterns = GetPrefetcherDetectedPatternsMetric();
  // Adds up all four patterns, because the test is about how often reads are counted and not about
  // how they are classified.
  const auto counted = [&patterns] {
    int64_t sum = 0;
    for (int i = 0; i < 4; ++i) sum += patterns.Get(i);
    return sum;
  };
  // The metric outlives any detector and may hold counts of earlier tests, so only the difference
  // is checked.
  const int64_t counted_before = counted();
  {
    PatternDetectorNg detector(config_);
    detector.SetFileSize(kGiB);
    std::vector<std::thread> threads;
    for (uint64_t user = 1; user <= 8; ++user) {
      threads.emplace_back([&detector, user] {
        for (int64_t i = 0; i < kReads; ++i) {
          detector.RecordReadOperation(user, i * 65536, 65536, ReadDone());
          detector.RecordWriteOperation(user, i * 4096, 4096, false);
          if (i % 50 == 0) detector.RecordSyncOperation();
        }
      });
    }
    // Handles that read once and are released.
    threads.emplace_back([&detector] {
      for (uint64_t user = 100; user < 100 + kPassingHandles; ++user) {
        detector.RecordReadOperation(user, 0, 4096, ReadDone());
        // Each passing user is forgotten right after its read, so only users 1 to 8 are left for
        // the size checks below.
        detector.RemoveStreamsOfUser(user);
        detector.SetPreopenPrefetch(std::make_shared<PrefetchOperation>(Range(0, kMiB)));
      }
    });
    threads.emplace_back([&detector] {
      // The result is dropped: rendering is there to run against the recording threads.
      for (int i = 0; i < 50; ++i) (void)detector.StreamsToJson();
    });
    for (std::thread& thread : threads) thread.join();
    const nlohmann::json json = detector.StreamsToJson();
    EXPECT_EQ(json["streams"]["read"].size(), 8u);
    EXPECT_EQ(json["streams"]["write"].size(), 8u);
  }
  if (MetricsEnabled()) {
    // 8 * 200 + 40 = 1640 reads; writes and syncs must not add to it.
    EXPECT_EQ(counted() - counted_before, 8 * kReads + kPassingHandles);
  }
}

using PatternDetectorNgDeathTest = PatternDetectorNgTest;

TEST_F(PatternDetectorNgDeathTest, ReadBeforeTheFileSizeIsFatal) {
  PatternDetectorNg detector(config_);
  // No SetFileSize came before, so the size is still -1, the value at the end of the expected
  // message.
  EXPECT_DEATH(detector.RecordReadOperation(1, 0, 10, ReadDone()),
               "Assertion has failed file_size_ != -1: -1");
}

}  // namespace
}  // namespace kelvane::file::pattern_detector_ng_test
