// The timer wheel against a plain std::priority_queue scheduler (one lock, one heap, one
// dispatcher thread that waits for the earliest due time): the cost of scheduling and
// cancelling with 100,000 live timers, and how late firings start.
//
// Cost rows report time per operation; with threads, each thread schedules its own timers
// into the shared scheduler. Lateness rows schedule kLatenessTimers timers spread over a few
// seconds on the real clock and report, per firing, the time from its due moment to the start
// of its callback (counters late_*_ms); their iteration time is the whole run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "threads/registered_timer.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer_wheel_executor.h"
#include "time/clock.h"

namespace kelvane {
namespace {

constexpr int kLiveTimers = 100000;
// Delays of the live timers and of the scheduled ones: one second to one hour.
constexpr int64_t kMinDelayMs = 1000;
constexpr int64_t kMaxDelayMs = 3600000;
constexpr int kLatenessTimers = 2000;
constexpr int64_t kLatenessSpreadMs = 4000;

std::vector<int64_t> RandomDelays(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delay(kMinDelayMs, kMaxDelayMs);
  std::vector<int64_t> delays(count);
  for (int64_t& d : delays) d = delay(random);
  return delays;
}

std::vector<std::shared_ptr<RegisteredTimer>> MakeTimers(size_t count) {
  std::vector<std::shared_ptr<RegisteredTimer>> timers;
  timers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    timers.push_back(std::make_shared<RegisteredTimer>("bench", [] {}));
  }
  return timers;
}

// The comparison: every timer in one heap under one lock, cancelled lazily like the wheel
// does (a std::priority_queue cannot remove from the middle), fired by one dispatcher thread
// that sleeps until the earliest due time and posts the firing to a pool.
class PriorityQueueScheduler {
 public:
  explicit PriorityQueueScheduler(Executor* executor)
      : executor_(executor), dispatcher_([this] { Dispatch(); }) {}
  ~PriorityQueueScheduler() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    dispatcher_.join();
  }

  void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t delay_ms) {
    timer->ScheduleLocked(delay_ms);
    const int64_t due_ms = timer->GetNextDueMs();
    bool earliest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      heap_.push(Entry{due_ms, timer});
      earliest = heap_.top().timer == timer;
    }
    if (earliest) cv_.notify_one();
  }

  void Cancel(const std::shared_ptr<RegisteredTimer>& timer) { timer->Cancel(); }

 private:
  struct Entry {
    int64_t due_ms;
    std::shared_ptr<RegisteredTimer> timer;
    bool operator<(const Entry& other) const { return due_ms > other.due_ms; }
  };

  void Dispatch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const int64_t now_ms = Clock::Get()->GetSteadyNanos() / 1000000;
      const int64_t due_ms = heap_.top().due_ms;
      if (due_ms > now_ms) {
        cv_.wait_for(lock, std::chrono::milliseconds(due_ms - now_ms));
        continue;
      }
      std::shared_ptr<RegisteredTimer> timer = heap_.top().timer;
      heap_.pop();
      if (timer->IsCancelled()) continue;
      const int64_t posted_ns = Clock::Get()->SteadyNow();
      executor_->Add(timer->name(), [timer, posted_ns] { timer->Fire(posted_ns); });
    }
  }

  Executor* const executor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<Entry> heap_;  // guarded by mutex_
  bool stop_ = false;                // guarded by mutex_
  std::thread dispatcher_;
};

// Holds the live timers of one scheduler for the whole benchmark.
template <typename Scheduler>
struct Loaded {
  Loaded(Scheduler* scheduler) : timers(MakeTimers(kLiveTimers)) {
    std::vector<int64_t> delays = RandomDelays(kLiveTimers, 1);
    for (int i = 0; i < kLiveTimers; ++i) scheduler->Schedule(timers[i], delays[i]);
  }
  ~Loaded() {
    for (auto& timer : timers) timer->Cancel();
  }
  std::vector<std::shared_ptr<RegisteredTimer>> timers;
};

struct WheelFixture {
  WheelFixture() : wheel("bw") { wheel.Start(); }
  void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t delay_ms) {
    wheel.Schedule(timer, delay_ms);
  }
  void Cancel(const std::shared_ptr<RegisteredTimer>& timer) { timer->Cancel(); }
  TimerWheelExecutor wheel;
};

struct QueueFixture {
  QueueFixture() : pool("bqfire", 10), scheduler(&pool) {}
  void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t delay_ms) {
    scheduler.Schedule(timer, delay_ms);
  }
  void Cancel(const std::shared_ptr<RegisteredTimer>& timer) { scheduler.Cancel(timer); }
  ThreadPoolExecutor pool;
  PriorityQueueScheduler scheduler;
};

// Shared by the threads of one benchmark run; built by thread 0.
template <typename Fixture>
struct Shared {
  static Fixture*& fixture() {
    static Fixture* instance = nullptr;
    return instance;
  }
  static Loaded<Fixture>*& loaded() {
    static Loaded<Fixture>* instance = nullptr;
    return instance;
  }
};

template <typename Fixture>
void SetUpShared(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  Shared<Fixture>::fixture() = new Fixture();
  Shared<Fixture>::loaded() = new Loaded<Fixture>(Shared<Fixture>::fixture());
}

template <typename Fixture>
void TearDownShared(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  delete Shared<Fixture>::loaded();
  delete Shared<Fixture>::fixture();
}

// Schedules a thread's own timers again and again (each time a new entry, as a re-arm from
// outside a callback does), among the live ones.
template <typename Fixture>
void BM_Schedule(benchmark::State& state) {
  Fixture* fixture = Shared<Fixture>::fixture();
  constexpr size_t kOwn = 4096;
  auto timers = MakeTimers(kOwn);
  std::vector<int64_t> delays = RandomDelays(kOwn, 7 + state.thread_index());
  size_t i = 0;
  for (auto _ : state) {
    fixture->Schedule(timers[i], delays[i]);
    i = (i + 1) % kOwn;
  }
  for (auto& timer : timers) fixture->Cancel(timer);
  state.SetItemsProcessed(state.iterations());
}

// Cancels scheduled timers; every kOwn cancels the batch is scheduled again untimed.
template <typename Fixture>
void BM_Cancel(benchmark::State& state) {
  Fixture* fixture = Shared<Fixture>::fixture();
  constexpr size_t kOwn = 4096;
  auto timers = MakeTimers(kOwn);
  std::vector<int64_t> delays = RandomDelays(kOwn, 11 + state.thread_index());
  auto schedule_all = [&] {
    for (size_t j = 0; j < kOwn; ++j) fixture->Schedule(timers[j], delays[j]);
  };
  schedule_all();
  size_t i = 0;
  for (auto _ : state) {
    fixture->Cancel(timers[i]);
    if (++i == kOwn) {
      state.PauseTiming();
      schedule_all();
      i = 0;
      state.ResumeTiming();
    }
  }
  for (auto& timer : timers) fixture->Cancel(timer);
  state.SetItemsProcessed(state.iterations());
}

void BM_WheelSchedule(benchmark::State& state) { BM_Schedule<WheelFixture>(state); }
void BM_PriorityQueueSchedule(benchmark::State& state) { BM_Schedule<QueueFixture>(state); }
void BM_WheelCancel(benchmark::State& state) { BM_Cancel<WheelFixture>(state); }
void BM_PriorityQueueCancel(benchmark::State& state) { BM_Cancel<QueueFixture>(state); }

// Fixed iteration counts bound the entries that re-scheduling leaves behind.
#define KELVANE_COST_BENCHMARK(name, fixture) \
  BENCHMARK(name)                             \
      ->Setup(SetUpShared<fixture>)           \
      ->Teardown(TearDownShared<fixture>)     \
      ->Iterations(1 << 20)                   \
      ->Threads(1)                            \
      ->Threads(8)                            \
      ->UseRealTime()

KELVANE_COST_BENCHMARK(BM_WheelSchedule, WheelFixture);
KELVANE_COST_BENCHMARK(BM_PriorityQueueSchedule, QueueFixture);
KELVANE_COST_BENCHMARK(BM_WheelCancel, WheelFixture);
KELVANE_COST_BENCHMARK(BM_PriorityQueueCancel, QueueFixture);

// Lateness: kLatenessTimers timers due at random moments over kLatenessSpreadMs, each
// recording how long after its due moment its callback began.
template <typename Fixture>
void BM_Lateness(benchmark::State& state) {
  for (auto _ : state) {
    Fixture fixture;
    std::vector<int64_t> late_ns(kLatenessTimers);
    std::vector<int64_t> due_ns(kLatenessTimers);
    std::latch fired(kLatenessTimers);
    std::vector<std::shared_ptr<RegisteredTimer>> timers;
    std::mt19937 random(3);
    std::uniform_int_distribution<int64_t> delay(0, kLatenessSpreadMs);
    for (int i = 0; i < kLatenessTimers; ++i) {
      timers.push_back(std::make_shared<RegisteredTimer>("late", [&, i] {
        late_ns[i] = Clock::Get()->SteadyNow() - due_ns[i];
        fired.count_down();
      }));
    }
    const int64_t start_ns = Clock::Get()->SteadyNow();
    for (int i = 0; i < kLatenessTimers; ++i) {
      const int64_t d = delay(random) + 1000;  // starts one second out
      due_ns[i] = Clock::Get()->SteadyNow() + d * 1000000;
      fixture.Schedule(timers[i], d);
    }
    fired.wait();
    state.SetIterationTime(static_cast<double>(Clock::Get()->SteadyNow() - start_ns) / 1e9);
    std::sort(late_ns.begin(), late_ns.end());
    double sum = 0;
    for (int64_t l : late_ns) sum += static_cast<double>(l);
    auto ms = [](double ns) { return ns / 1e6; };
    state.counters["late_mean_ms"] = ms(sum / kLatenessTimers);
    state.counters["late_p50_ms"] = ms(static_cast<double>(late_ns[kLatenessTimers / 2]));
    state.counters["late_p99_ms"] = ms(static_cast<double>(late_ns[kLatenessTimers * 99 / 100]));
    state.counters["late_max_ms"] = ms(static_cast<double>(late_ns.back()));
    state.counters["early_min_ms"] = ms(static_cast<double>(late_ns.front()));
  }
}

void BM_WheelLateness(benchmark::State& state) { BM_Lateness<WheelFixture>(state); }
void BM_PriorityQueueLateness(benchmark::State& state) { BM_Lateness<QueueFixture>(state); }
BENCHMARK(BM_WheelLateness)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PriorityQueueLateness)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
