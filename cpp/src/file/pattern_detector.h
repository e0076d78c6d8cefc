// `PatternDetector`: the classic per-file access-pattern detector. It turns byte ranges into
// object numbers, offers each per-object access to a fixed set of sequential windows
// (`number_of_sequential_windows`), restarts the worst window when none takes an access, and
// turns the windows' prefetch decisions into byte ranges for the file's prefetch callback. It
// also classifies the file's writes by how often syncs interleave them.
//
// Thread-safe: one mutex serialises the window work; the io mode, file size and write counts
// are atomics. The prefetch callback, the all-prefetched callback, the window observer and the
// open-file record are called with the mutex held and must not call back into the locking
// operations (a prefetch completion reported from inside the prefetch callback uses
// PrefetchFinishedUnmutexed). PrefetchFinished never waits for the mutex: a completion that
// finds it held is kept on a list (its own leaf mutex, taken under the main one) and reported
// by whoever lets the mutex go next, so that a completion on an RPC client's I/O thread never
// waits behind a holder's metadata request. Throws nothing. The object size must be set
// before accesses, completions or evictions are recorded.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "base/global_constant.h"
#include "base/range.h"
#include "file/sequential_window.h"
#include "metrics/striped_counter_array_metric.h"
#include "threads/mutex.h"

namespace kelvane {

class OpenFileInfo;

extern GlobalConstant<int> kNumberOfSequentialWindows;               // 3
extern GlobalConstant<int> kSequentialWindowConsiderFetchedEarlyMs;  // 1000
extern GlobalConstant<int> kSequentialWindowConsiderFetchedLateMs;   // 150

// "/client/file/prefetcher_detected_patterns": one cell per AccessPattern; created at load,
// lives as long as the process. Striped: every recorded access of every file counts in it.
StripedCounterArrayMetric<4>& GetPrefetcherDetectedPatternsMetric();

class PatternDetector {
 public:
  // Starts the prefetch of a byte range of the file; returns the bytes it covered.
  using PrefetchRangeCallback = std::function<int64_t(const Range&)>;
  using WindowObserver =
      std::function<void(int window_index, AccessPattern pattern, int prefetch_horizon)>;

  enum IoMode : int32_t { kIoModeNone = 0, kIoModeMixed = 1, kIoModeReading = 2, kIoModeWriting = 3 };

  // `minimum_objects`: distinct objects a window needs before it decides (3 for plain files).
  // `observer` may be empty.
  PatternDetector(int32_t minimum_objects, int consider_early_ms, int consider_late_ms,
                  PrefetchRangeCallback prefetch_range_cb, WindowObserver observer);
  ~PatternDetector();
  PatternDetector(const PatternDetector&) = delete;
  PatternDetector& operator=(const PatternDetector&) = delete;

  // The pattern of the last object touched; Undecided for an empty range.
  AccessPattern RecordRead(int64_t offset, int64_t size);
  // As above, but the prefetches this read decides on go to `prefetch_range_cb` (not empty)
  // instead of the detector's own callback; it is called with the mutex held.
  AccessPattern RecordRead(int64_t offset, int64_t size,
                           const PrefetchRangeCallback& prefetch_range_cb);
  // Random when `skip`; the write enters the write history either way.
  AccessPattern RecordWrite(int64_t offset, int64_t size, bool skip);
  void RecordSync();
  // Undecided up to 3 writes; then ExpectingSequential when writes per sync < 4, else Random.
  AccessPattern GetWritePattern() const;

  // Makes a window sequential from object 0 and offers the first `n` objects (at most those
  // of the known file size) for prefetch; `done` runs (under the mutex) once the completions
  // reported from now on reach the number of prefetch batches offered, at once when they
  // already have.
  void PrefetchFirstObjects(int64_t n, std::function<void()> done);
  // Returns the index of the window switched to sequential.
  int SwitchToSequential();
  int SwitchToSequentialUnmutexed();
  // A prefetch of the object at this file offset completed. Never waits for the mutex; inside
  // a NoWaitScope a due all-prefetched callback runs on the default pool instead.
  void PrefetchFinished(int64_t file_offset);
  // Caller holds the mutex (inside the prefetch callback); true when a window knew it.
  bool PrefetchFinishedUnmutexed(int64_t file_offset);
  void PrefetchedObjectEvicted(int64_t file_offset);

  void SetObjectSize(int64_t bytes);
  // 0 <= shift < object size (fatal otherwise: the file computes it from its own layout).
  void SetAlignmentShift(int64_t shift);
  void DisablePrefetch();
  void SetId(std::string id);
  void SetFileSize(int64_t bytes) { file_size_.store(bytes, std::memory_order_relaxed); }
  // Both lock-free, so that the prefetch callback (run under the mutex) may ask.
  int64_t GetObjectSize() const;
  int32_t GetIoMode();
  // Set once at open, before concurrent use.
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info);

 private:
  // Holds mutex_; its release reports the completions kept meanwhile.
  class Lock {
   public:
    explicit Lock(PatternDetector* detector);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PatternDetector* const detector_;
  };

  // Expects mutex_ held: reports the completions kept meanwhile, then releases it.
  void UnlockAndReportKept();
  AccessPattern RecordOperation(int64_t object, int64_t bytes, const PrefetchRangeCallback& cb);
  int ConsiderPrefetch(int64_t object, const PrefetchRangeCallback& cb);
  void UpdateWindowStatus(int window_index, AccessPattern pattern, int prefetch_horizon);
  void ChangeIoMode(bool is_read);
  AccessPattern RecordRange(int64_t offset, int64_t size, const PrefetchRangeCallback& cb);
  void AddToWriteHistory(int32_t kind);

  const int32_t minimum_objects_;
  std::string id_;                        // guarded by mutex_
  PrefetchRangeCallback prefetch_range_cb_;
  std::shared_ptr<OpenFileInfo> open_file_info_;
  mutable Mutex mutex_;
  std::vector<SequentialWindow> sequential_windows_;  // guarded by mutex_
  std::atomic<int64_t> file_size_{0};
  std::atomic<int32_t> io_mode_{kIoModeNone};
  std::array<int32_t, 20> write_history_{};  // guarded by mutex_; 0 empty, 1 write, 2 sync
  int32_t write_history_index_ = 0;          // guarded by mutex_
  std::atomic<int64_t> total_writes_{0};
  std::atomic<int32_t> writes_in_history_{0};
  std::atomic<int32_t> syncs_in_history_{0};
  int64_t expected_prefetch_completions_ = -1;  // guarded by mutex_
  int64_t prefetch_completions_ = 0;            // guarded by mutex_
  int64_t total_bytes_ = 0;                     // guarded by mutex_
  std::function<void()> all_prefetched_cb_;     // guarded by mutex_
  // Taken alone, or under mutex_ (never the other way round).
  Mutex kept_mutex_;
  std::vector<int64_t> kept_completions_;  // file offsets; guarded by kept_mutex_
  WindowObserver window_observer_;
  // Written under mutex_; atomic so that GetObjectSize needs no lock.
  std::atomic<int64_t> object_size_{0};
  int64_t alignment_shift_ = 0;                 // guarded by mutex_
};

}  // namespace kelvane
