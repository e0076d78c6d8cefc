// Hand-off latency and task throughput of ThreadPoolExecutor, side by side with asio's
// thread_pool and a plain mutex + condition-variable queue; the "NoMetrics" rows run the
// pool with metrics disabled to show what the per-pool gauges and histograms cost, and the
// "PlainQueueTimestamped" rows read the steady clock once per post, as the pool does for the
// queue-time histogram and the status page.
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "base/global_constant.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"

namespace kelvane {
namespace {

constexpr int kWorkers = 4;
constexpr int kBatch = 1024;

// The baseline: one deque, one mutex, one condition variable.
template <bool kTimestamp>
class PlainQueue {
 public:
  explicit PlainQueue(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  void Post(std::function<void()> task) {
    if (kTimestamp) benchmark::DoNotOptimize(Clock::Get()->SteadyNow());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stop_ = false;                        // guarded by mutex_
  std::vector<std::thread> threads_;
};

struct KelvaneRunner {
  explicit KelvaneRunner(int workers) : pool("bench", workers) {}
  void Post(std::function<void()> task) { pool.Add("bench", std::move(task)); }
  ThreadPoolExecutor pool;
};

struct AsioRunner {
  explicit AsioRunner(int workers) : pool(workers) {}
  ~AsioRunner() { pool.join(); }
  void Post(std::function<void()> task) { asio::post(pool, std::move(task)); }
  asio::thread_pool pool;
};

template <bool kTimestamp>
struct PlainRunner {
  explicit PlainRunner(int workers) : queue(workers) {}
  void Post(std::function<void()> task) { queue.Post(std::move(task)); }
  PlainQueue<kTimestamp> queue;
};

// One runner per benchmark run, shared by its producer threads.
template <typename Runner>
std::unique_ptr<Runner>& SharedRunner() {
  static std::unique_ptr<Runner> runner;
  return runner;
}

template <typename Runner>
void SetUpRunner(const benchmark::State& state) {
  SharedRunner<Runner>() = std::make_unique<Runner>(static_cast<int>(state.range(0)));
}

template <typename Runner>
void TearDownRunner(const benchmark::State&) {
  SharedRunner<Runner>().reset();
}

void DisableMetrics(const benchmark::State& state) {
  SetGlobalConstantValue("disable_metrics", "true");
  SetUpRunner<KelvaneRunner>(state);
}

void EnableMetrics(const benchmark::State& state) {
  TearDownRunner<KelvaneRunner>(state);
  SetGlobalConstantValue("disable_metrics", "false");
}

// One task at a time: the time from posting a task until the producer sees it has run.
template <typename Runner>
void BM_HandOff(benchmark::State& state) {
  Runner& runner = *SharedRunner<Runner>();
  std::atomic<int> done{0};
  for (auto _ : state) {
    done.store(0, std::memory_order_relaxed);
    runner.Post([&done] {
      done.store(1, std::memory_order_release);
      done.notify_one();
    });
    done.wait(0, std::memory_order_acquire);
  }
}

int64_t ProcessCpuNanos() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Each producer posts batches of tiny tasks and waits for its batch to finish. Besides the
// rate, "cpu_ns_per_task" is the CPU time of the whole process (producers, workers, waking)
// per task, which a busy machine disturbs less than the wall-clock rate.
template <typename Runner>
void BM_Throughput(benchmark::State& state) {
  Runner& runner = *SharedRunner<Runner>();
  std::atomic<int> left{0};
  int64_t cpu_start = ProcessCpuNanos();
  for (auto _ : state) {
    left.store(kBatch, std::memory_order_relaxed);
    for (int i = 0; i < kBatch; ++i) {
      runner.Post([&left] {
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) left.notify_one();
      });
    }
    for (int seen = left.load(std::memory_order_acquire); seen != 0;
         seen = left.load(std::memory_order_acquire)) {
      left.wait(seen, std::memory_order_acquire);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    double tasks = static_cast<double>(state.iterations()) * kBatch * state.threads();
    state.counters["cpu_ns_per_task"] =
        static_cast<double>(ProcessCpuNanos() - cpu_start) / tasks;
  }
}

#define KELVANE_THREADS_BENCH(Runner, label)                                                  \
  BENCHMARK(BM_HandOff<Runner>)                                                              \
      ->Name("HandOff/" label)                                                                \
      ->Arg(1)                                                                               \
      ->Setup(SetUpRunner<Runner>)                                                           \
      ->Teardown(TearDownRunner<Runner>)                                                     \
      ->UseRealTime();                                                                       \
  BENCHMARK(BM_Throughput<Runner>)                                                           \
      ->Name("Throughput/" label)                                                             \
      ->Arg(kWorkers)                                                                        \
      ->Threads(1)                                                                           \
      ->Threads(4)                                                                           \
      ->Threads(16)                                                                          \
      ->Setup(SetUpRunner<Runner>)                                                           \
      ->Teardown(TearDownRunner<Runner>)                                                     \
      ->UseRealTime()

KELVANE_THREADS_BENCH(KelvaneRunner, "ThreadPoolExecutor");
KELVANE_THREADS_BENCH(AsioRunner, "asio_thread_pool");
KELVANE_THREADS_BENCH(PlainRunner<false>, "PlainQueue");
KELVANE_THREADS_BENCH(PlainRunner<true>, "PlainQueueTimestamped");

BENCHMARK(BM_HandOff<KelvaneRunner>)
    ->Name("HandOff/ThreadPoolExecutorNoMetrics")
    ->Arg(1)
    ->Setup(DisableMetrics)
    ->Teardown(EnableMetrics)
    ->UseRealTime();
BENCHMARK(BM_Throughput<KelvaneRunner>)
    ->Name("Throughput/ThreadPoolExecutorNoMetrics")
    ->Arg(kWorkers)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->Setup(DisableMetrics)
    ->Teardown(EnableMetrics)
    ->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
