/*
 * Decides, for one sliding window of consecutive objects, whether a file is being read
 * sequentially and how many objects ahead of the reader to prefetch. RecordAccess drives it: it
 * classifies the access, adapts the horizon, offers the objects up to that horizon to the caller's
 * callback and then slides the window. PrefetchFinished supplies prefetch latencies, and the
 * meeting of a prefetch with its reader gives lateness samples, from which
 * MaybeAdaptPrefetchHorizon grows or shrinks the horizon. Each horizon change ends in
 * ResetStatistics, so samples taken under different horizons do not mix. Initialize has to run
 * before the first access, because pattern and horizon changes report through its callback. No
 * lock is taken here, so calls on one window must not overlap.
 */
#include "file/sequential_window.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#include "base/time_units.h"
#include "file/pattern_detector_trace.h"
#include "metrics/metric_status_page_note_filter.h"
#include "time/clock.h"
#include "util/logging.h"

// The shared library links the whole core archive, so these register at load even when no
// code of this file is referenced.

namespace kelvane {

// RecordAccess keeps half of this ahead of the newest object, rounded down: with 5, an access to
// object 13 puts the window's end at 15.
GlobalConstant<int> kSequentialWindowSize(
    "sequential_window_size", 5,
    "Number of consecutive objects to which IO is considered sequential");
GlobalConstant<int> kSequentialWindowMaxIncrease("sequential_window_max_increase", 12,
                                                 "Maximum increase of the prefetch horizon");
// Applies while a window is marked congested, so that after a cut the horizon climbs back in small
// steps.
GlobalConstant<int> kSequentialWindowMaxCongestedIncrease(
    "sequential_window_max_congested_increase", 1,
    "Maximum increase of the prefetch horizon when congested");
// Counted from the last statistics reset, which each horizon change performs, so this is also the
// shortest time between two adaptions.
GlobalConstant<int> kSequentialWindowMinAdaptionIntervalMs(
    "sequential_window_min_adaption_interval_ms", 300,
    "Minimum time spent between window modifications");
GlobalConstant<int> kSequentialWindowResetStatsIntervalMs(
    "sequential_window_reset_stats_interval_ms", 30000,
    "Time in ms after which the statistics for window adaption should be reset");
GlobalConstant<int> kSequentialWindowMinAdaptionSamples(
    "sequential_window_min_adaption_samples", 3,
    "Minimum number of samples necessary for window adaption");
// The trend looks at this many of the newest history entries. With 1 there is no slope to compute,
// and the trend check finds no congestion.
GlobalConstant<int> kSequentialWindowNrItemsForSlope(
    "sequential_window_nr_items_for_slope", 4,
    "Number of items in the history used for slope calculation. A higher value will decrease "
    "the reaction speed on congestion.");
GlobalConstant<int> kSequentialWindowMinNrPrefetchLatencies(
    "sequential_window_min_nr_prefetch_latencies", 2,
    "Minimum number of prefetch latencies required before deciding for a new prefetch "
    "horizon.");
GlobalConstant<int> kSequentialWindowMaxPrefetchHorizon("sequential_window_max_prefetch_horizon",
                                                        15,
                                                        "Maximum prefetch horizon that is used.");
// Also the lower bound that decreases stop at, not just the starting value.
GlobalConstant<int> kSequentialWindowInitialPrefetchHorizon(
    "sequential_window_initial_prefetch_horizon", 2, "Initially used prefeth horizon.");
// Switches off the throughput trend check. An evicted prefetched object still reduces the horizon.
GlobalConstant<bool> kSequentialWindowDisableCongestionControl(
    "sequential_window_disable_congestion_control", false,
    "Disable congestion control and increase window up to max_prefetch_horizon");
// The comparison is strict: a usage of exactly 40 percent still counts as Random.
GlobalConstant<int> kSequentialWindowMinPercentObjectUsage(
    "sequential_window_min_percent_object_usage", 40,
    "Minimum this percent of the object size has to be used to trigger prefetching.");
GlobalConstant<int> kSequentialWindowForcePattern(
    "seqiential_window_force_pattern", 0, "Force a static pattern: 1 = Random, 3 = Sequential");
GlobalConstant<int> kSequentialWindowStaticPrefetchHorizon(
    "sequential_window_static_prefetch_horizon", 0, "Static prefetch horizon for testing");

// The gauges stand in the numeric order of AccessPattern, because PatternGauge uses the pattern's
// value as the index. A reordering here or in the enum would count files under the wrong pattern.
SequentialWindowMetrics::SequentialWindowMetrics()
    : current_pattern{GaugeMetricWithStats("/client/file/current_undecided",
                                           "Open files with undecided IO pattern"),
                      GaugeMetricWithStats("/client/file/current_random",
                                           "Open files with random IO pattern"),
                      GaugeMetricWithStats("/client/file/current_expecting_sequential",
                                           "Open files with sequential IO pattern"),
                      GaugeMetricWithStats("/client/file/current_sequential",
                                           "Open files with sequential IO pattern")},
      dropped_active_windows("/client/file/dropped_active_windows",
                             "Dropped sequential windows although prefetches were in flight",
                             {new MetricUpperLimit(kLogInfo, 0)}),
      prefetched_objects_evicted(
          "/client/file/prefetched_objects_evicted",
          "Number of prefetched objects that were evicted and caused a prefetch decrement."),
      access_after_prefetch("/client/file/access_after_prefetch",
                            "How long after a prefetch is the data actually accessed."),
      prefetch_congestion_detected(
          "/client/file/prefetch_congestion_detected",
          "Number of times the prefetch horizon was reduced due to congestion.",
          {new MetricUpperLimit(kLogInfo, 0)}),
      prefetch_no_objects_ahead(
          "/client/cache/prefetch_no_objects_ahead",
          "How many objects a prefetch is ahead of the currently read object.",
          metrics::MetricDescription::NO_UNIT,
          {1, 3, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 200, 300, 500, 1000},
          {new MetricUpperLimit(kLogInfo, 60), new MetricUpperLimit(kLogWarning, 150),
           new MetricUpperLimit(kLogError, 199)}) {}

// Created once and not deleted, so a window destroyed during process shutdown can still decrement
// its gauge.
SequentialWindowMetrics& GetSequentialWindowMetrics() {
  static SequentialWindowMetrics* const metrics = new SequentialWindowMetrics();
  return *metrics;
}

namespace {

// Registered at load, so that the metrics show before the first file is opened.
[[maybe_unused]] const SequentialWindowMetrics& kSequentialWindowAtLoad =
    GetSequentialWindowMetrics();

// Ten seconds. After a longer pause RecordAccess refuses the access and invalidates the window
// instead of continuing the old run.
constexpr int64_t kIdleInvalidationNs = 10'000'000'000;

int64_t Now() { return Clock::Get()->SteadyNow(); }

// There is no bounds check: the pattern's value has to be a valid index into the four gauges.
GaugeMetricWithStats& PatternGauge(AccessPattern pattern) {
  return GetSequentialWindowMetrics().current_pattern[static_cast<int32_t>(pattern)];
}

// The rounded mean used throughout: (sum + count / 2) / count, 0 without samples.
int64_t RoundedMean(int64_t sum, int64_t count) {
  // Adding half the count rounds to nearest for sums that are not negative: sum 10 over 4 samples
  // gives (10 + 2) / 4 = 3, where plain division would give 2.
  return count == 0 ? 0 : (sum + count / 2) / count;
}

// A horizon computed in double arithmetic, held inside int64 (NaN counts as 0).
int64_t ToInt64(double value) {
  if (std::isnan(value)) return 0;
  // Converting a double outside the int64 range is undefined, so values are cut off at 9.0e18, a
  // little inside the limit. Infinity ends up here too.
  if (value >= 9.0e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.0e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// The largest horizon; an operator's value below 1 would leave no valid horizon at all.
int32_t MaxHorizon() { return std::max(1, kSequentialWindowMaxPrefetchHorizon.Get()); }

// The initial horizon is also the smallest one; an operator's value outside [1, maximum] is
// clamped, with one log line per process.
int32_t InitialHorizon() {
  const int32_t configured = kSequentialWindowInitialPrefetchHorizon.Get();
  const int32_t maximum = MaxHorizon();
  // std::clamp requires its lower bound not to exceed the upper one, which holds because
  // MaxHorizon returns at least 1.
  const int32_t clamped = std::clamp(configured, 1, maximum);
  if (clamped != configured) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      KLOG_ERROR << "sequential_window_initial_prefetch_horizon " << configured
                 << " is outside [1, " << maximum << "], using " << clamped;
    }
  }
  return clamped;
}

// The forced pattern, or nothing. An operator's value other than Random or Sequential is
// ignored, with one log line per distinct value.
bool ForcedPattern(AccessPattern* forced) {
  // Read at each call, so a changed setting reaches an existing window at its next SetPattern.
  const int value = kSequentialWindowForcePattern.Get();
  if (value == 0) return false;
  if (value == static_cast<int>(AccessPattern::kRandom) ||
      value == static_cast<int>(AccessPattern::kSequential)) {
    *forced = static_cast<AccessPattern>(value);
    return true;
  }
  static std::atomic<int> last_logged{0};
  if (last_logged.exchange(value) != value) {
    KLOG_ERROR << "Ignoring seqiential_window_force_pattern " << value
               << ": only 1 (Random) and 3 (Sequential) can be forced";
  }
  return false;
}

// Objects per second a history entry delivered; unbounded for a zero latency.
double Throughput(int32_t horizon, int64_t latency_ns) {
  // The quotient is in objects per nanosecond; ObjectsPerSecondTrend scales it by 1e9. Horizon 4
  // at a latency of 2,000,000 ns gives 2e-6, which is 2000 objects per second. Comparisons between
  // two entries need no scaling.
  if (latency_ns == 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(horizon) / static_cast<double>(latency_ns);
}

}  // namespace

// Works with nanoseconds internally and takes milliseconds. The initializers of half_window_ read
// window_size_, so window_size_ has to be declared first in the class.
SequentialWindow::SequentialWindow(int consider_early_ms, int consider_late_ms)
    : window_size_(kSequentialWindowSize.Get()),
      half_window_(window_size_ / 2),
      consider_early_ns_(static_cast<int64_t>(consider_early_ms) * kNanosPerMilli),
      prefetch_horizon_(InitialHorizon()),
      target_availability_time_ns_(static_cast<int64_t>(consider_late_ms) * kNanosPerMilli) {
  AccessPattern forced;
  // Assigned directly, because SetPattern would report to a callback that Initialize installs
  // later. It also has to precede the gauge increment, so that the window is counted under its
  // final pattern.
  if (ForcedPattern(&forced)) pattern_ = forced;
  PatternGauge(pattern_).Increment();
  // The on-time target must lie below the tolerance for early prefetches; otherwise a prefetch
  // arriving exactly on target could already count as too early.
  KCHECK(target_availability_time_ns_ < consider_early_ns_);
  // Starts the clock for the minimum adaption interval.
  ResetStatistics();
  const int static_horizon = kSequentialWindowStaticPrefetchHorizon.Get();
  if (static_horizon != 0) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      KLOG_WARNING << "Prefetch mechanism is hardcoded to use a prefetch horizon of "
                   << static_horizon << ". Do not use for production!";
    }
  }
}

SequentialWindow::~SequentialWindow() { LeaveGauge(); }

// Source and target both run LeaveGauge when destroyed, so the memberwise move depends on
// gauge_membership_ giving up its count in the source. Otherwise one window would be subtracted
// twice.
SequentialWindow::SequentialWindow(SequentialWindow&& other) noexcept = default;

SequentialWindow& SequentialWindow::operator=(SequentialWindow&& other) noexcept {
  // Without this test a self-assignment would destroy the window and then build it from its own
  // remains.
  if (this != &other) {
    // The replaced window leaves its gauge; the moved one keeps its membership.
    this->~SequentialWindow();
    // Rebuilding in place relies on the move constructor being noexcept: an exception here would
    // leave a destroyed object behind that is destroyed again later.
    new (this) SequentialWindow(std::move(other));
  }
  return *this;
}

// Clearing the flag makes a second call harmless. The decrement uses pattern_, which therefore
// must be the pattern the window is currently counted under.
void SequentialWindow::LeaveGauge() {
  if (gauge_membership_.counted) {
    PatternGauge(pattern_).DecrementBy(1);
    gauge_membership_.counted = false;
  }
}

// Reports the current state at once, so the status page does not wait for the first change. In
// RecordAccess a minimum of 1 acts like 2, since the first distinct object has a branch of its
// own.
void SequentialWindow::Initialize(StatusCallback update_status_page, int32_t minimum_objects) {
  update_status_page_ = std::move(update_status_page);
  minimum_objects_ = minimum_objects;
  if (update_status_page_) update_status_page_(pattern_, prefetch_horizon_);
}

// A forced pattern overrides whatever the caller asks for, including the Random of Reset. An
// unchanged pattern causes no report.
void SequentialWindow::SetPattern(AccessPattern pattern) {
  AccessPattern forced;
  if (ForcedPattern(&forced)) pattern = forced;
  if (pattern == pattern_) return;
  // The gauges move before pattern_ is overwritten, because the decrement needs the old value.
  if (gauge_membership_.counted) {
    PatternGauge(pattern_).DecrementBy(1);
    PatternGauge(pattern).Increment();
  }
  pattern_ = pattern;
  if (update_status_page_) {
    update_status_page_(pattern_, prefetch_horizon_);
  } else {
    KLOG_ERROR << "something gone wrong with this sequential window";
  }
}

// Returns false, with pattern_out untouched, when the access does not belong to this window: the
// object lies outside it or the window sat idle too long. Otherwise the access is counted and the
// pattern after it is handed out.
bool SequentialWindow::RecordAccess(int64_t object, int64_t bytes, AccessPattern* pattern_out,
                                    const ConsiderPrefetchCallback& consider_prefetch_cb) {
  const int64_t now = Now();
  // Zero means no access since Reset, so a new window cannot expire. An expired one keeps its old
  // access time and goes on refusing until Reset clears it; fresh_ makes the first object after
  // that Undecided rather than Random.
  if (last_access_time_ns_ != 0 && now - last_access_time_ns_ > kIdleInvalidationNs) {
    first_object_ = -1;
    fresh_ = true;
    return false;
  }
  if (object < first_object_ || object > last_object_) return false;

  bytes_used_in_window_ += bytes;
  last_access_time_ns_ = now;
  // Repeated reads of one object add bytes but no object. Only the previous object is compared, so
  // the sequence 7, 8, 7 counts as three.
  if (object != last_accessed_object_) {
    last_accessed_object_ = object;
    ++distinct_objects_;
    if (distinct_objects_ == 1) {
      // One object says nothing about the direction of reading, so no usage is computed yet. The
      // pattern set here stays until minimum_objects_ is reached.
      SetPattern(fresh_ ? AccessPattern::kUndecided : AccessPattern::kRandom);
    } else if (distinct_objects_ >= minimum_objects_) {
      // Unsigned like the byte counts it divides; an unset size counts as no usage.
      int32_t usage = 0;
      if (object_size_ > 0) {
        // Average percentage of each object that was read. With 1500 bytes over 3 objects of size
        // 1000 this is 150000 / 3 / 1000 = 50, above the default 40, hence Sequential; 1200 bytes
        // give 40 and Random.
        usage = static_cast<int32_t>(static_cast<uint64_t>(bytes_used_in_window_) * 100 /
                                     static_cast<uint64_t>(distinct_objects_) /
                                     static_cast<uint64_t>(object_size_));
      }
      SetPattern(usage > kSequentialWindowMinPercentObjectUsage.Get() ? AccessPattern::kSequential
                                                                      : AccessPattern::kRandom);
    }
  }
  fresh_ = false;
  // Keeps the prefetch loop from offering objects the reader has already reached or jumped over.
  last_prefetched_object_ = std::max(last_prefetched_object_, object);

  // The window moves so that the object sits half a window before its end. For the window 10 to 14
  // and half 2, object 13 gives a new end of 15 and a shift of 1; objects up to 12 give no
  // positive shift, and the window does not move back.
  const int64_t new_last = object + half_window_;
  int64_t shift = new_last - last_object_;
  if (pattern_ != AccessPattern::kSequential) {
    if (shift >= 1) {
      first_object_ += shift;
      last_object_ = new_last;
      internal::TracePatternDetectorWindowMoved(window_id_, first_object_, last_object_, shift);
    }
    *pattern_out = pattern_;
    return true;
  }

  shift = std::max<int64_t>(shift, 0);
  if (!prefetch_disabled_) {
    // Has to run before reach is computed, since it may change prefetch_horizon_.
    MaybeAdaptPrefetchHorizon(object);
    const int64_t reach = object + prefetch_horizon_;
    // Starts after the last object already offered, so overlapping horizons do not ask twice. At
    // object 10 with horizon 2, object 11 is offered; if the callback covers 4 objects, the loop
    // ends with 14 as the last one, and the access to 11 offers nothing new.
    for (int64_t p = last_prefetched_object_ + 1; p <= reach;) {
      GetSequentialWindowMetrics().prefetch_no_objects_ahead.Add(p - object, 1);
      const int covered = ConsiderPrefetch(p, consider_prefetch_cb);
      // A callback that covers nothing still advances by one; otherwise the loop would not end.
      p += std::max(covered, 1);
    }
  }
  first_object_ += shift;
  last_object_ += shift;
  if (shift > 0) {
    internal::TracePatternDetectorWindowMoved(window_id_, first_object_, last_object_, shift);
  }
  *pattern_out = AccessPattern::kSequential;
  return true;
}

// The callback returns how many objects, starting at `object`, its prefetch covers. Only the first
// object of a batch gets a record, so reads of the others produce no lateness sample, and
// PrefetchFinished has to be given that first object.
int SequentialWindow::ConsiderPrefetch(int64_t object, const ConsiderPrefetchCallback& cb) {
  KCHECK_AS(cb, "consider_prefetch_cb");
  const int covered = cb(object);
  internal::TracePatternDetectorTriggerPrefetch(window_id_, object, covered);
  if (covered < 1) {
    // A declined object is also marked as offered and is not asked for again at the next access.
    last_prefetched_object_ = object;
    return 0;
  }
  // An existing record keeps its times: the batch was issued earlier.
  prefetches_in_flight_.try_emplace(object, PrefetchRecord{Now(), 0, 0});
  last_prefetched_object_ = object + covered - 1;
  return covered;
}

// Returns false for an object without a record, which includes prefetches still running when
// ResetStatistics cleared the map. Their latency belongs to an earlier period and is not counted.
bool SequentialWindow::PrefetchFinished(int64_t object) {
  auto it = prefetches_in_flight_.find(object);
  if (it == prefetches_in_flight_.end()) return false;
  const int64_t now = Now();
  const int64_t duration = now - it->second.issued_ns;
  prefetch_latency_sum_ns_ += duration;
  ++prefetch_latency_count_;
  internal::TracePatternDetectorFinishedPrefetch(window_id_, object, duration);
  if (it->second.accessed_ns > 0) {
    // The reader came first: it waited from its access until now.
    ++lateness_samples_;
    // The access already added the target time to the sum. With a target of 100 ms and a wait of
    // 30 ms, the finished sample amounts to 130 ms of lateness.
    lateness_sum_ns_ += now - it->second.accessed_ns;
    prefetches_in_flight_.erase(it);
  } else {
    // The record stays until the reader arrives, which then measures how long the data lay ready.
    it->second.completed_ns = now;
  }
  return true;
}

// Lateness is the target availability time minus the time the data was ready before its access:
// positive means too late, negative too early. An access without a prefetch record changes
// nothing, unless a static horizon is set.
void SequentialWindow::MaybeAdaptPrefetchHorizon(int64_t object) {
  const int static_horizon = kSequentialWindowStaticPrefetchHorizon.Get();
  if (static_horizon != 0) {
    // A testing aid set like an increase (observer told, statistics reset), but the step may
    // be negative; a negative setting still leaves one object ahead.
    prefetch_horizon_ = std::max(1, std::min(static_horizon, MaxHorizon()));
    KCHECK(update_status_page_);
    update_status_page_(AccessPattern::kSequential, prefetch_horizon_);
    ResetStatistics();
    return;
  }

  const int64_t now = Now();
  // The current period's mean is used once it has more samples than the minimum, so from the third
  // one on by default. Until then the mean kept by the last ResetStatistics stands in.
  const int64_t average_latency =
      prefetch_latency_count_ > kSequentialWindowMinNrPrefetchLatencies.Get()
          ? RoundedMean(prefetch_latency_sum_ns_, prefetch_latency_count_)
          : prefetch_latency_average_ns_;

  auto it = prefetches_in_flight_.find(object);
  if (it == prefetches_in_flight_.end()) return;
  PrefetchRecord& record = it->second;
  if (record.completed_ns > 0) {
    const int64_t ready_for = now - record.completed_ns;
    ++lateness_samples_;
    // With a target of 100 ms, data that lay ready for 350 ms adds -250 ms.
    lateness_sum_ns_ += target_availability_time_ns_ - ready_for;
    GetSequentialWindowMetrics().access_after_prefetch.Add(ready_for, 1);
    internal::TracePatternDetectorWindowAccess(window_id_, object, now, record.completed_ns);
    prefetches_in_flight_.erase(it);
  } else if (record.accessed_ns == 0) {
    // PrefetchFinished completes the sample with the time the reader waits.
    lateness_sum_ns_ += target_availability_time_ns_;
    GetSequentialWindowMetrics().access_after_prefetch.Add(0, 1);
    // Marks the reader as waiting. A further access to the object then adds no second target time.
    record.accessed_ns = now;
  }

  // Without a sample there is no mean, whatever the operator set as the minimum.
  if (lateness_samples_ < std::max(1, kSequentialWindowMinAdaptionSamples.Get()) ||
      now - last_statistics_reset_ns_ <
          static_cast<int64_t>(kSequentialWindowMinAdaptionIntervalMs.Get()) * kNanosPerMilli) {
    // The samples stay and keep accumulating for the next access. Past this point
    // lateness_samples_ is at least 1, which the division below needs.
    return;
  }

  const int64_t mean_lateness = lateness_sum_ns_ / lateness_samples_;
  // The time from issue to access that would be exactly right: the prefetch latency plus the
  // target. The observed time is this value minus the lateness, so scaling the horizon by expected
  // / (expected - lateness) aims at the target.
  const int64_t expected = average_latency + target_availability_time_ns_;
  if (mean_lateness < 1) {
    if (-mean_lateness > consider_early_ns_) {
      // What lies beyond the tolerated earliness, below zero in this branch. With a tolerance of
      // 500 ms, a mean of -700 ms and an expected time of 300 ms, spare is -200 ms, and horizon 10
      // becomes 300 / 500 * 10 = 6.
      int64_t spare = consider_early_ns_ + mean_lateness;
      if (spare == expected) --spare;
      const double ratio =
          static_cast<double>(expected) / static_cast<double>(expected - spare) * prefetch_horizon_;
      const int64_t wished = ToInt64(spare < 1 ? std::floor(ratio) : std::ceil(ratio));
      const int64_t new_horizon =
          std::max<int64_t>(std::min<int64_t>(wished, prefetch_horizon_ - 1), InitialHorizon());
      // Held in [0, horizon - 1] also when an operator moved the initial horizon meanwhile.
      const int32_t decrease = static_cast<int32_t>(std::max<int64_t>(
          0, std::min<int64_t>({prefetch_horizon_ - new_horizon, kSequentialWindowMaxIncrease.Get(),
                                prefetch_horizon_ - 1})));
      const int32_t old_horizon = prefetch_horizon_;
      // At the initial horizon the decrease is 0. The call still clears the statistics and the
      // history, so a new period begins.
      DecreasePrefetchHorizon(decrease);
      TraceHorizonChange(old_horizon, wished, mean_lateness,
                         std::numeric_limits<double>::quiet_NaN(), "prefetches are too early");
    }
    // Prefetches that arrive in time end the congested state, and with it the smaller step limit.
    congested_ = false;
  } else {
    // A congested limit set above the general one still obeys the general one.
    const int32_t limit = congested_ ? std::min(kSequentialWindowMaxCongestedIncrease.Get(),
                                                kSequentialWindowMaxIncrease.Get())
                                     : kSequentialWindowMaxIncrease.Get();
    if (prefetch_latency_count_ >= kSequentialWindowMinNrPrefetchLatencies.Get()) {
      int64_t wished;
      // Equal values would divide by zero. The product is simply a very large wish, which
      // MaxHorizon and the step limit cut down.
      if (mean_lateness == expected) {
        wished = expected * prefetch_horizon_;
      } else {
        // With 300 ms expected, 100 ms late and horizon 4, this is 300 / 200 * 4 = 6. Rounding up
        // favours the reader.
        wished =
            ToInt64(std::ceil(static_cast<double>(expected) /
                              static_cast<double>(expected - mean_lateness) * prefetch_horizon_));
      }
      const int64_t new_horizon =
          std::min<int64_t>(std::max<int64_t>(wished, prefetch_horizon_ + 1), MaxHorizon());
      // Zero or less when the horizon already stands at or above the maximum; the test for at
      // least 1 then skips the increase.
      const int32_t increase =
          static_cast<int32_t>(std::min<int64_t>(new_horizon - prefetch_horizon_, limit));

      bool congestion_decrease = false;
      // The history gains one entry per increase and is cleared by decreases, so the trend is
      // judged after three recorded increases at the earliest.
      if (!kSequentialWindowDisableCongestionControl.Get() && horizon_history_.size() >= 3) {
        const double trend = ObjectsPerSecondTrend();
        // Less than two more objects per second for each object added to the horizon counts as
        // congestion. A NaN trend compares false and so does not.
        if (trend < 2.0) {
          DecreasePrefetchHorizonDueToCongestion(
              "Objects per second is not increasing with a larger prefetch horizon", trend);
          congestion_decrease = true;
        } else {
          congested_ = false;
        }
      }
      if (!congestion_decrease && increase >= 1) {
        KCHECK_AS(increase >= 0 && increase <= kSequentialWindowMaxIncrease.Get(),
                  "increase_by >= 0 && increase_by <= maxWindowIncrease.Get()")
            << "Increase by " << increase << "/" << kSequentialWindowMaxIncrease.Get()
            << " current size " << prefetch_horizon_ << " actual allowed " << new_horizon;
        // Recorded before the increase, because the latency was measured under the old horizon.
        horizon_history_.push_back(HorizonSample{prefetch_horizon_, average_latency});
        const int32_t old_horizon = prefetch_horizon_;
        IncreasePrefetchHorizon(increase);
        TraceHorizonChange(old_horizon, wished, mean_lateness,
                           std::numeric_limits<double>::quiet_NaN(), "prefetches are too late");
        // The increase has reset the statistics already, so the periodic check below is not
        // needed.
        return;
      }
    }
  }

  // Without a horizon change, old samples would weigh down the mean and hide a change in the
  // reader's speed.
  if (lateness_samples_ > 100 ||
      now - last_statistics_reset_ns_ >
          static_cast<int64_t>(kSequentialWindowResetStatsIntervalMs.Get()) * kNanosPerMilli) {
    internal::TracePatternDetectorWindowScheduledMetricsReset(window_id_);
    ResetStatistics();
  }
}

// Ends a measuring period. Forgetting the prefetches in flight keeps those issued under the old
// horizon out of the new samples. References into the map are invalid afterwards.
void SequentialWindow::ResetStatistics() {
  lateness_sum_ns_ = 0;
  lateness_samples_ = 0;
  // Must precede the clearing of sum and count. A period without a finished prefetch leaves an
  // average of 0.
  prefetch_latency_average_ns_ = RoundedMean(prefetch_latency_sum_ns_, prefetch_latency_count_);
  prefetch_latency_sum_ns_ = 0;
  prefetch_latency_count_ = 0;
  last_statistics_reset_ns_ = Now();
  prefetches_in_flight_.clear();
}

void SequentialWindow::IncreasePrefetchHorizon(int32_t increase) {
  KCHECK_AS(increase >= 0, "increment >= 0");
  // Added in 64 bits so that the sum cannot overflow before it is capped.
  prefetch_horizon_ = static_cast<int32_t>(
      std::min<int64_t>(static_cast<int64_t>(prefetch_horizon_) + increase, MaxHorizon()));
  KCHECK(update_status_page_);
  update_status_page_(AccessPattern::kSequential, prefetch_horizon_);
  ResetStatistics();
}

// The check keeps at least one object ahead even before the initial horizon is applied as the
// floor.
void SequentialWindow::DecreasePrefetchHorizon(int32_t decrease) {
  KCHECK_AS(prefetch_horizon_ > decrease && decrease >= 0,
            "prefetch_horizon_ > decrease_by && decrease_by >= 0")
      << prefetch_horizon_ << " should decrease by " << decrease;
  prefetch_horizon_ = std::max(prefetch_horizon_ - decrease, InitialHorizon());
  KCHECK(update_status_page_);
  update_status_page_(AccessPattern::kSequential, prefetch_horizon_);
  ResetStatistics();
  // The history describes one climb; entries from before a cut would distort the trend of the
  // next.
  horizon_history_.clear();
}

// Called for a flat throughput trend and for an evicted prefetched object. Cuts the horizon by
// about a quarter, or further when the history holds a smaller horizon that delivered more.
void SequentialWindow::DecreasePrefetchHorizonDueToCongestion(const char* reason, double trend) {
  GetSequentialWindowMetrics().prefetch_congestion_detected.Increment();
  const int32_t initial = InitialHorizon();
  int32_t candidate;
  if (horizon_history_.size() <= 3) {
    // Rounds to nearest: horizon 10 gives 7.5 and thus 8. An empty history also takes this branch,
    // so back() below has an entry to return.
    candidate = static_cast<int32_t>(std::lround(prefetch_horizon_ * 0.75));
  } else {
    candidate = std::max(static_cast<int32_t>(prefetch_horizon_ * 0.75), initial);
    const HorizonSample& newest = horizon_history_.back();
    const double newest_throughput = Throughput(newest.prefetch_horizon, newest.average_latency_ns);
    for (auto it = std::next(horizon_history_.rbegin()); it != horizon_history_.rend(); ++it) {
      // Each match lowers the candidate, while the comparison stays with the newest entry. From
      // horizon 12 the candidate starts at 9; a history of 4 at 10 ms, 6 at 12 ms, 8 at 20 ms and
      // 10 at 30 ms then takes it to 8, 6 and finally 4.
      if (it->prefetch_horizon <= candidate &&
          Throughput(it->prefetch_horizon, it->average_latency_ns) > newest_throughput) {
        candidate = it->prefetch_horizon;
      }
    }
  }
  const int32_t old_horizon = prefetch_horizon_;
  // Taken before ResetStatistics clears the samples. An eviction can arrive when there are none,
  // hence the test for zero.
  const int64_t mean_lateness = lateness_samples_ > 0 ? lateness_sum_ns_ / lateness_samples_ : 0;
  prefetch_horizon_ = std::max(candidate, initial);
  KCHECK(update_status_page_);
  update_status_page_(AccessPattern::kSequential, prefetch_horizon_);
  ResetStatistics();
  horizon_history_.clear();
  congested_ = true;
  TraceHorizonChange(old_horizon, candidate, mean_lateness, trend, reason);
}

// To be called after the change, since the new horizon and the congested state are read from the
// members.
void SequentialWindow::TraceHorizonChange(int32_t old_horizon, int64_t wished,
                                          int64_t average_fetch_late_ns, double trend,
                                          const char* reason) const {
  internal::TracePatternDetectorWindowPrefetchHorizonChanged(
      window_id_, old_horizon, prefetch_horizon_, wished, average_fetch_late_ns, congested_, trend,
      reason);
}

// Slope of a least-squares line through the newest history entries, horizon against objects per
// second. Horizons 2, 4, 6 at 100 ms each deliver 20, 40, 60 and give (3 * 560 - 12 * 120) / (3 *
// 56 - 144) = 10. If the latency grows to 100, 200, 300 ms, throughput stays at 20 and the slope
// is 0, which the caller treats as congestion.
double SequentialWindow::ObjectsPerSecondTrend() const {
  if (horizon_history_.size() <= 1) return 0;
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(horizon_history_.size()),
                                      std::max(1, kSequentialWindowNrItemsForSlope.Get()));
  double sum_x = 0;
  double sum_y = 0;
  double sum_xy = 0;
  int64_t sum_x_squared = 0;
  int64_t first_horizon = horizon_history_.back().prefetch_horizon;
  bool all_equal = true;
  int64_t used = 0;
  for (auto it = horizon_history_.rbegin(); it != horizon_history_.rend() && used < n;
       ++it, ++used) {
    const double x = it->prefetch_horizon;
    // A zero latency makes this infinite and the slope NaN, so no congestion is concluded from it.
    const double y = Throughput(it->prefetch_horizon, it->average_latency_ns) * 1e9;
    sum_x += x;
    sum_y += y;
    sum_xy += x * y;
    sum_x_squared += static_cast<int64_t>(it->prefetch_horizon) * it->prefetch_horizon;
    all_equal = all_equal && it->prefetch_horizon == first_horizon;
  }
  // Equal horizons leave the slope undefined: NaN compares below nothing.
  if (all_equal) return std::numeric_limits<double>::quiet_NaN();
  const double nd = static_cast<double>(n);
  // The divisor is zero only for equal horizons, which have returned above.
  return (nd * sum_xy - sum_x * sum_y) / (nd * static_cast<double>(sum_x_squared) - sum_x * sum_x);
}

// Returns whether the object lay in this window or within its horizon, even when nothing is
// reduced.
bool SequentialWindow::PrefetchedObjectEvicted(int64_t object) {
  if (object < first_object_ || object > last_object_ + prefetch_horizon_) return false;
  GetSequentialWindowMetrics().prefetched_objects_evicted.Increment();
  // Each cut resets this count, so a burst of evictions shrinks the horizon once and not again
  // until another prefetch has finished.
  if (prefetch_latency_count_ == 0) return true;
  DecreasePrefetchHorizonDueToCongestion("A prefetched object was evicted",
                                         std::numeric_limits<double>::quiet_NaN());
  return true;
}

// The share of the traffic since the last Reset that fell into this window, with a bonus for
// Sequential: 600 of 1000 bytes give 0.6, or 0.9 when Sequential. The total passed in has to
// continue the count given to Reset.
double SequentialWindow::GetQuality(int64_t current_total_bytes_used) const {
  const int64_t traffic = current_total_bytes_used - last_total_bytes_used_;
  // Without traffic since the restart the share is undefined; NaN compares false.
  if (traffic == 0) return std::numeric_limits<double>::quiet_NaN();
  double quality = static_cast<double>(bytes_used_in_window_) / static_cast<double>(traffic);
  if (pattern_ == AccessPattern::kSequential) quality *= 1.5;
  KCHECK(quality != std::numeric_limits<double>::max())
      << " SequentialWindow quality was not calculated correctly from bytes_used_in_window: "
      << bytes_used_in_window_ << " last_total_bytes_used: " << last_total_bytes_used_
      << " current_total_bytes_used: " << current_total_bytes_used
      << " pattern: " << AccessPatternName(pattern_);
  return quality;
}

void SequentialWindow::Reset(int64_t first_object, int64_t total_bytes_before) {
  internal::TracePatternDetectorWindowReset(window_id_);
  // Checked before ResetStatistics empties the map.
  if (!prefetches_in_flight_.empty()) {
    GetSequentialWindowMetrics().dropped_active_windows.Increment();
  }
  // Goes through SetPattern so that gauge and status page follow; a forced pattern still wins.
  SetPattern(AccessPattern::kRandom);
  last_accessed_object_ = -1;
  // The first object counts as already offered, because the reader itself is about to fetch it.
  last_prefetched_object_ = first_object;
  last_total_bytes_used_ = total_bytes_before;
  first_object_ = first_object;
  // The end is inclusive: first object 10 with size 5 gives 14.
  last_object_ = first_object + window_size_ - 1;
  last_access_time_ns_ = 0;
  distinct_objects_ = 0;
  bytes_used_in_window_ = 0;
  ResetStatistics();
  prefetch_horizon_ = InitialHorizon();
  congested_ = false;
}

// Starts as if the minimum number of objects had been read in full, so the first partial read does
// not drop the pattern. With a minimum of 3 and size 1000, a first read of 200 bytes gives 3200 *
// 100 / 4 / 1000 = 80 percent. Initialize and SetObjectSize have to come first: with no size set,
// the next new object counts as 0 percent and turns Random.
void SequentialWindow::StartSequential(int64_t first_object) {
  Reset(first_object, 0);
  SetPattern(AccessPattern::kSequential);
  fresh_ = false;
  distinct_objects_ = minimum_objects_;
  bytes_used_in_window_ = static_cast<int64_t>(minimum_objects_) * object_size_;
}

// RecordAccess sets -1 when the window has been idle too long; Reset with a real object makes it
// valid again.
bool SequentialWindow::IsValid() const { return first_object_ != -1; }

void SequentialWindow::SetObjectSize(int64_t bytes) { object_size_ = bytes; }

// Stays in force across Reset. It stops horizon adaption as well, while classification and the
// movement of the window go on.
void SequentialWindow::DisablePrefetch() { prefetch_disabled_ = true; }

}  // namespace kelvane
