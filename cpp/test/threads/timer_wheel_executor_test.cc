#include "threads/timer_wheel_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/timer_test_support.h"
#include "threads/registered_timer.h"
#include "time/clock.h"

namespace kelvane {
namespace timer_wheel_executor_test {

using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::MetricValue;
using testing::QueueExecutor;
using testing::ScopedTimerFakeClock;

constexpr int64_t kStartMs = 9000000000;
constexpr char kDroppedMessage[] =
    "is about to execute but the original owner seems to have dropped it. Not executing it.";

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// A pool that tells when a task arrives, so a test can act between posting and running.
// Wait for every Add before it goes: an Add may still be returning after its task ran.
class NotifyingPool : public Executor {
 public:
  explicit NotifyingPool(const std::string& name) : pool_(name, 1) {}

  void Add(const char* name, std::function<void()> task) override {
    pool_.Add(name, std::move(task));
    MutexLock lock(&mutex_);
    ++added_;
    cv_.NotifyAll();
  }

  void WaitForAdds(int count) {
    MutexLock lock(&mutex_);
    while (added_ < count) cv_.Wait(&lock);
  }

  void WaitUntilIdle() { pool_.WaitUntilIdle(); }

 private:
  Mutex mutex_;
  ConditionVariable cv_;  // waited on with mutex_
  int added_ = 0;         // guarded by mutex_
  ThreadPoolExecutor pool_;
};

class TimerWheelExecutorTest : public ::testing::Test {
 protected:
  // Wakes the loop with an overdue timer, so that it catches up with the fake clock at once.
  void Kick() {
    kicks_.push_back(std::make_shared<RegisteredTimer>("kick", [] {}));
    wheel_->Schedule(kicks_.back(), -60000);
  }

  // Runs the queued firings up to and including the one named `last`; returns their names.
  std::vector<std::string> RunThrough(const std::string& last) {
    std::vector<std::string> names;
    do {
      names.push_back(queue_.RunNext());
    } while (names.back() != last);
    return names;
  }

  // Fires two timers at once whose callbacks, once both run, schedule each other's timer
  // 600 s ahead. True when both are scheduled afterwards.
  bool FireTimersThatScheduleEachOther() {
    std::latch both_running(2);
    std::latch both_done(2);
    std::shared_ptr<RegisteredTimer> ping;
    std::shared_ptr<RegisteredTimer> pong;
    auto schedule_other = [&](std::shared_ptr<RegisteredTimer>* other) {
      return [&, other] {
        both_running.arrive_and_wait();
        wheel_->Schedule(*other, 600000);
        both_done.count_down();
      };
    };
    ping = std::make_shared<RegisteredTimer>("ping", schedule_other(&pong));
    pong = std::make_shared<RegisteredTimer>("pong", schedule_other(&ping));
    wheel_->Schedule(ping, 0);
    wheel_->Schedule(pong, 0);
    both_done.wait();
    return ping->GetNextDueMs() == kStartMs + 600000 && pong->GetNextDueMs() == kStartMs + 600000;
  }

  std::vector<std::shared_ptr<RegisteredTimer>> kicks_;

  ScopedTimerFakeClock clock_{kStartMs};
  // Declared before the wheel, which may still post to it until the wheel is gone.
  QueueExecutor queue_;
  std::unique_ptr<TimerWheelExecutor> wheel_ = MakeStartedWheel();

 private:
  static std::unique_ptr<TimerWheelExecutor> MakeStartedWheel() {
    auto wheel = std::make_unique<TimerWheelExecutor>("tw");
    wheel->Start();
    return wheel;
  }
};

TEST_F(TimerWheelExecutorTest, FiringsRunOnThePoolTheirFlagSays) {
  struct Case {
    bool non_blocking;
    const char* thread_name;
  } cases[] = {{false, "K-tp-twtimer"}, {true, "K-tp-twnbtimer"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread_name);
    std::promise<std::string> ran_on;
    auto timer = std::make_shared<RegisteredTimer>(
        "pool choice", [&ran_on] { ran_on.set_value(ThreadName()); }, c.non_blocking);
    wheel_->Schedule(timer, 0);
    EXPECT_THAT(ran_on.get_future().get(), ::testing::StartsWith(c.thread_name));
  }
}

TEST_F(TimerWheelExecutorTest, FiringsGoToTheTimersOwnExecutor) {
  int runs = 0;
  auto timer = std::make_shared<RegisteredTimer>(
      "own executor", [&runs] { ++runs; }, &queue_);
  wheel_->Schedule(timer, 0);
  EXPECT_EQ(queue_.RunNext(), "own executor");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(timer->IsCancelled());
}

TEST_F(TimerWheelExecutorTest, WheelBehindTheClockCatchesUpAndFiresEachSecondInOrder) {
  std::vector<std::string> fired;
  auto make = [&](const char* name) {
    return std::make_shared<RegisteredTimer>(
        name, [&fired, name] { fired.push_back(name); }, &queue_);
  };
  auto third = make("third");
  auto first = make("first");
  auto second = make("second");
  auto later = make("later");
  wheel_->Schedule(third, 9700);
  wheel_->Schedule(first, 2200);
  wheel_->Schedule(second, 2900);
  wheel_->Schedule(later, 30000);
  ScopedTimerFakeClock::SetMillis(kStartMs + 10000);
  Kick();
  for (int i = 0; i < 3; ++i) queue_.RunNext();
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(later->IsDueBefore(kStartMs + 30001));
  EXPECT_FALSE(later->IsCancelled());
  ScopedTimerFakeClock::SetMillis(kStartMs + 30000);
  Kick();
  EXPECT_EQ(queue_.RunNext(), "later");
}

TEST_F(TimerWheelExecutorTest, ClockSetBackDoesNotKeepTheLoopAsleepOnceItComesBack) {
  // The clock goes back (a replaced process clock) while the loop runs an overdue timer.
  ScopedTimerFakeClock::SetMillis(kStartMs - 3600 * 1000);
  std::promise<void> kicked;
  auto kick = std::make_shared<RegisteredTimer>("kick", [&kicked] { kicked.set_value(); });
  wheel_->Schedule(kick, -60000);
  ASSERT_EQ(kicked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Further back once the loop has taken the timer: the drift it reads next, two hours, says
  // that it has gone to wait with the cursor that far ahead of the clock.
  ScopedTimerFakeClock::SetMillis(kStartMs - 7200 * 1000);
  const auto waiting = [] {
    const int64_t drift = MetricValue("/timerwheel/drift_s");
    return drift >= 7200 && drift < 7200 + 60;
  };
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waiting() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  ASSERT_TRUE(waiting());
  // The clock is back and a little on; a timer filed ahead of the cursor, which wakes nobody,
  // fires once the loop looks at the clock again.
  ScopedTimerFakeClock::SetMillis(kStartMs + 30000);
  std::promise<void> fired;
  auto timer = std::make_shared<RegisteredTimer>("after the clock came back",
                                                 [&fired] { fired.set_value(); });
  wheel_->Schedule(timer, 0);
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  wheel_->Stop();
}

TEST_F(TimerWheelExecutorTest, ClockFarAheadFiresWhatWasFiledWithoutSteppingThroughIt) {
  // A timer an hour away, then a clock a billion seconds on (a replaced process clock): the
  // loop jumps to the clock and fires the timer, instead of stepping through every second;
  // and it jumps back with the clock.
  std::promise<void> fired;
  auto timer =
      std::make_shared<RegisteredTimer>("an hour away", [&fired] { fired.set_value(); });
  wheel_->Schedule(timer, 3600 * 1000);
  ScopedTimerFakeClock::SetMillis(kStartMs + int64_t{1'000'000'000} * 1000);
  ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // And the loop is on the clock again.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (MetricValue("/timerwheel/drift_s") > 1 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  EXPECT_LE(MetricValue("/timerwheel/drift_s"), 1);
  // The clock back where it was: the cursor, a billion seconds ahead, comes back with it
  // instead of taking every timer filed from now on as overdue.
  ScopedTimerFakeClock::SetMillis(kStartMs + 30000);
  testing::LogCapture log;
  bool filed_ahead = false;
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each probe has a name of its own (kept for the process: timers keep the pointer), so that
  // no warning of one is taken for another's.
  static auto* const names = new std::deque<std::string>;
  for (int probe = 0; !filed_ahead && std::chrono::steady_clock::now() < back; ++probe) {
    const std::string& name = names->emplace_back("probe " + std::to_string(probe));
    wheel_->Schedule(std::make_shared<RegisteredTimer>(name.c_str(), [] {}), 60000);
    filed_ahead = log.Count("Timer " + name + " already overdue") == 0;
    if (!filed_ahead) std::this_thread::yield();
  }
  EXPECT_TRUE(filed_ahead) << "a timer a minute ahead was still taken as overdue";
  wheel_->Stop();
}

TEST_F(TimerWheelExecutorTest, CallbackRearmsWithJitterAndFiresAgain) {
  RegisteredTimer* self = nullptr;
  int runs = 0;
  auto timer = std::make_shared<RegisteredTimer>(
      "periodic",
      [&] {
        ++runs;
        self->RescheduleWithDefaultJitter(120000);
      },
      &queue_);
  self = timer.get();
  const int64_t entries = wheel_->CountTimers();
  wheel_->Schedule(timer, 0);
  queue_.RunNext();
  EXPECT_EQ(runs, 1);
  // Back in the wheel, within the default jitter of the period.
  EXPECT_GE(timer->GetNextDueMs(), kStartMs + 119975);
  EXPECT_LE(timer->GetNextDueMs(), kStartMs + 120025);
  EXPECT_EQ(wheel_->CountTimers(), entries + 1);
  ScopedTimerFakeClock::SetMillis(kStartMs + 120025);
  Kick();
  queue_.RunNext();
  EXPECT_EQ(runs, 2);
}

TEST_F(TimerWheelExecutorTest, ScheduleWithJitterStaysWithinItsBounds) {
  auto timer = std::make_shared<RegisteredTimer>("jittered", [] {});
  for (int i = 0; i < 100; ++i) {
    wheel_->ScheduleWithJitter(timer, 600000, 1000);
    ASSERT_GE(timer->GetNextDueMs(), kStartMs + 599500);
    ASSERT_LE(timer->GetNextDueMs(), kStartMs + 600500);
    wheel_->ScheduleWithDefaultJitter(timer, 600000);
    ASSERT_GE(timer->GetNextDueMs(), kStartMs + 599975);
    ASSERT_LE(timer->GetNextDueMs(), kStartMs + 600025);
  }
  timer->Cancel();
}

TEST_F(TimerWheelExecutorTest, TimerRescheduledLaterDoesNotRunEarly) {
  int runs = 0;
  auto timer = std::make_shared<RegisteredTimer>(
      "moved", [&runs] { ++runs; }, &queue_);
  // Due after the first entry in the same second: once it is queued, that entry was reached.
  auto marker = std::make_shared<RegisteredTimer>(
      "marker", [] {}, &queue_);
  const int64_t early = MetricValue("/timer/early_reschedule");
  wheel_->Schedule(timer, 2000);
  wheel_->Schedule(timer, 65000);
  wheel_->Schedule(marker, 2500);
  ScopedTimerFakeClock::SetMillis(kStartMs + 2000);
  Kick();
  // The entry of the first schedule is dropped, not fired early.
  EXPECT_EQ(queue_.RunNext(), "marker");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(MetricValue("/timer/early_reschedule") - early, 0);
  ScopedTimerFakeClock::SetMillis(kStartMs + 65000);
  Kick();
  EXPECT_EQ(queue_.RunNext(), "moved");
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerWheelExecutorTest, DueTimeMovedLaterGoesBackIntoTheWheel) {
  int runs = 0;
  auto timer = std::make_shared<RegisteredTimer>(
      "moved", [&runs] { ++runs; }, &queue_);
  const int64_t early = MetricValue("/timer/early_reschedule");
  wheel_->Schedule(timer, 2000);
  timer->Reschedule(65000);  // the same schedule, due later
  ScopedTimerFakeClock::SetMillis(kStartMs + 2000);
  Kick();
  EXPECT_EQ(queue_.RunNext(), "moved");  // 63 s early
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(MetricValue("/timer/early_reschedule") - early, 1);
  ScopedTimerFakeClock::SetMillis(kStartMs + 65000);
  Kick();
  EXPECT_EQ(queue_.RunNext(), "moved");
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerWheelExecutorTest, PeriodicTimerScheduledTwiceFiresOncePerPeriod) {
  RegisteredTimer* self = nullptr;
  int runs = 0;
  auto periodic = std::make_shared<RegisteredTimer>(
      "periodic",
      [&] {
        ++runs;
        self->Reschedule(60000);
      },
      &queue_);
  self = periodic.get();
  auto marker = std::make_shared<RegisteredTimer>(
      "marker", [] {}, &queue_);
  wheel_->Schedule(periodic, 5000);
  wheel_->Schedule(periodic, 5000);
  for (int period = 0; period < 3; ++period) {
    SCOPED_TRACE(period);
    const int64_t due_ms = kStartMs + 5000 + period * 60000;
    // Due later in the same second: queued only after every entry of the periodic timer.
    wheel_->Schedule(marker, due_ms + 500 - ScopedTimerFakeClock::NowMillis());
    ScopedTimerFakeClock::SetMillis(due_ms);
    Kick();
    EXPECT_EQ(RunThrough("marker"), (std::vector<std::string>{"periodic", "marker"}));
    EXPECT_EQ(runs, period + 1);
  }
  periodic->Cancel();
}

TEST_F(TimerWheelExecutorTest, QueuedFiringOfAnOlderScheduleDoesNotRun) {
  RegisteredTimer* self = nullptr;
  int runs = 0;
  auto timer = std::make_shared<RegisteredTimer>(
      "rescheduled",
      [&] {
        ++runs;
        self->Reschedule(60000);
      },
      &queue_);
  self = timer.get();
  wheel_->Schedule(timer, 5800);
  ScopedTimerFakeClock::SetMillis(kStartMs + 5000);
  Kick();
  queue_.WaitForTasks(1);
  // Scheduled again for the same time while the first firing waits in the queue.
  wheel_->Schedule(timer, 800);
  queue_.WaitForTasks(2);
  // A firing that sleeps the last 800 ms lets the other one run meanwhile, as another
  // thread of the executor would.
  ScopedTimerFakeClock::SetOnSleep([this] {
    if (queue_.size() > 0) queue_.RunNext();
  });
  while (queue_.size() > 0) queue_.RunNext();
  EXPECT_EQ(runs, 1);
  ScopedTimerFakeClock::SetOnSleep(nullptr);
  timer->Cancel();
}

TEST_F(TimerWheelExecutorTest, FiringQueuedOnItsOwnExecutorOutlivesTheWheel) {
  int runs = 0;
  auto timer = std::make_shared<RegisteredTimer>(
      "outlives", [&runs] { ++runs; }, &queue_);
  wheel_->Schedule(timer, 0);
  queue_.WaitForTasks(1);
  wheel_.reset();
  // The wheel is gone: its firing finds nothing to fire for and does nothing.
  EXPECT_EQ(queue_.RunNext(), "outlives");
  EXPECT_EQ(runs, 0);
  timer->Cancel();
}

// Each callback schedules the other's timer while both run. A deadlock ends the child
// process through the alarm instead of hanging the test.
TEST_F(TimerWheelExecutorTest, CallbacksThatScheduleEachOthersTimersDoNotDeadlock) {
  EXPECT_EXIT(
      {
        alarm(60);
        std::_Exit(FireTimersThatScheduleEachOther() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The test of "the owner let go" must not depend on how many copies of the firing task the
// executor keeps: both a pool and an executor of another kind are checked.
TEST_F(TimerWheelExecutorTest, TimerKeptByItsOwnerFiresOnEveryKindOfExecutor) {
  testing::LogCapture log;
  int queue_runs = 0;
  auto on_queue = std::make_shared<RegisteredTimer>(
      "kept", [&] { ++queue_runs; }, &queue_);
  wheel_->Schedule(on_queue, 0);
  queue_.RunNext();
  EXPECT_EQ(queue_runs, 1);

  NotifyingPool pool("twowner");
  std::latch pool_ran(1);
  auto on_pool = std::make_shared<RegisteredTimer>(
      "kept", [&pool_ran] { pool_ran.count_down(); }, &pool);
  wheel_->Schedule(on_pool, 0);
  pool_ran.wait();
  pool.WaitForAdds(1);
  pool.WaitUntilIdle();
  EXPECT_EQ(log.Count(kDroppedMessage), 0);
}

TEST_F(TimerWheelExecutorTest, TimerDroppedByItsOwnerIsDiscardedOnEveryKindOfExecutor) {
  testing::LogCapture log;
  std::atomic<int> runs{0};
  auto on_queue = std::make_shared<RegisteredTimer>(
      "dropped1", [&runs] { ++runs; }, &queue_);
  std::weak_ptr<RegisteredTimer> weak_on_queue = on_queue;
  wheel_->Schedule(on_queue, 0);
  on_queue.reset();
  queue_.RunNext();
  EXPECT_TRUE(weak_on_queue.expired());

  NotifyingPool pool("twdropped");
  std::latch release(1);
  pool.Add("blocker", [&release] { release.wait(); });
  auto on_pool = std::make_shared<RegisteredTimer>(
      "dropped2", [&runs] { ++runs; }, &pool);
  std::weak_ptr<RegisteredTimer> weak_on_pool = on_pool;
  wheel_->Schedule(on_pool, 0);
  pool.WaitForAdds(2);
  on_pool.reset();
  release.count_down();
  pool.WaitUntilIdle();
  EXPECT_TRUE(weak_on_pool.expired());

  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(log.Count(std::string("Timer dropped1 ") + kDroppedMessage), 1);
  EXPECT_EQ(log.Count(std::string("Timer dropped2 ") + kDroppedMessage), 1);
}

TEST_F(TimerWheelExecutorTest, InFlightCountsRunningFirings) {
  int64_t in_flight = -1;
  auto timer = std::make_shared<RegisteredTimer>(
      "flight", [&in_flight] { in_flight = MetricValue("/timerwheel/timers/in_flight"); }, &queue_);
  const int64_t before = MetricValue("/timerwheel/timers/in_flight");
  wheel_->Schedule(timer, 0);
  queue_.RunNext();
  EXPECT_EQ(in_flight, before + 1);
  EXPECT_EQ(MetricValue("/timerwheel/timers/in_flight"), before);
}

TEST_F(TimerWheelExecutorTest, StartTwiceRunsOneLoopAndStopWaitsForIt) {
  auto loops = [this] {
    int count = 0;
    for (const ThreadPoolExecutor::Task& task : wheel_->timer_pool()->GetTasks()) {
      if (task.name == "TimerWheelExecutor") ++count;
    }
    return count;
  };
  wheel_->Start();
  EXPECT_EQ(loops(), 1);
  wheel_->Stop();
  // Returns only once the loop has left its pool thread.
  wheel_->timer_pool()->WaitUntilIdle();
  EXPECT_EQ(loops(), 0);

  auto timer = std::make_shared<RegisteredTimer>(
      "while stopped", [] {}, &queue_);
  wheel_->Schedule(timer, 0);
  EXPECT_EQ(queue_.size(), 0u);
  wheel_->Start();
  EXPECT_EQ(queue_.RunNext(), "while stopped");
}

TEST_F(TimerWheelExecutorTest, LongestDelayIsOneDayLessOneMillisecond) {
  auto timer = std::make_shared<RegisteredTimer>("day", [] {});
  wheel_->Schedule(timer, kMaxTimerDelayMs);
  EXPECT_EQ(timer->GetNextDueMs(), kStartMs + kMaxTimerDelayMs);
  timer->Cancel();
  EXPECT_DEATH(wheel_->Schedule(timer, kMaxTimerDelayMs + 1),
               "Assertion has failed call_after_ms < kSecondsInDay \\* kSecondsInMilliseconds");
}

TEST_F(TimerWheelExecutorTest, ThrowingCallbackEndsTheProcess) {
  auto timer = std::make_shared<RegisteredTimer>(
      "thrower", [] { throw std::logic_error("broken invariant"); });
  EXPECT_DEATH(
      {
        testing::ScopedLogToStderr echo;
        wheel_->Schedule(timer, 0);
        std::promise<void>().get_future().wait();
      },
      AllOf(HasSubstr("Caught unhandled exception from timer: broken invariant"),
            HasSubstr("Abnormal Termination")));
}

TEST_F(TimerWheelExecutorTest, ScopedDefaultTimerInstallsAndRestores) {
  TimerExecutor* previous = GetDefaultTimerIfSet();
  {
    ScopedDefaultTimer scoped(wheel_.get());
    EXPECT_EQ(GetDefaultTimer(), wheel_.get());
    EXPECT_EQ(GetDefaultTimerIfSet(), wheel_.get());
  }
  EXPECT_EQ(GetDefaultTimerIfSet(), previous);
}

TEST_F(TimerWheelExecutorTest, ScopedDefaultTimerChecksItIsStillTheDefault) {
  EXPECT_DEATH(
      {
        ScopedDefaultTimer scoped(wheel_.get());
        SetDefaultTimer(nullptr);
      },
      "Assertion has failed GetDefaultTimer\\(\\) == timer_executor_: Default timer changed "
      "unexpectedly");
}

TEST_F(TimerWheelExecutorTest, DestroyedWheelIsNoLongerTheDefault) {
  TimerExecutor* previous = GetDefaultTimerIfSet();
  auto other = std::make_unique<TimerWheelExecutor>("tx");
  SetDefaultTimer(other.get());
  other.reset();
  EXPECT_EQ(GetDefaultTimerIfSet(), nullptr);
  SetDefaultTimer(previous);
}

// Registered before the process-wide wheel is built, so it runs after the static
// destructors of everything built later.
void FireATimerDuringExit() {
  std::latch fired(1);
  auto timer = std::make_shared<RegisteredTimer>("at exit", [&fired] { fired.count_down(); });
  GetDefaultTimer()->Schedule(timer, 0);
  fired.wait();
  std::_Exit(0);
}

TEST(DefaultTimerTest, ProcessWheelKeepsWorkingWhileTheProcessExits) {
  EXPECT_EXIT(
      {
        std::atexit(FireATimerDuringExit);
        GetDefaultTimer();
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The process-wide wheel runs for the rest of the process once built, so it is looked at
// in a child process of its own.
TEST(DefaultTimerTest, FirstUseBuildsAndStartsTheProcessWheel) {
  EXPECT_EXIT(
      {
        TimerExecutor* timer_executor = GetDefaultTimer();
        auto* wheel = dynamic_cast<TimerWheelExecutor*>(timer_executor);
        std::latch fired(1);
        auto timer =
            std::make_shared<RegisteredTimer>("first use", [&fired] { fired.count_down(); });
        timer_executor->Schedule(timer, 0);
        fired.wait();
        bool ok = wheel != nullptr && GetDefaultTimer() == timer_executor &&
                  GetDefaultTimerIfSet() == timer_executor &&
                  wheel->timer_pool()->GetName() == "timer" &&
                  wheel->nbtimer_pool()->GetName() == "nbtimer";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace timer_wheel_executor_test
}  // namespace kelvane
