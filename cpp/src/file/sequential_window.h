// `SequentialWindow`: follows one run of accesses to a file at object granularity, decides
// whether the run is random or sequential and, while it is sequential, asks object by object
// for the objects ahead of the reader to be prefetched. The number of objects kept ahead (the
// prefetch horizon) adapts to how early or late prefetched data turns up, with a congestion
// test that stops the horizon from growing when a larger one no longer brings more objects
// per second.
//
// A window sees object numbers, never file offsets (the detector converts). Times are steady
// nanoseconds of the process clock. No lock of its own: every call runs under the owning
// detector's mutex; only the metrics below are shared (and atomic). Windows are plain values
// kept in a vector (movable).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/access_pattern.h"
#include "base/global_constant.h"
#include "metrics/array_metric.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/histogram_metric.h"
#include "metrics/latency_histogram_metric.h"

namespace kelvane {

// ---- Settings, read at each use (the window size when a window is made) ----
extern GlobalConstant<int> kSequentialWindowSize;                 // "sequential_window_size", 5
extern GlobalConstant<int> kSequentialWindowMaxIncrease;          // 12
extern GlobalConstant<int> kSequentialWindowMaxCongestedIncrease; // 1
extern GlobalConstant<int> kSequentialWindowMinAdaptionIntervalMs;  // 300
extern GlobalConstant<int> kSequentialWindowResetStatsIntervalMs;   // 30000
extern GlobalConstant<int> kSequentialWindowMinAdaptionSamples;     // 3
extern GlobalConstant<int> kSequentialWindowNrItemsForSlope;        // 4
extern GlobalConstant<int> kSequentialWindowMinNrPrefetchLatencies; // 2
extern GlobalConstant<int> kSequentialWindowMaxPrefetchHorizon;     // 15
extern GlobalConstant<int> kSequentialWindowInitialPrefetchHorizon; // 2
extern GlobalConstant<bool> kSequentialWindowDisableCongestionControl;  // false
extern GlobalConstant<int> kSequentialWindowMinPercentObjectUsage;  // 40
extern GlobalConstant<int> kSequentialWindowForcePattern;   // "seqiential_window_force_pattern", 0
extern GlobalConstant<int> kSequentialWindowStaticPrefetchHorizon;  // 0

struct SequentialWindowMetrics {
  // "/client/file/current_undecided", "_random", "_expecting_sequential", "_sequential",
  // indexed by AccessPattern: every living window counts in the gauge of its pattern.
  GaugeMetricWithStats current_pattern[4];
  CounterMetric dropped_active_windows;       // "/client/file/dropped_active_windows"
  CounterMetric prefetched_objects_evicted;   // "/client/file/prefetched_objects_evicted"
  LatencyHistogramMetric access_after_prefetch;  // "/client/file/access_after_prefetch"
  CounterMetric prefetch_congestion_detected;    // "/client/file/prefetch_congestion_detected"
  HistogramMetric prefetch_no_objects_ahead;     // "/client/cache/prefetch_no_objects_ahead"

  SequentialWindowMetrics();
};
// Created at load; lives as long as the process.
SequentialWindowMetrics& GetSequentialWindowMetrics();

class SequentialWindow {
 public:
  // Told of every pattern or horizon change.
  using StatusCallback = std::function<void(AccessPattern pattern, int32_t prefetch_horizon)>;
  // Starts (or finds) prefetches of consecutive objects from `object`; returns how many it
  // covered, 0 or less when it did nothing.
  using ConsiderPrefetchCallback = std::function<int(int64_t object)>;

  // An invalid window. The late threshold must be below the early one (fatal otherwise:
  // both come from the library's own settings).
  SequentialWindow(int consider_early_ms, int consider_late_ms);
  // Takes the gauge of the current pattern down.
  ~SequentialWindow();
  SequentialWindow(SequentialWindow&& other) noexcept;
  SequentialWindow& operator=(SequentialWindow&& other) noexcept;
  SequentialWindow(const SequentialWindow&) = delete;
  SequentialWindow& operator=(const SequentialWindow&) = delete;

  // Installs the observer (replacing any earlier one), the number of distinct objects needed
  // before the pattern is decided, and reports (pattern, horizon) to it once.
  void Initialize(StatusCallback update_status_page, int32_t minimum_objects);

  // True when the window took the access; then `*pattern_out` is its pattern.
  bool RecordAccess(int64_t object, int64_t bytes, AccessPattern* pattern_out,
                    const ConsiderPrefetchCallback& consider_prefetch_cb);
  // Restarts the window at `first_object`; `total_bytes_before` is the detector's total just
  // before the restart (for GetQuality).
  void Reset(int64_t first_object, int64_t total_bytes_before);
  // Restarts the window already in the Sequential state.
  void StartSequential(int64_t first_object);
  // Share of the traffic since the restart that fell into this window (x 1.5 when
  // sequential), given the detector's current total.
  double GetQuality(int64_t current_total_bytes_used) const;
  bool IsValid() const;
  void SetObjectSize(int64_t bytes);
  // For good: the window never prefetches or adapts its horizon afterwards.
  void DisablePrefetch();
  // Books a prefetch completion; false when the window has no record of the object.
  bool PrefetchFinished(int64_t object);
  // Reacts to the eviction of a prefetched object; false when it is out of reach.
  bool PrefetchedObjectEvicted(int64_t object);

  AccessPattern pattern() const { return pattern_; }
  int32_t prefetch_horizon() const { return prefetch_horizon_; }
  void set_window_id(std::string id) { window_id_ = std::move(id); }

 private:
  friend class PatternDetector;  // offers a sequential start's first objects (ConsiderPrefetch)
  struct PrefetchRecord {
    int64_t issued_ns = 0;
    int64_t completed_ns = 0;
    int64_t accessed_ns = 0;
  };
  struct HorizonSample {
    int32_t prefetch_horizon = 0;
    int64_t average_latency_ns = 0;
  };

  int ConsiderPrefetch(int64_t object, const ConsiderPrefetchCallback& cb);
  void MaybeAdaptPrefetchHorizon(int64_t object);
  void IncreasePrefetchHorizon(int32_t increase);
  void DecreasePrefetchHorizon(int32_t decrease);
  // `trend` goes to the trace only (NaN when not computed).
  void DecreasePrefetchHorizonDueToCongestion(const char* reason, double trend);
  void SetPattern(AccessPattern pattern);
  double ObjectsPerSecondTrend() const;
  void ResetStatistics();
  void TraceHorizonChange(int32_t old_horizon, int64_t wished, int64_t average_fetch_late_ns,
                          double trend, const char* reason) const;
  void LeaveGauge();

  std::string window_id_;
  int32_t window_size_ = 0;
  int32_t half_window_ = 0;
  int64_t consider_early_ns_ = 0;
  int64_t object_size_ = -1;
  bool prefetch_disabled_ = false;
  StatusCallback update_status_page_;
  int32_t minimum_objects_ = 0;
  int64_t first_object_ = -1;
  int64_t last_object_ = -1;
  int64_t last_accessed_object_ = -1;
  int64_t last_prefetched_object_ = -1;
  int64_t distinct_objects_ = 0;
  int64_t bytes_used_in_window_ = 0;
  int64_t last_total_bytes_used_ = 0;
  int64_t last_access_time_ns_ = 0;
  int32_t prefetch_horizon_ = 0;
  std::unordered_map<int64_t, PrefetchRecord> prefetches_in_flight_;
  int64_t lateness_sum_ns_ = 0;
  int32_t lateness_samples_ = 0;
  int64_t last_statistics_reset_ns_ = 0;
  int64_t target_availability_time_ns_ = 0;
  int32_t prefetch_latency_count_ = 0;
  int64_t prefetch_latency_sum_ns_ = 0;
  int64_t prefetch_latency_average_ns_ = 0;
  std::list<HorizonSample> horizon_history_;
  bool congested_ = false;
  bool fresh_ = true;
  AccessPattern pattern_ = AccessPattern::kRandom;
  // Moves with the window, so that a moved-from window counts in no gauge.
  struct GaugeMembership {
    bool counted = true;
    GaugeMembership() = default;
    GaugeMembership(GaugeMembership&& other) noexcept
        : counted(std::exchange(other.counted, false)) {}
    GaugeMembership& operator=(GaugeMembership&& other) noexcept {
      counted = std::exchange(other.counted, false);
      return *this;
    }
  };
  GaugeMembership gauge_membership_;
};

}  // namespace kelvane
