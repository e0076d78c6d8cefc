#include "threads/thread_pool_executor.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include "base/global_constant.h"
#include "base/process_util.h"
#include "metrics/map_metric.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "threads/thread_name.h"
#include "threads/thread_pool_status_page.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/uncaught_exceptions.h"

// In a unity build this file is included into another, and GCC then takes it for a header and
// warns that classes here hold members of this file's anonymous namespace. They never leave
// the file; the warning is GCC's false positive for unity builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kelvane {
namespace {

GlobalConstant<int> kThreadsDefault("threads.default", 24,
                                    "Number of threads for the default executor");

constexpr int kThreadStartAttempts = 10;

using PoolGauge = GaugeMapMetric<std::string, 1>;
using PoolKey = PoolGauge::Key;

// The per-pool gauges of every pool in the process, keyed by pool name.
struct ExecutorGauges {
  static PoolGauge* Make(const char* name, const char* help) {
    return new PoolGauge(name, help, metrics::MetricDescription::GAUGE,
                         metrics::MetricDescription::NO_UNIT, {"pool"});
  }
  PoolGauge* in_queue = Make("/executor/in_queue", "Number of tasks waiting in queue.");
  PoolGauge* running = Make("/executor/running", "Number of tasks running.");
  PoolGauge* available = Make("/executor/available", "Number of executors available.");
  PoolGauge* respawned_workers =
      Make("/executor/respawned_workers",
           "Number of executors that had to be respawned because of stuck tasks.");
};

// Never destroyed: a worker given up by ReplaceThread may still be running at exit.
ExecutorGauges& GetExecutorGauges() {
  static ExecutorGauges* const gauges = new ExecutorGauges();
  return *gauges;
}

[[maybe_unused]] ExecutorGauges& kThreadPoolExecutorAtLoad = GetExecutorGauges();

// A FIFO of tasks in a ring that only grows, so that queueing allocates nothing once the
// ring is large enough (an allocation per few tasks would happen under the queue lock).
class TaskRing {
 public:
  using Task = ThreadPoolExecutor::Task;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The i-th task from the front.
  const Task& at(size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  Task& front() { return slots_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }
  void push_back(Task&& task) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(task);
    ++size_;
  }

 private:
  void Grow() {
    std::vector<Task> larger(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) {
      larger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<Task> slots_;  // a power of two in size
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace

namespace internal {
std::atomic<ThreadPoolExecutor*> default_executor{nullptr};
}  // namespace internal

// What the pool shares with its workers. The pool holds it, and so does every worker thread,
// so that a worker the pool gave up (ReplaceThread, a failed join) can still finish safely
// after the pool is gone: such a worker finds its generation changed and leaves without
// touching the counters, the histograms or the pool's hooks.
//
// An idle worker lists itself in `idle_stack_` and waits on a wake word of its own; `Add`
// takes one listed worker off the list and wakes only that one, and only when there is one
// and no worker woken for a task is still on its way to the queue. A woken worker that takes
// a task and leaves more queued wakes the next one, so a burst still reaches every worker
// with one wake-up each instead of one per task. Invariant under queue_mutex_: while tasks
// are queued and a worker is listed, `pending_wakes_` is positive.
// The word lives on the worker's stack, so that waking it after the lock is released
// touches nothing of the pool, which may be destroyed as soon as the task has run.
class ThreadPoolExecutor::State {
 public:
  enum class WorkerExit { kShutdown, kReplaced };

  State(const std::string& name, int32_t nr_threads)
      : name_(name),
        nr_threads_(nr_threads),
        key_{name},
        gauges_(&GetExecutorGauges()),
        in_queue_(gauges_->in_queue->GetCell(key_)),
        running_(gauges_->running->GetCell(key_)),
        available_(gauges_->available->GetCell(key_)),
        slots_(nr_threads) {
    idle_stack_.reserve(nr_threads);
  }

  // Queues the task and wakes a listed worker if there is one. Once the lock is released
  // (the task published), only the woken worker's own word is touched.
  void Push(Task&& task) {
    Waiter* woken = nullptr;
    {
      SpinningLock lock(&queue_mutex_);
      KCHECK(!shutdown_called_) << "Executor " << name_
                                << " is already being destructed. Construction order must be "
                                   "fixed!";
      queue_.push_back(std::move(task));
      // A worker already woken takes this task, or wakes the next worker when it finds more.
      if (pending_wakes_ == 0 && !idle_stack_.empty()) woken = UnlistForTaskUnmutexed();
    }
    if (woken != nullptr) Wake(woken);
  }

  // Takes and runs tasks for the worker `index` until shutdown or until it is given up. A
  // worker started by ReplaceThread (`counts_available` false) leaves "/executor/available"
  // alone.
  WorkerExit RunWorker(int32_t index, uint64_t generation, bool counts_available);

  // Under the lock, before DeinitThread: true when the pool still owns this worker and may
  // be called; it then cannot be destroyed until FinishExit.
  bool BeginDeinit(int32_t index, uint64_t generation) {
    MutexLock lock(&queue_mutex_);
    if (!pool_alive_ || slots_[index].generation != generation) return false;
    ++hooks_running_;
    return true;
  }

  void FinishExit(bool deinit_ran) {
    MutexLock lock(&queue_mutex_);
    if (deinit_ran) --hooks_running_;
    ++exited_workers_;
    exited_cv_.NotifyAll();
  }

  // Gives up the worker of `index` and returns the generation its successor runs under.
  // Sets how the old worker's leaving changes "/executor/running" and "/executor/available".
  uint64_t RetireWorker(int32_t index, int64_t* running_change, int64_t* available_change) {
    Waiter* woken = nullptr;
    Waiter* successor = nullptr;
    uint64_t generation;
    {
      MutexLock lock(&queue_mutex_);
      WorkerSlot& slot = slots_[index];
      *running_change = slot.running ? -1 : 0;
      *available_change = slot.idle && slot.counts_available ? -1 : 0;
      if (slot.idle) --idle_workers_;
      const bool was_pending = slot.wake_pending;
      if (was_pending) {
        slot.wake_pending = false;
        --pending_wakes_;
      }
      slot.idle = false;
      slot.running = false;
      slot.current = nullptr;
      // The successor is not counted in "/executor/available".
      slot.counts_available = false;
      ++slot.generation;
      generation = slot.generation;
      // An idle worker wakes up, sees its new generation and leaves.
      woken = UnlistUnmutexed(index);
      // The old worker was woken for a task it will not take: another worker takes it.
      if (was_pending && pending_wakes_ == 0 && !queue_.empty() && !idle_stack_.empty()) {
        successor = UnlistForTaskUnmutexed();
      }
    }
    if (woken != nullptr) Wake(woken);
    if (successor != nullptr) Wake(successor);
    return generation;
  }

  uint64_t GetGeneration(int32_t index) {
    MutexLock lock(&queue_mutex_);
    return slots_[index].generation;
  }

  // Called by the pool's destructor: gives up every worker still alive and waits until none
  // is inside DeinitThread.
  void DetachFromPool() {
    std::vector<Waiter*> listed;
    {
      MutexLock lock(&queue_mutex_);
      pool_alive_ = false;
      for (WorkerSlot& slot : slots_) ++slot.generation;
      task_queue_time_ = nullptr;
      task_execution_time_ = nullptr;
      listed = UnlistAll();
    }
    for (Waiter* waiter : listed) Wake(waiter);
    {
      MutexLock lock(&queue_mutex_);
      while (hooks_running_ > 0) exited_cv_.Wait(&lock);
    }
    // A worker records into the histograms just after leaving the lock; no new one starts.
    for (const WorkerSlot& slot : slots_) {
      while (slot.recording.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  }

  void SetHistograms(LatencyHistogramMetric* queue_time, LatencyHistogramMetric* execution_time) {
    MutexLock lock(&queue_mutex_);
    task_queue_time_ = queue_time;
    task_execution_time_ = execution_time;
  }

  void RequestShutdown() {
    std::vector<Waiter*> listed;
    {
      MutexLock lock(&queue_mutex_);
      shutdown_called_ = true;
      listed = UnlistAll();
    }
    for (Waiter* waiter : listed) Wake(waiter);
  }

  bool IsShutdownCalled() {
    MutexLock lock(&queue_mutex_);
    return shutdown_called_;
  }

  void CheckShutdownCalled() {
    MutexLock lock(&queue_mutex_);
    KCHECK(shutdown_called_) << "Executor " << name_ << " was not shut down. "
                             << "Call Shutdown() or configure auto_start_stop";
  }

  void WaitUntilIdle() {
    MutexLock lock(&queue_mutex_);
    while (!queue_.empty() || idle_workers_ < nr_threads_) all_idle_cv_.Wait(&lock);
  }

  void WaitForWorkersToExit(int64_t seconds) {
    // Saturated, so that "no limit" (INT64_MAX seconds) does not wrap into the past.
    int64_t deadline = SaturatingAdd(Clock::Get()->GetRealtimeCoarseSeconds(), seconds);
    MutexLock lock(&queue_mutex_);
    while (exited_workers_ < nr_threads_ &&
           Clock::Get()->GetRealtimeCoarseSeconds() < deadline) {
      exited_cv_.WaitForMilliseconds(&lock, SaturatingMultiply(seconds, 1000));
    }
  }

  size_t GetQueueLength() {
    MutexLock lock(&queue_mutex_);
    return queue_.size();
  }

  std::vector<Task> GetTasks() {
    MutexLock lock(&queue_mutex_);
    std::vector<Task> tasks;
    tasks.reserve(slots_.size() + queue_.size());
    for (const WorkerSlot& slot : slots_) {
      const Task* task = slot.current;
      if (task != nullptr) {
        tasks.push_back(
            Task{task->name, task->enqueue_time_ns, task->start_time_ns, task->thread_index, {}});
      }
    }
    for (size_t i = 0; i < queue_.size(); ++i) tasks.push_back(queue_.at(i));
    return tasks;
  }

  // (running, queued).
  std::pair<size_t, size_t> CountTasks() {
    MutexLock lock(&queue_mutex_);
    size_t running = 0;
    for (const WorkerSlot& slot : slots_) {
      if (slot.current != nullptr) ++running;
    }
    return {running, queue_.size()};
  }

  const std::string& name() const { return name_; }
  const PoolKey& key() const { return key_; }
  ExecutorGauges& gauges() const { return *gauges_; }
  // This pool's entries of the gauges, updated without the gauges' mutexes.
  const PoolGauge::Cell& in_queue() const { return in_queue_; }
  const PoolGauge::Cell& running() const { return running_; }
  const PoolGauge::Cell& available() const { return available_; }

 private:
  // The wake word of a listed worker, on its stack. It stays there until the word reads
  // kWoken, which only the thread that took it off the list writes.
  struct alignas(64) Waiter {
    std::atomic<uint32_t> word{kWoken};
  };
  enum : uint32_t { kWaiting = 0, kSleeping = 1, kWoken = 2 };

  // One per worker index, on its own cache line.
  struct alignas(64) WorkerSlot {
    uint64_t generation = 0;       // bumped when the worker of the index is given up
    bool idle = false;             // the worker is counted in idle_workers_
    bool running = false;          // the worker's task is counted in "/executor/running"
    Waiter* waiter = nullptr;      // set while the worker is in idle_stack_
    bool wake_pending = false;     // woken for a task and counted in pending_wakes_
    bool counts_available = true;  // false for a worker started by ReplaceThread
    // The task the worker runs, pointing into the worker's own record (only its function is
    // touched outside the lock); null while idle.
    const Task* current = nullptr;
    // Set under queue_mutex_ while the worker records into the histograms after unlocking.
    std::atomic<bool> recording{false};
  };

  // Holds queue_mutex_ for the short sections of Add and of the worker loop: spins briefly
  // before it blocks, since the holder leaves within a few dozen instructions.
  class SpinningLock {
   public:
    explicit SpinningLock(Mutex* mutex) : mutex_(mutex) { Lock(); }
    ~SpinningLock() {
      if (held_) mutex_->unlock();
    }
    SpinningLock(const SpinningLock&) = delete;
    SpinningLock& operator=(const SpinningLock&) = delete;

    void Lock() {
      for (int round = 0; round < kLockSpinRounds; ++round) {
        if (mutex_->try_lock()) {
          held_ = true;
          return;
        }
        SpinPause(round);
      }
      mutex_->lock();
      held_ = true;
    }
    void Unlock() {
      held_ = false;
      mutex_->unlock();
    }

   private:
    Mutex* const mutex_;
    bool held_ = false;
  };

  static constexpr int kLockSpinRounds = 8;

  // 1, 2, 4, 8 and then 16 pauses.
  static void SpinPause(int round) {
    const int pauses = round < 4 ? 1 << round : 16;
    for (int i = 0; i < pauses; ++i) __builtin_ia32_pause();
  }

  static void RunTask(Task& task) {
    KCHECK(task.function);
    try {
      task.function();
    } catch (...) {
      // Tasks must not throw; report what escaped and end the process.
      HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
    }
  }

  // Lists the worker `index` as waiting on `waiter`. Lock held.
  void ListUnmutexed(int32_t index, Waiter* waiter) {
    waiter->word.store(kWaiting, std::memory_order_relaxed);
    slots_[index].waiter = waiter;
    idle_stack_.push_back(index);
  }
  // Takes the last listed worker off the list and returns its waiter, to be woken. Lock
  // held; the list is not empty.
  Waiter* UnlistTopUnmutexed() {
    WorkerSlot& slot = slots_[idle_stack_.back()];
    idle_stack_.pop_back();
    Waiter* waiter = slot.waiter;
    slot.waiter = nullptr;
    return waiter;
  }
  // Takes the last listed worker off the list to run a queued task, counted in
  // pending_wakes_ until it holds the lock again. Lock held; the list is not empty.
  Waiter* UnlistForTaskUnmutexed() {
    slots_[idle_stack_.back()].wake_pending = true;
    ++pending_wakes_;
    return UnlistTopUnmutexed();
  }
  // Takes the worker `index` off the list; returns its waiter, or null when it was not
  // listed. Lock held.
  Waiter* UnlistUnmutexed(int32_t index) {
    WorkerSlot& slot = slots_[index];
    Waiter* waiter = slot.waiter;
    if (waiter == nullptr) return nullptr;
    slot.waiter = nullptr;
    idle_stack_.erase(std::find(idle_stack_.begin(), idle_stack_.end(), index));
    return waiter;
  }
  // Takes every worker off the list and returns their waiters. Lock held.
  std::vector<Waiter*> UnlistAll() {
    std::vector<Waiter*> waiters;
    while (!idle_stack_.empty()) waiters.push_back(UnlistTopUnmutexed());
    return waiters;
  }
  // Wakes a worker taken off the list, without the lock. The worker may be gone as soon as
  // the word is written; the kernel call needs only the address.
  static void Wake(Waiter* waiter) {
    std::atomic<uint32_t>* word = &waiter->word;
    if (word->exchange(kWoken, std::memory_order_release) == kSleeping) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
              0);
    }
  }
  // Waits, without the lock, until the worker listed with `waiter` is woken. It sleeps at
  // once: a worker spinning here would hold up the threads that produce its work on a busy
  // machine.
  static void WaitForWake(Waiter* waiter) {
    std::atomic<uint32_t>& word = waiter->word;
    uint32_t expected = kWaiting;
    if (!word.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) return;
    while (word.load(std::memory_order_acquire) != kWoken) {
      // Returns at once when the word is no longer kSleeping.
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, kSleeping, nullptr,
              nullptr, 0);
    }
  }

  const std::string name_;
  const int32_t nr_threads_;
  const PoolKey key_;
  ExecutorGauges* const gauges_;
  const PoolGauge::Cell in_queue_;
  const PoolGauge::Cell running_;
  const PoolGauge::Cell available_;

  Mutex queue_mutex_;
  TaskRing queue_;                   // guarded by queue_mutex_
  std::vector<int32_t> idle_stack_;  // listed workers, last listed on top; queue_mutex_
  bool shutdown_called_ = false;     // guarded by queue_mutex_
  bool pool_alive_ = true;           // guarded by queue_mutex_
  int32_t idle_workers_ = 0;         // guarded by queue_mutex_
  // Workers woken for a task that have not yet taken the lock again; queue_mutex_.
  int32_t pending_wakes_ = 0;
  int32_t exited_workers_ = 0;       // guarded by queue_mutex_
  int32_t hooks_running_ = 0;        // workers inside DeinitThread; guarded by queue_mutex_
  // Owned by the pool; null once it is gone. Guarded by queue_mutex_.
  LatencyHistogramMetric* task_queue_time_ = nullptr;
  LatencyHistogramMetric* task_execution_time_ = nullptr;
  ConditionVariable all_idle_cv_;  // all workers idle and the queue empty
  ConditionVariable exited_cv_;    // a worker left, or left DeinitThread
  std::vector<WorkerSlot> slots_;  // guarded by queue_mutex_ except the atomics
};

ThreadPoolExecutor::State::WorkerExit ThreadPoolExecutor::State::RunWorker(
    int32_t index, uint64_t generation, bool counts_available) {
  // The worker's own record: the status page reads its name and times under the lock.
  Task task;
  bool counted_running = false;  // the gauges count this worker as running a task
  // Read before locking: the end of the last task and the start of the next one.
  int64_t now = Clock::Get()->SteadyNow();
  WorkerSlot& slot = slots_[index];
  Waiter waiter;
  while (true) {
    LatencyHistogramMetric* queue_time = nullptr;
    LatencyHistogramMetric* execution_time = nullptr;
    int64_t executed_ns = -1;
    {
      SpinningLock lock(&queue_mutex_);
      if (slot.generation != generation) return WorkerExit::kReplaced;
      slot.current = nullptr;
      if (counted_running && now >= task.start_time_ns) executed_ns = now - task.start_time_ns;
      if (queue_.empty()) {
        if (counted_running) {
          if (executed_ns >= 0 && task_execution_time_ != nullptr) {
            task_execution_time_->Add(executed_ns, 1);
          }
          executed_ns = -1;
          PoolGauge::IncrementCellBy(running_, -1);
          if (counts_available) PoolGauge::IncrementCellBy(available_, 1);
          counted_running = false;
          slot.running = false;
        }
        slot.idle = true;
        ++idle_workers_;
        if (idle_workers_ == nr_threads_) all_idle_cv_.NotifyAll();
        do {
          // Only an empty queue lets a worker leave: every task queued before shutdown runs.
          if (shutdown_called_) return WorkerExit::kShutdown;
          ListUnmutexed(index, &waiter);
          lock.Unlock();
          WaitForWake(&waiter);
          lock.Lock();
          // ReplaceThread has taken this worker off the idle count already.
          if (slot.generation != generation) return WorkerExit::kReplaced;
          if (slot.wake_pending) {
            slot.wake_pending = false;
            --pending_wakes_;
          }
        } while (queue_.empty());
        slot.idle = false;
        --idle_workers_;
        now = Clock::Get()->SteadyNow();
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      // A task queued while this worker waited for the lock did not start before it came.
      task.start_time_ns = std::max(now, task.enqueue_time_ns);
      task.thread_index = index;
      slot.current = &task;
      slot.running = true;
      queue_time = task_queue_time_;
      execution_time = task_execution_time_;
      // The pool waits for this flag before its histograms go away.
      slot.recording.store(true, std::memory_order_relaxed);
      // More tasks are queued and nobody is on the way to them: wake the next worker.
      if (pending_wakes_ == 0 && !queue_.empty() && !idle_stack_.empty()) {
        Waiter* other = UnlistForTaskUnmutexed();
        lock.Unlock();
        Wake(other);
      }
    }
    if (queue_time != nullptr) queue_time->Add(task.start_time_ns - task.enqueue_time_ns, 1);
    if (execution_time != nullptr && executed_ns >= 0) execution_time->Add(executed_ns, 1);
    slot.recording.store(false, std::memory_order_release);
    PoolGauge::IncrementCellBy(in_queue_, -1);
    if (!counted_running) {
      // Straight from one task to the next, "available" and "running" stay as they are.
      if (counts_available) PoolGauge::IncrementCellBy(available_, -1);
      PoolGauge::IncrementCellBy(running_, 1);
      counted_running = true;
    }
    RunTask(task);
    now = Clock::Get()->SteadyNow();
    // What the task captured goes now, outside the pool's lock (its destructors may use the
    // pool). Its owner may take the release as the sign that the task is over, so nothing
    // outside the pool's shared state is touched after it.
    task.function = nullptr;
  }
}

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name, int32_t nr_threads)
    : ThreadPoolExecutor(name, nr_threads, false, nullptr, true) {}

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name, int32_t nr_threads,
                                       bool use_all_cpus, ThreadFactory thread_factory,
                                       bool auto_start_stop)
    : name_(name),
      nr_threads_(nr_threads),
      use_all_cpus_(use_all_cpus),
      auto_start_stop_(auto_start_stop),
      thread_factory_(std::move(thread_factory)),
      state_(std::make_shared<State>(name, nr_threads)),
      // Pool names may come from run-time text ("kv-br-1a2b"): the registry refuses some
      // characters of it, and two live pools may share a name.
      task_queue_time_(MetricRegistry::Get()->ClaimName(
                           SanitizeMetricName("/threadpool/" + name + "/task_queue_time")),
                       "Time a task was on the queue."),
      task_execution_time_(MetricRegistry::Get()->ClaimName(
                               SanitizeMetricName("/threadpool/" + name + "/task_execution_time")),
                           "Execution times of tasks in this threadpool.") {
  state_->SetHistograms(&task_queue_time_, &task_execution_time_);
  if (auto_start_stop_) Start();
  // The pool's keys of "/executor/running" and "/executor/in_queue" exist since the state
  // took its gauge cells, with value 0.
  // The page is built before the pool is complete, so it outlives the pool at exit.
  GetThreadPoolStatusPage()->RegisterPool(this);
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  auto [running, queued] = state_->CountTasks();
  bool busy = running > 0 || queued > 0;
  if (busy) {
    KLOG_WARNING << "Shutting down busy executor " << name_ << " with " << running
                 << " running and " << queued << " queued tasks.";
  }
  if (auto_start_stop_) {
    Shutdown();
  } else {
    state_->CheckShutdownCalled();
  }
  if (busy) KLOG_WARNING << "Executor " << name_ << " shutdown complete";
  // A pool that ended its workers itself never ran Shutdown; the page must not keep it.
  GetThreadPoolStatusPage()->UnregisterPool(this);
  state_->DetachFromPool();
}

void ThreadPoolExecutor::Add(const char* name, std::function<void()> task) {
  int64_t now = Clock::Get()->SteadyNow();
  Task queued{name, now, 0, -1, std::move(task)};
  // Counted before it is published: a worker may take it at once, and the owner may destroy
  // the pool as soon as it has run. Nothing of the pool is touched after Push released the
  // lock.
  PoolGauge::IncrementCellBy(state_->in_queue(), 1);
  state_->Push(std::move(queued));
}

std::thread ThreadPoolExecutor::CreateWorker(int32_t index, uint64_t generation) {
  std::function<void()> body = [this, state = state_, index, generation] {
    InitThread(index);
    if (state->RunWorker(index, generation, true) == State::WorkerExit::kReplaced) return;
    bool deinit = state->BeginDeinit(index, generation);
    if (deinit) DeinitThread();
    state->FinishExit(deinit);
  };
  if (thread_factory_) return thread_factory_(std::move(body));
  return std::thread(std::move(body));
}

void ThreadPoolExecutor::Start() {
  try {
    MutexLock lock(&threads_mutex_);
    threads_.reserve(nr_threads_);
    for (int32_t i = 0; i < nr_threads_; ++i) {
      uint64_t generation = state_->GetGeneration(i);
      for (int attempt = 1;; ++attempt) {
        try {
          threads_.push_back(CreateWorker(i, generation));
          break;
        } catch (const std::exception& e) {
          const auto* system_error = dynamic_cast<const std::system_error*>(&e);
          if (system_error != nullptr &&
              system_error->code() == std::errc::resource_unavailable_try_again &&
              attempt < kThreadStartAttempts) {
            continue;
          }
          KLOG_ERROR << "Failed to start thread " << i + 1 << "/" << nr_threads_
                     << " for threadpool " << name_ << ", tried " << attempt
                     << " times: " << e.what()
                     << ". The resource limit probably prohibits creating another "
                     << "thread. On Linux/Apple this can be done with setting "
                     << "proper limmits, e.g. ulimit -u";
          throw;
        }
      }
    }
  } catch (...) {
    Shutdown();
    throw;
  }
}

void ThreadPoolExecutor::Shutdown() {
  state_->RequestShutdown();
  JoinThreads();
  GetThreadPoolStatusPage()->UnregisterPool(this);
}

void ThreadPoolExecutor::JoinThreads() {
  MutexLock lock(&threads_mutex_);
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    try {
      thread.join();
    } catch (const std::system_error& e) {
      KLOG_ERROR << "Could not join thread in pool " << name_ << ": " << e.what();
      // Mostly the calling worker itself: it leaves on its own once its task is done, and a
      // thread left joinable would end the process when the pool is destroyed.
      try {
        thread.detach();
      } catch (const std::system_error&) {
      }
    }
  }
}

void ThreadPoolExecutor::DetachThreads() {
  MutexLock lock(&threads_mutex_);
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
}

void ThreadPoolExecutor::ReplaceThread(int32_t index) {
  MutexLock lock(&threads_mutex_);
  KCHECK(index >= 0 && static_cast<size_t>(index) < threads_.size())
      << "no worker " << index << " in pool " << name_;
  ExecutorGauges& gauges = state_->gauges();
  gauges.respawned_workers->IncrementBy(state_->key(), 1);
  int64_t running_change = 0;
  int64_t available_change = 0;
  uint64_t generation = state_->RetireWorker(index, &running_change, &available_change);
  // The old worker no longer counts; the new one runs without InitThread and is not counted
  // as available at all, neither idle nor busy.
  if (running_change != 0) PoolGauge::IncrementCellBy(state_->running(), running_change);
  if (available_change != 0) PoolGauge::IncrementCellBy(state_->available(), available_change);
  if (threads_[index].joinable()) threads_[index].detach();
  threads_[index] = std::thread([state = state_, index, generation] {
    if (state->RunWorker(index, generation, false) == State::WorkerExit::kShutdown) {
      state->FinishExit(false);
    }
  });
}

void ThreadPoolExecutor::WaitUntilIdle() { state_->WaitUntilIdle(); }

void ThreadPoolExecutor::RequestShutdown() { state_->RequestShutdown(); }

bool ThreadPoolExecutor::IsShutdownCalled() { return state_->IsShutdownCalled(); }

void ThreadPoolExecutor::WaitForWorkersToExit(int64_t seconds) {
  state_->WaitForWorkersToExit(seconds);
}

size_t ThreadPoolExecutor::GetQueueLength() { return state_->GetQueueLength(); }

std::vector<ThreadPoolExecutor::Task> ThreadPoolExecutor::GetTasks() {
  return state_->GetTasks();
}

void ThreadPoolExecutor::InitThread(int index) {
  PoolGauge::IncrementCellBy(state_->available(), 1);
  MaybeSetThreadName("K-tp-", name_, std::to_string(index));
  if (use_all_cpus_) PinToAllOnlineCores();
}

void ThreadPoolExecutor::DeinitThread() {
  PoolGauge::IncrementCellBy(state_->available(), -1);
}

namespace {

// "threads.default" raised to 1 with a warning: a pool without workers never runs a task.
int32_t DefaultPoolSize() {
  const int threads = kThreadsDefault.Get();
  if (threads >= 1) return threads;
  KLOG_WARNING << "Option " << kThreadsDefault.GetName() << "=" << threads
               << " is too small, using 1";
  return 1;
}

}  // namespace

ThreadPoolExecutor* GetDefaultExecutorSlow() {
  static ThreadPoolExecutor executor("default", DefaultPoolSize());
  internal::default_executor.store(&executor, std::memory_order_release);
  return &executor;
}

}  // namespace kelvane

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
