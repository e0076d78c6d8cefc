#include "threads/timer_wheel_executor.h"

#include <atomic>
#include <cstdlib>

#include "base/global_constant.h"
#include "metrics/gauge_metric_with_stats.h"
#include "threads/registered_timer.h"
#include "threads/timer_status_page.h"
#include "threads/timer_wheel.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

GlobalConstant<int> kThreadsTimer("threads.timer", 10, "Number of threads for the timer executor");
GlobalConstant<int> kThreadsNbtimer("threads.nbtimer", 10,
                                    "Number of threads for the nbtimer executor");

// The run loop holds one thread of the "timer" pool for good; firings need at least one more.
constexpr int kMinTimerThreads = 2;
constexpr int kMinNbtimerThreads = 1;

// The pool size from `constant`, raised to `minimum` with a warning: a smaller pool would
// never run the firings, and the wheel's Stop would wait forever for a loop never started.
int PoolSize(const GlobalConstant<int>& constant, int minimum) {
  const int threads = constant.Get();
  if (threads >= minimum) return threads;
  KLOG_WARNING << "Option " << constant.GetName() << "=" << threads << " is too small, using "
               << minimum;
  return minimum;
}

struct WheelExecutorGauges {
  GaugeMetricWithStats in_flight{"/timerwheel/timers/in_flight", "Number of timers being executed"};
  GaugeMetricWithStats drift{"/timerwheel/drift_s", "Current absolute drift in seconds"};
};

// Never destroyed: firings may still run on pools while the process exits.
WheelExecutorGauges& GetWheelExecutorGauges() {
  static WheelExecutorGauges* const gauges = new WheelExecutorGauges();
  return *gauges;
}

[[maybe_unused]] WheelExecutorGauges& kTimerWheelExecutorAtLoad = GetWheelExecutorGauges();

// Drifts of more than a second, over all wheels of the process.
std::atomic<int64_t> drift_occurrences{0};

}  // namespace

// Shared by the executor and its posted firings. A firing holds it weakly: one that runs on
// a timer's own executor after the wheel is gone finds nothing and does nothing, and one that
// locked it just before keeps it (and the wheel) alive until it ends.
struct TimerWheelExecutor::Core {
  Mutex loop_mutex;
  ConditionVariable loop_cv;    // waited on by the run loop with loop_mutex
  bool stop_requested = false;  // guarded by loop_mutex
  TimerWheel wheel;

  void WakeLoop() {
    MutexLock lock(&loop_mutex);
    loop_cv.NotifyAll();
  }

  // The firing task: fires the timer unless its owner has let go of it or the schedule it
  // was posted for is no longer current, then files the schedule that comes next.
  void RunTimer(const std::weak_ptr<RegisteredTimer>& weak_timer, uint64_t generation,
                int64_t posted_ns) {
    std::shared_ptr<RegisteredTimer> timer = weak_timer.lock();
    // Gone already: a firing of the same timer took it off the running list, and nobody
    // else held it.
    if (timer == nullptr) return;
    if (!timer->IsCurrent(generation)) {
      // Re-armed or cancelled since: a newer schedule, if any, has its own entry.
      wheel.RemoveFromRunningAndReinsert(timer, TimerSchedule{});
      return;
    }
    long use_count = 0;
    if (wheel.IsHeldOnlyByWheel(timer, &use_count)) {
      KLOG_ERROR << "Timer " << timer->name()
                 << " is about to execute but the original owner seems to have dropped it. "
                    "Not executing it. References: "
                 << use_count;
      timer->Cancel();
      wheel.RemoveFromRunningAndReinsert(timer, TimerSchedule{});
      return;
    }
    WheelExecutorGauges& gauges = GetWheelExecutorGauges();
    gauges.in_flight.Increment();
    const TimerSchedule next = timer->Fire(posted_ns, generation);
    if (wheel.RemoveFromRunningAndReinsert(timer, next)) WakeLoop();
    gauges.in_flight.DecrementBy(1);
  }
};

TimerWheelExecutor::TimerWheelExecutor() : TimerWheelExecutor("") {}

TimerWheelExecutor::TimerWheelExecutor(const std::string& name)
    : core_(std::make_shared<Core>()),
      timer_pool_(name + "timer", PoolSize(kThreadsTimer, kMinTimerThreads)),
      nbtimer_pool_(name + "nbtimer", PoolSize(kThreadsNbtimer, kMinNbtimerThreads)) {
  // Built before this wheel finishes, so the page outlives it at exit.
  GetTimerStatusPage();
}

TimerWheelExecutor::~TimerWheelExecutor() {
  internal::ClearDefaultTimerIf(this);
  Stop();
  // The members go in reverse order: nbtimer_pool_ and timer_pool_ first, each running its
  // queued firings against the core that is still there.
}

void TimerWheelExecutor::Start() {
  MutexLock start_stop_lock(&start_stop_mutex_);
  MutexLock lock(&core_->loop_mutex);
  core_->stop_requested = false;
  if (loop_running_.GetReferences() <= 0) {
    loop_running_.Increase();
    timer_pool_.Add("TimerWheelExecutor", [this] { Run(); });
  }
}

void TimerWheelExecutor::Stop() {
  MutexLock start_stop_lock(&start_stop_mutex_);
  {
    MutexLock lock(&core_->loop_mutex);
    core_->stop_requested = true;
    core_->loop_cv.NotifyAll();
  }
  loop_running_.WaitForNoReferences();
}

void TimerWheelExecutor::Schedule(const std::shared_ptr<RegisteredTimer>& timer,
                                  int64_t call_after_ms) {
  KCHECK(call_after_ms < kSecondsInDay * kSecondsInMilliseconds);
  TraceScope trace_scope("TimerExecutor::Schedule::begin", "TimerExecutor::Schedule::end");
  // A new schedule: an entry or firing of the timer's previous one is dropped when reached.
  FileSchedule(timer, timer->ScheduleLocked(call_after_ms));
}

void TimerWheelExecutor::ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                            int64_t delay_ms, int64_t jitter_ms) {
  TraceScope trace_scope("TimerExecutor::Schedule::begin", "TimerExecutor::Schedule::end");
  // One lock of the timer for the draw and the schedule; a delay of a day or more is fatal
  // there as in Schedule.
  FileSchedule(timer, timer->ScheduleLockedWithJitter(delay_ms, jitter_ms));
}

void TimerWheelExecutor::FileSchedule(const std::shared_ptr<RegisteredTimer>& timer,
                                      const TimerSchedule& schedule) {
  if (core_->wheel.InsertTimer(timer, schedule)) core_->WakeLoop();
}

void TimerWheelExecutor::ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                                   int64_t delay_ms) {
  ScheduleWithJitter(timer, delay_ms, kDefaultTimerJitterMs);
}

std::vector<std::pair<std::string, int64_t>> TimerWheelExecutor::GetRegisteredTimers() {
  return core_->wheel.GetRegisteredTimers();
}

void TimerWheelExecutor::ResetCursorToNow() { core_->wheel.ResetCursorToNow(); }

int64_t TimerWheelExecutor::CountTimers() { return core_->wheel.CountTimers(); }

bool TimerWheelExecutor::HasDueTimers() { return core_->wheel.HasDueTimers(); }

int64_t TimerWheelExecutor::GetDrift() {
  const int64_t drift = core_->wheel.current_second() - Clock::Get()->GetSteadyCoarseSeconds();
  const int64_t absolute = std::llabs(drift);
  GetWheelExecutorGauges().drift.Set(absolute);
  if (absolute > 1) {
    const int64_t occurrence = drift_occurrences.fetch_add(1) + 1;
    if (occurrence == 1 || occurrence % 100 == 0)
      KLOG_WARNING << "Drift of timer wheel is " << drift << " s";
  }
  return drift;
}

void TimerWheelExecutor::Run() {
  Core& core = *core_;
  while (true) {
    MutexLock lock(&core.loop_mutex);
    if (core.stop_requested) {
      lock.unlock();
      loop_running_.Decrease();
      return;
    }
    TimerSchedule schedule;
    if (std::shared_ptr<RegisteredTimer> timer = core.wheel.PopDueTimer(&schedule)) {
      PostFiring(std::move(timer), schedule);
      continue;
    }
    const int64_t drift = GetDrift();
    if (drift < -TimerWheel::kSpanSeconds || drift > TimerWheel::kSpanSeconds) {
      // Further from the clock than the wheel spans (a clock replaced, set far ahead or far
      // back): stepping would take that many turns, and a cursor far ahead would take every
      // timer filed meanwhile as overdue.
      core.wheel.JumpToNow();
      continue;
    }
    if (drift < 0) {
      // Behind the clock: catch up second by second without waiting.
      core.wheel.AdvanceSecond();
      continue;
    }
    // Never longer than to the next second: a timer filed ahead of the cursor does not wake
    // the loop, and a clock set back (a replaced process clock) must not keep the loop asleep
    // for as long as the cursor is ahead of it. The cursor advances only once the clock has
    // passed its second.
    const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
    const bool woken = core.loop_cv.WaitForMilliseconds(&lock, 1000 - now_ms % 1000);
    if (!woken && !core.wheel.HasDueTimers() && GetDrift() < 0) {
      core.wheel.AdvanceSecond();
      core.wheel.MaybeDropStaleEntries();
    }
  }
}

void TimerWheelExecutor::PostFiring(std::shared_ptr<RegisteredTimer> timer,
                                    const TimerSchedule& schedule) {
  Executor* executor = timer->GetExecutor();
  if (executor == nullptr) {
    executor = timer->IsNonBlocking() ? static_cast<Executor*>(&nbtimer_pool_) : &timer_pool_;
  }
  const std::string name = timer->GetName();
  // The task holds the timer weakly and the loop lets go before posting, so that the firing
  // finds only the running list's reference besides its owner's, whatever copies of the
  // task the executor keeps.
  std::weak_ptr<RegisteredTimer> weak_timer = timer;
  timer.reset();
  const int64_t posted_ns = Clock::Get()->SteadyNow();
  executor->Add(name.c_str(), [weak_core = std::weak_ptr<Core>(core_),
                               weak_timer = std::move(weak_timer),
                               generation = schedule.generation, posted_ns] {
    if (std::shared_ptr<Core> core = weak_core.lock()) {
      core->RunTimer(weak_timer, generation, posted_ns);
    }
  });
}

TimerExecutor* GetDefaultTimer() {
  if (TimerExecutor* current = GetDefaultTimerIfSet()) return current;
  // Never destroyed: timers are scheduled and fired until the process ends, also from
  // threads and exit handlers that run after the static destructors.
  static TimerWheelExecutor* const process_wheel = new TimerWheelExecutor();
  if (internal::InstallDefaultTimerIfUnset(process_wheel)) process_wheel->Start();
  return GetDefaultTimerIfSet();
}

}  // namespace kelvane
