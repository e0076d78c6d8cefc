/*
 * Exercises a timer wheel that files timers by how far off they fall due: under a minute, under an
 * hour, or later. The fixture's fake clock stands still unless a test sets it, while the tests
 * step the wheel's cursor by hand, one second at a time. A timer gets its due time first, then
 * goes into the wheel, is popped once the cursor reaches its second, and has to be taken off the
 * running list afterwards. The level of an entry shows only through metric gauges, so tests
 * compare readings with one taken before.
 */
#include "threads/timer_wheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/timer_test_support.h"

namespace kelvane {
namespace timer_wheel_test {

using testing::MetricValue;
using testing::ScopedTimerFakeClock;

// A second that is neither a minute nor an hour boundary.
constexpr int64_t kStartSecond = 50 * 86400 + 7 * 3600 + 13 * 60 + 17;
// A whole second with no milliseconds left over: a delay of 999 ms still falls in the starting
// second, and 1000 ms falls in the next.
constexpr int64_t kStartMs = kStartSecond * 1000;

// One reading of the three level gauges. The gauges are read by metric path rather than from a
// wheel, so a single reading means little; subtract an earlier one to see what a test changed.
struct LevelCounts {
  int64_t seconds;
  int64_t minutes;
  int64_t hours;

  static LevelCounts Read() {
    return {MetricValue("/timerwheel/timers/0_to_59"), MetricValue("/timerwheel/timers/60_to_3599"),
            MetricValue("/timerwheel/timers/3600_plus")};
  }
  LevelCounts operator-(const LevelCounts& other) const {
    return {seconds - other.seconds, minutes - other.minutes, hours - other.hours};
  }
  bool operator==(const LevelCounts&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay in the namespace of LevelCounts.
void PrintTo(const LevelCounts& counts, std::ostream* out) {
  *out << "{" << counts.seconds << ", " << counts.minutes << ", " << counts.hours << "}";
}

class TimerWheelTest : public ::testing::Test {
 protected:
  // Sets the due time before handing the timer out, because the wheel refuses a timer without one.
  // The copy kept in timers_ plays the owner, so tests that check when a timer is freed must clear
  // it there first.
  std::shared_ptr<RegisteredTimer> Timer(const char* name, int64_t delay_ms) {
    auto timer = std::make_shared<RegisteredTimer>(name, [] {});
    timer->Reschedule(delay_ms);
    timers_.push_back(timer);
    return timer;
  }

  // Pops everything due in the cursor's second; returns the names in popping order.
  std::vector<std::string> PopAll() {
    std::vector<std::string> names;
    while (std::shared_ptr<RegisteredTimer> timer = wheel_->PopDueTimer()) {
      names.push_back(timer->GetName());
      // A popped timer stays on the wheel's running list until it is handed back. Cancelling it
      // first and passing an empty schedule means that nothing is filed again, hence the expected
      // false.
      timer->Cancel();
      EXPECT_FALSE(wheel_->RemoveFromRunningAndReinsert(timer, TimerSchedule{}));
    }
    return names;
  }

  // Declaration order matters: the fake clock is in place before the wheel is built, so the cursor
  // starts at kStartSecond, and it outlives both the wheel and the timers on destruction.
  ScopedTimerFakeClock clock_{kStartMs};
  std::unique_ptr<TimerWheel> wheel_ = std::make_unique<TimerWheel>();
  std::vector<std::shared_ptr<RegisteredTimer>> timers_;
};

// Each pair of delays sits on either side of a boundary. 999 ms is due in the cursor's own second,
// so the insertion reports that the loop must wake; 1000 ms is due one second later and does not.
// 59999 and 60000 ms part seconds from minutes, 3599999 and 3600000 ms part minutes from hours.
TEST_F(TimerWheelTest, DueTimeChoosesTheLevel) {
  struct Case {
    int64_t delay_ms;
    LevelCounts level;
    bool wakes_loop;
  } cases[] = {
      {0, {1, 0, 0}, true},        {999, {1, 0, 0}, true},
      {1000, {1, 0, 0}, false},    {59999, {1, 0, 0}, false},
      {60000, {0, 1, 0}, false},   {3599999, {0, 1, 0}, false},
      {3600000, {0, 0, 1}, false}, {kMaxTimerDelayMs, {0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    // Entries of earlier cases stay in the wheel, so each case looks only at the change it makes.
    const LevelCounts before = LevelCounts::Read();
    const int64_t count = wheel_->CountTimers();
    EXPECT_EQ(wheel_->InsertTimer(Timer("level", c.delay_ms)), c.wakes_loop);
    EXPECT_EQ(LevelCounts::Read() - before, c.level);
    EXPECT_EQ(wheel_->CountTimers(), count + 1);
  }
}

TEST_F(TimerWheelTest, TimersPopInTheSecondTheyFallDueEarliestFirst) {
  struct Case {
    const char* name;
    int64_t delay_ms;
  } cases[] = {
      {"now", 0},      {"1.9s", 1900},    {"1.1s", 1100},      {"59.5s", 59500},
      {"60s", 60000},  {"61.2s", 61200},  {"43m", 43 * 60000}, {"59m59s", 3599999},
      {"1h", 3600000}, {"1h5s", 3605000}, {"2h0m7s", 7207000}, {"23h59m", 86340000},
  };
  std::map<std::string, int64_t> expected;
  for (const Case& c : cases) {
    wheel_->InsertTimer(Timer(c.name, c.delay_ms));
    // Due times are cut to whole seconds: 1.1s and 1.9s both fall in kStartSecond + 1.
    expected[c.name] = (kStartMs + c.delay_ms) / 1000;
  }
  std::map<std::string, int64_t> popped;
  std::vector<std::string> order;
  // Covers the longest delay, 86340 seconds. Popping comes before advancing, so that the starting
  // second is drained too.
  for (int64_t step = 0; step <= 86400; ++step) {
    for (const std::string& name : PopAll()) {
      popped[name] = wheel_->current_second();
      order.push_back(name);
    }
    wheel_->AdvanceSecond();
  }
  EXPECT_EQ(popped, expected);
  ASSERT_GE(order.size(), 3u);
  // "1.9s" was inserted before "1.1s", so this order within one second can only come from the due
  // times.
  EXPECT_EQ(order[1], "1.1s");
  EXPECT_EQ(order[2], "1.9s");
  EXPECT_EQ(wheel_->CountTimers(), 0);
}

TEST_F(TimerWheelTest, LevelGaugesAddUpToTheEntries) {
  const LevelCounts before = LevelCounts::Read();
  // 0 and 5000 ms count as seconds, 70000 ms twice as minutes, and the last two as hours. Filing
  // the last timer again makes the hours 3 and the total 7.
  for (int64_t delay : {0, 5000, 70000, 70000, 4000000, 82800000}) {
    wheel_->InsertTimer(Timer("gauge", delay));
  }
  // The same timer may stand in the wheel twice.
  wheel_->InsertTimer(timers_.back());
  auto sum = [&before] {
    LevelCounts now = LevelCounts::Read() - before;
    return now.seconds + now.minutes + now.hours;
  };
  EXPECT_EQ(LevelCounts::Read() - before, (LevelCounts{2, 2, 3}));
  EXPECT_EQ(wheel_->CountTimers(), 7);
  for (int step = 0; step < 4000; ++step) {
    PopAll();
    wheel_->AdvanceSecond();
    // Entries move to a nearer level as the cursor advances; checking after every step catches a
    // move that counts an entry twice or loses it.
    ASSERT_EQ(sum(), wheel_->CountTimers()) << step;
  }
  // Left: the timer due in second 4000 and both entries of the last one.
  EXPECT_EQ(wheel_->CountTimers(), 3);
  // The gauges outlive the wheel, so destroying it with entries left must take those entries off
  // the gauges.
  wheel_.reset();
  EXPECT_EQ(LevelCounts::Read(), before);
}

TEST_F(TimerWheelTest, CancelledEntriesAreDroppedWhenReached) {
  std::shared_ptr<RegisteredTimer> cancelled = Timer("cancelled", 2000);
  std::shared_ptr<RegisteredTimer> kept = Timer("kept", 2000);
  wheel_->InsertTimer(cancelled);
  wheel_->InsertTimer(kept);
  cancelled->Cancel();
  // Cancelling does not touch the wheel: the dead entry is counted until the cursor gets to it.
  EXPECT_EQ(wheel_->CountTimers(), 2);
  wheel_->AdvanceSecond();
  wheel_->AdvanceSecond();
  EXPECT_EQ(PopAll(), std::vector<std::string>{"kept"});
  EXPECT_EQ(wheel_->CountTimers(), 0);
  timers_.clear();
  // With timers_ cleared, the local pointer is the last reference, which shows that the wheel
  // released the timer it skipped.
  EXPECT_EQ(cancelled.use_count(), 1);
}

// An owner that cancels its timer and lets go of it frees the timer (and what its callback
// holds) at the next sweep, not when the due time, hours away, is reached.
TEST_F(TimerWheelTest, SweepDropsCancelledTimersOnEveryLevel) {
  const LevelCounts before = LevelCounts::Read();
  std::vector<std::weak_ptr<RegisteredTimer>> cancelled;
  // One cancelled and one kept timer for each level: 1.5 s for seconds, 90 s for minutes and 2 h
  // for hours.
  for (int64_t delay_ms : {1500, 90000, 7200000}) {
    std::shared_ptr<RegisteredTimer> timer = Timer("cancelled", delay_ms);
    wheel_->InsertTimer(timer);
    timer->Cancel();
    cancelled.push_back(timer);
    wheel_->InsertTimer(Timer("kept", delay_ms));
  }
  // The fixture's own references must go as well, or the weak pointers checked below could not
  // expire.
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [](const auto& timer) { return timer->IsCancelled(); }),
                timers_.end());
  EXPECT_EQ(wheel_->CountTimers(), 6);
  EXPECT_EQ(wheel_->DropStaleEntries(), 3);
  EXPECT_EQ(wheel_->CountTimers(), 3);
  EXPECT_EQ(LevelCounts::Read() - before, (LevelCounts{1, 1, 1}));
  for (const auto& timer : cancelled) EXPECT_TRUE(timer.expired());
  // The heap of the second still pops in order.
  wheel_->AdvanceSecond();
  EXPECT_EQ(PopAll(), std::vector<std::string>{"kept"});
}

TEST_F(TimerWheelTest, SweepRunsOnceEnoughTimersWereCancelled) {
  // The cursor never moves in this test, so timers two hours away can leave the wheel only through
  // a sweep.
  auto cancel_many = [this](uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      std::shared_ptr<RegisteredTimer> timer = Timer("cancelled", 7200000);
      wheel_->InsertTimer(timer);
      timer->Cancel();
    }
    timers_.clear();
  };
  // The wheel counts from the cancels made before it was built.
  const uint64_t start = CancelledTimerCount();
  cancel_many(TimerWheel::kSweepAfterCancels - 1);
  wheel_->MaybeDropStaleEntries();
  // Unless a timer of another thread was cancelled meanwhile, nothing was swept yet.
  if (CancelledTimerCount() - start == TimerWheel::kSweepAfterCancels - 1) {
    EXPECT_EQ(wheel_->CountTimers(), static_cast<int64_t>(TimerWheel::kSweepAfterCancels - 1));
  }
  // This cancel brings the number up to kSweepAfterCancels, and the next call sweeps them all.
  cancel_many(1);
  wheel_->MaybeDropStaleEntries();
  EXPECT_EQ(wheel_->CountTimers(), 0);
}

TEST_F(TimerWheelTest, EntriesOfAnOlderScheduleAreDropped) {
  auto timer = std::make_shared<RegisteredTimer>("rearmed", [] {});
  const TimerSchedule first = timer->ScheduleLocked(2000);
  wheel_->InsertTimer(timer, first);
  // Scheduling again makes `first` outdated, but its entry stays filed. Both entries fall in the
  // same second, so the due second cannot tell them apart; still, the timer must pop just once.
  wheel_->InsertTimer(timer, timer->ScheduleLocked(2000));
  EXPECT_EQ(wheel_->CountTimers(), 2);
  // A schedule that is no longer current is not filed at all.
  EXPECT_FALSE(wheel_->InsertTimer(timer, first));
  EXPECT_EQ(wheel_->CountTimers(), 2);
  wheel_->AdvanceSecond();
  wheel_->AdvanceSecond();
  EXPECT_EQ(PopAll(), std::vector<std::string>{"rearmed"});
  EXPECT_EQ(wheel_->CountTimers(), 0);
}

TEST_F(TimerWheelTest, OverdueTimerGoesToTheCursorWithAWarning) {
  testing::LogCapture log;
  // The clock does not follow, so the cursor is now two seconds ahead of it.
  wheel_->AdvanceSecond();
  wheel_->AdvanceSecond();
  // Due in the clock's second, two seconds behind the cursor.
  EXPECT_TRUE(wheel_->InsertTimer(Timer("late<timer>", 0)));
  EXPECT_TRUE(wheel_->HasDueTimers());
  EXPECT_EQ(log.Count("Timer late<timer> already overdue. Scheduling now"), 1);
  EXPECT_EQ(PopAll(), std::vector<std::string>{"late<timer>"});

  // With the clock level with the cursor again, a delay of 0 is due in the cursor's second, and
  // the warning count stays at 1.
  ScopedTimerFakeClock::SetMillis(kStartMs + 2000);
  EXPECT_TRUE(wheel_->InsertTimer(Timer("on time", 0)));
  EXPECT_EQ(log.Count("already overdue"), 1);
}

TEST_F(TimerWheelTest, EntryLeftInTheOldSecondMovesOn) {
  wheel_->InsertTimer(Timer("straggler", 0));
  // Advancing without popping must carry the entry into the new second, or it would be passed
  // over.
  wheel_->AdvanceSecond();
  EXPECT_TRUE(wheel_->HasDueTimers());
  EXPECT_EQ(PopAll(), std::vector<std::string>{"straggler"});
}

TEST_F(TimerWheelTest, UnscheduledTimerIsNotInserted) {
  auto timer = std::make_shared<RegisteredTimer>("unscheduled", [] {});
  EXPECT_FALSE(wheel_->InsertTimer(timer));
  EXPECT_EQ(wheel_->CountTimers(), 0);
}

TEST_F(TimerWheelTest, RegisteredTimersListRunningThenMinutesThenHours) {
  // Hours go in before minutes, so the expected order cannot be that of insertion. The timer due
  // in 30 s is not listed, and a running one is listed with due time 0.
  wheel_->InsertTimer(Timer("seconds", 30000));
  wheel_->InsertTimer(Timer("hours", 7200000));
  wheel_->InsertTimer(Timer("minutes", 120000));
  std::shared_ptr<RegisteredTimer> running = Timer("running", 0);
  wheel_->InsertTimer(running);
  ASSERT_EQ(wheel_->PopDueTimer(), running);
  std::vector<std::pair<std::string, int64_t>> expected = {
      {"running", 0}, {"minutes", kStartMs + 120000}, {"hours", kStartMs + 7200000}};
  EXPECT_EQ(wheel_->GetRegisteredTimers(), expected);
  running->Cancel();
  wheel_->RemoveFromRunningAndReinsert(running, TimerSchedule{});
  EXPECT_EQ(wheel_->GetRegisteredTimers().size(), 2u);
}

TEST_F(TimerWheelTest, OwnerLettingGoLeavesOnlyTheWheelsReferences) {
  std::shared_ptr<RegisteredTimer> owner = Timer("owned", 0);
  timers_.clear();
  wheel_->InsertTimer(owner);
  std::weak_ptr<RegisteredTimer> weak = wheel_->PopDueTimer();
  std::shared_ptr<RegisteredTimer> firing = weak.lock();
  long use_count = 0;
  EXPECT_FALSE(wheel_->IsHeldOnlyByWheel(firing, &use_count));
  // The three references are `owner`, `firing` and the wheel's running list; `weak` does not
  // count.
  EXPECT_EQ(use_count, 3);
  owner.reset();
  EXPECT_TRUE(wheel_->IsHeldOnlyByWheel(firing, &use_count));
  // `firing` and the running list remain, so a count of 2 means that nobody outside holds the
  // timer.
  EXPECT_EQ(use_count, 2);
  // Another entry of the same timer makes it look held: it fires rather than being dropped.
  firing->Reschedule(5000);
  wheel_->InsertTimer(firing);
  EXPECT_FALSE(wheel_->IsHeldOnlyByWheel(firing, &use_count));
  firing->Cancel();
  wheel_->RemoveFromRunningAndReinsert(firing, TimerSchedule{});
  firing.reset();
  // The cancelled entry due in 5 s still holds a reference; the sixth PopAll, after five advances,
  // reaches its second and drops it.
  for (int step = 0; step < 6; ++step) {
    PopAll();
    wheel_->AdvanceSecond();
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace timer_wheel_test
}  // namespace kelvane
