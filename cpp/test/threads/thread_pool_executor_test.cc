#include "threads/thread_pool_executor.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "metrics/map_metric.h"
#include "metrics/metric_registry.h"
#include "testing/log_capture.h"
#include "testing/thread_names.h"

namespace kelvane {
namespace thread_pool_executor_test {

std::string RegexQuote(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

std::set<std::string> ThreadNamesStartingWith(const std::string& prefix) {
  std::set<std::string> matching;
  for (const std::string& name : testing::ThreadNames()) {
    if (name.rfind(prefix, 0) == 0) matching.insert(name);
  }
  return matching;
}

// The value of a per-pool gauge ("/executor/running" ...) for `pool`.
int64_t PoolGauge(const std::string& path, const std::string& pool) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find(path);
  if (it == snapshot.end()) return -1000;
  auto* gauge = dynamic_cast<GaugeMapMetric<std::string, 1>*>(it->second);
  return gauge == nullptr ? -2000 : gauge->Get({pool});
}

// Signals when the last copy of the task that holds it is destroyed, that is when the worker
// that ran the task has let go of it.
class ReleaseToken {
 public:
  explicit ReleaseToken(std::promise<void>* released) : released_(released) {}
  ~ReleaseToken() { released_->set_value(); }

 private:
  std::promise<void>* released_;
};

#if defined(__SANITIZE_THREAD__)
constexpr const char* kRuntimeThreads = "others=[01]";  // the sanitizer's, if it started one
#else
constexpr const char* kRuntimeThreads = "others=0";
#endif

TEST(ThreadPoolExecutorTest, DefaultPoolStartsOnFirstUseOnly) {
  // A fresh process: no thread may exist before the first use.
  EXPECT_EXIT(
      {
        SetGlobalConstantValue("threads.default", "3");
        // ThreadSanitizer's runtime starts a thread of its own at a process's first thread
        // creation: from here on it exists (or never will), whatever ran before the fork.
        std::thread([] {}).join();
        size_t others = testing::ThreadNames().size() - 1;
        ThreadPoolExecutor* executor = GetDefaultExecutorSlow();
        executor->WaitUntilIdle();  // every worker has named itself
        size_t started = testing::ThreadNames().size() - 1 - others;
        std::string names;
        for (const std::string& name : ThreadNamesStartingWith("K-tp-default")) {
          names += name + " ";
        }
        bool same = GetDefaultExecutor() == executor && executor->GetName() == "default";
        std::fprintf(stderr, "others=%zu started=%zu names=%s same=%d\n", others, started,
                     names.c_str(), same);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      std::string(kRuntimeThreads) +
          " started=3 names=K-tp-default0 K-tp-default1 K-tp-default2  same=1");
}

TEST(ThreadPoolExecutorTest, DefaultPoolSizeComesFromItsConstant) {
  EXPECT_EQ(GetGlobalConstantDefaultValue("threads.default"), "24");
}

TEST(ThreadPoolExecutorTest, DefaultPoolSizeBelowOneIsRaisedToOneWithAWarning) {
  for (const char* value : {"0", "-2"}) {
    SCOPED_TRACE(value);
    const std::string warning =
        std::string("Option threads.default=") + value + " is too small, using 1";
    EXPECT_EXIT(
        {
          SetGlobalConstantValue("threads.default", value);
          testing::LogCapture log;
          ThreadPoolExecutor* executor = GetDefaultExecutorSlow();
          executor->WaitUntilIdle();  // every worker has named itself
          std::fprintf(stderr, "workers=%zu warned=%d\n",
                       ThreadNamesStartingWith("K-tp-default").size(), log.Count(warning));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "workers=1 warned=1");
  }
}

TEST(ThreadPoolExecutorTest, PoolNamesFromRunTimeTextMakeValidMetricNames) {
  ThreadPoolExecutor pool("kv-br-1a2b", 1);
  pool.WaitUntilIdle();
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  EXPECT_NE(snapshot.find("/threadpool/kv_br_1a2b/task_queue_time"), snapshot.end());
  EXPECT_NE(snapshot.find("/threadpool/kv_br_1a2b/task_execution_time"), snapshot.end());
  // The gauges are keyed by the pool's own name.
  EXPECT_EQ(PoolGauge("/executor/available", "kv-br-1a2b"), 1);
}

// Pool names come from run-time text, so two live pools may share one: the second gets
// suffixed metrics and a warning, and the name is free again once its owner is gone.
TEST(ThreadPoolExecutorTest, TwoLivePoolsWithOneNameBothRun) {
  const std::string base = "/threadpool/twin_pool/task_queue_time";
  testing::LogCapture log;
  {
    ThreadPoolExecutor first("twin pool", 1);
    ThreadPoolExecutor second("twin-pool", 1);
    ThreadPoolExecutor third("twin_pool", 1);
    std::atomic<int> ran{0};
    for (ThreadPoolExecutor* pool : {&first, &second, &third}) {
      pool->Add("count", [&ran] { ++ran; });
      pool->WaitUntilIdle();
    }
    EXPECT_EQ(ran.load(), 3);
    MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
    for (const std::string& name : {base, base + "_2", base + "_3"}) {
      EXPECT_NE(snapshot.find(name), snapshot.end()) << name;
    }
    EXPECT_NE(snapshot.find("/threadpool/twin_pool/task_execution_time_3"), snapshot.end());
  }
  EXPECT_EQ(log.Count("Metric " + base + " is already registered; registering " + base + "_2"), 1);
  EXPECT_FALSE(MetricRegistry::Get()->IsRegistered(base + "_2"));
  ThreadPoolExecutor again("twin_pool", 1);
  EXPECT_TRUE(MetricRegistry::Get()->IsRegistered(base));
  EXPECT_FALSE(MetricRegistry::Get()->IsRegistered(base + "_2"));
}

int FirstAllowedCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return 0;
}

void PinCallingThreadTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// The owner destroys its pool as soon as the last task has run, while the thread that added
// the task may not have returned from Add yet. All threads share one CPU and the adding one
// has the lowest priority, so it loses the CPU the moment it wakes the worker: the task runs
// and the pool is gone before Add goes on. Add must not touch the pool after queueing (the
// address sanitizer would report it), and the task must find itself counted in
// "/executor/in_queue" until it was taken.
TEST(ThreadPoolExecutorTest, AddLeavesThePoolAloneOnceTheTaskIsQueued) {
  const int cpu = FirstAllowedCpu();
  const std::string kPool = "add_then_gone";
  std::vector<int64_t> in_queue_seen;
  std::thread owner([&] {
    PinCallingThreadTo(cpu);
    auto pinned_worker = [cpu](std::function<void()> body) {
      return std::thread([cpu, body = std::move(body)] {
        PinCallingThreadTo(cpu);
        body();
      });
    };
    for (int round = 0; round < 20; ++round) {
      auto pool = std::make_unique<ThreadPoolExecutor>(kPool, 1, false, pinned_worker, true);
      pool->WaitUntilIdle();
      std::latch ran(1);
      ThreadPoolExecutor* raw = pool.get();
      std::thread adder([&, raw] {
        PinCallingThreadTo(cpu);
        sched_param lowest{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
        raw->Add("last", [&] {
          in_queue_seen.push_back(PoolGauge("/executor/in_queue", kPool));
          ran.count_down();
        });
      });
      ran.wait();
      pool.reset();
      adder.join();
    }
  });
  owner.join();
  EXPECT_EQ(in_queue_seen, std::vector<int64_t>(20, 0));
  EXPECT_EQ(PoolGauge("/executor/in_queue", kPool), 0);
}

TEST(ThreadPoolExecutorTest, OneWorkerRunsTasksInArrivalOrder) {
  ThreadPoolExecutor pool("order_test", 1);
  std::vector<int> order;  // written by the one worker only
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks; ++i) {
    pool.Add("append", [&order, i] { order.push_back(i); });
  }
  pool.WaitUntilIdle();
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
}

// Adds from several threads, each after the one before it ended (the threads take turns),
// run in the order of the Adds on a one-worker pool, whatever thread made them. The worker
// is held until all are queued, so that the order is the queue's, not the timing's.
TEST(ThreadPoolExecutorTest, OneWorkerRunsTasksInAddOrderAcrossProducers) {
  constexpr int kProducers = 4;
  constexpr int kTasks = 4000;
  ThreadPoolExecutor pool("order_threads", 1);
  std::latch all_queued(1);
  pool.Add("gate", [&] { all_queued.wait(); });
  std::vector<int> order;  // written by the one worker only
  std::mutex mutex;
  std::condition_variable turn_changed;
  int next = 0;  // the next task to add; guarded by mutex
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = p; i < kTasks; i += kProducers) {
        std::unique_lock<std::mutex> lock(mutex);
        turn_changed.wait(lock, [&] { return next == i; });
        pool.Add("append", [&order, i] { order.push_back(i); });
        ++next;
        turn_changed.notify_all();
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(pool.GetQueueLength(), static_cast<size_t>(kTasks));
  all_queued.count_down();
  pool.WaitUntilIdle();
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
}

TEST(ThreadPoolExecutorTest, NegativeThreadCountThrowsLengthError) {
  EXPECT_THROW(ThreadPoolExecutor("negative_count", -1), std::length_error);
}

TEST(ThreadPoolExecutorTest, ShutdownRunsEveryQueuedTask) {
  ThreadPoolExecutor pool("drain_test", 2);
  std::latch gate(1);
  std::atomic<int> ran{0};
  pool.Add("blocker0", [&] { gate.wait(); });
  pool.Add("blocker1", [&] { gate.wait(); });
  constexpr int kQueued = 100;
  for (int i = 0; i < kQueued; ++i) pool.Add("count", [&] { ran.fetch_add(1); });
  pool.RequestShutdown();  // the flag is up while the tasks are still queued
  gate.count_down();
  pool.Shutdown();
  EXPECT_EQ(ran.load(), kQueued);
  EXPECT_EQ(pool.GetQueueLength(), 0u);
}

TEST(ThreadPoolExecutorTest, AddAfterShutdownEndsTheProcess) {
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("late_add", 1);
        pool.Shutdown();
        pool.Add("late", [] {});
      },
      RegexQuote("Assertion has failed !shutdown_called_: Executor late_add is already being "
                 "destructed. Construction order must be fixed!"));
}

TEST(ThreadPoolExecutorTest, DestroyingAPoolThatWasNotShutDownEndsTheProcess) {
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("not_shut_down", 2, false, nullptr, false);
        pool.Start();
      },
      RegexQuote("Assertion has failed shutdown_called_: Executor not_shut_down was not shut "
                 "down. Call Shutdown() or configure auto_start_stop"));
}

TEST(ThreadPoolExecutorTest, TaskThatThrowsEndsTheProcessWithAReport) {
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("throwing", 1);
        pool.Add("throws", [] { throw std::runtime_error("task failed on purpose"); });
        pool.WaitUntilIdle();
      },
      "Abnormal Termination(.|\n)*task failed on purpose");
}

TEST(ThreadPoolExecutorTest, WorkerNamesKeepPrefixAndIndexWithinFifteenBytes) {
  struct Case {
    const char* pool;
    int threads;
    const char* prefix;
    std::set<std::string> expected;
  } cases[] = {
      {"async_rpc_callback", 4, "K-tp-async_rpc",
       {"K-tp-async_rpc0", "K-tp-async_rpc1", "K-tp-async_rpc2", "K-tp-async_rpc3"}},
      {"nb", 12, "K-tp-nb",
       {"K-tp-nb0", "K-tp-nb1", "K-tp-nb2", "K-tp-nb3", "K-tp-nb4", "K-tp-nb5", "K-tp-nb6",
        "K-tp-nb7", "K-tp-nb8", "K-tp-nb9", "K-tp-nb10", "K-tp-nb11"}},
      {"segments_async", 11, "K-tp-segments",
       {"K-tp-segments_0", "K-tp-segments_1", "K-tp-segments_2", "K-tp-segments_3",
        "K-tp-segments_4", "K-tp-segments_5", "K-tp-segments_6", "K-tp-segments_7",
        "K-tp-segments_8", "K-tp-segments_9", "K-tp-segments10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    ThreadPoolExecutor pool(c.pool, c.threads);
    pool.WaitUntilIdle();  // every worker has run InitThread
    std::set<std::string> names = ThreadNamesStartingWith(c.prefix);
    EXPECT_EQ(names, c.expected);
    for (const std::string& name : names) EXPECT_LE(name.size(), 15u);
  }
}

TEST(ThreadPoolExecutorTest, PoolWithoutThreadsKeepsItsTasksAndWarnsWhenDestroyed) {
  testing::LogCapture log;
  {
    ThreadPoolExecutor idle("zero_idle", 0);
    idle.WaitUntilIdle();  // returns at once: nothing queued
  }
  EXPECT_EQ(log.Count("zero_idle"), 0);
  {
    ThreadPoolExecutor pool("zero_busy", 0);
    pool.WaitUntilIdle();
    pool.Add("never runs", [] { ADD_FAILURE() << "a pool without threads ran a task"; });
    pool.Add("never runs either", [] {});
    EXPECT_EQ(pool.GetQueueLength(), 2u);
    std::vector<ThreadPoolExecutor::Task> tasks = pool.GetTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].name, "never runs");
    EXPECT_EQ(tasks[0].thread_index, -1);
    EXPECT_EQ(tasks[0].start_time_ns, 0);
    EXPECT_EQ(tasks[1].name, "never runs either");
  }
  EXPECT_EQ(log.Count("Shutting down busy executor zero_busy with 0 running and 2 queued tasks."),
            1);
  EXPECT_EQ(log.Count("Executor zero_busy shutdown complete"), 1);
}

// Releases the running task once the destructor has written its warning.
class ReleasingLogCapture : public testing::LogCapture {
 public:
  explicit ReleasingLogCapture(std::latch* gate) : gate_(gate) {}
  void OnLogLine(const std::string& line) override {
    LogCapture::OnLogLine(line);
    if (line.find("Shutting down busy executor") != std::string::npos) gate_->count_down();
  }

 private:
  std::latch* gate_;
};

TEST(ThreadPoolExecutorTest, BusyDestructorCountsRunningAndQueuedTasks) {
  std::latch gate(1);
  ReleasingLogCapture log(&gate);
  std::atomic<int> ran{0};
  {
    ThreadPoolExecutor pool("busy_dtor", 1);
    std::latch started(1);
    pool.Add("blocked", [&] {
      started.count_down();
      gate.wait();
      ran.fetch_add(1);
    });
    started.wait();
    pool.Add("queued1", [&] { ran.fetch_add(1); });
    pool.Add("queued2", [&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 3);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Shutting down busy executor busy_dtor with 1 running and 2 queued "
                          "tasks."),
            std::string::npos);
  EXPECT_NE(lines[1].find("Executor busy_dtor shutdown complete"), std::string::npos);
}

TEST(ThreadPoolExecutorTest, GetTasksListsRunningByWorkerThenQueuedInOrder) {
  ThreadPoolExecutor pool("tasks_list", 2);
  std::latch started(2);
  std::latch gate(1);
  pool.Add("run_a", [&] {
    started.count_down();
    gate.wait();
  });
  pool.Add("run_b", [&] {
    started.count_down();
    gate.wait();
  });
  started.wait();
  pool.Add("wait_1", [] {});
  pool.Add("wait_2", [] {});
  std::vector<ThreadPoolExecutor::Task> tasks = pool.GetTasks();
  gate.count_down();
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0].thread_index, 0);
  EXPECT_EQ(tasks[1].thread_index, 1);
  EXPECT_EQ(std::set<std::string>({tasks[0].name, tasks[1].name}),
            std::set<std::string>({"run_a", "run_b"}));
  EXPECT_GT(tasks[0].start_time_ns, 0);
  EXPECT_GE(tasks[0].start_time_ns, tasks[0].enqueue_time_ns);
  EXPECT_EQ(tasks[2].name, "wait_1");
  EXPECT_EQ(tasks[3].name, "wait_2");
  EXPECT_EQ(tasks[2].thread_index, -1);
  EXPECT_EQ(tasks[3].start_time_ns, 0);
  pool.WaitUntilIdle();
  EXPECT_TRUE(pool.GetTasks().empty());
}

TEST(ThreadPoolExecutorTest, GaugesFollowTasksOfThePool) {
  const std::string kPool = "gauge_pool";
  ThreadPoolExecutor pool(kPool, 2);
  pool.WaitUntilIdle();
  EXPECT_EQ(PoolGauge("/executor/available", kPool), 2);
  EXPECT_EQ(PoolGauge("/executor/running", kPool), 0);
  EXPECT_EQ(PoolGauge("/executor/in_queue", kPool), 0);
  std::latch started(1);
  std::latch gate(1);
  pool.Add("blocked", [&] {
    started.count_down();
    gate.wait();
  });
  started.wait();
  EXPECT_EQ(PoolGauge("/executor/running", kPool), 1);
  EXPECT_EQ(PoolGauge("/executor/available", kPool), 1);
  gate.count_down();
  pool.WaitUntilIdle();
  EXPECT_EQ(PoolGauge("/executor/running", kPool), 0);
  EXPECT_EQ(PoolGauge("/executor/available", kPool), 2);
  EXPECT_EQ(PoolGauge("/executor/in_queue", kPool), 0);
}

// Many producers against few workers that keep going idle and being woken: every task runs
// once, and the pool ends idle with its gauges back at rest.
TEST(ThreadPoolExecutorTest, ConcurrentProducersHaveEveryTaskRunOnce) {
  const std::string kPool = "many_producers";
  constexpr int kWorkers = 3;
  constexpr int kProducers = 8;
  constexpr int kTasksEach = 2000;
  ThreadPoolExecutor pool(kPool, kWorkers);
  std::atomic<int> ran{0};
  std::latch start(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kTasksEach; ++i) pool.Add("count", [&] { ran.fetch_add(1); });
    });
  }
  for (std::thread& producer : producers) producer.join();
  pool.WaitUntilIdle();
  EXPECT_EQ(ran.load(), kProducers * kTasksEach);
  EXPECT_EQ(PoolGauge("/executor/in_queue", kPool), 0);
  EXPECT_EQ(PoolGauge("/executor/running", kPool), 0);
  EXPECT_EQ(PoolGauge("/executor/available", kPool), kWorkers);
}

// Each producer adds one short task at a time and waits for it, so tasks keep arriving just
// as the workers that ran the last ones list themselves and go to sleep. A wake-up lost in
// that window leaves a task queued for good and a producer waiting in vain.
TEST(ThreadPoolExecutorTest, TaskAddedWhileTheLastWorkerGoesToSleepStillRuns) {
  struct Case {
    int workers;
    int producers;
  };
  constexpr Case kCases[] = {{1, 1}, {1, 4}, {2, 2}, {3, 8}};
  constexpr int kRounds = 2000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.producers << " producers");
    ThreadPoolExecutor pool("sleep_race", c.workers);
    std::atomic<int> stalled{0};
    std::atomic<int> ran{0};
    std::latch start(c.producers);
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      producers.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          auto done = std::make_shared<std::promise<void>>();
          std::future<void> ran_it = done->get_future();
          pool.Add("short", [&ran, done] {
            ran.fetch_add(1, std::memory_order_relaxed);
            done->set_value();
          });
          // Bounded so that a lost wake-up fails the test instead of hanging it.
          if (ran_it.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            stalled.fetch_add(1);
            return;
          }
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
    EXPECT_EQ(stalled.load(), 0);
    pool.WaitUntilIdle();
    EXPECT_EQ(ran.load(), c.producers * kRounds - stalled.load());
  }
}

// A burst added to a pool whose workers all sleep reaches every worker: each task waits until
// all workers run one at once, which never happens if a woken worker fails to wake the next.
TEST(ThreadPoolExecutorTest, BurstOnASleepingPoolWakesEveryWorker) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 20;
  ThreadPoolExecutor pool("burst", kWorkers);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    pool.WaitUntilIdle();
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;       // guarded by mutex
    bool release = false;  // guarded by mutex
    std::set<std::thread::id> threads;  // guarded by mutex
    for (int i = 0; i < kWorkers; ++i) {
      pool.Add("meet", [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++running;
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      });
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Bounded so that a missing wake-up fails the test instead of hanging it.
    bool all_met = changed.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return running == kWorkers; });
    EXPECT_TRUE(all_met) << running << " of " << kWorkers << " workers ran";
    EXPECT_EQ(threads.size(), static_cast<size_t>(running));
    release = true;
    changed.notify_all();
    lock.unlock();
    pool.WaitUntilIdle();
    if (!all_met) break;
  }
}

// A worker stuck in its task is given up; its replacement serves the queue.
class ReplaceThreadTest : public ::testing::Test {
 protected:
  void StartStuckTask(ThreadPoolExecutor* pool) {
    auto token = std::make_shared<ReleaseToken>(&stuck_released_);
    pool->Add("stuck", [this, token] {
      stuck_thread_ = std::this_thread::get_id();
      stuck_started_.count_down();
      unstick_.wait();
    });
    stuck_started_.wait();
  }
  // Returns once the given-up worker has let go of its task, which it does last.
  void UnstickAndWaitForStuckWorker() {
    unstick_.count_down();
    stuck_released_.get_future().wait();
  }

  std::latch stuck_started_{1};
  std::latch unstick_{1};
  std::promise<void> stuck_released_;
  std::thread::id stuck_thread_;
};

TEST_F(ReplaceThreadTest, NewWorkerServesTheIndexAndWaitUntilIdleReturns) {
  const std::string kPool = "replace_pool";
  ThreadPoolExecutor pool(kPool, 1);
  int64_t respawned = PoolGauge("/executor/respawned_workers", kPool);
  StartStuckTask(&pool);
  EXPECT_EQ(PoolGauge("/executor/running", kPool), 1);

  pool.ReplaceThread(0);
  EXPECT_EQ(PoolGauge("/executor/respawned_workers", kPool), respawned + 1);
  EXPECT_EQ(PoolGauge("/executor/running", kPool), 0);
  EXPECT_TRUE(pool.GetTasks().empty());

  // The replacement runs new work although the stuck task still runs.
  std::latch blocker_started(1);
  std::latch release_blocker(1);
  pool.Add("blocker", [&] {
    blocker_started.count_down();
    release_blocker.wait();
  });
  blocker_started.wait();
  std::vector<std::thread::id> ran_on;  // written by one worker at a time, read after idle
  constexpr int kQueued = 20;
  for (int i = 0; i < kQueued; ++i) {
    pool.Add("queued", [&ran_on] { ran_on.push_back(std::this_thread::get_id()); });
  }

  // The stuck worker ends its task and leaves without taking any of the queued ones.
  UnstickAndWaitForStuckWorker();
  EXPECT_EQ(pool.GetQueueLength(), static_cast<size_t>(kQueued));

  release_blocker.count_down();
  pool.WaitUntilIdle();
  ASSERT_EQ(ran_on.size(), static_cast<size_t>(kQueued));
  for (const std::thread::id& id : ran_on) EXPECT_NE(id, stuck_thread_);
  EXPECT_EQ(PoolGauge("/executor/running", kPool), 0);
  EXPECT_EQ(PoolGauge("/executor/in_queue", kPool), 0);
}

TEST_F(ReplaceThreadTest, StuckWorkerOutlivesThePoolSafely) {
  const std::string kPool = "replace_gone";
  auto pool = std::make_unique<ThreadPoolExecutor>(kPool, 2);
  StartStuckTask(pool.get());
  int32_t stuck_index = -1;
  {
    std::vector<ThreadPoolExecutor::Task> tasks = pool->GetTasks();  // copies of the task
    ASSERT_EQ(tasks.size(), 1u);
    stuck_index = tasks[0].thread_index;
  }
  pool->ReplaceThread(stuck_index);
  pool->WaitUntilIdle();
  pool.reset();  // joins both live workers, not the stuck one
  int64_t available = PoolGauge("/executor/available", kPool);
  int64_t running = PoolGauge("/executor/running", kPool);
  UnstickAndWaitForStuckWorker();
  // The stuck worker touched neither the destroyed pool (the sanitizer would tell) nor its
  // gauges.
  EXPECT_EQ(PoolGauge("/executor/available", kPool), available);
  EXPECT_EQ(PoolGauge("/executor/running", kPool), running);
  EXPECT_EQ(running, 0);
}

TEST_F(ReplaceThreadTest, IdleWorkerIsReplacedWithoutLeavingAnExtraIdleCount) {
  const std::string kPool = "replace_idle";
  ThreadPoolExecutor pool(kPool, 2);
  pool.WaitUntilIdle();
  pool.ReplaceThread(1);
  pool.ReplaceThread(1);
  // Only worker 0 was started with InitThread and counts as available.
  EXPECT_EQ(PoolGauge("/executor/available", kPool), 1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) pool.Add("count", [&] { ran.fetch_add(1); });
  pool.WaitUntilIdle();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(PoolGauge("/executor/available", kPool), 1);
  pool.Shutdown();
  EXPECT_EQ(PoolGauge("/executor/available", kPool), 0);
}

TEST_F(ReplaceThreadTest, ReplacementLeavesAvailableAloneWhileItWorks) {
  const std::string kPool = "replace_available";
  ThreadPoolExecutor pool(kPool, 1);
  StartStuckTask(&pool);
  EXPECT_EQ(PoolGauge("/executor/available", kPool), 0);
  pool.ReplaceThread(0);
  std::latch started(1);
  std::latch release(1);
  pool.Add("work", [&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  EXPECT_EQ(PoolGauge("/executor/available", kPool), 0);
  EXPECT_EQ(PoolGauge("/executor/running", kPool), 1);
  release.count_down();
  pool.WaitUntilIdle();
  EXPECT_EQ(PoolGauge("/executor/available", kPool), 0);
  UnstickAndWaitForStuckWorker();
  pool.Shutdown();
  EXPECT_EQ(PoolGauge("/executor/available", kPool), 0);
  EXPECT_EQ(PoolGauge("/executor/running", kPool), 0);
}

struct StartFailure {
  const char* pool;
  int threads;
  int eagain_failures;   // the first calls fail with EAGAIN
  int other_failure_at;  // this call fails with EPERM (0: none)
  int expected_calls;
  const char* expected_log;  // empty when the start succeeds
};

TEST(ThreadPoolExecutorStartTest, RetriesEagainUpToTenAttempts) {
  const StartFailure cases[] = {
      {"eagain_ok", 2, 9, 0, 11, ""},
      {"eagain_fail", 1, 10, 0, 10,
       "Failed to start thread 1/1 for threadpool eagain_fail, tried 10 times: "},
      {"eperm_fail", 3, 0, 2, 2,
       "Failed to start thread 2/3 for threadpool eperm_fail, tried 1 times: "},
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.pool);
    testing::LogCapture log;
    int calls = 0;
    auto factory = [&](std::function<void()> body) {
      ++calls;
      if (calls <= c.eagain_failures) {
        throw std::system_error(EAGAIN, std::generic_category(), "no thread");
      }
      if (calls == c.other_failure_at) {
        throw std::system_error(EPERM, std::generic_category(), "no thread");
      }
      return std::thread(std::move(body));
    };
    std::atomic<int> ran{0};
    bool threw = false;
    try {
      ThreadPoolExecutor pool(c.pool, c.threads, false, factory, true);
      pool.Add("count", [&] { ran.fetch_add(1); });
      pool.WaitUntilIdle();
    } catch (const std::system_error&) {
      threw = true;
    }
    EXPECT_EQ(calls, c.expected_calls);
    std::string expected_log = c.expected_log;
    EXPECT_EQ(threw, !expected_log.empty());
    if (expected_log.empty()) {
      EXPECT_EQ(ran.load(), 1);
    } else {
      EXPECT_EQ(log.Count(expected_log + "no thread"), 1);
      EXPECT_EQ(log.Count("The resource limit probably prohibits creating another thread. On "
                          "Linux/Apple this can be done with setting proper limmits, e.g. "
                          "ulimit -u"),
                1);
    }
  }
}

TEST(ThreadPoolExecutorTest, ShutdownFromOwnWorkerLogsTheFailedJoinAndJoinsTheRest) {
  testing::LogCapture log;
  std::promise<void> released;
  std::latch shut_down(1);
  auto pool = std::make_unique<ThreadPoolExecutor>("self_join", 2);
  auto token = std::make_shared<ReleaseToken>(&released);
  ThreadPoolExecutor* raw = pool.get();
  pool->Add("shutdown", [raw, token, &shut_down] {
    raw->Shutdown();
    shut_down.count_down();
  });
  token.reset();
  shut_down.wait();
  EXPECT_EQ(log.Count("Could not join thread in pool self_join: "), 1);
  pool.reset();  // nothing joinable is left behind
  released.get_future().wait();
}

// A pool whose workers set themselves up and tear down through the two hooks.
class HookedPool : public ThreadPoolExecutor {
 public:
  explicit HookedPool(int threads) : ThreadPoolExecutor("hooked", threads, false, nullptr, false) {
    Start();
  }
  ~HookedPool() override {
    RequestShutdown();
    WaitForWorkersToExit(5);
    DetachThreads();
  }
  std::atomic<int> inits{0};
  std::atomic<int> deinits{0};

 protected:
  void InitThread(int index) override {
    ThreadPoolExecutor::InitThread(index);
    inits.fetch_add(1);
  }
  void DeinitThread() override {
    deinits.fetch_add(1);
    ThreadPoolExecutor::DeinitThread();
  }
};

TEST(ThreadPoolExecutorTest, DerivedPoolSeesItsHooksOnEveryWorker) {
  auto pool = std::make_unique<HookedPool>(3);
  pool->WaitUntilIdle();
  EXPECT_EQ(pool->inits.load(), 3);
  pool->RequestShutdown();
  pool->WaitForWorkersToExit(5);
  // Every worker has finished DeinitThread when the wait returns.
  EXPECT_EQ(pool->deinits.load(), 3);
  EXPECT_TRUE(pool->IsShutdownCalled());
}

TEST(ThreadPoolExecutorTest, WaitForWorkersToExitWithoutLimit) {
  auto pool = std::make_unique<HookedPool>(2);
  pool->WaitUntilIdle();
  pool->RequestShutdown();
  // INT64_MAX seconds means "no limit": neither the deadline nor the wait may wrap.
  pool->WaitForWorkersToExit(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(pool->deinits.load(), 2);
}

}  // namespace thread_pool_executor_test
}  // namespace kelvane
