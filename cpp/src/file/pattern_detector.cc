/*
 * Classifies a file's accesses by cutting them into objects and offering each object to a small
 * set of sequential windows; the window that accepts it sets the pattern and can ask for
 * prefetches through ConsiderPrefetch. An object that no window accepts takes over an invalid
 * window or the one of lowest quality. Writes and syncs also feed a short history from which
 * GetWritePattern judges without a lock. The windows and completion counts are guarded by mutex_,
 * which is released through UnlockAndReportKept so that completions arriving meanwhile are not
 * lost. The object size must be set before accesses, completions or evictions are recorded.
 */
#include "file/pattern_detector.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "file/pattern_detector_trace.h"
#include "tasks/task.h"
#include "threads/no_wait_scope.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"
#include "util/open_file_info.h"

namespace kelvane {

GlobalConstant<int> kNumberOfSequentialWindows(
    "number_of_sequential_windows", 3, "Number of sequential windows to use in pattern detector");
GlobalConstant<int> kSequentialWindowConsiderFetchedEarlyMs(
    "sequential_window_consider_fetched_early_ms", 1000,
    "If prefetches are more than this before the access we consider them too early.");
GlobalConstant<int> kSequentialWindowConsiderFetchedLateMs(
    "sequential_window_consider_fetched_late_ms", 150,
    "If prefetches are less than this before the access we consider them too late.");

// RecordOperation uses the pattern's enum value as the index into these four labels, so their
// order must stay that of AccessPattern.
StripedCounterArrayMetric<4>& GetPrefetcherDetectedPatternsMetric() {
  // Never destroyed: detectors of files still open at exit keep counting.
  static StripedCounterArrayMetric<4>* const metric = new StripedCounterArrayMetric<4>(
      "/client/file/prefetcher_detected_patterns",
      "Total number of times a pattern was detected for an IO operation",
      {"Undecided", "Random", "ExpectingSequential", "Sequential"});
  return *metric;
}

namespace {

// Registered at load, so that the metric shows before the first file is opened.
[[maybe_unused]] StripedCounterArrayMetric<4>& kPatternDetectorAtLoad =
    GetPrefetcherDetectedPatternsMetric();

// Overwriting a slot of this kind lowers neither count, since AddToWriteHistory subtracts only for
// writes and syncs.
constexpr int32_t kHistoryEmpty = 0;
constexpr int32_t kHistoryWrite = 1;
constexpr int32_t kHistorySync = 2;

// The option is set by an operator: a count below one still gives one window.
int NumberOfWindows() {
  int windows = kNumberOfSequentialWindows.Get();
  // At least one window must exist: RecordOperation ends in a fatal check without one, and
  // SwitchToSequentialUnmutexed computes size() - 1, which would wrap around.
  if (windows < 1) {
    KLOG_WARNING << "number_of_sequential_windows is " << windows << ", using 1";
    return 1;
  }
  return windows;
}

}  // namespace

PatternDetector::PatternDetector(int32_t minimum_objects, int consider_early_ms,
                                 int consider_late_ms, PrefetchRangeCallback prefetch_range_cb,
                                 WindowObserver observer)
    : minimum_objects_(minimum_objects),
      prefetch_range_cb_(std::move(prefetch_range_cb)),
      window_observer_(std::move(observer)) {
  int windows = NumberOfWindows();
  // Reserved up front: each window's status callback names it by index, and nothing is
  // added later.
  sequential_windows_.reserve(static_cast<size_t>(windows));
  for (int i = 0; i < windows; ++i) {
    sequential_windows_.emplace_back(consider_early_ms, consider_late_ms);
  }
  for (int i = 0; i < windows; ++i) {
    // The callback captures this detector's address, so the detector must stay where it was
    // constructed. Both stored callbacks are in place by now, so a status reported from within
    // Initialize already reaches the observer.
    sequential_windows_[static_cast<size_t>(i)].Initialize(
        [this, i](AccessPattern pattern, int32_t horizon) {
          UpdateWindowStatus(i, pattern, horizon);
        },
        minimum_objects_);
  }
}

PatternDetector::~PatternDetector() = default;

// Mixed lasts for one change of direction only: a read while writing gives mixed, and a second
// read in a row gives reading; writes mirror this. ConsiderPrefetch refuses prefetches outside
// reading and mixed, so the first write after reads does not stop them but the second does.
void PatternDetector::ChangeIoMode(bool is_read) {
  int32_t mode = io_mode_.load();
  while (true) {
    int32_t next;
    if (is_read) {
      next = mode == kIoModeWriting ? kIoModeMixed : kIoModeReading;
    } else {
      next = mode == kIoModeReading ? kIoModeMixed : kIoModeWriting;
    }
    // A failed exchange reloads the mode, so the next state is worked out again from what another
    // thread stored.
    if (next == mode || io_mode_.compare_exchange_weak(mode, next)) return;
  }
}

AccessPattern PatternDetector::RecordRead(int64_t offset, int64_t size) {
  ChangeIoMode(/*is_read=*/true);
  // A read of no bytes records nothing: not worth the mutex the file's readers share.
  if (size <= 0) return AccessPattern::kUndecided;
  Lock lock(this);
  return RecordRange(offset, size, prefetch_range_cb_);
}

AccessPattern PatternDetector::RecordRead(int64_t offset, int64_t size,
                                          const PrefetchRangeCallback& prefetch_range_cb) {
  // The mode changes before the size is looked at, so even an empty read counts as a change of
  // direction. The given callback replaces the stored one for the prefetches of this call only.
  ChangeIoMode(/*is_read=*/true);
  if (size <= 0) return AccessPattern::kUndecided;
  Lock lock(this);
  return RecordRange(offset, size, prefetch_range_cb);
}

// With `skip` the windows do not see the write and the answer is random, yet the write still
// enters the history and the total, as one of zero bytes does. GetWritePattern therefore judges
// all writes recorded here.
AccessPattern PatternDetector::RecordWrite(int64_t offset, int64_t size, bool skip) {
  ChangeIoMode(/*is_read=*/false);
  Lock lock(this);
  AccessPattern pattern =
      skip ? AccessPattern::kRandom : RecordRange(offset, size, prefetch_range_cb_);
  AddToWriteHistory(kHistoryWrite);
  total_writes_.fetch_add(1);
  return pattern;
}

void PatternDetector::RecordSync() {
  Lock lock(this);
  AddToWriteHistory(kHistorySync);
}

// A ring: the new entry replaces the oldest, and the two counts follow, so they can be read
// without scanning the ring. Needs mutex_, because the index and the slots are not atomic.
void PatternDetector::AddToWriteHistory(int32_t kind) {
  int32_t overwritten = write_history_[static_cast<size_t>(write_history_index_)];
  write_history_[static_cast<size_t>(write_history_index_)] = kind;
  write_history_index_ = (write_history_index_ + 1) % static_cast<int32_t>(write_history_.size());
  // Down before up, so that a lock-free reader never sees more than the history holds.
  if (overwritten == kHistoryWrite) writes_in_history_.fetch_sub(1);
  if (overwritten == kHistorySync) syncs_in_history_.fetch_sub(1);
  if (kind == kHistoryWrite) writes_in_history_.fetch_add(1);
  if (kind == kHistorySync) syncs_in_history_.fetch_add(1);
}

AccessPattern PatternDetector::GetWritePattern() const {
  // The first three writes are too few to judge, so the fourth is the earliest that can give a
  // pattern.
  if (total_writes_.load() <= 3) return AccessPattern::kUndecided;
  int32_t writes = writes_in_history_.load();
  int32_t syncs = syncs_in_history_.load();
  // Integer division: 7 writes and 2 syncs give 3, which is below the limit of 4, while 8 writes
  // and 2 syncs give 4 and count as random. Without a sync the number of writes itself is
  // compared, which also avoids dividing by zero.
  int32_t writes_per_sync = syncs > 0 ? writes / syncs : writes;
  return writes_per_sync < 4 ? AccessPattern::kExpectingSequential : AccessPattern::kRandom;
}

// Records one operation per object touched and returns the pattern of the last one. With object
// size 100 and shift 10, offset 80 and size 130 become the range 90 to 220, recorded as 10 bytes
// in object 0, 100 in object 1 and 20 in object 2. Needs mutex_.
AccessPattern PatternDetector::RecordRange(int64_t offset, int64_t size,
                                           const PrefetchRangeCallback& cb) {
  if (size <= 0) return AccessPattern::kUndecided;
  int64_t object_size = object_size_.load(std::memory_order_relaxed);
  KCHECK(object_size > 0) << "the object size must be set before accesses are recorded";
  int64_t start = offset + alignment_shift_;
  int64_t end = start + size;
  AccessPattern pattern = AccessPattern::kUndecided;
  // The end is exclusive; with end - 1 a range that stops exactly on a boundary does not touch the
  // object behind it.
  for (int64_t object = start / object_size; object <= (end - 1) / object_size; ++object) {
    int64_t object_begin = object * object_size;
    int64_t bytes = std::min(end, object_begin + object_size) - std::max(start, object_begin);
    pattern = RecordOperation(object, bytes, cb);
  }
  return pattern;
}

AccessPattern PatternDetector::RecordOperation(int64_t object, int64_t bytes,
                                               const PrefetchRangeCallback& cb) {
  // Holds `cb` by reference, so it is good only while this call runs.
  SequentialWindow::ConsiderPrefetchCallback consider = [this, &cb](int64_t prefetch_object) {
    return ConsiderPrefetch(prefetch_object, cb);
  };
  AccessPattern out = AccessPattern::kUndecided;
  auto window_to_replace = sequential_windows_.end();
  bool recorded = false;
  for (auto it = sequential_windows_.begin(); it != sequential_windows_.end(); ++it) {
    // An invalid window ends the search: it is free for a new stream, and the windows behind it
    // are not asked.
    if (!it->IsValid()) {
      window_to_replace = it;
      break;
    }
    if (it->RecordAccess(object, bytes, &out, consider)) {
      recorded = true;
      break;
    }
  }
  if (!recorded) {
    if (window_to_replace == sequential_windows_.end() && !sequential_windows_.empty()) {
      // Ties keep the earlier window.
      window_to_replace = sequential_windows_.begin();
      for (auto it = window_to_replace + 1; it != sequential_windows_.end(); ++it) {
        // The window with the lowest quality at the current byte total gives way, so a stream that
        // scores better keeps its state.
        if (window_to_replace->GetQuality(total_bytes_) > it->GetQuality(total_bytes_)) {
          window_to_replace = it;
        }
      }
    }
    KCHECK(window_to_replace != sequential_windows_.end());
    window_to_replace->Reset(object, total_bytes_ - bytes);
    // The window was just reset to this very object, so it has to accept the access; a refusal is
    // fatal.
    recorded = window_to_replace->RecordAccess(object, bytes, &out, consider);
    KCHECK_AS(recorded, "recorded == true");
  }
  total_bytes_ += bytes;
  GetPrefetcherDetectedPatternsMetric().Increment(static_cast<int>(out));
  internal::TracePatternDetectorDetectedPattern(id_, object, bytes, AccessPatternName(out));
  return out;
}

// Returns how many whole objects the callback covered, 0 when the prefetch is refused. With object
// size 100, a callback that covers 250 bytes yields 2.
int PatternDetector::ConsiderPrefetch(int64_t object, const PrefetchRangeCallback& cb) {
  int32_t mode = io_mode_.load();
  if (mode != kIoModeMixed && mode != kIoModeReading) return 0;
  int64_t object_size = object_size_.load(std::memory_order_relaxed);
  int64_t offset = object * object_size;
  int64_t file_size = file_size_.load(std::memory_order_relaxed);
  // A file size of 0 or less sets no limit, so prefetches are then offered at any offset.
  if (file_size >= 1 && file_size < offset) return 0;
  KCHECK_AS(static_cast<bool>(cb), "prefetch_range_cb");
  // Object numbers count from the shifted origin, so the shift is taken off again to get a file
  // offset.
  int64_t covered = cb(Range(offset - alignment_shift_, object_size));
  return static_cast<int>(covered / object_size);
}

PatternDetector::Lock::Lock(PatternDetector* detector) : detector_(detector) {
  detector_->mutex_.lock();
}

// Every holder must let go this way: a plain unlock would leave completions kept during the hold
// unreported until some later release.
PatternDetector::Lock::~Lock() { detector_->UnlockAndReportKept(); }

// The caller holds mutex_. Each round takes the kept list in one swap and reports it without
// kept_mutex_, so other threads can add completions meanwhile; those are picked up by the next
// round. Locks are taken in the order mutex_, then kept_mutex_.
void PatternDetector::UnlockAndReportKept() {
  std::vector<int64_t> offsets;
  while (true) {
    {
      MutexLock kept(&kept_mutex_);
      if (kept_completions_.empty()) {
        // Released under kept_mutex_: a completion kept after this look finds the mutex free.
        mutex_.unlock();
        return;
      }
      offsets.swap(kept_completions_);
    }
    for (const int64_t offset : offsets) PrefetchFinishedUnmutexed(offset);
    offsets.clear();
  }
}

// Does not wait for mutex_, so a completion can be delivered while another thread is recording an
// access or offering prefetches. When the mutex is taken, the offset is kept for the holder to
// report.
void PatternDetector::PrefetchFinished(int64_t file_offset) {
  if (mutex_.try_lock()) {
    PrefetchFinishedUnmutexed(file_offset);
    UnlockAndReportKept();
    return;
  }
  {
    MutexLock kept(&kept_mutex_);
    kept_completions_.push_back(file_offset);
  }
  // The holder may have let go before the entry was in; else its release reports it.
  if (mutex_.try_lock()) UnlockAndReportKept();
}

bool PatternDetector::PrefetchFinishedUnmutexed(int64_t file_offset) {
  int64_t object_size = object_size_.load(std::memory_order_relaxed);
  KCHECK(object_size > 0) << "the object size must be set before completions are reported";
  int64_t object = (file_offset + alignment_shift_) / object_size;
  ++prefetch_completions_;
  // Equality, not "at least", makes the callback fire on one completion only. With 5 completions
  // before the offers and 3 batches, the eighth fires it and the ninth does not; the -1 set while
  // offering never matches.
  if (prefetch_completions_ == expected_prefetch_completions_ && all_prefetched_cb_) {
    if (NoWaitScope::Active()) {
      // It may open files and wait for their answers.
      StartTask("PatternDetector::AllPrefetched", GetDefaultExecutor(), all_prefetched_cb_);
    } else {
      // Runs with mutex_ held, so it must not call a method of this detector that takes the lock.
      all_prefetched_cb_();
    }
  }
  for (auto& window : sequential_windows_) {
    // The first window that recognises the object takes the completion, and the others do not hear
    // of it.
    if (window.PrefetchFinished(object)) return true;
  }
  return false;
}

void PatternDetector::PrefetchedObjectEvicted(int64_t file_offset) {
  Lock lock(this);
  int64_t object_size = object_size_.load(std::memory_order_relaxed);
  KCHECK(object_size > 0) << "the object size must be set before evictions are reported";
  int64_t object = (file_offset + alignment_shift_) / object_size;
  // Unlike a completion, an eviction goes to every window.
  for (auto& window : sequential_windows_) window.PrefetchedObjectEvicted(object);
}

int PatternDetector::SwitchToSequential() {
  Lock lock(this);
  return SwitchToSequentialUnmutexed();
}

// Makes one window sequential from object 0 and returns its index. The first invalid window is
// used; when all are valid, the last one loses its stream. Needs mutex_.
int PatternDetector::SwitchToSequentialUnmutexed() {
  // Without this, ConsiderPrefetch would refuse the prefetches of a file that was only written so
  // far.
  io_mode_.exchange(kIoModeReading);
  size_t index = sequential_windows_.size() - 1;
  for (size_t i = 0; i < sequential_windows_.size(); ++i) {
    if (!sequential_windows_[i].IsValid()) {
      index = i;
      break;
    }
  }
  SequentialWindow& window = sequential_windows_[index];
  window.Reset(0, total_bytes_);
  window.StartSequential(0);
  return static_cast<int>(index);
}

// Offers the first `n` objects for prefetching and calls `done` once as many completions have come
// in as offers were made. Completions are counted per offer, not per object.
void PatternDetector::PrefetchFirstObjects(int64_t n, std::function<void()> done) {
  Lock lock(this);
  int index = SwitchToSequentialUnmutexed();
  int64_t file_size = file_size_.load(std::memory_order_relaxed);
  int64_t object_size = object_size_.load(std::memory_order_relaxed);
  KCHECK(object_size > 0) << "the object size must be set before prefetches are offered";
  // With a file size of 1000 and an object size of 400, at most 1000 / 400 + 1 = 3 objects are
  // offered. An unknown size leaves `n` as it is.
  n = file_size >= 1 ? std::min(n, file_size / object_size + 1) : n;
  // No expectation while offering: completions reported from inside the prefetch callback
  // must not fire `done` before the batches are counted.
  expected_prefetch_completions_ = -1;
  all_prefetched_cb_ = std::move(done);
  int64_t completions_before = prefetch_completions_;
  const PrefetchRangeCallback& cb = prefetch_range_cb_;
  SequentialWindow::ConsiderPrefetchCallback consider = [this, &cb](int64_t object) {
    return ConsiderPrefetch(object, cb);
  };
  SequentialWindow& window = sequential_windows_[static_cast<size_t>(index)];
  int64_t batches = 0;
  for (int64_t k = 0; k < n; ++batches) {
    int covered = window.ConsiderPrefetch(k, consider);
    // One offer can cover several objects: with n = 10 and 4 objects covered each time, k goes 0,
    // 4, 8 and three batches are counted. The minimum of 1 keeps the loop moving when an offer
    // covers nothing.
    k += std::max(covered, 1);
  }
  // Completions already reported (inside the loop) count once; `done` then comes at once.
  expected_prefetch_completions_ = completions_before + batches;
  // Also true when nothing was offered, as with n = 0, so `done` is not left waiting for a
  // completion.
  if (prefetch_completions_ >= expected_prefetch_completions_ && all_prefetched_cb_) {
    all_prefetched_cb_();
  }
}

// The windows hold their own copy of the size, so both are changed under one hold of the mutex.
// Zero or less is fatal at the next recorded access.
void PatternDetector::SetObjectSize(int64_t bytes) {
  Lock lock(this);
  object_size_.store(bytes, std::memory_order_relaxed);
  for (auto& window : sequential_windows_) window.SetObjectSize(bytes);
}

// Moves the object boundaries: with object size 8 and shift 3, file offset 5 is the start of
// object 1. Set the object size first, since the shift must be smaller than it and no shift passes
// while it is 0.
void PatternDetector::SetAlignmentShift(int64_t shift) {
  Lock lock(this);
  int64_t object_size = object_size_.load(std::memory_order_relaxed);
  KCHECK_AS(shift >= 0 && shift < object_size, "shift >= 0 && shift < object_size_")
      << " shift: " << shift << " object_size:" << object_size;
  alignment_shift_ = shift;
}

void PatternDetector::DisablePrefetch() {
  Lock lock(this);
  for (auto& window : sequential_windows_) window.DisablePrefetch();
}

void PatternDetector::SetId(std::string id) {
  Lock lock(this);
  id_ = std::move(id);
}

int64_t PatternDetector::GetObjectSize() const {
  return object_size_.load(std::memory_order_relaxed);
}

int32_t PatternDetector::GetIoMode() { return io_mode_.load(); }

void PatternDetector::SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) {
  open_file_info_ = std::move(open_file_info);
}

// Passes a window's state on to the open file's info and to the observer, each only if present. A
// status change during a recorded access arrives here with mutex_ held, so the observer must not
// call back into a locking method.
void PatternDetector::UpdateWindowStatus(int window_index, AccessPattern pattern,
                                         int prefetch_horizon) {
  if (open_file_info_) {
    open_file_info_->SetAccessPattern(window_index, static_cast<int32_t>(pattern),
                                      prefetch_horizon);
  }
  if (window_observer_) window_observer_(window_index, pattern, prefetch_horizon);
}

}  // namespace kelvane
