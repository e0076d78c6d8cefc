// A named pool of worker threads ("K-tp-" + name + index) that take tasks from one FIFO queue,
// and the process-wide "default" pool. The queue hands out a ticket per Add and workers take
// tasks in ticket order, which is the order of the Adds; its tasks are spread over a few
// locked stripes, so producers and workers rarely meet on a lock. Components own their pools,
// mostly as function-local statics created on first use. All public methods are thread-safe.
// Lock order: the pool's `threads_mutex_` before its queue mutex, that before a worker's slot
// mutex; a stripe's mutex before a worker's slot mutex, never with the queue mutex; a
// caller's own lock (timer wheel, status page) before any.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/latency_histogram_metric.h"
#include "threads/executor.h"
#include "threads/mutex.h"

namespace kelvane {

class ThreadPoolExecutor : public Executor {
 public:
  // One task as the pool and the status page see it.
  struct Task {
    std::string name;
    int64_t enqueue_time_ns = 0;  // steady clock at Add
    int64_t start_time_ns = 0;    // steady clock when a worker took it; 0 while queued
    int32_t thread_index = -1;    // the worker running it; -1 while queued
    std::function<void()> function;
  };

  // Takes a worker body and returns a thread that runs it.
  using ThreadFactory = std::function<std::thread(std::function<void()>)>;

  // Starts at once and shuts down on destruction; no CPU reset, no factory.
  ThreadPoolExecutor(const std::string& name, int32_t nr_threads);
  // `use_all_cpus`: each worker lets itself run on every online CPU. `thread_factory`: when
  // set, creates the workers. `auto_start_stop`: the constructor calls Start and the
  // destructor Shutdown; without it the owner calls both (a pool that overrides InitThread or
  // DeinitThread passes false and calls Start at the end of its own constructor). Throws what
  // Start throws; a negative count throws std::length_error.
  ThreadPoolExecutor(const std::string& name, int32_t nr_threads, bool use_all_cpus,
                     ThreadFactory thread_factory, bool auto_start_stop);
  // Warns when tasks still run or wait. Without auto_start_stop the pool must have been shut
  // down (fatal otherwise).
  ~ThreadPoolExecutor() override;
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  // Queues the task and wakes an idle worker if there is one and no woken worker is already
  // on its way to the queue; fatal once shutdown was requested. Blocks only on the queue's
  // locks (its stripe's, and the queue mutex to wake a worker), never on a worker. Once the
  // task is queued, Add no longer touches the pool object, so the pool may be destroyed as
  // soon as the task has run.
  void Add(const char* name, std::function<void()> task) override;

  // Creates the workers; call once. Thread creation failing with EAGAIN is retried up to 10
  // attempts; a final failure is logged, the started workers are shut down and the exception
  // is rethrown.
  void Start();
  // Stops accepting tasks, lets the workers run every queued task and joins them. A join that
  // fails (the pool shut down from its own worker) is logged and that thread detached.
  void Shutdown();
  // Gives up the worker at `index`, stuck in its task, and starts a new worker for the index.
  // The old thread finishes its task and then leaves without touching the pool again; it
  // is no longer counted as running. The new worker runs without InitThread and is not
  // counted in "/executor/available". Takes threads_mutex_, then the queue mutex.
  void ReplaceThread(int32_t index);
  // Blocks until the queue is empty and every worker is idle.
  void WaitUntilIdle();
  void WaitForIdle() { WaitUntilIdle(); }
  // Sets the shutdown flag and wakes the workers without joining them.
  void RequestShutdown();
  bool IsShutdownCalled();
  // Waits until every worker has left or `seconds` of wall-clock time have passed.
  void WaitForWorkersToExit(int64_t seconds);
  size_t GetQueueLength();
  // Copies of the running tasks (by worker index, without their functions), then of the
  // queued ones (front first).
  std::vector<Task> GetTasks();
  std::string GetName() const { return name_; }

 protected:
  // Runs first on each worker started by Start: counts it available, names the thread and,
  // with use_all_cpus, resets its CPU affinity.
  virtual void InitThread(int index);
  // Runs last on each such worker (not on a worker given up by ReplaceThread).
  virtual void DeinitThread();

  // For pools without auto_start_stop that end their workers themselves: detaches every
  // thread still joinable, under threads_mutex_.
  void DetachThreads();

 private:
  class State;

  std::thread CreateWorker(int32_t index, uint64_t generation);
  void JoinThreads();

  Mutex threads_mutex_;
  std::vector<std::thread> threads_;  // guarded by threads_mutex_
  const std::string name_;
  const int32_t nr_threads_;
  const bool use_all_cpus_;
  const bool auto_start_stop_;
  const ThreadFactory thread_factory_;
  // The queue, the current tasks and the counters, shared with the workers so that a worker
  // given up by ReplaceThread never outlives them.
  const std::shared_ptr<State> state_;
  LatencyHistogramMetric task_queue_time_;
  LatencyHistogramMetric task_execution_time_;
};

// The process-wide "default" pool with "threads.default" workers (raised to 1 with a
// warning), built and started on the first call and never destroyed: its workers may still be
// running a task while the process exits.
ThreadPoolExecutor* GetDefaultExecutorSlow();

namespace internal {
extern std::atomic<ThreadPoolExecutor*> default_executor;
}  // namespace internal

inline ThreadPoolExecutor* GetDefaultExecutor() {
  ThreadPoolExecutor* executor = internal::default_executor.load(std::memory_order_acquire);
  return executor != nullptr ? executor : GetDefaultExecutorSlow();
}

}  // namespace kelvane
