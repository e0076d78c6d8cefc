// `PatternDetectorNg`: the rule-based access-pattern detector of one plain file. It sorts each
// read and write into a `SequentialStream` of the calling file handle (separate tables for
// reads and writes, at most `max_streams_per_user` streams per handle), returns the stream's
// pattern and, for reads, the prefetch the stream asks for; and it keeps a moving window over
// the file's writes and syncs that tells the write path whether the two interleave.
//
// Owned by its plain file through a shared pointer; the open-file table keeps a weak one.
// All methods are thread-safe. Lock order: `read_table_mutex_`, then a handle's
// `ReadUser::mutex`, then `preopen_mutex_`; `write_mutex_` and `history_mutex_` are held
// alone.
// Nothing else is called while one is held except the streams and the prefetch operations'
// own leaf mutexes. Reads of different handles share no lock but the shared side of
// `read_table_mutex_`, whose slots are per thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/prefetch_operation.h"
#include "file/pattern_detector_ng_config.h"
#include "file/read_latency.h"
#include "threads/mutex.h"
#include "threads/sharded_reader_writer_mutex.h"
#include "util/pattern_state_source.h"

namespace kelvane {

class SequentialStream;

enum class WriteSyncState : int32_t {
  kUndecided = 0,
  kUnsynced = 1,
  kInterleaved = 2,
};
// "undecided", "unsynced", "interleaved"; "unknown" for any other value.
const char* WriteSyncStateName(WriteSyncState state);

// Cache-line aligned, like the handle entries and streams it keeps: what reads look up and
// write never shares a line with another thread's data, such as the small blocks a reader on
// another file allocates and frees at every read.
class alignas(64) PatternDetectorNg : public PatternStateSource {
 public:
  struct ReadDecision {
    PrefetchOperation::Range prefetch;  // id -1 when nothing is to be prefetched
    AccessPattern pattern = AccessPattern::kRandom;
  };

  // `config` outlives the detector (the process-wide one does). `max_streams_per_user` and
  // `write_sync_interleave_history_items` must be above 0 (fatal; the loader checks them).
  explicit PatternDetectorNg(const PatternDetectorNgConfig& config);
  ~PatternDetectorNg() override;
  PatternDetectorNg(const PatternDetectorNg&) = delete;
  PatternDetectorNg& operator=(const PatternDetectorNg&) = delete;

  // The file's identifier, for diagnostics only. Set once, before the detector is shared.
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }

  // The file size the prefetches are cut to. Takes no lock.
  void SetFileSize(int64_t size) { file_size_.store(size, std::memory_order_relaxed); }
  int64_t file_size() const { return file_size_.load(std::memory_order_relaxed); }
  // The most bytes one read stream keeps ahead of its reader, at most kMaxPrefetchHorizon
  // (the default); a value below 1 restores the default. Takes no lock.
  void SetMaxPrefetchHorizon(int64_t bytes);
  int64_t max_prefetch_horizon() const {
    return max_prefetch_horizon_.load(std::memory_order_relaxed);
  }

  // Records a read of the handle `user_id`; `latency` yields the read's latency once it is
  // done. SetFileSize must have run before (fatal otherwise). A range that is negative or
  // overflows is not recorded: Random, nothing to prefetch. Takes the shared side of
  // `read_table_mutex_` (the exclusive side for a handle's first read), then the handle's
  // mutex.
  ReadDecision RecordReadOperation(uint64_t user_id, int64_t offset, int64_t length,
                                   ReadLatencyFuture latency);
  // Records a write in the write/sync history and, unless `skip_stream`, in a write stream;
  // returns that stream's pattern (Random when skipped). Takes `history_mutex_`, then
  // `write_mutex_`.
  AccessPattern RecordWriteOperation(uint64_t user_id, int64_t offset, int64_t length,
                                     bool skip_stream);
  // Records a sync. Takes `history_mutex_`.
  void RecordSyncOperation();
  // Takes `history_mutex_`.
  WriteSyncState GetWriteSyncState();
  // Forgets the streams of the handle `user_id`. Takes `read_table_mutex_` (exclusive), then
  // `write_mutex_`.
  void RemoveStreamsOfUser(uint64_t user_id);
  // The pre-open prefetch, handed to the stream of the next read; replaces (and releases) one
  // still waiting. Takes `preopen_mutex_`.
  void SetPreopenPrefetch(std::shared_ptr<PrefetchOperation> prefetch);
  // The write/sync state and every stream's status; null for a detector that saw nothing.
  // Takes `history_mutex_`, the read table's and handles' mutexes, then `write_mutex_`, one
  // after the other.
  nlohmann::json StreamsToJson() override;

  // Higher is evicted first; fatal for a value outside the enumeration.
  static int AccessPatternToEvictScore(AccessPattern pattern);

 private:
  using StreamList = std::vector<std::unique_ptr<SequentialStream>>;
  using StreamTable = std::unordered_map<uint64_t, StreamList>;

  // Storage in whole cache lines of their own, for the nodes and buckets of the handle table,
  // which every read looks up.
  template <typename T>
  struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    // Implicit, as allocators rebound by the container convert.
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    static size_t Bytes(size_t n) { return (n * sizeof(T) + 63) / 64 * 64; }
    T* allocate(size_t n) {
      return static_cast<T*>(::operator new(Bytes(n), std::align_val_t{64}));
    }
    void deallocate(T* p, size_t n) { ::operator delete(p, Bytes(n), std::align_val_t{64}); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const {
      return true;
    }
  };
  struct ReadUser;
  using ReadUserTable =
      std::unordered_map<uint64_t, std::unique_ptr<ReadUser>, std::hash<uint64_t>,
                         std::equal_to<uint64_t>,
                         CacheLineAllocator<std::pair<const uint64_t, std::unique_ptr<ReadUser>>>>;

  // One handle's read streams and its reads not yet counted in
  // "/client/file/prefetcher_detected_patterns" (added in batches, and at once when the
  // pattern changes, so that readers do not all write one shared counter at every read). On
  // a cache line of its own: handles read on different threads.
  struct alignas(64) ReadUser {
    ~ReadUser();  // adds the counts kept so far to the metric
    Mutex mutex;
    StreamList streams;                           // guarded by mutex
    std::array<int32_t, 4> unreported_patterns{};  // guarded by mutex
    int32_t unreported_reads = 0;                 // guarded by mutex
    AccessPattern last_counted_pattern = AccessPattern::kUndecided;  // guarded by mutex
  };

  // The stream of `range` in `streams`, created or reused. Expects the list's mutex.
  SequentialStream& GetOrCreateStream(StreamList& streams, const StreamConfig& stream_config,
                                      const Range& range);
  // Expects `history_mutex_`.
  void PushHistoryLocked(int32_t value);
  WriteSyncState WriteSyncStateLocked() const;
  // Counts one read's pattern for "/client/file/prefetcher_detected_patterns". Expects the
  // handle's mutex.
  static void CountDetectedPatternLocked(ReadUser& user, AccessPattern pattern);
  // Adds the handle's counts kept so far to the metric. Expects its mutex (or sole ownership).
  static void ReportDetectedPatternsLocked(ReadUser& user);
  // Hands the pre-open prefetch still waiting, if any, to `stream`. Expects the handle's
  // mutex; takes `preopen_mutex_` only when one waits.
  void TakePreopenPrefetch(SequentialStream& stream);

  std::string name_;
  const PatternDetectorNgConfig& config_;

  ShardedReaderWriterMutex read_table_mutex_;
  // Entries are added and removed under the exclusive side; a reader holds the shared side
  // while it works under the entry's own mutex. Guarded by read_table_mutex_.
  ReadUserTable read_users_;
  // Written by the file layer without the detector's locks; -1 until set.
  std::atomic<int64_t> file_size_{-1};
  std::atomic<int64_t> max_prefetch_horizon_;

  // What writes, syncs and the pre-open change starts on a line of its own.
  alignas(64) Mutex preopen_mutex_;
  std::shared_ptr<PrefetchOperation> pending_prefetch_;  // guarded by preopen_mutex_
  // Whether pending_prefetch_ holds one: reads look at it without the mutex. Written under
  // preopen_mutex_.
  std::atomic<bool> preopen_waiting_{false};

  Mutex write_mutex_;
  StreamTable write_streams_;  // guarded by write_mutex_

  Mutex history_mutex_;
  // One slot per write (0) or sync (200). Guarded by history_mutex_.
  std::vector<int32_t> history_;
  int64_t history_sum_ = 0;    // guarded by history_mutex_
  int64_t history_next_ = 0;   // guarded by history_mutex_
  int64_t history_count_ = 0;  // guarded by history_mutex_
};

}  // namespace kelvane
