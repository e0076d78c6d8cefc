/*
 * Runs timer callbacks under a schedule made of a due time and a generation number. Scheduling
 * takes mutex_, stores the due time, then raises the generation and hands both back for the caller
 * to file; Fire later receives that generation and drops out if it is outdated. Otherwise Fire
 * refiles, sleeps or goes ahead, depending on how early it is, and runs the callback without the
 * lock while callback_thread_ marks the timer as busy. Cancel and competing firings wait on that
 * mark. Process-wide gauges and histograms follow the timers throughout.
 */
#include "threads/registered_timer.h"

#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <utility>

#include "base/time_units.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/uncaught_exceptions.h"

namespace kelvane {
namespace {

// A firing this early goes back into the wheel instead of sleeping.
constexpr int64_t kEarlyRescheduleMs = -999;
// A firing up to this early runs at once.
constexpr int64_t kEarlyToleranceMs = -10;
// A firing later than this is counted as late.
constexpr int64_t kLateInvocationMs = 1000;

struct TimerMetrics {
  GaugeMetricWithStats active{"/timer/active", "Number of active timers."};
  LatencyHistogramMetric late_invocation{"/timer/late_invocation",
                                         "Time histogram of timers with late invocation.",
                                         {new MetricUpperLimit(kLogInfo, 5000000000ULL),
                                          new MetricUpperLimit(kLogWarning, 30000000000ULL),
                                          new MetricUpperLimit(kLogError, 120000000000ULL)}};
  LatencyHistogramMetric runtime{"/timer/runtime",
                                 "Time histogram of timer runtimes",
                                 {new MetricUpperLimit(kLogInfo, 500000000ULL),
                                  new MetricUpperLimit(kLogWarning, 5000000000ULL),
                                  new MetricUpperLimit(kLogError, 30000000000ULL)}};
  LatencyHistogramMetric runtime_nb{"/timer/runtime_nb",
                                    "Time histogram of non-blocking timer runtimes",
                                    {new MetricUpperLimit(kLogInfo, 500000000ULL),
                                     new MetricUpperLimit(kLogWarning, 5000000000ULL),
                                     new MetricUpperLimit(kLogError, 30000000000ULL)}};
  CounterMetric early_reschedule{"/timer/early_reschedule",
                                 "Number of rescheduled timers due to early invocation"};
  LatencyHistogramMetric scheduling_delay{
      "/timerwheel/scheduling_delay",
      "Timespan between schdeduling a timer and its actual execution"};
};

// Never destroyed: pool threads may still fire timers while the process exits.
TimerMetrics& GetTimerMetrics() {
  static TimerMetrics* const metrics = new TimerMetrics();
  return *metrics;
}

// "/timer/registered" lives as long as the process: timer threads destroy timers while the
// process exits.
std::atomic<GaugeMetricWithStats*> registered_gauge{nullptr};
std::once_flag registered_gauge_once;

GaugeMetricWithStats* RegisteredGauge() {
  std::call_once(registered_gauge_once, [] {
    registered_gauge.store(
        new GaugeMetricWithStats("/timer/registered", "Number of timers registered."));
  });
  return registered_gauge.load();
}

// These two references force the metrics into existence during static initialization, even in a
// process that never makes a timer.
[[maybe_unused]] GaugeMetricWithStats* const registered_gauge_declared = RegisteredGauge();
[[maybe_unused]] TimerMetrics& metrics_declared = GetTimerMetrics();

std::atomic<void (*)(int64_t)> sleep_hook{nullptr};

void SleepBeforeFiring(int64_t millis) {
  void (*hook)(int64_t) = sleep_hook.load();
  if (hook != nullptr) {
    hook(millis);
  } else {
    SleepMillis(millis);
  }
}

// Keeps the low 32 bits where pointers are wider. Timers that live side by side have different
// addresses, so their jitter sequences tend to differ.
uint32_t SeedFromAddress(const void* address) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

// The name is the implementation's own, often mangled. A leading '*', which some C++ ABIs use to
// mark types local to one translation unit, is skipped.
const char* CallbackTypeName(const std::function<void()>& callback) {
  const char* name = callback.target_type().name();
  return name[0] == '*' ? name + 1 : name;
}

std::atomic<uint64_t> cancelled_timer_count{0};

}  // namespace

uint64_t CancelledTimerCount() { return cancelled_timer_count.load(std::memory_order_relaxed); }

namespace internal {
void SetTimerSleepForTesting(void (*sleep_millis)(int64_t millis)) {
  sleep_hook.store(sleep_millis);
}
}  // namespace internal

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback,
                                 Executor* executor, bool non_blocking)
    : name_(name),
      callback_(std::move(callback)),
      executor_(executor),
      non_blocking_(non_blocking),
      random_(SeedFromAddress(this)) {
  KCHECK(name_ != nullptr);
  if (GaugeMetricWithStats* gauge = RegisteredGauge()) gauge->Increment();
}

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback,
                                 Executor* executor)
    : RegisteredTimer(name, std::move(callback), executor, false) {}

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback,
                                 bool non_blocking)
    : RegisteredTimer(name, std::move(callback), nullptr, non_blocking) {}

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback)
    : RegisteredTimer(name, std::move(callback), nullptr, false) {}

RegisteredTimer::~RegisteredTimer() {
  // A timer the wheel let go of while still scheduled is no longer active.
  if (next_due_ms_.load() != 0) GetTimerMetrics().active.DecrementBy(1);
  if (GaugeMetricWithStats* gauge = registered_gauge.load()) gauge->DecrementBy(1);
}

void RegisteredTimer::SetNextDueMsUnmutexed(int64_t due_ms) {
  // The exchange returns the old value, so the gauge moves only on a change between scheduled and
  // unscheduled: 0 to 900 adds one, 900 to 1200 leaves it, 1200 to 0 takes one away.
  int64_t previous = next_due_ms_.exchange(due_ms, std::memory_order_acq_rel);
  if (previous == 0 && due_ms != 0) {
    GetTimerMetrics().active.Increment();
  } else if (previous != 0 && due_ms == 0) {
    GetTimerMetrics().active.DecrementBy(1);
  }
}

uint64_t RegisteredTimer::NewScheduleUnmutexed() {
  return generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void RegisteredTimer::RescheduleUnmutexed(int64_t call_after_ms) {
  // The limit is 24 * 3600 * 1000 = 86400000, exclusive, so 86399999 is the longest delay
  // accepted. Negative delays pass and give a due time in the past.
  KCHECK(call_after_ms < 24 * 3600 * kSecondsInMilliseconds);
  int64_t due_ms = Clock::Get()->GetSteadyCoarseMillis() + call_after_ms;
  // 0 means "not scheduled"; a timer made due at once must still count as scheduled.
  SetNextDueMsUnmutexed(due_ms > 0 ? due_ms : 1);
}

void RegisteredTimer::Reschedule(int64_t call_after_ms) {
  MutexLock lock(&mutex_);
  RescheduleUnmutexed(call_after_ms);
}

int64_t RegisteredTimer::DrawJitterUnmutexed(int64_t jitter_ms) {
  if (jitter_ms <= 0) return 0;
  return std::uniform_int_distribution<int64_t>(0, jitter_ms)(random_);
}

int64_t RegisteredTimer::DrawJitter(int64_t jitter_ms) {
  MutexLock lock(&mutex_);
  return DrawJitterUnmutexed(jitter_ms);
}

int64_t RegisteredTimer::JitteredDelayUnmutexed(int64_t delay_ms, int64_t jitter_ms) {
  const int64_t jitter = jitter_ms > 0 ? jitter_ms : 0;
  // With a delay of 1000 and a jitter of 50 this gives 1000 - 25 + [0, 50], so 975 to 1025. An odd
  // jitter leans late: 5 gives -2 to +3. A short delay can turn negative, which makes the timer
  // due at once.
  return delay_ms - jitter / 2 + DrawJitterUnmutexed(jitter);
}

void RegisteredTimer::RescheduleWithJitter(int64_t delay_ms, int64_t jitter_ms) {
  MutexLock lock(&mutex_);
  RescheduleUnmutexed(JitteredDelayUnmutexed(delay_ms, jitter_ms));
}

void RegisteredTimer::RescheduleWithDefaultJitter(int64_t delay_ms) {
  RescheduleWithJitter(delay_ms, kDefaultTimerJitterMs);
}

TimerSchedule RegisteredTimer::ScheduleUnmutexed(int64_t call_after_ms) {
  RescheduleUnmutexed(call_after_ms);
  // The new generation voids what was filed before: if the wheel holds generation 4, this returns
  // 5 and a firing for 4 finds itself outdated.
  const uint64_t generation = NewScheduleUnmutexed();
  return TimerSchedule{GetNextDueMs(), generation};
}

TimerSchedule RegisteredTimer::ScheduleLocked(int64_t call_after_ms) {
  MutexLock lock(&mutex_);
  return ScheduleUnmutexed(call_after_ms);
}

TimerSchedule RegisteredTimer::ScheduleLockedWithJitter(int64_t delay_ms, int64_t jitter_ms) {
  MutexLock lock(&mutex_);
  return ScheduleUnmutexed(JitteredDelayUnmutexed(delay_ms, jitter_ms));
}

TimerSchedule RegisteredTimer::GetSchedule() {
  MutexLock lock(&mutex_);
  return TimerSchedule{GetNextDueMs(), GetGeneration()};
}

void RegisteredTimer::Cancel() {
  MutexLock lock(&mutex_);
  SetNextDueMsUnmutexed(0);
  // Because of this, a firing that already passed its first check but has not yet started the
  // callback fails the second one under mutex_.
  NewScheduleUnmutexed();
  cancelled_timer_count.fetch_add(1, std::memory_order_relaxed);
  const std::thread::id self = std::this_thread::get_id();
  // Wait releases mutex_, which Fire needs to clear callback_thread_. The callback's own thread
  // must not wait, since it would be waiting for itself.
  while (callback_thread_ != std::thread::id() && callback_thread_ != self) {
    callback_done_.Wait(&lock);
  }
}

TimerSchedule RegisteredTimer::Fire(int64_t posted_ns, uint64_t generation) {
  const int64_t due_ms = GetNextDueMs();
  // A cheap check without the lock; it is repeated under mutex_ before the callback starts,
  // because the schedule may change until then.
  if (due_ms == 0 || !IsCurrent(generation)) return {};
  TimerMetrics& metrics = GetTimerMetrics();
  int64_t now_ns = Clock::Get()->SteadyNow();
  const int64_t now_ms = now_ns / kNanosPerMilli;
  if (now_ns - posted_ns >= 0) metrics.scheduling_delay.Add(now_ns - posted_ns, 1);

  // Negative when early. For a timer due at 10000, now 8900 gives -1100 and goes back to the
  // wheel, 9500 gives -500 and sleeps 500 ms, 9995 gives -5 and runs at once, and 11500 gives 1500
  // and is also recorded as late.
  const int64_t lateness_ms = now_ms - due_ms;
  if (lateness_ms < kEarlyRescheduleMs) {
    metrics.early_reschedule.Increment();
    // Unless scheduled anew or cancelled meanwhile, the wheel files this schedule again by
    // its (possibly moved) due time.
    MutexLock lock(&mutex_);
    if (!IsCurrent(generation)) return {};
    return TimerSchedule{GetNextDueMs(), generation};
  }
  if (lateness_ms < kEarlyToleranceMs) {
    SleepBeforeFiring(due_ms - now_ms);
    // Read again so that the sleep does not count as callback runtime.
    now_ns = Clock::Get()->SteadyNow();
  } else if (lateness_ms > kLateInvocationMs) {
    metrics.late_invocation.Add(lateness_ms * kNanosPerMilli, 1);
  }

  const std::thread::id self = std::this_thread::get_id();
  uint64_t fired_generation;
  {
    MutexLock lock(&mutex_);
    // One callback of a timer at a time: a schedule filed while the callback ran waits.
    while (callback_thread_ != std::thread::id() && callback_thread_ != self) {
      callback_done_.Wait(&lock);
    }
    // Scheduled anew or cancelled meanwhile: whoever did so filed the new schedule.
    if (!IsCurrent(generation) || GetNextDueMs() == 0) return {};
    // Unscheduled before the callback runs, so that the callback can re-arm the timer.
    SetNextDueMsUnmutexed(0);
    // Uses up the fired schedule, so a second firing posted for it does nothing. If 7 fired, this
    // becomes 8: Reschedule in the callback keeps 8 and Fire returns it for filing, while
    // ScheduleLocked makes it 9 and Fire returns nothing.
    fired_generation = NewScheduleUnmutexed();
    callback_thread_ = self;
  }
  try {
    callback_();
    int64_t runtime_ns = Clock::Get()->SteadyNow() - now_ns;
    (non_blocking_ ? metrics.runtime_nb : metrics.runtime).Add(runtime_ns, 1);
  } catch (const std::exception& e) {
    // Logged before the handler runs, which may end the process. If it returns, the code below
    // still releases the timer for waiters.
    KLOG_ERROR << "Caught unhandled exception from timer: " << e.what() << " "
               << CallbackTypeName(callback_);
    HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
  } catch (...) {
    KLOG_ERROR << "Caught unknown exception from timer";
    HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
  }
  MutexLock lock(&mutex_);
  callback_thread_ = std::thread::id();
  // Wakes all, since both Cancel and other firings may be waiting, and each rechecks its own
  // condition.
  callback_done_.NotifyAll();
  // Re-armed by Reschedule (from the callback) and neither scheduled through a wheel nor
  // cancelled since: this firing owns the schedule and files it.
  if (!IsCurrent(fired_generation) || GetNextDueMs() == 0) return {};
  return TimerSchedule{GetNextDueMs(), fired_generation};
}

}  // namespace kelvane
