/*
 * Drives a detector that judges reads in whole objects of 8 MiB and offers further objects for
 * prefetching. The fixture's two callbacks write down each offered range and each state a window
 * reports, and the tests compare those lists with what a series of reads should cause. The clock
 * is frozen, so windows time out only where a test moves it. The later tests follow the way back,
 * where completed prefetches are reported from inside the callback, from another thread or under a
 * no-wait scope, and must lead to one final call.
 */
#include "file/pattern_detector.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/regex_literal.h"
#include "testing/scoped_option.h"
#include "threads/no_wait_scope.h"
#include "time/clock.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace pattern_detector_test {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kObject = 8 * kMiB;
// The third object in a row turns a run Sequential: objects 0 and 1 give Undecided, object 2 gives
// Sequential.
constexpr int kPlainFileMinimumObjects = 3;

using WindowState = std::tuple<int, AccessPattern, int>;

// A detector as a plain file makes it (8 MiB objects), on a frozen fake clock so that no
// window times out or adapts its horizon unless a test moves the time.
class PatternDetectorTest : public ::testing::Test {
 protected:
  PatternDetectorTest() {
    FakeClock::Install();
    FakeClock::SetMillis(1000);
  }
  ~PatternDetectorTest() override {
    // As a member the detector would be destroyed only after this body, so it is dropped here,
    // while the fake clock still exists.
    detector_.reset();
    FakeClock::Shutdown();
  }

  // Replaces the previous detector but clears none of the recorded lists; a test that loops over
  // cases does that itself. Windows already report while the detector is being made, so
  // `window_states_` is not empty afterwards.
  PatternDetector& MakeDetector() {
    detector_ = std::make_unique<PatternDetector>(
        kPlainFileMinimumObjects, kSequentialWindowConsiderFetchedEarlyMs.Get(),
        kSequentialWindowConsiderFetchedLateMs.Get(),
        [this](const Range& range) {
          // Recorded before the hook runs, so the range is listed even when the hook completes it
          // at once.
          prefetched_.push_back(range);
          if (inside_prefetch_) inside_prefetch_(range);
          // Tells the detector how many bytes this call took on. With two objects' worth it goes
          // on two objects further: 0, 2, 4.
          return bytes_per_prefetch_;
        },
        [this](int index, AccessPattern pattern, int horizon) {
          window_states_.emplace_back(index, pattern, horizon);
        });
    // Must come before a shift is set, because the shift is checked against the object size.
    detector_->SetObjectSize(kObject);
    return *detector_;
  }

  // Whole-object reads; returns the pattern of each.
  std::vector<AccessPattern> ReadObjects(const std::vector<int64_t>& objects) {
    std::vector<AccessPattern> patterns;
    for (int64_t object : objects) {
      patterns.push_back(detector_->RecordRead(object * kObject, kObject));
    }
    return patterns;
  }

  // Right only without an alignment shift: with a shift of 4096, object 4 begins at 4 * 8 MiB -
  // 4096, and the division would give 3.
  std::vector<int64_t> PrefetchedObjects() const {
    std::vector<int64_t> objects;
    for (const Range& range : prefetched_) objects.push_back(range.Begin() / kObject);
    return objects;
  }

  std::unique_ptr<PatternDetector> detector_;
  std::vector<Range> prefetched_;
  std::vector<WindowState> window_states_;
  int64_t bytes_per_prefetch_ = kObject;
  // Optional hook that runs inside the prefetch callback. It often captures locals of a test, so
  // it is set back to null before they go away.
  std::function<void(const Range&)> inside_prefetch_;
};

// The metric is shared by all detectors of the process, so callers compare the values before and
// after.
int64_t DetectedPatternCount(AccessPattern pattern) {
  return GetPrefetcherDetectedPatternsMetric().Get(static_cast<int>(pattern));
}

int64_t DetectedPatternTotal() {
  int64_t total = 0;
  for (int i = 0; i < 4; ++i) total += GetPrefetcherDetectedPatternsMetric().Get(i);
  return total;
}

TEST_F(PatternDetectorTest, ReadsAreRecordedPerObject) {
  struct Case {
    int64_t offset;
    int64_t size;
    int64_t shift;
    int64_t operations;
    AccessPattern pattern;
  };
  // The shift is added to the offset before it is divided into objects. A read of 8192 bytes at 8
  // MiB - 4096 touches objects 0 and 1, but shifted by 4096 it starts exactly at object 1 and
  // stays there. In the next case the shifted read covers the last byte of object 1 and the first
  // of object 2. A read of size zero touches no object and counts nothing.
  const Case cases[] = {
      {0, 16 * kMiB, 0, 2, AccessPattern::kUndecided},  // objects 0 and 1, pattern of 1
      {0, 24 * kMiB, 0, 3, AccessPattern::kSequential},
      {kObject - 4096, 8192, 0, 2, AccessPattern::kUndecided},
      {kObject - 4096, 8192, 4096, 1, AccessPattern::kUndecided},  // all inside object 1
      {2 * kObject - 4097, 2, 4096, 2, AccessPattern::kUndecided},  // objects 1 and 2
      {5 * kMiB, 0, 0, 0, AccessPattern::kUndecided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " size " << c.size << " shift "
                                    << c.shift);
    PatternDetector& detector = MakeDetector();
    detector.SetAlignmentShift(c.shift);
    int64_t before = DetectedPatternTotal();
    // One read may span several objects; the returned pattern is that of the last one.
    EXPECT_EQ(detector.RecordRead(c.offset, c.size), c.pattern);
    EXPECT_EQ(DetectedPatternTotal() - before, c.operations);
  }
}

TEST_F(PatternDetectorTest, AlignmentShiftMovesObjectBoundariesAndPrefetchRanges) {
  PatternDetector& detector = MakeDetector();
  detector.SetAlignmentShift(4096);
  // Objects 1, 2 and 3 of the shifted file.
  EXPECT_EQ(detector.RecordRead(kObject - 4096, 8192), AccessPattern::kUndecided);
  EXPECT_EQ(detector.RecordRead(2 * kObject - 4096, kObject), AccessPattern::kUndecided);
  EXPECT_EQ(detector.RecordRead(3 * kObject - 4096, kObject), AccessPattern::kSequential);
  // Ranges are handed out as file offsets, so the shift is taken off again: object 4 begins at 4 *
  // 8 MiB - 4096.
  EXPECT_EQ(prefetched_, (std::vector<Range>{Range(4 * kObject - 4096, kObject),
                                             Range(5 * kObject - 4096, kObject)}));
}

TEST_F(PatternDetectorTest, IoModeFollowsReadsAndWrites) {
  struct Case {
    std::string operations;  // R read, W write
    int32_t mode;
  };
  // The mode moves one step at a time and is not simply the last two operations. A read leads from
  // Writing to Mixed and from Mixed to Reading; a write goes the opposite way. Thus "RWR" runs
  // Reading, Mixed, Reading, while "WR" stops at Mixed.
  const Case cases[] = {
      {"", PatternDetector::kIoModeNone},      {"R", PatternDetector::kIoModeReading},
      {"W", PatternDetector::kIoModeWriting},  {"RW", PatternDetector::kIoModeMixed},
      {"RWW", PatternDetector::kIoModeWriting}, {"WR", PatternDetector::kIoModeMixed},
      {"WRR", PatternDetector::kIoModeReading}, {"RWR", PatternDetector::kIoModeReading},
      {"RRR", PatternDetector::kIoModeReading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operations);
    PatternDetector& detector = MakeDetector();
    for (char op : c.operations) {
      if (op == 'R') detector.RecordRead(0, 4096);
      if (op == 'W') detector.RecordWrite(0, 4096, false);
    }
    EXPECT_EQ(detector.GetIoMode(), c.mode);
  }
}

TEST_F(PatternDetectorTest, PrefetchIsOfferedOnlyWhileReadingOrMixed) {
  PatternDetector& detector = MakeDetector();
  for (int64_t object = 0; object < 3; ++object) {
    detector.RecordWrite(object * kObject, kObject, false);
  }
  EXPECT_TRUE(prefetched_.empty());  // sequential, but only written

  detector.RecordRead(3 * kObject, kObject);  // mixed
  // Objects 3 and 4 would have been due at object 2, as in a run of reads, but the file was only
  // being written then. They are not made up for later, so the first offer is object 5.
  EXPECT_EQ(PrefetchedObjects(), std::vector<int64_t>{5});

  // A write in mixed mode leads back to Writing, so the run goes on without further offers.
  detector.RecordWrite(4 * kObject, kObject, false);  // writing again
  detector.RecordWrite(5 * kObject, kObject, false);
  EXPECT_EQ(PrefetchedObjects(), std::vector<int64_t>{5});
}

TEST_F(PatternDetectorTest, WritePatternFollowsWritesPerSync) {
  struct Case {
    std::string operations;  // W write, w skipped write, S sync
    AccessPattern pattern;
  };
  // A verdict needs at least four writes; syncs do not help, so "WSWSWS" stays Undecided with
  // three. Three writes per sync, as in "WWWSWWWS" with 6 / 2, still expect sequential use, while
  // 4 / 1 in "WWWWS" is Random. In the case that starts with five syncs, these have left the last
  // 20 entries, so only writes remain.
  const Case cases[] = {
      {"WWW", AccessPattern::kUndecided},
      {"WWWW", AccessPattern::kRandom},
      {"wwww", AccessPattern::kRandom},
      {"WSWSWS", AccessPattern::kUndecided},
      {"WSWSWSW", AccessPattern::kExpectingSequential},
      {"WSWSWSWSWS", AccessPattern::kExpectingSequential},
      {"WWWWS", AccessPattern::kRandom},  // 4 writes per sync
      {"WWWSWWWS", AccessPattern::kExpectingSequential},
      // Only the last 20 entries count: 15 writes and 5 syncs.
      {std::string(100, 'W') + "SSSSS", AccessPattern::kExpectingSequential},
      {"SSSSS" + std::string(100, 'W'), AccessPattern::kRandom},
      // 16 syncs and 4 writes.
      {std::string(40, 'S') + "WWWW", AccessPattern::kExpectingSequential},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operations);
    PatternDetector& detector = MakeDetector();
    for (char op : c.operations) {
      if (op == 'S') {
        detector.RecordSync();
      } else {
        AccessPattern written = detector.RecordWrite(0, 4096, op == 'w');
        if (op == 'w') {
          // A skipped write is told Random whatever the history says, although it counts there
          // like any other write.
          EXPECT_EQ(written, AccessPattern::kRandom);
        }
      }
    }
    EXPECT_EQ(detector.GetWritePattern(), c.pattern);
  }
}

// Three windows at objects 0, 100 and 200 whose qualities the extra bytes set; an access that
// none takes restarts the one of lowest quality.
TEST_F(PatternDetectorTest, AccessNoWindowTakesRestartsTheLowestQualityWindow) {
  struct Case {
    int64_t extra_bytes_window_0;
    int64_t extra_bytes_window_1;
    int restarted;
  };
  // A window's quality is its own bytes divided by all bytes read since it started, the new 1000
  // included. Without extra bytes that is 1000/4000, 1000/3000 and 1000/2000. With 1750 and 250
  // extra it is 2750/6000, 1250/5000 and 1000/4000. Raising 250 to 300 gives 1300/5050 against
  // 1000/4050, which breaks the tie in favour of restarting window 2.
  const Case cases[] = {
      {0, 0, 0},       // qualities 0.25, 0.33, 0.5
      {1750, 250, 1},  // 0.46, 0.25, 0.25: a tie keeps the earlier window
      {1750, 300, 2},  // 0.45, 0.257, 0.247
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restarted);
    PatternDetector& detector = MakeDetector();
    detector.RecordRead(0, 1000);
    detector.RecordRead(100 * kObject, 1000);
    detector.RecordRead(200 * kObject, 1000);
    // Zero extra bytes record nothing, so the first case really has just one read per window.
    detector.RecordRead(100 * kObject, c.extra_bytes_window_1);
    detector.RecordRead(0, c.extra_bytes_window_0);
    window_states_.clear();

    // Far from all three windows, so none of them can take it as its own.
    detector.RecordRead(300 * kObject, 1000);
    // The restarted window leaves Undecided for Random; the others stay silent.
    EXPECT_EQ(window_states_,
              (std::vector<WindowState>{{c.restarted, AccessPattern::kRandom, 2}}));
  }
}

TEST_F(PatternDetectorTest, InvalidWindowIsTakenBeforeValidOnesAreAsked) {
  PatternDetector& detector = MakeDetector();
  detector.RecordRead(0, 1000);            // window 0
  detector.RecordRead(100 * kObject, 1000);  // window 1
  // 10001 ms after the last reads, just past what a window survives without an access.
  FakeClock::SetMillis(1000 + 10001);
  // Windows 0 and 1 time out on this access; window 2 takes it.
  detector.RecordRead(100 * kObject, 1000);
  // Only the last report is checked, because windows 0 and 1 have their say on the same access
  // before window 2 takes it.
  EXPECT_EQ(window_states_.back(), WindowState(2, AccessPattern::kUndecided, 2));
  window_states_.clear();

  // Window 2 would take it, but the invalid window 0 comes first.
  detector.RecordRead(100 * kObject, 1000);
  EXPECT_EQ(window_states_, (std::vector<WindowState>{{0, AccessPattern::kRandom, 2},
                                                      {0, AccessPattern::kUndecided, 2}}));
}

TEST_F(PatternDetectorTest, SequentialReadsPrefetchUpToTheKnownFileSize) {
  struct Case {
    int64_t file_size;
    bool disable_prefetch;
    std::vector<int64_t> prefetched;
  };
  // An object is left out when its start lies beyond the file size. Objects 3 and 4 start at 24
  // and 32 MiB: both fit into 40 MiB, neither into 20 MiB. A size of 0 stands for unknown and sets
  // no limit.
  const Case cases[] = {
      {0, false, {3, 4}},  // size unknown
      {40 * kMiB, false, {3, 4}},
      {24 * kMiB, false, {3}},  // object 3 starts at the file size
      {20 * kMiB, false, {}},
      {0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file_size << " disabled " << c.disable_prefetch);
    prefetched_.clear();
    PatternDetector& detector = MakeDetector();
    detector.SetFileSize(c.file_size);
    if (c.disable_prefetch) detector.DisablePrefetch();
    // The patterns are the same in every case: neither the file size nor disabled prefetching
    // changes what is detected.
    EXPECT_EQ(ReadObjects({0, 1, 2}),
              (std::vector<AccessPattern>{AccessPattern::kUndecided, AccessPattern::kUndecided,
                                          AccessPattern::kSequential}));
    EXPECT_EQ(PrefetchedObjects(), c.prefetched);
  }
}

TEST_F(PatternDetectorTest, AReadWithItsOwnCallbackPrefetchesThroughItAlone) {
  PatternDetector& detector = MakeDetector();
  std::vector<int64_t> own;
  const PatternDetector::PrefetchRangeCallback callback = [&](const Range& range) {
    own.push_back(range.Begin() / kObject);
    return range.size();
  };
  // The callback counts only for the call it is passed to, so each read that should use it has to
  // bring it along.
  for (int64_t object : {0, 1, 2}) detector.RecordRead(object * kObject, kObject, callback);
  EXPECT_EQ(own, (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(prefetched_.empty());
  // The next plain read uses the detector's own callback again.
  detector.RecordRead(3 * kObject, kObject);
  EXPECT_FALSE(prefetched_.empty());
  EXPECT_EQ(own.size(), 2u);
}

TEST_F(PatternDetectorTest, DetectedPatternsAreCountedPerCell) {
  MakeDetector();
  int64_t undecided = DetectedPatternCount(AccessPattern::kUndecided);
  int64_t random = DetectedPatternCount(AccessPattern::kRandom);
  int64_t sequential = DetectedPatternCount(AccessPattern::kSequential);
  // Gives Undecided twice and then Sequential twice, one count per object.
  ReadObjects({0, 1, 2, 3});
  EXPECT_EQ(DetectedPatternCount(AccessPattern::kUndecided) - undecided, 2);
  EXPECT_EQ(DetectedPatternCount(AccessPattern::kSequential) - sequential, 2);
  EXPECT_EQ(DetectedPatternCount(AccessPattern::kRandom) - random, 0);
}

TEST_F(PatternDetectorTest, OpenFileRecordAndObserverReceiveWindowStates) {
  PatternDetector& detector = MakeDetector();
  // Every window reports itself once when the detector is made.
  EXPECT_EQ(window_states_, (std::vector<WindowState>{{0, AccessPattern::kRandom, 2},
                                                      {1, AccessPattern::kRandom, 2},
                                                      {2, AccessPattern::kRandom, 2}}));
  auto record = std::make_shared<OpenFileInfo>();
  detector.SetOpenFileInfo(record);
  // Drops the reports made during construction, so that only changes caused by the reads below
  // remain.
  window_states_.clear();
  ReadObjects({0, 1, 2});
  detector.RecordRead(100 * kObject, 4096);
  // A window reports only when its state changes: window 0 is silent at object 1, where it stays
  // Undecided.
  EXPECT_EQ(window_states_, (std::vector<WindowState>{{0, AccessPattern::kUndecided, 2},
                                                      {0, AccessPattern::kSequential, 2},
                                                      {1, AccessPattern::kUndecided, 2}}));
  // Window 2 has not reported since the record was attached, so the record has two entries and not
  // three.
  EXPECT_EQ(record->access_patterns(),
            (std::vector<int32_t>{static_cast<int32_t>(AccessPattern::kSequential),
                                  static_cast<int32_t>(AccessPattern::kUndecided)}));
  EXPECT_EQ(record->prefetch_horizons(), (std::vector<int32_t>{2, 2}));
}

TEST_F(PatternDetectorTest, WindowCountComesFromTheOptionAndIsAtLeastOne) {
  struct Case {
    int option;
    std::set<int> windows;
  };
  const Case cases[] = {{3, {0, 1, 2}}, {5, {0, 1, 2, 3, 4}}, {1, {0}}, {0, {0}}, {-2, {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // Has to be set before the detector is made, since the windows are created and report during
    // construction.
    testing::ScopedOption<int> option(&kNumberOfSequentialWindows, c.option);
    window_states_.clear();
    MakeDetector();
    std::set<int> windows;
    for (const WindowState& state : window_states_) windows.insert(std::get<0>(state));
    EXPECT_EQ(windows, c.windows);
    // The set hides repeats; equal sizes prove that each window reported exactly once.
    EXPECT_EQ(window_states_.size(), c.windows.size());
  }
}

// PrefetchFirstObjects(n) on a file whose size and prefetch callback the case sets; `done`
// must come exactly once, when the completions since the call reach the batches offered.
TEST_F(PatternDetectorTest, PrefetchFirstObjectsCallsDoneOnceAllBatchesCompleted) {
  struct Case {
    const char* name;
    int64_t file_size;
    int64_t n;
    int64_t objects_per_prefetch;
    int64_t completions_before;   // reported before the call
    std::set<int64_t> completed_inside;  // objects completed from inside the prefetch callback
    std::vector<int64_t> offered;
  };
  // 20 MiB reach into a third object, so objects 0, 1 and 2 are offered although ten were asked
  // for. Batches are counted, not objects: with two objects per batch, 0 and 2 are offered and two
  // completions are enough. With nothing to offer, `done` must come from the call itself.
  const Case cases[] = {
      {"capped by the file size", 20 * kMiB, 10, 1, 0, {}, {0, 1, 2}},
      {"earlier completions", 20 * kMiB, 10, 1, 2, {}, {0, 1, 2}},
      {"all completed inside", 20 * kMiB, 10, 1, 0, {0, 1, 2}, {0, 1, 2}},
      {"some completed inside", 20 * kMiB, 10, 1, 1, {1}, {0, 1, 2}},
      {"two objects per batch", 20 * kMiB, 10, 2, 0, {}, {0, 2}},
      {"two per batch, inside", 40 * kMiB, 10, 2, 0, {2}, {0, 2, 4}},
      {"size unknown", 0, 4, 1, 0, {}, {0, 1, 2, 3}},
      {"nothing to offer", 20 * kMiB, 0, 1, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefetched_.clear();
    PatternDetector& detector = MakeDetector();
    detector.SetFileSize(c.file_size);
    bytes_per_prefetch_ = c.objects_per_prefetch * kObject;
    // Completions reported before the call must not count towards its batches.
    for (int64_t i = 0; i < c.completions_before; ++i) detector.PrefetchFinished(1000 * kObject);
    inside_prefetch_ = [&](const Range& range) {
      if (c.completed_inside.count(range.Begin() / kObject) != 0) {
        // The callback runs while the detector's mutex is held, so a completion from inside it
        // uses the variant that does not take the mutex.
        detector.PrefetchFinishedUnmutexed(range.Begin());
      }
    };
    int done_calls = 0;
    detector.PrefetchFirstObjects(c.n, [&done_calls] { ++done_calls; });
    // The hook refers to locals of this pass and must not outlive it.
    inside_prefetch_ = nullptr;
    EXPECT_EQ(PrefetchedObjects(), c.offered);

    std::vector<int64_t> pending;
    for (int64_t object : c.offered) {
      if (c.completed_inside.count(object) == 0) pending.push_back(object);
    }
    for (int64_t object : pending) {
      EXPECT_EQ(done_calls, 0) << "before object " << object;
      detector.PrefetchFinished(object * kObject);
    }
    // If every batch was completed inside the callback, the loop above did nothing, and `done`
    // must already have come before PrefetchFirstObjects returned.
    EXPECT_EQ(done_calls, 1);
    // A surplus completion must not trigger the callback a second time.
    detector.PrefetchFinished(0);
    EXPECT_EQ(done_calls, 1);
  }
}

TEST_F(PatternDetectorTest, PrefetchFirstObjectsReplacesTheEarlierCallback) {
  PatternDetector& detector = MakeDetector();
  detector.SetFileSize(20 * kMiB);
  int first_calls = 0;
  int second_calls = 0;
  detector.PrefetchFirstObjects(2, [&first_calls] { ++first_calls; });
  detector.PrefetchFirstObjects(1, [&second_calls] { ++second_calls; });
  // The second call starts its own count with one batch, so this single completion is enough for
  // it; the two batches of the first call no longer matter.
  detector.PrefetchFinished(0);
  EXPECT_EQ(first_calls, 0);
  EXPECT_EQ(second_calls, 1);
}

TEST_F(PatternDetectorTest, ACompletionThatFindsTheMutexHeldIsReportedAtItsRelease) {
  PatternDetector& detector = MakeDetector();
  detector.SetFileSize(20 * kMiB);
  int done_calls = 0;
  detector.PrefetchFirstObjects(1, [&done_calls] { ++done_calls; });
  // -1 means that the hook has not run. The first run replaces it, and later runs return at once,
  // so only one completion is reported.
  int done_calls_inside = -1;
  // The prefetch callback runs with the mutex held: another thread's completion must return
  // without waiting for it (the join would hang otherwise) and count once it is released.
  inside_prefetch_ = [&](const Range&) {
    if (done_calls_inside >= 0) return;
    std::thread completion([&detector] { detector.PrefetchFinished(0); });
    completion.join();
    // Read while this thread still holds the mutex: the completion has returned but must not have
    // been counted yet.
    done_calls_inside = done_calls;
  };
  ReadObjects({0});
  inside_prefetch_ = nullptr;
  ASSERT_EQ(done_calls_inside, 0) << "the prefetch callback was never called";
  // The completion left behind is counted by the time the read returns, without any further call
  // to the detector.
  EXPECT_EQ(done_calls, 1);
}

TEST_F(PatternDetectorTest, AllPrefetchedCallbackOfACompletionThatMustNotWaitRunsOnAPool) {
  PatternDetector& detector = MakeDetector();
  detector.SetFileSize(20 * kMiB);
  std::promise<std::thread::id> ran_on;
  detector.PrefetchFirstObjects(1, [&ran_on] { ran_on.set_value(std::this_thread::get_id()); });
  {
    // Covers the completion only; the wait for the future below has to happen outside this scope.
    NoWaitScope no_wait;
    detector.PrefetchFinished(0);
  }
  // get() waits until the callback has run, so the comparison cannot come too early.
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

using PatternDetectorDeathTest = PatternDetectorTest;

TEST_F(PatternDetectorDeathTest, ShiftOutsideTheObjectIsFatal) {
  PatternDetector& detector = MakeDetector();
  // The smallest refused value: a shift may run from 0 to one less than the object size, here 8 *
  // 1048576 = 8388608.
  EXPECT_DEATH(detector.SetAlignmentShift(kObject),
               testing::RegexLiteral("Assertion has failed shift >= 0 && shift < object_size_: "
                                     " shift: 8388608 object_size:8388608"));
}

}  // namespace pattern_detector_test
}  // namespace kelvane
