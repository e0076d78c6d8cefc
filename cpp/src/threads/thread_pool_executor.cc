#include "threads/thread_pool_executor.h"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/global_constant.h"
#include "base/process_util.h"
#include "metrics/map_metric.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "threads/futex_word.h"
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

// A FIFO of queued tasks, each with the ticket of its Add, in a ring that only grows, so that
// queueing allocates nothing once the ring is large enough (an allocation per few tasks would
// happen under the stripe's lock).
class TaskRing {
 public:
  using Task = ThreadPoolExecutor::Task;
  struct Entry {
    uint64_t ticket = 0;
    Task task;
  };

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The i-th entry from the front.
  const Entry& at(size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  void push_back(uint64_t ticket, Task&& task) {
    if (size_ == slots_.size()) Grow();
    Entry& entry = slots_[(head_ + size_) & (slots_.size() - 1)];
    entry.ticket = ticket;
    entry.task = std::move(task);
    ++size_;
  }
  // Moves the entry of `ticket` into `*task`; false when the ring holds none. Entries mostly
  // arrive in ticket order, so the front is the one asked for; an Add overtaken by a later one
  // puts its entry behind it.
  bool Take(uint64_t ticket, Task* task) {
    for (size_t i = 0; i < size_; ++i) {
      Entry& entry = slots_[(head_ + i) & (slots_.size() - 1)];
      if (entry.ticket != ticket) continue;
      *task = std::move(entry.task);
      // Close the gap: the entries in front of it move up by one.
      for (size_t j = i; j > 0; --j) {
        slots_[(head_ + j) & (slots_.size() - 1)] =
            std::move(slots_[(head_ + j - 1) & (slots_.size() - 1)]);
      }
      head_ = (head_ + 1) & (slots_.size() - 1);
      --size_;
      return true;
    }
    return false;
  }

 private:
  void Grow() {
    std::vector<Entry> larger(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) {
      larger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<Entry> slots_;  // a power of two in size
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
// The queue: every Add takes the next ticket (one atomic increment) and puts its task into
// the stripe of that ticket; every take claims the next ticket not yet taken and waits, if it
// must, for that ticket's task to arrive in its stripe. Tasks are so taken in the order of
// their tickets, that is of their Adds (an Add that ends before another begins has the
// smaller ticket), while producers and workers meet on many locks instead of one; the
// stripes and the two ticket counters are the queue. Nothing of the queue needs queue_mutex_.
//
// Sleeping: an idle worker lists itself in `idle_stack_` and waits on a wake word of its own;
// `Add` takes one listed worker off the list and wakes only that one, and only when there is
// one and no worker woken for a task is still on its way to the queue. A woken worker that
// takes a task and leaves more queued wakes the next one, so a burst still reaches every
// worker with one wake-up each instead of one per task. A worker lists itself before it looks
// at the tickets a last time, and Add takes its ticket before it looks at the list, both
// sequentially consistent: either the worker sees the task or Add sees the worker.
// The word lives on the worker's stack, so that waking it after the lock is released
// touches nothing of the pool, which may be destroyed as soon as the task has run.
//
// Lock order: queue_mutex_, then a worker slot's mutex; a stripe's mutex (GetTasks: every
// stripe, in index order) before a worker slot's mutex, never together with queue_mutex_.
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

  // Queues the task and wakes a listed worker if there is one. Once the task is in its
  // stripe, only the woken worker's own word is touched.
  void Push(Task&& task) {
    const uint64_t ticket = push_ticket_.fetch_add(1, std::memory_order_seq_cst);
    // Looked at after the ticket was taken: a worker that saw no ticket and leaves for good
    // saw the flag already, and then this Add sees it too.
    KCHECK(!shutdown_called_) << "Executor " << name_
                              << " is already being destructed. Construction order must be fixed!";
    Waiter* woken = nullptr;
    // A worker already woken takes this task, or wakes the next worker when it finds more.
    if (listed_.load(std::memory_order_seq_cst) > 0 &&
        pending_wakes_.load(std::memory_order_seq_cst) == 0) {
      MutexLock lock(&queue_mutex_);
      if (pending_wakes_.load(std::memory_order_relaxed) == 0 && !idle_stack_.empty()) {
        woken = UnlistForTaskUnmutexed();
      }
    }
    Stripe& stripe = stripes_[ticket & (kStripes - 1)];
    {
      MutexLock lock(&stripe.mutex);
      stripe.ring.push_back(ticket, std::move(task));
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
      MutexLock slot_lock(&slot.mutex);
      *running_change = slot.running ? -1 : 0;
      *available_change = slot.idle && slot.counts_available ? -1 : 0;
      if (slot.idle) --idle_workers_;
      const bool was_pending = slot.wake_pending;
      if (was_pending) {
        slot.wake_pending = false;
        pending_wakes_.fetch_sub(1, std::memory_order_seq_cst);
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
      if (was_pending && pending_wakes_.load(std::memory_order_relaxed) == 0 && !QueueEmpty() &&
          !idle_stack_.empty()) {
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
      for (WorkerSlot& slot : slots_) {
        MutexLock slot_lock(&slot.mutex);
        ++slot.generation;
      }
      task_queue_time_.store(nullptr, std::memory_order_relaxed);
      task_execution_time_.store(nullptr, std::memory_order_relaxed);
      listed = UnlistAll();
    }
    for (Waiter* waiter : listed) Wake(waiter);
    {
      MutexLock lock(&queue_mutex_);
      while (hooks_running_ > 0) exited_cv_.Wait(&lock);
    }
    // A worker that took the histograms under its slot's mutex before they went records into
    // them just after leaving it; no later one finds them.
    for (WorkerSlot& slot : slots_) {
      { MutexLock slot_lock(&slot.mutex); }
      while (slot.recording.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  }

  void SetHistograms(LatencyHistogramMetric* queue_time, LatencyHistogramMetric* execution_time) {
    task_queue_time_.store(queue_time, std::memory_order_relaxed);
    task_execution_time_.store(execution_time, std::memory_order_relaxed);
  }

  void RequestShutdown() {
    std::vector<Waiter*> listed;
    {
      MutexLock lock(&queue_mutex_);
      shutdown_called_.store(true, std::memory_order_seq_cst);
      listed = UnlistAll();
    }
    for (Waiter* waiter : listed) Wake(waiter);
  }

  bool IsShutdownCalled() { return shutdown_called_.load(std::memory_order_seq_cst); }

  void CheckShutdownCalled() {
    KCHECK(shutdown_called_) << "Executor " << name_ << " was not shut down. "
                             << "Call Shutdown() or configure auto_start_stop";
  }

  void WaitUntilIdle() {
    MutexLock lock(&queue_mutex_);
    while (!QueueEmpty() || idle_workers_ < nr_threads_) all_idle_cv_.Wait(&lock);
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

  // Tasks added and not yet taken by a worker.
  size_t GetQueueLength() const {
    const uint64_t taken = pop_ticket_.load(std::memory_order_acquire);
    const uint64_t added = push_ticket_.load(std::memory_order_acquire);
    return added > taken ? static_cast<size_t>(added - taken) : 0;
  }

  std::vector<Task> GetTasks() {
    // Every stripe is held while the workers are looked at: a task taken meanwhile is shown
    // once, queued or running, never neither.
    std::vector<std::unique_ptr<MutexLock>> stripe_locks;
    stripe_locks.reserve(kStripes);
    for (Stripe& stripe : stripes_) {
      stripe_locks.push_back(std::make_unique<MutexLock>(&stripe.mutex));
    }
    std::vector<Task> tasks;
    for (WorkerSlot& slot : slots_) {
      MutexLock slot_lock(&slot.mutex);
      const Task* task = slot.current;
      if (task != nullptr) {
        tasks.push_back(
            Task{task->name, task->enqueue_time_ns, task->start_time_ns, task->thread_index, {}});
      }
    }
    // The queued ones front first, that is in ticket order over all stripes.
    std::vector<std::pair<uint64_t, Task>> queued;
    for (Stripe& stripe : stripes_) {
      for (size_t i = 0; i < stripe.ring.size(); ++i) {
        const TaskRing::Entry& entry = stripe.ring.at(i);
        queued.emplace_back(entry.ticket, Task{entry.task.name,
                                               entry.task.enqueue_time_ns,
                                               entry.task.start_time_ns,
                                               entry.task.thread_index,
                                               {}});
      }
    }
    stripe_locks.clear();
    std::sort(queued.begin(), queued.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [ticket, task] : queued) tasks.push_back(std::move(task));
    return tasks;
  }

  // (running, queued).
  std::pair<size_t, size_t> CountTasks() {
    size_t running = 0;
    for (WorkerSlot& slot : slots_) {
      MutexLock slot_lock(&slot.mutex);
      if (slot.current != nullptr) ++running;
    }
    return {running, GetQueueLength()};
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

  // One per worker index, on its own cache line. The slot's mutex guards what the status
  // page and ReplaceThread read of a busy worker; queue_mutex_ guards the sleeping state.
  struct alignas(64) WorkerSlot {
    Mutex mutex;
    // Bumped when the worker of the index is given up; written under both locks, read by the
    // worker without them before it looks for a task.
    std::atomic<uint64_t> generation{0};
    bool idle = false;             // counted in idle_workers_; queue_mutex_
    bool running = false;          // its task counted in "/executor/running"; mutex
    Waiter* waiter = nullptr;      // set while the worker is in idle_stack_; queue_mutex_
    bool wake_pending = false;     // woken for a task, counted in pending_wakes_; queue_mutex_
    bool counts_available = true;  // false for a worker started by ReplaceThread; both locks
    // The task the worker runs, pointing into the worker's own record (only its function is
    // touched outside the mutex); null while idle. mutex.
    const Task* current = nullptr;
    // Set under the mutex while the worker records into the histograms after leaving it.
    std::atomic<bool> recording{false};
  };

  // A part of the queue: the tasks whose tickets fall on it.
  struct alignas(64) Stripe {
    Mutex mutex;
    TaskRing ring;  // guarded by mutex
  };
  static constexpr size_t kStripes = 8;

  static void RunTask(Task& task) {
    KCHECK(task.function);
    try {
      task.function();
    } catch (...) {
      // Tasks must not throw; report what escaped and end the process.
      HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
    }
  }

  // True when every ticket handed out has been taken.
  bool QueueEmpty() const {
    return pop_ticket_.load(std::memory_order_seq_cst) ==
           push_ticket_.load(std::memory_order_seq_cst);
  }
  // Claims the next ticket not yet taken, if there is one.
  bool TryClaim(uint64_t* ticket) {
    uint64_t next = pop_ticket_.load(std::memory_order_relaxed);
    while (next != push_ticket_.load(std::memory_order_seq_cst)) {
      if (pop_ticket_.compare_exchange_weak(next, next + 1, std::memory_order_seq_cst)) {
        *ticket = next;
        return true;
      }
    }
    return false;
  }
  // The task of a claimed ticket; waits until its Add, which has taken the ticket already,
  // has put it into its stripe. `taken` runs under the stripe's lock once the task is out of
  // it, so that GetTasks, which holds every stripe while it looks at the workers, finds the
  // task either queued or at its worker.
  template <typename Taken>
  void TakeClaimed(uint64_t ticket, Task* task, Taken&& taken) {
    Stripe& stripe = stripes_[ticket & (kStripes - 1)];
    for (int round = 0;; ++round) {
      {
        MutexLock lock(&stripe.mutex);
        if (stripe.ring.Take(ticket, task)) {
          taken();
          return;
        }
      }
      // The Add is between its ticket and its stripe, a few instructions.
      if (round < 64) {
        __builtin_ia32_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }

  // Lists the worker `index` as waiting on `waiter`. Lock held.
  void ListUnmutexed(int32_t index, Waiter* waiter) {
    waiter->word.store(kWaiting, std::memory_order_relaxed);
    slots_[index].waiter = waiter;
    idle_stack_.push_back(index);
    listed_.fetch_add(1, std::memory_order_seq_cst);
  }
  // Takes the last listed worker off the list and returns its waiter, to be woken. Lock
  // held; the list is not empty.
  Waiter* UnlistTopUnmutexed() {
    WorkerSlot& slot = slots_[idle_stack_.back()];
    idle_stack_.pop_back();
    listed_.fetch_sub(1, std::memory_order_seq_cst);
    Waiter* waiter = slot.waiter;
    slot.waiter = nullptr;
    return waiter;
  }
  // Takes the last listed worker off the list to run a queued task, counted in
  // pending_wakes_ until it holds the lock again. Lock held; the list is not empty.
  Waiter* UnlistForTaskUnmutexed() {
    slots_[idle_stack_.back()].wake_pending = true;
    pending_wakes_.fetch_add(1, std::memory_order_seq_cst);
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
    listed_.fetch_sub(1, std::memory_order_seq_cst);
    return waiter;
  }
  // Takes every worker off the list and returns their waiters. Lock held.
  std::vector<Waiter*> UnlistAll() {
    std::vector<Waiter*> waiters;
    while (!idle_stack_.empty()) waiters.push_back(UnlistTopUnmutexed());
    return waiters;
  }
  // Wakes the next listed worker when tasks are left and no woken worker is on its way to
  // them; returns its waiter, to be woken without the lock. Lock held.
  Waiter* UnlistNextUnmutexed() {
    if (pending_wakes_.load(std::memory_order_relaxed) == 0 && !QueueEmpty() &&
        !idle_stack_.empty()) {
      return UnlistForTaskUnmutexed();
    }
    return nullptr;
  }
  // Wakes a worker taken off the list, without the lock. The worker may be gone as soon as
  // the word is written; the kernel call needs only the address.
  static void Wake(Waiter* waiter) {
    std::atomic<uint32_t>* word = &waiter->word;
    if (word->exchange(kWoken, std::memory_order_release) == kSleeping) {
      FutexWakeOne(word);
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
      FutexSleep(&word, kSleeping);
    }
  }

  const std::string name_;
  const int32_t nr_threads_;
  const PoolKey key_;
  ExecutorGauges* const gauges_;
  const PoolGauge::Cell in_queue_;
  const PoolGauge::Cell running_;
  const PoolGauge::Cell available_;

  // The queue.
  alignas(64) std::atomic<uint64_t> push_ticket_{0};  // tickets handed out by Add
  alignas(64) std::atomic<uint64_t> pop_ticket_{0};   // tickets taken by workers
  Stripe stripes_[kStripes];

  alignas(64) Mutex queue_mutex_;
  std::vector<int32_t> idle_stack_;  // listed workers, last listed on top; queue_mutex_
  // Set under queue_mutex_, read by Add without it.
  std::atomic<bool> shutdown_called_{false};
  bool pool_alive_ = true;           // guarded by queue_mutex_
  int32_t idle_workers_ = 0;         // guarded by queue_mutex_
  // The size of idle_stack_, and the workers woken for a task that have not yet taken
  // queue_mutex_ again: changed under queue_mutex_, read by Add without it.
  std::atomic<int32_t> listed_{0};
  std::atomic<int32_t> pending_wakes_{0};
  int32_t exited_workers_ = 0;       // guarded by queue_mutex_
  int32_t hooks_running_ = 0;        // workers inside DeinitThread; guarded by queue_mutex_
  // Owned by the pool; null once it is gone. Read by a worker under its slot's mutex.
  std::atomic<LatencyHistogramMetric*> task_queue_time_{nullptr};
  std::atomic<LatencyHistogramMetric*> task_execution_time_{nullptr};
  ConditionVariable all_idle_cv_;  // all workers idle and the queue empty
  ConditionVariable exited_cv_;    // a worker left, or left DeinitThread
  std::vector<WorkerSlot> slots_;  // see WorkerSlot for what guards each member
};

ThreadPoolExecutor::State::WorkerExit ThreadPoolExecutor::State::RunWorker(
    int32_t index, uint64_t generation, bool counts_available) {
  // The worker's own record: the status page reads its name and times under the slot's mutex.
  Task task;
  bool counted_running = false;  // the gauges count this worker as running a task
  // Read before locking: the end of the last task and the start of the next one.
  int64_t now = Clock::Get()->SteadyNow();
  WorkerSlot& slot = slots_[index];
  Waiter waiter;
  while (true) {
    int64_t executed_ns = -1;
    if (counted_running && now >= task.start_time_ns) executed_ns = now - task.start_time_ns;
    // A worker given up leaves after its task without taking another one.
    if (slot.generation.load(std::memory_order_acquire) != generation) {
      return WorkerExit::kReplaced;
    }
    uint64_t ticket = 0;
    if (!TryClaim(&ticket)) {
      // Nothing queued: the last task's end is recorded, then the worker sleeps.
      {
        MutexLock slot_lock(&slot.mutex);
        if (slot.generation != generation) return WorkerExit::kReplaced;
        slot.current = nullptr;
        if (counted_running) {
          LatencyHistogramMetric* execution_time =
              task_execution_time_.load(std::memory_order_relaxed);
          if (executed_ns >= 0 && execution_time != nullptr) execution_time->Add(executed_ns, 1);
          executed_ns = -1;
          PoolGauge::IncrementCellBy(running_, -1);
          if (counts_available) PoolGauge::IncrementCellBy(available_, 1);
          counted_running = false;
          slot.running = false;
        }
      }
      MutexLock lock(&queue_mutex_);
      // ReplaceThread has taken this worker off the idle count already.
      if (slot.generation != generation) return WorkerExit::kReplaced;
      slot.idle = true;
      ++idle_workers_;
      if (idle_workers_ == nr_threads_) all_idle_cv_.NotifyAll();
      for (;;) {
        // Read before the last look at the tickets: an Add that this worker does not see
        // sees the flag.
        const bool stopping = shutdown_called_;
        if (TryClaim(&ticket)) break;
        // Only an empty queue lets a worker leave: every task queued before shutdown runs.
        if (stopping) return WorkerExit::kShutdown;
        ListUnmutexed(index, &waiter);
        // A ticket taken after the look above, by an Add that did not see this worker listed.
        if (!QueueEmpty()) {
          UnlistUnmutexed(index);
          continue;
        }
        lock.unlock();
        WaitForWake(&waiter);
        lock.relock();
        if (slot.generation != generation) return WorkerExit::kReplaced;
        if (slot.wake_pending) {
          slot.wake_pending = false;
          pending_wakes_.fetch_sub(1, std::memory_order_seq_cst);
        }
      }
      slot.idle = false;
      --idle_workers_;
      // More tasks are queued and nobody is on the way to them: wake the next worker.
      Waiter* other = UnlistNextUnmutexed();
      lock.unlock();
      if (other != nullptr) Wake(other);
      now = Clock::Get()->SteadyNow();
    } else if (listed_.load(std::memory_order_relaxed) > 0 &&
               pending_wakes_.load(std::memory_order_relaxed) == 0) {
      // A worker that leaves tasks queued behind its own while others sleep wakes one.
      Waiter* other = nullptr;
      {
        MutexLock lock(&queue_mutex_);
        other = UnlistNextUnmutexed();
      }
      if (other != nullptr) Wake(other);
    }
    Task next;
    LatencyHistogramMetric* queue_time = nullptr;
    LatencyHistogramMetric* execution_time = nullptr;
    bool replaced = false;
    TakeClaimed(ticket, &next, [&] {
      // A task queued while this worker waited for it did not start before it came.
      next.start_time_ns = std::max(now, next.enqueue_time_ns);
      next.thread_index = index;
      MutexLock slot_lock(&slot.mutex);
      replaced = slot.generation != generation;
      if (!replaced) {
        task = std::move(next);
        slot.current = &task;
        slot.running = true;
        queue_time = task_queue_time_.load(std::memory_order_relaxed);
        execution_time = task_execution_time_.load(std::memory_order_relaxed);
        // The pool waits for this flag before its histograms go away.
        slot.recording.store(true, std::memory_order_relaxed);
      }
    });
    PoolGauge::IncrementCellBy(in_queue_, -1);
    if (replaced) {
      // Given up in the moment between its last look at the generation and claiming the task:
      // the task is run all the same, outside the pool's counts, and the worker leaves.
      RunTask(next);
      return WorkerExit::kReplaced;
    }
    if (queue_time != nullptr) queue_time->Add(task.start_time_ns - task.enqueue_time_ns, 1);
    if (execution_time != nullptr && executed_ns >= 0) execution_time->Add(executed_ns, 1);
    slot.recording.store(false, std::memory_order_release);
    if (!counted_running) {
      // Straight from one task to the next, "available" and "running" stay as they are.
      if (counts_available) PoolGauge::IncrementCellBy(available_, -1);
      PoolGauge::IncrementCellBy(running_, 1);
      counted_running = true;
    }
    RunTask(task);
    now = Clock::Get()->SteadyNow();
    // What the task captured goes now, outside the pool's locks (its destructors may use the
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
  // Never destroyed, like every other pool of the process: joining the workers at exit would
  // never end when one of them is inside a Java upcall, since a JVM runs its exit with every
  // Java thread stopped at a safepoint.
  static ThreadPoolExecutor* const executor =
      new ThreadPoolExecutor("default", DefaultPoolSize());
  internal::default_executor.store(executor, std::memory_order_release);
  return executor;
}

}  // namespace kelvane

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
