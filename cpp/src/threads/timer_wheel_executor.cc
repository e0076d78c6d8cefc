#include "threads/timer_wheel_executor.h"

#include <atomic>
#include <cstdlib>

#include "base/global_constant.h"
#include "metrics/gauge_metric_with_stats.h"
#include "threads/registered_timer.h"
#include "threads/timer_status_page.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

GlobalConstant<int> kThreadsTimer("threads.timer", 10, "Number of threads for the timer executor");
GlobalConstant<int> kThreadsNbtimer("threads.nbtimer", 10,
                                    "Number of threads for the nbtimer executor");

constexpr int64_t kDefaultJitterMs = 50;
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
WheelExecutorGauges& Gauges() {
  static WheelExecutorGauges* const gauges = new WheelExecutorGauges();
  return *gauges;
}

[[maybe_unused]] WheelExecutorGauges& gauges_declared = Gauges();

// Drifts of more than a second, over all wheels of the process.
std::atomic<int64_t> drift_occurrences{0};

}  // namespace

TimerWheelExecutor::TimerWheelExecutor() : TimerWheelExecutor("") {}

TimerWheelExecutor::TimerWheelExecutor(const std::string& name)
    : timer_pool_(name + "timer", PoolSize(kThreadsTimer, kMinTimerThreads)),
      nbtimer_pool_(name + "nbtimer", PoolSize(kThreadsNbtimer, kMinNbtimerThreads)) {
  // Built before this wheel finishes, so the page outlives it at exit.
  GetTimerStatusPage();
}

TimerWheelExecutor::~TimerWheelExecutor() {
  internal::ClearDefaultTimerIf(this);
  Stop();
  // The members go in reverse order: nbtimer_pool_ and timer_pool_ first, each running its
  // queued firings against the wheel that is still there.
}

void TimerWheelExecutor::Start() {
  MutexLock start_stop_lock(&start_stop_mutex_);
  MutexLock lock(&loop_mutex_);
  stop_requested_ = false;
  if (loop_running_.GetReferences() <= 0) {
    loop_running_.Increase();
    timer_pool_.Add("TimerWheelExecutor", [this] { Run(); });
  }
}

void TimerWheelExecutor::Stop() {
  MutexLock start_stop_lock(&start_stop_mutex_);
  {
    MutexLock lock(&loop_mutex_);
    stop_requested_ = true;
    loop_cv_.NotifyAll();
  }
  loop_running_.WaitForNoReferences();
}

void TimerWheelExecutor::Schedule(const std::shared_ptr<RegisteredTimer>& timer,
                                  int64_t call_after_ms) {
  KCHECK(call_after_ms < kSecondsInDay * kSecondsInMilliseconds);
  TraceScope trace_scope("TimerExecutor::Schedule::begin", "TimerExecutor::Schedule::end");
  timer->ScheduleLocked(call_after_ms);
  if (wheel_.InsertTimer(timer)) WakeLoop();
}

void TimerWheelExecutor::ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                            int64_t delay_ms, int64_t jitter_ms) {
  int64_t jitter = jitter_ms > 0 ? jitter_ms : 0;
  Schedule(timer, delay_ms - jitter / 2 + timer->DrawJitter(jitter));
}

void TimerWheelExecutor::ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                                   int64_t delay_ms) {
  ScheduleWithJitter(timer, delay_ms, kDefaultJitterMs);
}

std::vector<std::pair<std::string, int64_t>> TimerWheelExecutor::GetRegisteredTimers() {
  return wheel_.GetRegisteredTimers();
}

void TimerWheelExecutor::WakeLoop() {
  MutexLock lock(&loop_mutex_);
  loop_cv_.NotifyAll();
}

int64_t TimerWheelExecutor::GetDrift() {
  const int64_t drift = wheel_.current_second() - Clock::Get()->GetSteadyCoarseSeconds();
  const int64_t absolute = std::llabs(drift);
  Gauges().drift.Set(absolute);
  if (absolute > 1) {
    const int64_t occurrence = drift_occurrences.fetch_add(1) + 1;
    if (occurrence == 1 || occurrence % 100 == 0)
      KLOG_WARNING << "Drift of timer wheel is " << drift << " s";
  }
  return drift;
}

void TimerWheelExecutor::Run() {
  while (true) {
    MutexLock lock(&loop_mutex_);
    if (stop_requested_) {
      lock.unlock();
      loop_running_.Decrease();
      return;
    }
    if (std::shared_ptr<RegisteredTimer> timer = wheel_.PopDueTimer()) {
      PostFiring(std::move(timer));
      continue;
    }
    const int64_t drift = GetDrift();
    if (drift < 0) {
      // Behind the clock: catch up second by second without waiting.
      wheel_.AdvanceSecond();
      continue;
    }
    const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
    const bool woken = loop_cv_.WaitForMilliseconds(&lock, drift * 1000 + 1000 - now_ms % 1000);
    if (!woken && !wheel_.HasDueTimers()) wheel_.AdvanceSecond();
  }
}

void TimerWheelExecutor::PostFiring(std::shared_ptr<RegisteredTimer> timer) {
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
  executor->Add(name.c_str(), [this, weak_timer = std::move(weak_timer), posted_ns] {
    RunTimer(weak_timer, posted_ns);
  });
}

void TimerWheelExecutor::RunTimer(const std::weak_ptr<RegisteredTimer>& weak_timer,
                                  int64_t posted_ns) {
  std::shared_ptr<RegisteredTimer> timer = weak_timer.lock();
  // Gone already: a firing of the same timer took it off the running list, and nobody
  // else held it.
  if (timer == nullptr) return;
  long use_count = 0;
  if (timer->IsCancelled() || !wheel_.IsHeldOnlyByWheel(timer, &use_count)) {
    WheelExecutorGauges& gauges = Gauges();
    gauges.in_flight.Increment();
    timer->Fire(posted_ns);
    if (wheel_.RemoveFromRunningAndReinsert(timer)) WakeLoop();
    gauges.in_flight.DecrementBy(1);
    return;
  }
  KLOG_ERROR << "Timer " << timer->name()
             << " is about to execute but the original owner seems to have dropped it. Not "
                "executing it. References: "
             << use_count;
  timer->Cancel();
  wheel_.RemoveFromRunningAndReinsert(timer);
}

TimerExecutor* GetDefaultTimer() {
  if (TimerExecutor* current = GetDefaultTimerIfSet()) return current;
  static TimerWheelExecutor process_wheel;
  if (internal::InstallDefaultTimerIfUnset(&process_wheel)) process_wheel.Start();
  return GetDefaultTimerIfSet();
}

}  // namespace kelvane
