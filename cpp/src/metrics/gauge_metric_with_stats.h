// A gauge that also keeps its maximum since construction or the last reset. Owned by its
// declaring component. All methods are thread-safe and lock-free.
//
// Gauges counted up and down by many threads at high rates (open file handles, requests in
// flight) must not make every update fight over one cache line. So the value is kept as a
// high-water part `value_`, which only rises when the value would pass it, and a striped pool
// of `slack_`: the units the value lies below it. The value is `value_` minus the pool. A
// decrement puts its units into the calling thread's cell of the pool; an increment takes
// them back out, its own cell first, and raises `value_` (and with it the maximum) only by
// what the whole pool could not give. While the value stays below its peak, updates touch
// the calling thread's cell only.
//
// What readers see: a value that counts every update finished before the read began (those
// racing with the read may or may not be in it, as with any striped counter); never above
// the maximum, which is raised before the high-water part. The maximum rises exactly when
// the value goes past its earlier peak and can pass that peak only by decrements racing with
// the increment that raised it (their units land in cells it had already found empty). The
// base's IncrementBy, called through a GaugeMetric, is the one way past the maximum.
#pragma once

#include <atomic>
#include <cstdint>

#include "metrics/gauge_metric.h"
#include "threads/striped_counter.h"

namespace kelvane {

class GaugeMetricWithStats : public GaugeMetric {
 public:
  GaugeMetricWithStats(std::string name, std::string help,
                       const MetricNoteFilters& note_filters = {});
  GaugeMetricWithStats(std::string name, std::string help, MetricUnit unit,
                       const MetricNoteFilters& note_filters = {});
  ~GaugeMetricWithStats() override;

  // Rows (name, value) and (name + "_max", maximum); streams send the value only.
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // The maximum becomes the current value.
  void Reset() override;

  // Updates do nothing while metrics are disabled. The base's IncrementBy and DecrementBy,
  // called through a GaugeMetric, move the high-water part and leave the maximum alone.
  void Set(int64_t value) override;
  virtual void Increment() { IncrementBy(1); }
  virtual void IncrementBy(int64_t n);
  // A negative `n` is an increment.
  void DecrementBy(int64_t n);
  void UpdateMax(int64_t value) {
    if (MetricsEnabled()) RaiseMax(value);
  }
  // The high-water part less the pool.
  int64_t Get() const override;
  int64_t GetMax() const { return max_.load(); }

 private:
  void RaiseMax(int64_t value);
  // Empties the pool into nothing; returns what it held.
  int64_t DrainSlack();

  std::atomic<int64_t> max_{0};
  // Units the value lies below value_; only DecrementBy fills it (see the file comment).
  StripedCounter slack_;
};

}  // namespace kelvane
