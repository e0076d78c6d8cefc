// The storage of a timer wheel: 24 hour and 60 minute slots (lists) above 60 second slots
// (heaps by due time), a cursor second and the timers being fired. Owned by its
// `TimerWheelExecutor`, whose run loop alone pops and advances; inserts and queries come from
// any thread. Each entry carries the schedule its timer was filed under, and entries of a
// timer's older schedules are dropped when reached. Each slot has its own lock, the cursor is
// atomic; a second slot's lock comes before `running_mutex_`, and no slot lock is held while
// taking another lock of the wheel. Timers' locks are never taken under a slot lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "threads/mutex.h"
#include "threads/registered_timer.h"

namespace kelvane {

class TimerWheel {
 public:
  // The cursor starts at the current second of the coarse steady clock.
  TimerWheel();
  ~TimerWheel();
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  // Files the timer under `schedule` by its due time: the hour level from 3600 s ahead, the
  // minute level from 60 s, else the second of its due time (the cursor's second when
  // overdue, with a warning). Inserts nothing when `schedule` is empty or no longer the
  // timer's current one. True when the timer landed in the cursor's second, so that the run
  // loop must be woken.
  bool InsertTimer(const std::shared_ptr<RegisteredTimer>& timer, const TimerSchedule& schedule);
  // Files the timer under its current schedule.
  bool InsertTimer(const std::shared_ptr<RegisteredTimer>& timer) {
    return InsertTimer(timer, timer->GetSchedule());
  }
  // The earliest timer of the cursor's second whose entry is still its current schedule,
  // moved to the running list, and that schedule in `*schedule` (when given); null when none
  // is left. Entries of older schedules are dropped on the way.
  std::shared_ptr<RegisteredTimer> PopDueTimer(TimerSchedule* schedule = nullptr);
  // Moves the cursor one second on: what is left in the old second moves to the new one, and
  // at each minute and hour the next minute or hour slot cascades down.
  void AdvanceSecond();
  // Takes one entry of the timer off the running list and files the timer under `next`
  // (nothing when empty); returns what InsertTimer returns.
  bool RemoveFromRunningAndReinsert(const std::shared_ptr<RegisteredTimer>& timer,
                                    const TimerSchedule& next);
  // True when nothing outside the wheel holds `timer` any more: `timer` is the caller's own
  // reference and the running list holds the others. Entries elsewhere in the wheel or a
  // concurrent insert make the timer look held, never the other way round. Sets
  // `*use_count` to the count it saw.
  bool IsHeldOnlyByWheel(const std::shared_ptr<RegisteredTimer>& timer, long* use_count);

  // (name, due ms) of the running timers (due 0), then of the minute and hour levels; the
  // second level is not listed. A slot whose lock stays busy for 500 ms is shown as a
  // placeholder pair instead.
  std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers();
  // Drops the entries of timers cancelled or re-armed since they were filed, on all three
  // levels, so that a cancelled timer and what its callback holds go with its owner rather
  // than when its due time (up to a day away) is reached. Returns how many were dropped.
  int64_t DropStaleEntries();
  // DropStaleEntries once at least kSweepAfterCancels timers were cancelled in the process
  // since this wheel's last sweep. For the run loop.
  void MaybeDropStaleEntries();
  static constexpr uint64_t kSweepAfterCancels = 64;
  // Entries on all three levels.
  int64_t CountTimers();
  // Whether the cursor's second holds any entry.
  bool HasDueTimers();
  void ResetCursorToNow();
  // Puts the cursor on the clock's second and files every entry again from there (those now
  // overdue into the cursor's second): for a clock further from the cursor than the wheel
  // spans, ahead (stepping would take as many turns) or behind.
  void JumpToNow();
  static constexpr int64_t kSpanSeconds = 24 * 3600;
  int64_t current_second() const { return current_second_.load(); }

 private:
  // A timer filed under one of its schedules; the schedule's due time is the heap's key,
  // which never changes under it.
  struct Entry {
    TimerSchedule schedule;
    std::shared_ptr<RegisteredTimer> timer;
  };
  struct ListSlot {
    Mutex mutex;
    std::vector<Entry> entries;  // guarded by mutex
  };
  struct HeapSlot {
    Mutex mutex;
    std::vector<Entry> heap;  // min-heap by due time; guarded by mutex
  };

  // The heap order: the earliest due time at the front.
  static bool LaterDue(const Entry& a, const Entry& b);
  // Empties the slot and files its entries again; returns how many there were.
  int64_t CascadeSlot(ListSlot* slot);

  std::array<ListSlot, 24> hours_;
  std::array<ListSlot, 60> minutes_;
  std::array<HeapSlot, 60> seconds_;
  Mutex running_mutex_;
  std::vector<std::shared_ptr<RegisteredTimer>> running_;  // guarded by running_mutex_
  std::atomic<int64_t> current_second_;  // coarse steady seconds; written by the run loop
  std::atomic<uint64_t> cancels_at_last_sweep_{0};
};

}  // namespace kelvane
