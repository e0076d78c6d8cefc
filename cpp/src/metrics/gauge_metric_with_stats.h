// A gauge that also keeps its maximum since construction or the last reset. Owned by its
// declaring component. All methods are thread-safe and lock-free; a concurrent larger value
// always wins the maximum.
#pragma once

#include <atomic>
#include <cstdint>

#include "metrics/gauge_metric.h"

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
  // called through a GaugeMetric, leave the maximum alone.
  void Set(int64_t value) override;
  virtual void Increment() { IncrementBy(1); }
  virtual void IncrementBy(int64_t n);
  void UpdateMax(int64_t value) {
    if (MetricsEnabled()) RaiseMax(value);
  }
  int64_t GetMax() const { return max_.load(); }

 private:
  void RaiseMax(int64_t value);

  std::atomic<int64_t> max_{0};
};

}  // namespace kelvane
