#include "file/sequential_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

constexpr int64_t kStreamNanosPerMilli = 1000000;

// Regions an analysis lays back from the current position at most.
constexpr size_t kMaxStreamRegions = static_cast<size_t>(kMaxPatternRegions);

int64_t StreamSteadyNow() { return Clock::Get()->SteadyNow(); }

// The horizon is capped, not asserted: a long, fast stream reaches the limit from timing alone.
void WarnOnceAboutCappedHorizon(__int128 wanted) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    KLOG_WARNING << "Capped a prefetch horizon of "
                 << static_cast<int64_t>(std::min<__int128>(
                        wanted, std::numeric_limits<int64_t>::max()))
                 << " bytes at " << kMaxPrefetchHorizon << " bytes";
  }
}

}  // namespace

SequentialStream::SequentialStream(const StreamConfig& config)
    : config_(&config),
      tracker_(0, config.rings),
      prefetcher_(config.moving_average_latency_items),
      read_latency_(static_cast<size_t>(std::max<int64_t>(config.moving_average_latency_items, 1))) {
  KCHECK_AS(!config.region_sizes.empty(), "!region_sizes.empty()")
      << "PatternDetector configuration defines no region. Please contact support";
  smallest_region_size_ = *std::min_element(config.region_sizes.begin(), config.region_sizes.end());
  prefetch_interval_ms_ = config.prefetch_interval_high_frequency.count();
  interval_in_force_ms_ = 0;
  last_prefetch_decision_ns_ = StreamSteadyNow() - prefetch_interval_ms_ * kStreamNanosPerMilli;
  Reset(Range(0, 0));
}

bool SequentialStream::IsInWindow(const Range& range) const {
  const int64_t current = tracker_.current_position();
  return range.Begin() <= current + config_->window_size &&
         range.End() > current - config_->window_size;
}

bool SequentialStream::IsExpired(int64_t now_ns) const {
  return now_ns - last_access_ns_ > config_->drop_stream_after.count() * kStreamNanosPerMilli;
}

bool SequentialStream::IsExpired() const { return IsExpired(StreamSteadyNow()); }

void SequentialStream::RecordAccess(const Range& range) {
  RecordAccessAt(range, StreamSteadyNow());
}

void SequentialStream::RecordAccessAt(const Range& range, int64_t now_ns) {
  last_access_ns_ = now_ns;
  tracker_.MarkAccessed(range, last_access_ns_);
  AnalyzeHistory();
  if (analysis_result_ == AccessPattern::kRandom) {
    pattern_ = InitialPatternOf(range);
    return;
  }
  const auto value = static_cast<int32_t>(analysis_result_);
  if (value >= 0 && value <= 3) pattern_ = analysis_result_;
}

void SequentialStream::RecordRead(const Range& range, ReadLatencyFuture latency) {
  // The read's timer read the clock when the read began, a moment ago: one clock read less
  // per read.
  const int64_t started = latency.start_ns();
  RecordAccessAt(range, started > 0 ? started : StreamSteadyNow());
  // Taken at every read, not only at decisions: a stream that is not Sequential decides
  // nothing and would otherwise keep one future per read for as long as it lives. The
  // average sees the same values in the same order either way.
  DrainCompletedReads();
  pending_reads_.push_back(std::move(latency));
}

void SequentialStream::DrainCompletedReads() {
  // In order, up to the first read still in flight; a future without a read is dropped.
  while (!pending_reads_.empty()) {
    const ReadLatencyFuture& front = pending_reads_.front();
    if (front.valid()) {
      const int64_t latency = front.Get();
      if (latency < 0) break;
      read_latency_.Add(latency);
    }
    pending_reads_.pop_front();
  }
}

AccessPattern SequentialStream::InitialPatternOf(const Range& range) const {
  for (const InitialPatternRange& entry : config_->range_to_initial_pattern) {
    if (entry.range.Begin() <= range.Begin() && range.End() <= entry.range.End()) {
      return entry.pattern;
    }
  }
  return config_->default_pattern;
}

void SequentialStream::AnalyzeHistory() {
  const int64_t current = tracker_.current_position();
  const int64_t end = current + 1;
  if (end < next_analysis_position_) return;
  const int64_t tracked =
      end - std::max(current - tracker_.total_coverage() + 1, tracker_.start_position());
  const std::vector<int64_t>& sizes = config_->region_sizes;
  KCHECK_AS(sizes.size() <= kMaxStreamRegions, "region_sizes.size() <= kMaxRegions")
      << "PatternDetector configuration defines more than " << kMaxStreamRegions
      << " regions in its configuration (" << sizes.size() << "). Please contact support";

  // Newest first, back to back.
  std::array<Range, kMaxStreamRegions> regions;
  int64_t region_end = end;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int64_t begin = std::max<int64_t>(0, region_end - sizes[i]);
    regions[i] = Range(begin, region_end - begin);
    region_end = begin;
  }
  std::array<int64_t, kMaxStreamRegions> percents{};
  std::array<bool, kMaxStreamRegions> computed{};
  int32_t reported = -1;

  for (const PatternDetectionRule& rule : config_->rules) {
    KCHECK_AS(rule.percent_comparator != RuleComparator::kUnset, "rule.percent_comparator")
        << "PatternDetector Rule is missing a percent comparator. "
        << "Please contact support.";
    KCHECK_AS(rule.size_tracked_comparator != RuleComparator::kUnset,
              "rule.size_tracked_comparator")
        << "PatternDetector Rule is missing a tracked size comparator. "
        << "Please contact support.";
    const int32_t region = rule.region;
    KCHECK_AS(region >= 0 && static_cast<size_t>(region) < sizes.size(),
              "region < region_sizes.size()")
        << "PatternDetector Rule used region is outside of the available "
        << "regions " << region << "/" << sizes.size() << ". Please contact support.";
    KCHECK_AS(rule.size_tracked >= 0, "rule.size_tracked >= 0")
        << "PatternDetector Rule used tracked size that is smaller than zero("
        << rule.size_tracked << "). Please contact support.";

    const auto index = static_cast<size_t>(region);
    if (!computed[index]) {
      percents[index] = tracker_.AccessPercent(regions[index]);
      computed[index] = true;
      // Region 0 is reported only until another region is computed.
      if (reported < 1) reported = region;
    }
    if (Compare(rule.percent_comparator, percents[index], rule.percent) &&
        Compare(rule.size_tracked_comparator, tracked, rule.size_tracked)) {
      analysis_result_ = rule.pattern;
      next_analysis_position_ = end + sizes[index] / 2;
      access_percent_ = static_cast<int32_t>(percents[index]);
      analysis_range_ = regions[index];
      matched_rule_ = &rule;
      return;
    }
  }
  analysis_result_ = AccessPattern::kRandom;
  next_analysis_position_ = end + smallest_region_size_ / 2;
  matched_rule_ = nullptr;
  if (reported >= 0) {
    access_percent_ = static_cast<int32_t>(percents[static_cast<size_t>(reported)]);
    analysis_range_ = regions[static_cast<size_t>(reported)];
  } else {
    access_percent_ = -1;
  }
}

PrefetchOperation::Range SequentialStream::MaybePrefetch(int64_t file_size, int64_t max_horizon) {
  if (pattern_ != AccessPattern::kSequential) return {};
  // Decisions follow the reads: the access just recorded tells the time without another
  // reading of the clock.
  const int64_t now = last_access_ns_ != 0 ? last_access_ns_ : StreamSteadyNow();
  if (now - last_prefetch_decision_ns_ < prefetch_interval_ms_ * kStreamNanosPerMilli) return {};
  last_prefetch_decision_ns_ = now;
  DrainCompletedReads();
  prefetcher_.Reap(tracker_.current_position(), config_->window_size);
  if (read_latency_.count() == 0) {
    prefetcher_.SetHorizon(0);
  } else {
    CalculatePrefetchHorizon(max_horizon, now);
  }
  // From the reader's next byte on: a range that held the last byte just read would have the
  // cache fetch that object as a prefetch, and the read of it wait behind the whole batch.
  return prefetcher_.NextPrefetch(tracker_.current_position() + 1, file_size);
}

void SequentialStream::CalculatePrefetchHorizon(int64_t max_horizon, int64_t now_ns) {
  if (read_latency_.count() == 0) {
    throw std::runtime_error("No values in MovingAverage, can't use GetAverage()");
  }
  const int64_t prefetch_latency = prefetcher_.GetAveragePrefetchLatency();
  const int64_t read_latency = read_latency_.Mean();
  const int64_t current = tracker_.current_position();
  const int64_t history = config_->rate_calculation_used_history_size;
  const StreamProgressTracker::Rates rates = tracker_.GetRealAndEstimatedRatePerSecond(
      Range(current - history, history), read_latency, prefetch_latency);
  real_rate_ = rates.real_per_second;
  estimated_rate_ = rates.estimated_per_second;

  const int64_t latency_ms =
      std::min((prefetch_latency != 0 ? prefetch_latency : read_latency) / kStreamNanosPerMilli,
               static_cast<int64_t>(config_->max_prefetch_latency.count()));
  // 128 bits: a rate measured over a few nanoseconds is close to the int64 limit.
  __int128 horizon = (static_cast<__int128>(config_->prefetch_target_cache_duration.count()) +
                      latency_ms) *
                     estimated_rate_ / 1000;
  const double wanted_limit = static_cast<double>(current - tracker_.start_position() + 1) *
                              config_->prefetch_to_access_ratio_limit;
  // Clamped before the conversion, which is undefined beyond the int64 range.
  const __int128 limit = static_cast<__int128>(
      std::clamp(wanted_limit, 0.0, static_cast<double>(std::numeric_limits<int64_t>::max() / 2)));
  int64_t interval = config_->prefetch_interval.count();
  if (horizon >= limit) {
    horizon = limit;
    interval = config_->prefetch_interval_high_frequency.count();
  }
  if (horizon > kMaxPrefetchHorizon) {
    WarnOnceAboutCappedHorizon(horizon);
    horizon = kMaxPrefetchHorizon;
  }
  // Both rates and the prefetch latency grow with the queueing that a deep prefetch causes
  // itself, and the horizon with them: the owner's bound stops that loop. Held there, the
  // reader eats through it faster than the regular interval would refill it.
  if (horizon > max_horizon) {
    horizon = std::max<int64_t>(max_horizon, 0);
    interval = config_->prefetch_interval_high_frequency.count();
  }
  if (interval != prefetch_interval_ms_) {
    prefetch_interval_ms_ = interval;
    interval_in_force_ms_ = interval;
    last_prefetch_decision_ns_ = now_ns;
  }
  prefetcher_.SetHorizon(static_cast<int64_t>(std::max<__int128>(horizon, 0)));
}

void SequentialStream::Reset(const Range& range) {
  tracker_.Reset(range.Begin(), range.size());
  prefetcher_.Reset();
  read_latency_.Clear();
  pending_reads_.clear();
  next_analysis_position_ = range.End() + smallest_region_size_ / 2;
  const int64_t now = StreamSteadyNow();
  last_prefetch_decision_ns_ =
      now - prefetch_interval_ms_ * kStreamNanosPerMilli + interval_in_force_ms_ * kStreamNanosPerMilli;
  const int64_t high_frequency = config_->prefetch_interval_high_frequency.count();
  if (prefetch_interval_ms_ != high_frequency) {
    prefetch_interval_ms_ = high_frequency;
    interval_in_force_ms_ = high_frequency;
    last_prefetch_decision_ns_ = now;
  }
  real_rate_ = 0;
  estimated_rate_ = 0;
  access_percent_ = -1;
  matched_rule_ = nullptr;
  pattern_ = AccessPattern::kRandom;
  analysis_result_ = AccessPattern::kRandom;
  last_access_ns_ = 0;
}

void SequentialStream::AddPrefetchOperation(std::shared_ptr<PrefetchOperation> operation) {
  prefetcher_.AddOperation(std::move(operation));
}

nlohmann::json SequentialStream::ToJson() const {
  nlohmann::json json;
  if (last_access_ns_ != 0) {
    json["last_access_timestamp_ms"] = SteadyToRealtimeNanos(last_access_ns_) / kStreamNanosPerMilli;
    json["access_pattern"] = AccessPatternName(pattern_);
    json["start_offset"] = tracker_.start_position();
    json["tracked_bytes"] = tracker_.current_position() - tracker_.start_position() + 1;
    json["current_offset"] = tracker_.current_position();
    if (read_latency_.count() > 0) json["average_io_latency_ns"] = read_latency_.Mean();
    if (pattern_ == AccessPattern::kSequential && prefetcher_.GetHorizon() > 0) {
      json["prefetch_horizon"] = prefetcher_.GetHorizon();
      json["average_prefetch_latency_ns"] = prefetcher_.GetAveragePrefetchLatency();
      if (real_rate_ != 0) json["bytes_per_second"] = real_rate_;
      if (estimated_rate_ != 0) {
        json["estimated_consumer_demand_bytes_per_second"] = estimated_rate_;
      }
    }
  }
  if (access_percent_ >= 0) {
    nlohmann::json region;
    region["range_start"] = analysis_range_.Begin();
    region["range_bytes"] = analysis_range_.size();
    region["percent"] = access_percent_;
    json["analysis"]["access_percent"] = nlohmann::json::array({region});
  }
  if (matched_rule_ != nullptr) json["analysis"]["matched_rule"]["name"] = matched_rule_->name;
  return json;
}

}  // namespace kelvane
