/*
 * Files timers by due time into rings of second, minute and hour slots around the cursor
 * `current_second_`. InsertTimer picks the ring by distance, AdvanceSecond moves the cursor and
 * refiles a minute or hour slot when its time begins, and PopDueTimer takes timers from the
 * current second's heap. A popped timer stays in `running_` until RemoveFromRunningAndReinsert
 * takes it out and files its next schedule. Cancelling or re-arming leaves the old entry in its
 * slot; its generation marks it stale, and it is dropped when popped, refiled or swept. A slot's
 * mutex is taken before `running_mutex_`, and the cursor is changed before slots are emptied.
 */
#include "threads/timer_wheel.h"

#include <algorithm>

#include "base/time_units.h"
#include "metrics/gauge_metric.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

constexpr int64_t kMillisPerMinute = 60 * kMillisPerSecond;
constexpr int64_t kMillisPerHour = 60 * kMillisPerMinute;
constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerHour = 3600;
// How long GetRegisteredTimers tries one busy lock.
constexpr int64_t kTryLockPatienceMs = 500;
constexpr int64_t kTryLockPauseMicros = 500;

// These count entries rather than timers: a stale entry is included until it is dropped, so a
// re-armed timer can count twice for a while.
struct WheelGauges {
  GaugeMetric hours{"/timerwheel/timers/3600_plus",
                    "Number of timers scheduled within the next 24h"};
  GaugeMetric minutes{"/timerwheel/timers/60_to_3599",
                      "Number of timers scheduled within the next hour"};
  GaugeMetric seconds{"/timerwheel/timers/0_to_59",
                      "Number of timers scheduled within the next minute"};
};

// Never destroyed: wheels may still be torn down while the process exits.
WheelGauges& GetWheelGauges() {
  static WheelGauges* const gauges = new WheelGauges();
  return *gauges;
}

// Builds the gauges while the program loads, so they exist before the first wheel does.
[[maybe_unused]] WheelGauges& kTimerWheelAtLoad = GetWheelGauges();

// Tries `mutex` for up to kTryLockPatienceMs; true when it is held afterwards.
bool TryLockPatiently(Mutex* mutex) {
  const int64_t start_ms = Clock::Get()->GetSteadyCoarseMillis();
  while (!mutex->try_lock()) {
    if (Clock::Get()->GetSteadyCoarseMillis() - start_ms > kTryLockPatienceMs) return false;
    SleepMicros(kTryLockPauseMicros);
  }
  return true;
}

}  // namespace

// The standard heap functions keep the largest element in front, so the reversed comparison puts
// the earliest due time there. Entries with equal due times have no fixed order.
bool TimerWheel::LaterDue(const Entry& a, const Entry& b) {
  return a.schedule.due_ms > b.schedule.due_ms;
}

// Starting from the present cancel count keeps cancels made before this wheel existed from
// triggering its first sweep.
TimerWheel::TimerWheel()
    : current_second_(Clock::Get()->GetSteadyCoarseSeconds()),
      cancels_at_last_sweep_(CancelledTimerCount()) {}

TimerWheel::~TimerWheel() {
  // The gauges count the entries of every wheel in the process; these go with this one.
  WheelGauges& gauges = GetWheelGauges();
  for (ListSlot& slot : hours_) {
    gauges.hours.DecrementBy(static_cast<int64_t>(slot.entries.size()));
  }
  for (ListSlot& slot : minutes_) {
    gauges.minutes.DecrementBy(static_cast<int64_t>(slot.entries.size()));
  }
  for (HeapSlot& slot : seconds_) {
    gauges.seconds.DecrementBy(static_cast<int64_t>(slot.heap.size()));
  }
}

// Returns true when the entry went into the current second's slot, that is, when it is due now or
// overdue. With the cursor at 1000 and a due time of 1075400 ms, the timer is 75 s ahead and goes
// to minute slot 17; at second 1020 that slot is refiled, the timer is 55 s ahead and moves to
// second slot 55.
bool TimerWheel::InsertTimer(const std::shared_ptr<RegisteredTimer>& timer,
                             const TimerSchedule& schedule) {
  // An older schedule is void: the one that replaced it is filed by whoever made it.
  if (!schedule.IsScheduled() || !timer->IsCurrent(schedule.generation)) return false;
  const int64_t due_ms = schedule.due_ms;
  WheelGauges& gauges = GetWheelGauges();
  bool warned = false;
  while (true) {
    const int64_t cursor = current_second_.load();
    const int64_t ahead = due_ms / kMillisPerSecond - cursor;
    if (ahead >= kSecondsPerMinute) {
      const bool hours = ahead >= kSecondsPerHour;
      ListSlot& slot = hours ? hours_[(due_ms / kMillisPerHour) % 24]
                             : minutes_[(due_ms / kMillisPerMinute) % 60];
      {
        MutexLock lock(&slot.mutex);
        // The loop advanced meanwhile: file again against the new second.
        if (current_second_.load() != cursor) continue;
        slot.entries.push_back(Entry{schedule, timer});
      }
      (hours ? gauges.hours : gauges.minutes).IncrementBy(1);
      return false;
    }
    if (ahead < 0 && !warned) {
      KLOG_WARNING << "Timer " << timer->name() << " already overdue. Scheduling now";
      warned = true;
    }
    const int64_t second = ahead < 0 ? cursor : due_ms / kMillisPerSecond;
    HeapSlot& slot = seconds_[second % 60];
    {
      MutexLock lock(&slot.mutex);
      // AdvanceSecond moves the cursor before it locks a slot. Seeing the old second under this
      // lock therefore means the slot has yet to be drained and the entry will be picked up;
      // without the check it could land in a slot just emptied and wait a full turn of the ring.
      if (current_second_.load() != cursor) continue;
      slot.heap.push_back(Entry{schedule, timer});
      std::push_heap(slot.heap.begin(), slot.heap.end(), LaterDue);
    }
    gauges.seconds.IncrementBy(1);
    return ahead <= 0;
  }
}

// Hands out everything in the current second's slot, earliest first; the millisecond part of a due
// time only sets the order. Returns null when no current entry is left. `schedule` may be null.
std::shared_ptr<RegisteredTimer> TimerWheel::PopDueTimer(TimerSchedule* schedule) {
  HeapSlot& slot = seconds_[current_second_.load() % 60];
  MutexLock lock(&slot.mutex);
  while (!slot.heap.empty()) {
    std::pop_heap(slot.heap.begin(), slot.heap.end(), LaterDue);
    Entry entry = std::move(slot.heap.back());
    slot.heap.pop_back();
    GetWheelGauges().seconds.DecrementBy(1);
    // Cancelled or re-armed since it was filed.
    if (!entry.timer->IsCurrent(entry.schedule.generation)) continue;
    {
      // Done while the slot is still locked, so no thread can see the slot without the timer
      // before `running_` holds it.
      MutexLock running_lock(&running_mutex_);
      running_.push_back(entry.timer);
    }
    if (schedule != nullptr) *schedule = entry.schedule;
    return std::move(entry.timer);
  }
  return nullptr;
}

void TimerWheel::AdvanceSecond() {
  // Going from second 3599 to 3600 drains second slot 59, then refiles minute slot 0 and hour slot
  // 1.
  const int64_t old_second = current_second_.fetch_add(1);
  const int64_t second = old_second + 1;
  std::vector<Entry> left;
  {
    HeapSlot& slot = seconds_[old_second % 60];
    MutexLock lock(&slot.mutex);
    left.swap(slot.heap);
  }
  WheelGauges& gauges = GetWheelGauges();
  gauges.seconds.DecrementBy(static_cast<int64_t>(left.size()));
  // Inserted just before the advance: now overdue, they go to the new second.
  while (!left.empty()) {
    std::pop_heap(left.begin(), left.end(), LaterDue);
    InsertTimer(left.back().timer, left.back().schedule);
    left.pop_back();
  }
  if (second % kSecondsPerMinute != 0) return;
  const int64_t minute = (second / kSecondsPerMinute) % 60;
  gauges.minutes.DecrementBy(CascadeSlot(&minutes_[minute]));
  if (minute != 0) return;
  const int64_t hour = (second / kSecondsPerHour) % 24;
  gauges.hours.DecrementBy(CascadeSlot(&hours_[hour]));
}

int64_t TimerWheel::DropStaleEntries() {
  // Dropped timers are released after each slot's lock: a timer's destructor may take locks.
  std::vector<Entry> dropped;
  auto stale = [](const Entry& entry) { return !entry.timer->IsCurrent(entry.schedule.generation); };
  auto sweep = [&](std::vector<Entry>* entries, Mutex* mutex, bool heap) {
    // Declared outside the locked block, so the old storage swapped into it is freed after the
    // lock is released.
    std::vector<Entry> kept;
    {
      MutexLock lock(mutex);
      if (std::none_of(entries->begin(), entries->end(), stale)) return int64_t{0};
      kept.reserve(entries->size());
      for (Entry& entry : *entries) {
        (stale(entry) ? dropped : kept).push_back(std::move(entry));
      }
      // Taking entries out of the middle breaks the heap order, which PopDueTimer relies on.
      if (heap) std::make_heap(kept.begin(), kept.end(), LaterDue);
      entries->swap(kept);
      // After the swap `kept` is the old vector at its full length, moved-from entries included.
      // With 5 entries of which 2 were stale, this gives 5 - 3 = 2.
      return static_cast<int64_t>(kept.size() - entries->size());
    }
  };
  WheelGauges& gauges = GetWheelGauges();
  int64_t total = 0;
  for (HeapSlot& slot : seconds_) {
    const int64_t n = sweep(&slot.heap, &slot.mutex, true);
    gauges.seconds.DecrementBy(n);
    total += n;
  }
  for (ListSlot& slot : minutes_) {
    const int64_t n = sweep(&slot.entries, &slot.mutex, false);
    gauges.minutes.DecrementBy(n);
    total += n;
  }
  for (ListSlot& slot : hours_) {
    const int64_t n = sweep(&slot.entries, &slot.mutex, false);
    gauges.hours.DecrementBy(n);
    total += n;
  }
  return total;
}

void TimerWheel::MaybeDropStaleEntries() {
  const uint64_t cancels = CancelledTimerCount();
  if (cancels - cancels_at_last_sweep_.load() < kSweepAfterCancels) return;
  // Stored before the sweep, so cancels made while it runs count towards the next one.
  cancels_at_last_sweep_.store(cancels);
  DropStaleEntries();
}

// Empties the slot first and inserts after unlocking, because InsertTimer locks slots itself and
// may choose this same one. The result counts what left the slot, stale entries too; InsertTimer
// adds the ones it files to the gauges again, so they balance.
int64_t TimerWheel::CascadeSlot(ListSlot* slot) {
  std::vector<Entry> entries;
  {
    MutexLock lock(&slot->mutex);
    entries.swap(slot->entries);
  }
  for (const Entry& entry : entries) InsertTimer(entry.timer, entry.schedule);
  return static_cast<int64_t>(entries.size());
}

bool TimerWheel::RemoveFromRunningAndReinsert(const std::shared_ptr<RegisteredTimer>& timer,
                                              const TimerSchedule& next) {
  {
    // Released before InsertTimer takes a slot mutex; holding both in this order could deadlock
    // with PopDueTimer.
    MutexLock lock(&running_mutex_);
    // One entry per firing: another firing of the same timer keeps its own.
    auto it = std::find(running_.begin(), running_.end(), timer);
    if (it != running_.end()) running_.erase(it);
  }
  return InsertTimer(timer, next);
}

// The 1 stands for the caller's own pointer. With one firing in `running_`, a use count of 2 means
// nobody else holds the timer, and 3 means somebody does. The count is passed out in either case.
bool TimerWheel::IsHeldOnlyByWheel(const std::shared_ptr<RegisteredTimer>& timer, long* use_count) {
  MutexLock lock(&running_mutex_);
  // Under the lock no running entry comes or goes, and copies held elsewhere can only add.
  const long held_by_wheel = 1 + std::count(running_.begin(), running_.end(), timer);
  *use_count = timer.use_count();
  return *use_count <= held_by_wheel;
}

std::vector<std::pair<std::string, int64_t>> TimerWheel::GetRegisteredTimers() {
  std::vector<std::pair<std::string, int64_t>> timers;
  if (TryLockPatiently(&running_mutex_)) {
    // Takes over the mutex that TryLockPatiently already locked and releases it at the end of the
    // block.
    MutexGuard guard(&running_mutex_, nullptr);
    for (const std::shared_ptr<RegisteredTimer>& timer : running_) {
      timers.emplace_back(timer->GetName(), 0);
    }
  } else {
    timers.emplace_back("Cannot acquire lock for running timers", 0);
  }
  auto list_slot = [&timers](ListSlot& slot) {
    if (!TryLockPatiently(&slot.mutex)) {
      timers.emplace_back("Cannot acquire lock for timer wheel", 0);
      return;
    }
    MutexGuard guard(&slot.mutex, nullptr);
    for (const Entry& entry : slot.entries) {
      timers.emplace_back(entry.timer->GetName(), entry.timer->GetNextDueMs());
    }
  };
  for (ListSlot& slot : minutes_) list_slot(slot);
  for (ListSlot& slot : hours_) list_slot(slot);
  return timers;
}

// Locks one slot at a time, so the sum is no snapshot: an entry that moves between rings meanwhile
// may be counted twice or missed. Stale entries count, timers in `running_` do not.
int64_t TimerWheel::CountTimers() {
  int64_t count = 0;
  for (ListSlot& slot : hours_) {
    MutexLock lock(&slot.mutex);
    count += static_cast<int64_t>(slot.entries.size());
  }
  for (ListSlot& slot : minutes_) {
    MutexLock lock(&slot.mutex);
    count += static_cast<int64_t>(slot.entries.size());
  }
  for (HeapSlot& slot : seconds_) {
    MutexLock lock(&slot.mutex);
    count += static_cast<int64_t>(slot.heap.size());
  }
  return count;
}

// Stale entries count as well, so PopDueTimer may still return null after this returned true.
bool TimerWheel::HasDueTimers() {
  HeapSlot& slot = seconds_[current_second_.load() % 60];
  MutexLock lock(&slot.mutex);
  return !slot.heap.empty();
}

// Moves the cursor alone; entries already filed stay in slots chosen for the old second. JumpToNow
// is the variant that refiles them.
void TimerWheel::ResetCursorToNow() {
  current_second_.store(Clock::Get()->GetSteadyCoarseSeconds());
}

// Refiles every entry against the new second, for a cursor that moved by more than one step. What
// became overdue lands in the current second's slot. An entry may be refiled more than once, when
// it moves to a slot the loops have yet to reach, and the gauges follow each move.
void TimerWheel::JumpToNow() {
  current_second_.store(Clock::Get()->GetSteadyCoarseSeconds());
  WheelGauges& gauges = GetWheelGauges();
  for (ListSlot& slot : hours_) gauges.hours.DecrementBy(CascadeSlot(&slot));
  for (ListSlot& slot : minutes_) gauges.minutes.DecrementBy(CascadeSlot(&slot));
  for (HeapSlot& slot : seconds_) {
    std::vector<Entry> left;
    {
      MutexLock lock(&slot.mutex);
      left.swap(slot.heap);
    }
    gauges.seconds.DecrementBy(static_cast<int64_t>(left.size()));
    for (const Entry& entry : left) InsertTimer(entry.timer, entry.schedule);
  }
}

}  // namespace kelvane
