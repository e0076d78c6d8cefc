// `PatternDetectorNg`: the rule-based access-pattern detector of one plain file. It sorts each
// read and write into a `SequentialStream` of the calling file handle (separate tables for
// reads and writes, at most `max_streams_per_user` streams per handle), returns the stream's
// pattern and, for reads, the prefetch the stream asks for; and it keeps a moving window over
// the file's writes and syncs that tells the write path whether the two interleave.
//
// Owned by its plain file through a shared pointer; the open-file table keeps a weak one.
// All methods are thread-safe. Three mutexes, never held together: `read_mutex_`,
// `write_mutex_` and `history_mutex_`; nothing else is called while one is held except the
// streams and the prefetch operations' own leaf mutexes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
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

class PatternDetectorNg : public PatternStateSource {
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

  // Records a read of the handle `user_id`; `latency` yields the read's latency once it is
  // done. SetFileSize must have run before (fatal otherwise). A range that is negative or
  // overflows is not recorded: Random, nothing to prefetch. Takes `read_mutex_`.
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
  // Forgets the streams of the handle `user_id`. Takes `read_mutex_`, then `write_mutex_`.
  void RemoveStreamsOfUser(uint64_t user_id);
  // The pre-open prefetch, handed to the stream of the next read; replaces (and releases) one
  // still waiting. Takes `read_mutex_`.
  void SetPreopenPrefetch(std::shared_ptr<PrefetchOperation> prefetch);
  // The write/sync state and every stream's status; null for a detector that saw nothing.
  // Takes the three mutexes one after the other.
  nlohmann::json StreamsToJson() override;

  // Higher is evicted first; fatal for a value outside the enumeration.
  static int AccessPatternToEvictScore(AccessPattern pattern);

 private:
  using StreamTable = std::unordered_map<uint64_t, std::vector<std::unique_ptr<SequentialStream>>>;

  // The stream of `range` for `user_id`, created or reused. Expects the table's mutex.
  SequentialStream& GetOrCreateStream(StreamTable& table, const StreamConfig& stream_config,
                                      uint64_t user_id, const Range& range);
  // Expects `history_mutex_`.
  void PushHistoryLocked(int32_t value);
  WriteSyncState WriteSyncStateLocked() const;
  // Counts one read's pattern for "/client/file/prefetcher_detected_patterns". Expects
  // `read_mutex_`.
  void CountDetectedPatternLocked(AccessPattern pattern);
  // Adds the counts kept so far to the metric. Expects `read_mutex_` (or sole ownership).
  void ReportDetectedPatternsLocked();

  std::string name_;
  const PatternDetectorNgConfig& config_;

  Mutex read_mutex_;
  StreamTable read_streams_;                            // guarded by read_mutex_
  std::shared_ptr<PrefetchOperation> pending_prefetch_;  // guarded by read_mutex_
  // Reads per pattern not yet added to the process-wide metric: added in batches, and at
  // once when the pattern changes, so that readers of many files do not all write one
  // shared counter at every read. Guarded by read_mutex_.
  std::array<int32_t, 4> unreported_patterns_{};
  int32_t unreported_reads_ = 0;  // guarded by read_mutex_
  AccessPattern last_counted_pattern_ = AccessPattern::kUndecided;  // guarded by read_mutex_

  Mutex write_mutex_;
  StreamTable write_streams_;  // guarded by write_mutex_

  // Written by the file layer without the detector's locks; -1 until set.
  std::atomic<int64_t> file_size_{-1};

  Mutex history_mutex_;
  // One slot per write (0) or sync (200). Guarded by history_mutex_.
  std::vector<int32_t> history_;
  int64_t history_sum_ = 0;    // guarded by history_mutex_
  int64_t history_next_ = 0;   // guarded by history_mutex_
  int64_t history_count_ = 0;  // guarded by history_mutex_
};

}  // namespace kelvane
