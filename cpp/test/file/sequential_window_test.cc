#include "file/sequential_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/scoped_option.h"
#include "time/clock.h"

namespace kelvane {
namespace sequential_window_test {

using testing::MetricValue;
using testing::ScopedOption;

constexpr int64_t kObjectSize = 8 << 20;
constexpr int kEarlyMs = 1000;
constexpr int kLateMs = 150;
constexpr int kMinimumObjects = 3;

// Bytes of one object that make up `percent` of it, rounded up.
int64_t PercentOfObject(int64_t percent) { return (kObjectSize * percent + 99) / 100; }

// Drives one window on the fake clock. The prefetch callback covers one object per call and
// records when each object was offered.
class SequentialWindowTest : public ::testing::Test {
 protected:
  SequentialWindowTest() {
    FakeClock::Install();
    // Time 0 would read as "no access yet".
    Advance(1'000'000);
  }
  ~SequentialWindowTest() override {
    window_.reset();
    FakeClock::Shutdown();
  }

  // A fresh window as the detector sets one up (still invalid).
  SequentialWindow& NewWindow() {
    window_.emplace(kEarlyMs, kLateMs);
    window_->SetObjectSize(kObjectSize);
    window_->Initialize([this](AccessPattern pattern,
                               int32_t horizon) { statuses_.emplace_back(pattern, horizon); },
                        kMinimumObjects);
    return *window_;
  }

  // A sequential window at object 0 that has read object 0 (offering 1 and 2).
  void StartReading() {
    offered_.clear();
    offered_at_.clear();
    completed_.clear();
    NewWindow().StartSequential(0);
    ASSERT_EQ(Read(0), AccessPattern::kSequential);
    next_ = 1;
  }

  // The window's pattern after the access, or nothing when it refused it.
  std::optional<AccessPattern> Read(int64_t object, int64_t bytes = kObjectSize) {
    AccessPattern pattern = AccessPattern::kUndecided;
    if (!window_->RecordAccess(object, bytes, &pattern, consider_)) return std::nullopt;
    return pattern;
  }

  void Advance(int64_t ms) {
    now_ms_ += ms;
    FakeClock::SetMillis(now_ms_);
  }

  // Completes every offered prefetch not completed yet, in the order they were offered.
  void CompleteOffered() {
    for (int64_t object : offered_) {
      if (completed_.insert(object).second) window_->PrefetchFinished(object);
    }
  }
  void Complete(int64_t object) {
    if (offered_at_.contains(object) && completed_.insert(object).second) {
      window_->PrefetchFinished(object);
    }
  }

  // One round of late prefetches: reads on at the current instant until `waiting` reads wait
  // for prefetches offered at this instant, lets `wait_ms` pass, completes everything and
  // reads the next object, whose data has just arrived. Mean lateness then nears the mean
  // latency plus the target, the more so the more reads waited.
  void LateRound(int64_t wait_ms, int waiting) {
    const int64_t start = now_ms_;
    for (int pending = 0; pending < waiting;) {
      ASSERT_LT(next_, 1000) << "no prefetch offered at this instant";
      if (OfferedAt(next_) == start) ++pending;
      ASSERT_EQ(Read(next_++), AccessPattern::kSequential);
    }
    Advance(wait_ms);
    CompleteOffered();
    ASSERT_EQ(OfferedAt(next_), start);
    ASSERT_EQ(Read(next_++), AccessPattern::kSequential);
  }

  int64_t OfferedAt(int64_t object) const {
    auto it = offered_at_.find(object);
    return it == offered_at_.end() ? -1 : it->second;
  }
  int32_t horizon() const { return window_->prefetch_horizon(); }

  int64_t now_ms_ = 0;
  std::optional<SequentialWindow> window_;
  std::vector<std::pair<AccessPattern, int32_t>> statuses_;
  std::vector<int64_t> offered_;
  std::map<int64_t, int64_t> offered_at_;
  std::set<int64_t> completed_;
  int64_t next_ = 0;
  SequentialWindow::ConsiderPrefetchCallback consider_ = [this](int64_t object) {
    offered_.push_back(object);
    offered_at_[object] = now_ms_;
    return 1;
  };
};

TEST_F(SequentialWindowTest, FullReadsOfThreeObjectsMakeAFreshWindowSequential) {
  NewWindow().Reset(0, 0);
  struct Step {
    int64_t object;
    AccessPattern pattern;
    std::vector<int64_t> offered;
  };
  const Step steps[] = {
      {0, AccessPattern::kUndecided, {}},      {1, AccessPattern::kUndecided, {}},
      {2, AccessPattern::kSequential, {3, 4}}, {3, AccessPattern::kSequential, {5}},
      {4, AccessPattern::kSequential, {6}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.object);
    offered_.clear();
    EXPECT_EQ(Read(step.object), step.pattern);
    EXPECT_EQ(offered_, step.offered);
  }
  EXPECT_EQ(statuses_.back(), std::make_pair(AccessPattern::kSequential, 2));
}

TEST_F(SequentialWindowTest, RestartedWindowStartsRandom) {
  NewWindow().Reset(0, 0);
  ASSERT_EQ(Read(0), AccessPattern::kUndecided);
  window_->Reset(10, kObjectSize);
  EXPECT_EQ(Read(10), AccessPattern::kRandom);
}

TEST_F(SequentialWindowTest, UsageAboveFortyPercentOfEachObjectMakesItSequential) {
  const std::pair<int64_t, AccessPattern> cases[] = {
      {30, AccessPattern::kRandom},
      {40, AccessPattern::kRandom},
      {41, AccessPattern::kSequential},
  };
  for (const auto& [percent, pattern] : cases) {
    SCOPED_TRACE(percent);
    NewWindow().Reset(0, 0);
    Read(0, PercentOfObject(percent));
    Read(1, PercentOfObject(percent));
    EXPECT_EQ(Read(2, PercentOfObject(percent)), pattern);
  }
}

TEST_F(SequentialWindowTest, RandomWindowSlidesSoThatTheReadObjectSitsHalfAWindowBeforeItsEnd) {
  NewWindow().Reset(0, 0);
  // Objects 0..4 at first; reading 3 moves them to 1..5, reading 5 to 3..7, reading 7 to 5..9.
  const std::pair<int64_t, bool> steps[] = {
      {0, true}, {5, false}, {3, true}, {0, false}, {5, true}, {2, false}, {7, true}, {4, false},
  };
  for (const auto& [object, taken] : steps) {
    SCOPED_TRACE(object);
    const std::optional<AccessPattern> pattern = Read(object, PercentOfObject(30));
    EXPECT_EQ(pattern.has_value(), taken);
    if (pattern) {
      EXPECT_NE(*pattern, AccessPattern::kSequential);
    }
  }
}

TEST_F(SequentialWindowTest, ReadAfterMoreThanTenIdleSecondsInvalidatesTheWindow) {
  const std::pair<int64_t, bool> cases[] = {{10'000, true}, {10'001, false}};
  for (const auto& [idle_ms, taken] : cases) {
    SCOPED_TRACE(idle_ms);
    NewWindow().Reset(0, 0);
    ASSERT_EQ(Read(0), AccessPattern::kUndecided);
    ASSERT_EQ(Read(1), AccessPattern::kUndecided);
    Advance(idle_ms);
    EXPECT_EQ(Read(2).has_value(), taken);
    EXPECT_EQ(window_->IsValid(), taken);
    if (!taken) {
      // Fresh again: the next restart starts Undecided, not Random.
      window_->Reset(2, 0);
      EXPECT_EQ(Read(2), AccessPattern::kUndecided);
    }
  }
}

TEST_F(SequentialWindowTest, PrefetchesCompletingFiftyMsBeforeTheReadRaiseTheHorizon) {
  StartReading();
  const int64_t start = now_ms_;
  // Reads every 90 ms, each object's data ready 50 ms before: lateness 100 ms against a
  // mean latency of 107.5 ms: ceil(257.5 / 157.5 * 2) = 4.
  for (int64_t object = 1; object <= 4; ++object) {
    SCOPED_TRACE(object);
    Advance(start + 90 * object - 50 - now_ms_);
    Complete(object);
    Advance(50);
    ASSERT_EQ(Read(object), AccessPattern::kSequential);
    EXPECT_EQ(horizon(), object < 4 ? 2 : 4);
  }
  EXPECT_EQ(statuses_.back(), std::make_pair(AccessPattern::kSequential, 4));
  // Offered up to the read object plus the new horizon.
  EXPECT_EQ(offered_.back(), 8);
}

TEST_F(SequentialWindowTest, LatePrefetchesRaiseTheHorizonByAtMostTheMaximumIncrease) {
  // Six reads waiting 1 s each: the wished horizon (17) lies beyond the maximum (15), and the
  // first step stops at the maximum increase.
  StartReading();
  LateRound(1000, 6);
  EXPECT_EQ(horizon(), 14);
  LateRound(1000, 6);
  EXPECT_EQ(horizon(), 15);
  LateRound(1000, 6);
  EXPECT_EQ(horizon(), 15);
}

TEST_F(SequentialWindowTest, HorizonStaysUntilEnoughPrefetchLatenciesAreKnown) {
  // The round completes eight prefetches.
  const std::pair<int, int32_t> cases[] = {{2, 14}, {9, 2}};
  for (const auto& [latencies, expected] : cases) {
    SCOPED_TRACE(latencies);
    ScopedOption<int> option(&kSequentialWindowMinNrPrefetchLatencies, latencies);
    StartReading();
    LateRound(1000, 6);
    EXPECT_EQ(horizon(), expected);
  }
}

TEST_F(SequentialWindowTest, EarlyPrefetchesLowerTheHorizonDownToTheInitialOne) {
  StartReading();
  LateRound(1000, 6);
  ASSERT_EQ(horizon(), 14);
  statuses_.clear();
  // From now on every object's data is ready 2 s before it is read. Each decision needs three
  // reads of prefetches offered after the previous one, so the way down takes ~110 reads.
  for (int i = 0; i < 150; ++i) {
    const int64_t object = next_++;
    Advance(500);
    Complete(object);
    Advance(2000);
    ASSERT_EQ(Read(object), AccessPattern::kSequential);
  }
  ASSERT_FALSE(statuses_.empty());
  EXPECT_LT(statuses_.front().second, 14);
  int32_t previous = 14;
  for (const auto& [pattern, seen] : statuses_) {
    EXPECT_EQ(pattern, AccessPattern::kSequential);
    EXPECT_LE(seen, previous);
    EXPECT_GE(seen, 2);
    previous = seen;
  }
  EXPECT_EQ(horizon(), 2);
}

TEST_F(SequentialWindowTest, CongestedWindowGrowsOneObjectAtATime) {
  StartReading();
  LateRound(1000, 6);
  ASSERT_EQ(horizon(), 14);
  Advance(10);
  CompleteOffered();
  // The eviction finds a latency: three quarters of 14, rounded half away from zero.
  ASSERT_TRUE(window_->PrefetchedObjectEvicted(next_ + 1));
  ASSERT_EQ(horizon(), 11);
  LateRound(1000, 3);
  EXPECT_EQ(horizon(), 12);
}

TEST_F(SequentialWindowTest, EvictionLowersTheHorizonOnlyOnceALatencyIsKnown) {
  StartReading();
  LateRound(1000, 6);
  ASSERT_EQ(horizon(), 14);
  const int64_t evicted0 = MetricValue("/client/file/prefetched_objects_evicted");
  const int64_t congestion0 = MetricValue("/client/file/prefetch_congestion_detected");
  // Far beyond the window and its horizon: not ours.
  EXPECT_FALSE(window_->PrefetchedObjectEvicted(next_ + 100));
  // The horizon change just reset the statistics: no latency yet.
  EXPECT_TRUE(window_->PrefetchedObjectEvicted(next_ + 1));
  EXPECT_EQ(horizon(), 14);
  Complete(next_ + 1);
  EXPECT_TRUE(window_->PrefetchedObjectEvicted(next_ + 1));
  EXPECT_EQ(horizon(), 11);
  EXPECT_EQ(MetricValue("/client/file/prefetched_objects_evicted") - evicted0, 2);
  EXPECT_EQ(MetricValue("/client/file/prefetch_congestion_detected") - congestion0, 1);
}

TEST_F(SequentialWindowTest, FlatThroughputHistoryTriggersACongestionDecrease) {
  // One object per raise; latencies growing with the horizon keep 2 objects/s throughout.
  ScopedOption<int> one_per_raise(&kSequentialWindowMaxIncrease, 1);
  const std::pair<bool, int32_t> cases[] = {{false, 4}, {true, 6}};
  for (const auto& [disabled, expected] : cases) {
    SCOPED_TRACE(disabled);
    ScopedOption<bool> option(&kSequentialWindowDisableCongestionControl, disabled);
    const int64_t congestion0 = MetricValue("/client/file/prefetch_congestion_detected");
    StartReading();
    for (int32_t h = 2; h <= 4; ++h) {
      LateRound(500 * h, 3);
      ASSERT_EQ(horizon(), h + 1);
    }
    // Three history entries now: the trend is 0, below 2, unless the test is off.
    LateRound(2500, 3);
    EXPECT_EQ(horizon(), expected);
    EXPECT_EQ(MetricValue("/client/file/prefetch_congestion_detected") - congestion0,
              disabled ? 0 : 1);
  }
}

TEST_F(SequentialWindowTest, StaticHorizonIsCappedAtTheMaximumAndNeverAdapts) {
  const std::pair<int, int32_t> cases[] = {{8, 8}, {20, 15}};
  for (const auto& [configured, expected] : cases) {
    SCOPED_TRACE(configured);
    ScopedOption<int> option(&kSequentialWindowStaticPrefetchHorizon, configured);
    StartReading();
    EXPECT_EQ(horizon(), expected);
    EXPECT_EQ(offered_.back(), expected);
    LateRound(1000, 6);
    EXPECT_EQ(horizon(), expected);
    EXPECT_EQ(statuses_.back(), std::make_pair(AccessPattern::kSequential, expected));
  }
}

TEST_F(SequentialWindowTest, InitialHorizonOutsideItsRangeIsClamped) {
  const std::pair<int, int32_t> cases[] = {{0, 1}, {5, 5}, {40, 15}};
  for (const auto& [configured, expected] : cases) {
    SCOPED_TRACE(configured);
    ScopedOption<int> option(&kSequentialWindowInitialPrefetchHorizon, configured);
    NewWindow();
    EXPECT_EQ(horizon(), expected);
  }
}

TEST_F(SequentialWindowTest, ForcedPatternReplacesEveryDecision) {
  testing::LogCapture log;
  const std::pair<int, AccessPattern> cases[] = {
      {1, AccessPattern::kRandom},
      {3, AccessPattern::kSequential},
      {2, AccessPattern::kUndecided},  // not a pattern that can be forced: ignored
  };
  for (const auto& [forced, expected] : cases) {
    SCOPED_TRACE(forced);
    ScopedOption<int> option(&kSequentialWindowForcePattern, forced);
    NewWindow().Reset(0, 0);
    EXPECT_EQ(Read(0), expected);
  }
  EXPECT_GE(log.Count("seqiential_window_force_pattern 2"), 1);
}

TEST_F(SequentialWindowTest, RestartWithPrefetchesInFlightCountsADroppedWindow) {
  const int64_t dropped0 = MetricValue("/client/file/dropped_active_windows");
  StartReading();
  window_->Reset(10, 0);
  EXPECT_EQ(MetricValue("/client/file/dropped_active_windows") - dropped0, 1);
  // The restart forgot the prefetches.
  window_->Reset(20, 0);
  EXPECT_EQ(MetricValue("/client/file/dropped_active_windows") - dropped0, 1);
}

TEST_F(SequentialWindowTest, PatternGaugesCountEveryLivingWindowOnce) {
  const char* const paths[] = {"/client/file/current_undecided", "/client/file/current_random",
                               "/client/file/current_expecting_sequential",
                               "/client/file/current_sequential"};
  int64_t before[4];
  for (int i = 0; i < 4; ++i) before[i] = MetricValue(paths[i]);
  auto expect_deltas = [&](std::vector<int64_t> deltas) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(MetricValue(paths[i]) - before[i], deltas[i]) << paths[i];
  };

  NewWindow();
  expect_deltas({0, 1, 0, 0});
  window_->Reset(0, 0);
  Read(0);
  expect_deltas({1, 0, 0, 0});
  window_->StartSequential(5);
  expect_deltas({0, 0, 0, 1});

  std::vector<SequentialWindow> windows;
  windows.push_back(std::move(*window_));
  window_.reset();
  windows.emplace_back(kEarlyMs, kLateMs);
  windows.reserve(16);
  expect_deltas({0, 1, 0, 1});
  windows[0] = std::move(windows[1]);
  expect_deltas({0, 1, 0, 0});
  windows.clear();
  expect_deltas({0, 0, 0, 0});
}

TEST_F(SequentialWindowTest, QualityIsTheWindowsShareOfTheTraffic) {
  NewWindow().Reset(0, 1000);
  EXPECT_TRUE(std::isnan(window_->GetQuality(1000)));
  Read(0, 250);
  EXPECT_DOUBLE_EQ(window_->GetQuality(2000), 0.25);
  window_->StartSequential(0);
  Read(0, 0);
  EXPECT_DOUBLE_EQ(window_->GetQuality(3 * kObjectSize * 2), 0.75);
}

TEST(SequentialWindowDeathTest, LateThresholdMustLieBelowTheEarlyOne) {
  EXPECT_DEATH(SequentialWindow(150, 150),
               "Assertion has failed target_availability_time_ns_ < consider_early_ns_");
}

}  // namespace sequential_window_test
}  // namespace kelvane
