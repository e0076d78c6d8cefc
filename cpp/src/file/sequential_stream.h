// `SequentialStream`: one stream of accesses through a file, as the rule-based access-pattern
// detector keeps them per file handle. It records each access in its progress tracker,
// classifies itself by the configured rules, keeps a moving average of the latency of its
// reads and, while Sequential, decides at its prefetch interval how many bytes ahead of the
// reader its prefetcher should keep (the horizon) and which range to prefetch next.
//
// Owned by its detector. Not thread-safe: every call runs under the lock of the detector's
// stream table. The latency futures are completed by the threads that finish the reads; the
// stream only takes those that are ready and never waits. Throws only from construction.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/prefetch_operation.h"
#include "file/moving_average.h"
#include "file/pattern_detector_ng_config.h"
#include "file/read_latency.h"
#include "file/stream_progress_tracker.h"
#include "file/stream_prefetcher.h"

namespace kelvane {

// The largest horizon a stream keeps; larger results are capped (and the cap logged once).
inline constexpr int64_t kMaxPrefetchHorizon = 9999999999;

// Cache-line aligned: a stream is written at every read of its handle, often on another
// thread than the one whose allocations lie next to it.
class alignas(64) SequentialStream {
 public:
  // `config` is not owned and outlives the stream. Throws KelvaneException for rings the
  // tracker refuses.
  explicit SequentialStream(const StreamConfig& config);
  SequentialStream(const SequentialStream&) = delete;
  SequentialStream& operator=(const SequentialStream&) = delete;

  // The range starts at most `window_size` beyond the current position and ends after the
  // position less `window_size`.
  bool IsInWindow(const Range& range) const;
  // No access for longer than `drop_stream_after`; `now_ns` on the steady clock.
  bool IsExpired(int64_t now_ns) const;
  bool IsExpired() const;
  int64_t GetLastAccessTime() const { return last_access_ns_; }
  AccessPattern GetPattern() const { return pattern_; }

  // Marks `range` read now, runs the rule analysis when due and sets the pattern.
  void RecordAccess(const Range& range);
  // RecordAccess, then keeps `latency_ns` (the read's latency) for the next decision.
  void RecordRead(const Range& range, ReadLatencyFuture latency);
  // A prefetch started outside the stream (the pre-open one) counts as the stream's own.
  void AddPrefetchOperation(std::shared_ptr<PrefetchOperation> operation);
  // While Sequential and at most once per prefetch interval (counted from the time of the
  // access last recorded, which is when the owner calls this): the next range to prefetch;
  // otherwise the empty handle (id -1). The horizon never exceeds `max_horizon` (the owner's
  // bound on what one stream keeps ahead of its reader); a stream held at that bound decides
  // at the high-frequency interval, as one held at the access ratio limit does.
  PrefetchOperation::Range MaybePrefetch(int64_t file_size,
                                         int64_t max_horizon = kMaxPrefetchHorizon);
  // Forgets everything and restarts at `range`.
  void Reset(const Range& range);
  // The stream's status; null while it has seen no access.
  nlohmann::json ToJson() const;

  int64_t prefetch_horizon() const { return prefetcher_.GetHorizon(); }
  int64_t prefetch_interval_ms() const { return prefetch_interval_ms_; }
  int64_t start_offset() const { return tracker_.start_position(); }
  int64_t current_offset() const { return tracker_.current_position(); }

 private:
  // RecordAccess with the access at `now_ns` (steady clock).
  void RecordAccessAt(const Range& range, int64_t now_ns);
  void AnalyzeHistory();
  // Moves the latencies of the completed reads at the front of the queue into the average.
  void DrainCompletedReads();
  // `now_ns`: the time of the decision (steady clock).
  void CalculatePrefetchHorizon(int64_t max_horizon, int64_t now_ns);
  // The pattern of the first configured initial range holding `range`, else the default.
  AccessPattern InitialPatternOf(const Range& range) const;

  const StreamConfig* const config_;
  StreamProgressTracker tracker_;
  StreamPrefetcher prefetcher_;
  std::deque<ReadLatencyFuture> pending_reads_;  // in order of recording
  MovingAverage<int64_t> read_latency_;
  AccessPattern pattern_ = AccessPattern::kRandom;
  AccessPattern analysis_result_ = AccessPattern::kRandom;
  int64_t smallest_region_size_ = 0;
  int64_t next_analysis_position_ = 0;
  int64_t last_prefetch_decision_ns_ = 0;  // steady clock
  int64_t prefetch_interval_ms_ = 0;
  int64_t interval_in_force_ms_ = 0;
  int64_t last_access_ns_ = 0;  // steady clock; 0 before the first access
  int64_t real_rate_ = 0;       // bytes per second
  int64_t estimated_rate_ = 0;  // bytes per second
  Range analysis_range_;
  int32_t access_percent_ = -1;
  const PatternDetectionRule* matched_rule_ = nullptr;  // points into *config_
};

}  // namespace kelvane
