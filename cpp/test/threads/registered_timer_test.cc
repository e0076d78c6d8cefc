/*
 * Drives RegisteredTimer directly, with no timer wheel: a test schedules a timer, moves a fake
 * clock, then calls Fire itself, as a wheel would when the timer comes due. Fire takes the steady
 * time at which the firing was posted and, optionally, the generation of the schedule being fired;
 * it returns the schedule that its caller has to file, or an unscheduled one. Threads appear only
 * where a cancel has to overlap a running callback. The metrics outlive a single timer, so tests
 * read them before and after and compare the difference.
 */
#include "threads/registered_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/metric_values.h"
#include "testing/timer_test_support.h"
#include "time/clock.h"

namespace kelvane {
namespace registered_timer_test {

using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::HistogramCount;
using testing::HistogramSum;
using testing::MetricValue;
using testing::ScopedTimerFakeClock;

// Due times below are expected as offsets from this start. It exceeds the 32-bit range, so a due
// time cut to 32 bits would fail the comparisons.
constexpr int64_t kStartMs = 5000000000;

class RegisteredTimerTest : public ::testing::Test {
 protected:
  // A new fixture is built for each test, so each one starts at kStartMs whatever time an earlier
  // test had set.
  ScopedTimerFakeClock clock_{kStartMs};
};

// Pins both sides of each limit. A firing 1000 ms or more early is put back, one 11 to 999 ms
// early sleeps for the rest and then runs, and from 10 ms early it runs without sleeping. Only
// beyond 1000 ms late is the lateness recorded: 1001 ms adds 1001000000 ns to the histogram.
TEST_F(RegisteredTimerTest, FiringDecidesByLatenessWhetherToSleepRunOrPutBack) {
  struct Case {
    int64_t lateness_ms;  // clock minus due time when the firing starts
    bool runs;
    int64_t slept_ms;
    int64_t early_reschedules;
    int64_t late_sum_ns;
  } cases[] = {
      {-1000, false, 0, 1, 0},        {-999, true, 999, 0, 0}, {-11, true, 11, 0, 0},
      {-10, true, 0, 0, 0},           {0, true, 0, 0, 0},      {1000, true, 0, 0, 0},
      {1001, true, 0, 0, 1001000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lateness_ms);
    ScopedTimerFakeClock::SetMillis(kStartMs);
    int runs = 0;
    RegisteredTimer timer("lateness", [&runs] { ++runs; });
    timer.Reschedule(5000);
    ScopedTimerFakeClock::SetMillis(kStartMs + 5000 + c.lateness_ms);
    // Sleeps and metrics pile up over the cases of this loop, so each case is judged by what it
    // adds.
    const int64_t sleeps_before = static_cast<int64_t>(ScopedTimerFakeClock::Sleeps().size());
    const int64_t early_before = MetricValue("/timer/early_reschedule");
    const int64_t late_before = HistogramSum("/timer/late_invocation");

    const TimerSchedule next = timer.Fire(Clock::Get()->SteadyNow());

    EXPECT_EQ(runs, c.runs ? 1 : 0);
    std::vector<int64_t> sleeps = ScopedTimerFakeClock::Sleeps();
    if (c.slept_ms > 0) {
      ASSERT_EQ(static_cast<int64_t>(sleeps.size()), sleeps_before + 1);
      EXPECT_EQ(sleeps.back(), c.slept_ms);
    } else {
      EXPECT_EQ(static_cast<int64_t>(sleeps.size()), sleeps_before);
    }
    EXPECT_EQ(MetricValue("/timer/early_reschedule") - early_before, c.early_reschedules);
    EXPECT_EQ(HistogramSum("/timer/late_invocation") - late_before, c.late_sum_ns);
    // A timer put back stays scheduled and goes back into the wheel; one that ran is
    // unscheduled.
    EXPECT_EQ(timer.IsCancelled(), c.runs);
    EXPECT_EQ(next.IsScheduled(), !c.runs);
    if (!c.runs) {
      EXPECT_TRUE(timer.IsCurrent(next.generation));
    }
  }
}

// Fired 500 ms early, the timer sleeps before it runs, and the hook cancels it during that sleep.
// The firing must therefore check the schedule again after waking; a check made only beforehand
// would let the callback run.
TEST_F(RegisteredTimerTest, CancelledWhileSleepingDoesNotRun) {
  int runs = 0;
  auto timer = std::make_shared<RegisteredTimer>("sleeper", [&runs] { ++runs; });
  timer->Reschedule(500);
  ScopedTimerFakeClock::SetOnSleep([timer] { timer->Cancel(); });
  timer->Fire(Clock::Get()->SteadyNow());
  EXPECT_EQ(ScopedTimerFakeClock::Sleeps(), std::vector<int64_t>{500});
  EXPECT_EQ(runs, 0);
}

TEST_F(RegisteredTimerTest, CallbackRearmsItsOwnTimer) {
  RegisteredTimer* self = nullptr;
  int runs = 0;
  RegisteredTimer timer("rearm", [&] {
    ++runs;
    self->Reschedule(3000);
  });
  // The callback is built before the timer exists, so it reaches the timer through this pointer,
  // which must be set before the first Fire.
  self = &timer;
  timer.Reschedule(0);
  timer.Fire(Clock::Get()->SteadyNow());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(timer.GetNextDueMs(), kStartMs + 3000);
  EXPECT_TRUE(timer.IsDueBefore(kStartMs + 3001));
  // The bound is exclusive: a timer due exactly at the given time is not yet due before it.
  EXPECT_FALSE(timer.IsDueBefore(kStartMs + 3000));
}

// Tells apart who files a schedule made inside the callback. Reschedule leaves it to Fire, which
// returns it, while ScheduleLocked hands it to its own caller, so Fire must return an unscheduled
// one or the timer would be filed twice. A Cancel after a Reschedule wins, and nothing is left to
// file.
TEST_F(RegisteredTimerTest, CallbackMayRearmScheduleOrCancelItsOwnTimer) {
  struct Case {
    const char* name;
    std::function<void(RegisteredTimer*)> action;
    bool scheduled_after;
    bool filed_by_the_firing;  // else by whoever scheduled it, or not at all
  } cases[] = {
      {"nothing", [](RegisteredTimer*) {}, false, false},
      {"reschedule", [](RegisteredTimer* t) { t->Reschedule(3000); }, true, true},
      {"schedule", [](RegisteredTimer* t) { t->ScheduleLocked(3000); }, true, false},
      {"cancel", [](RegisteredTimer* t) { t->Cancel(); }, false, false},
      {"reschedule, cancel",
       [](RegisteredTimer* t) {
         t->Reschedule(3000);
         t->Cancel();
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisteredTimer* self = nullptr;
    RegisteredTimer timer("own", [&] { c.action(self); });
    self = &timer;
    timer.Reschedule(0);
    const TimerSchedule next = timer.Fire(Clock::Get()->SteadyNow());
    EXPECT_EQ(!timer.IsCancelled(), c.scheduled_after);
    EXPECT_EQ(next.IsScheduled(), c.filed_by_the_firing);
    if (c.filed_by_the_firing) {
      EXPECT_EQ(next.due_ms, kStartMs + 3000);
      EXPECT_TRUE(timer.IsCurrent(next.generation));
    }
  }
}

// Scheduling again gives a new generation and makes the former one stale. Both schedules are due
// at once, so only the generation can stop the first firing; the second then runs, which shows
// that the stale one did not use up the current schedule.
TEST_F(RegisteredTimerTest, FiringOfAnOlderScheduleDoesNothing) {
  int runs = 0;
  RegisteredTimer timer("older", [&runs] { ++runs; });
  const TimerSchedule first = timer.ScheduleLocked(0);
  const TimerSchedule second = timer.ScheduleLocked(0);
  EXPECT_NE(first.generation, second.generation);
  EXPECT_FALSE(timer.Fire(Clock::Get()->SteadyNow(), first.generation).IsScheduled());
  EXPECT_EQ(runs, 0);
  timer.Fire(Clock::Get()->SteadyNow(), second.generation);
  EXPECT_EQ(runs, 1);
}

// The first latch holds the canceller back until the callback is running. Cancel gets a thread of
// its own because it waits for the callback, which waits for the second latch: called here before
// the release, it would block forever. The callback sets the flag last, so a Cancel that returned
// too early could read false.
TEST_F(RegisteredTimerTest, CancelReturnsOnlyAfterTheRunningCallback) {
  std::latch running(1);
  std::latch release(1);
  std::atomic<bool> finished{false};
  auto timer = std::make_shared<RegisteredTimer>("long", [&] {
    running.count_down();
    release.wait();
    finished = true;
  });
  timer->Reschedule(0);
  std::thread firing([&timer] { timer->Fire(Clock::Get()->SteadyNow()); });
  running.wait();
  std::thread canceller([&] {
    timer->Cancel();
    EXPECT_TRUE(finished.load());
  });
  release.count_down();
  canceller.join();
  firing.join();
  EXPECT_TRUE(timer->IsCancelled());
}

TEST_F(RegisteredTimerTest, FiringAnUnscheduledTimerDoesNothing) {
  int runs = 0;
  RegisteredTimer timer("idle", [&runs] { ++runs; });
  timer.Fire(Clock::Get()->SteadyNow());
  timer.Reschedule(0);
  timer.Cancel();
  timer.Fire(Clock::Get()->SteadyNow());
  EXPECT_EQ(runs, 0);
}

TEST_F(RegisteredTimerTest, DelayOfZeroOrLessIsDueAtOnceAndScheduled) {
  // With the clock at 3, a delay of -100 reaches below zero (3 - 100 = -97). Such a timer must
  // still count as scheduled, not be mistaken for a cancelled one.
  ScopedTimerFakeClock::SetMillis(3);
  RegisteredTimer timer("now", [] {});
  for (int64_t delay : {0, -2, -100}) {
    timer.Reschedule(delay);
    EXPECT_FALSE(timer.IsCancelled()) << delay;
    EXPECT_LE(timer.GetNextDueMs(), 3) << delay;
  }
}

TEST_F(RegisteredTimerTest, DefaultJitterStaysWithin25MsEitherWay) {
  RegisteredTimer timer("jitter", [] {});
  std::set<int64_t> seen;
  for (int i = 0; i < 500; ++i) {
    timer.RescheduleWithDefaultJitter(1000);
    int64_t due = timer.GetNextDueMs();
    ASSERT_GE(due, kStartMs + 975);
    ASSERT_LE(due, kStartMs + 1025);
    seen.insert(due);
  }
  // Every value of the 51 is drawn now and then, both ends included.
  EXPECT_GT(seen.size(), 40u);
  // One end is enough, as either may be missed by chance; with even draws, 500 of them miss both
  // about twice in a billion runs.
  EXPECT_TRUE(seen.contains(kStartMs + 975) || seen.contains(kStartMs + 1025));
}

// The range starts at the delay less half the jitter and is as wide as the whole jitter. For a
// jitter of 7, half is 3, so the due time lies between 1000 - 3 = 997 and 997 + 7 = 1004 ms after
// the start.
TEST_F(RegisteredTimerTest, JitterBounds) {
  struct Case {
    int64_t delay;
    int64_t jitter;
    int64_t low;
    int64_t high;
  } cases[] = {
      {1000, 0, 1000, 1000},        {1000, 1, 1000, 1001},    // jitter / 2 truncates toward zero
      {1000, 7, 997, 1004},         {1000, -40, 1000, 1000},  // a negative jitter is no jitter
      {60000, 10000, 55000, 65000},
  };
  RegisteredTimer timer("bounds", [] {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jitter);
    for (int i = 0; i < 200; ++i) {
      timer.RescheduleWithJitter(c.delay, c.jitter);
      ASSERT_GE(timer.GetNextDueMs() - kStartMs, c.low);
      ASSERT_LE(timer.GetNextDueMs() - kStartMs, c.high);
    }
  }
}

// Timers sharing a seed would draw the same eight numbers and so fire in step; with a jitter of a
// million, equal lists by chance are practically excluded.
TEST_F(RegisteredTimerTest, TimersBuiltOneAfterAnotherDrawDifferentJitter) {
  auto first = std::make_unique<RegisteredTimer>("first", [] {});
  auto second = std::make_unique<RegisteredTimer>("second", [] {});
  std::vector<int64_t> a;
  std::vector<int64_t> b;
  for (int i = 0; i < 8; ++i) {
    a.push_back(first->DrawJitter(1000000));
    b.push_back(second->DrawJitter(1000000));
  }
  EXPECT_NE(a, b);
}

TEST_F(RegisteredTimerTest, LongestDelayIsOneDayLessOneMillisecond) {
  RegisteredTimer timer("day", [] {});
  timer.Reschedule(kMaxTimerDelayMs);
  EXPECT_EQ(timer.GetNextDueMs(), kStartMs + 86399999);
  EXPECT_DEATH(timer.Reschedule(86400000),
               "Assertion has failed call_after_ms < 24 \\* 3600 \\* kSecondsInMilliseconds");
}

// A std::exception is reported with its text, anything else with a general message, and both end
// the process. The log is echoed inside the death statement because EXPECT_DEATH matches only what
// the dying child writes to stderr.
TEST_F(RegisteredTimerTest, ThrowingCallbackEndsTheProcess) {
  RegisteredTimer throws_std("throws", [] { throw std::runtime_error("disk on fire"); });
  throws_std.Reschedule(0);
  EXPECT_DEATH(
      {
        testing::ScopedLogToStderr echo;
        throws_std.Fire(Clock::Get()->SteadyNow());
      },
      AllOf(HasSubstr("Caught unhandled exception from timer: disk on fire "),
            HasSubstr("Abnormal Termination")));

  RegisteredTimer throws_other("throws", [] { throw 42; });
  throws_other.Reschedule(0);
  EXPECT_DEATH(
      {
        testing::ScopedLogToStderr echo;
        throws_other.Fire(Clock::Get()->SteadyNow());
      },
      AllOf(HasSubstr("Caught unknown exception from timer"), HasSubstr("Abnormal Termination")));
}

TEST_F(RegisteredTimerTest, RuntimeGoesToTheHistogramOfItsKind) {
  RegisteredTimer blocking("blocking", [] {});
  // The third argument marks the timer as non-blocking. It fires twice and the other once, so
  // swapped histograms would show.
  RegisteredTimer non_blocking(
      "non_blocking", [] {}, true);
  EXPECT_FALSE(blocking.IsNonBlocking());
  EXPECT_TRUE(non_blocking.IsNonBlocking());
  const int64_t runtime = HistogramCount("/timer/runtime");
  const int64_t runtime_nb = HistogramCount("/timer/runtime_nb");
  blocking.Reschedule(0);
  blocking.Fire(Clock::Get()->SteadyNow());
  non_blocking.Reschedule(0);
  non_blocking.Fire(Clock::Get()->SteadyNow());
  non_blocking.Reschedule(0);
  non_blocking.Fire(Clock::Get()->SteadyNow());
  EXPECT_EQ(HistogramCount("/timer/runtime") - runtime, 1);
  EXPECT_EQ(HistogramCount("/timer/runtime_nb") - runtime_nb, 2);
}

TEST_F(RegisteredTimerTest, RegisteredCountsLiveTimers) {
  const int64_t before = MetricValue("/timer/registered");
  {
    RegisteredTimer a("a", [] {});
    auto b = std::make_shared<RegisteredTimer>("b", [] {});
    EXPECT_EQ(MetricValue("/timer/registered") - before, 2);
  }
  EXPECT_EQ(MetricValue("/timer/registered"), before);
}

// The gauge counts timers, not schedules: arming an armed timer adds nothing, a second Cancel
// subtracts nothing, and destroying a scheduled timer takes it off.
TEST_F(RegisteredTimerTest, ActiveCountsScheduledTimers) {
  const int64_t before = MetricValue("/timer/active");
  RegisteredTimer* self = nullptr;
  bool rearm = true;
  RegisteredTimer timer("active", [&] {
    if (rearm) self->Reschedule(1000);
  });
  self = &timer;
  {
    RegisteredTimer dropped("dropped", [] {});
    dropped.Reschedule(10);
    EXPECT_EQ(MetricValue("/timer/active") - before, 1);
  }
  EXPECT_EQ(MetricValue("/timer/active") - before, 0);

  timer.ScheduleLocked(10);
  timer.ScheduleLocked(20);  // scheduled once, however often re-armed
  EXPECT_EQ(MetricValue("/timer/active") - before, 1);
  // The later schedule replaced the one at 10 ms, so at 20 ms the firing is exactly on time. Its
  // callback arms the timer for 20 + 1000 = 1020 ms, where the clock is set next.
  ScopedTimerFakeClock::SetMillis(kStartMs + 20);
  timer.Fire(Clock::Get()->SteadyNow());  // re-armed by its callback
  EXPECT_EQ(MetricValue("/timer/active") - before, 1);
  rearm = false;
  ScopedTimerFakeClock::SetMillis(kStartMs + 1020);
  timer.Fire(Clock::Get()->SteadyNow());
  EXPECT_EQ(MetricValue("/timer/active") - before, 0);
  timer.ScheduleLocked(10);
  timer.Cancel();
  timer.Cancel();
  EXPECT_EQ(MetricValue("/timer/active") - before, 0);
}

// The delay runs from the time passed to Fire until the firing starts: 7 ms on the fake clock is
// 7000000 ns.
TEST_F(RegisteredTimerTest, SchedulingDelayIsMeasuredFromThePosting) {
  RegisteredTimer timer("delay", [] {});
  timer.Reschedule(0);
  const int64_t sum = HistogramSum("/timerwheel/scheduling_delay");
  const int64_t posted_ns = Clock::Get()->SteadyNow();
  ScopedTimerFakeClock::SetMillis(kStartMs + 7);
  timer.Fire(posted_ns);
  EXPECT_EQ(HistogramSum("/timerwheel/scheduling_delay") - sum, 7000000);
}

}  // namespace registered_timer_test
}  // namespace kelvane
