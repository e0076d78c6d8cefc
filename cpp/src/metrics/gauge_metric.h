// A gauge: one signed 64-bit value that is set, raised and lowered atomically. Owned by its
// declaring component. All methods are thread-safe and lock-free.
#pragma once

#include <atomic>
#include <cstdint>

#include "metrics/metric.h"

namespace kelvane {

class GaugeMetric : public Metric {
 public:
  GaugeMetric(std::string name, std::string help, const MetricNoteFilters& note_filters = {});
  GaugeMetric(std::string name, std::string help, MetricUnit unit,
              const MetricNoteFilters& note_filters = {});
  ~GaugeMetric() override;

  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  void GetData(metrics::MetricStream* stream) const override;
  std::vector<MetricNote> EvaluateNoteFilters() const override;

  // Updates do nothing while metrics are disabled.
  virtual void Set(int64_t value) {
    if (MetricsEnabled()) value_.exchange(value);
  }
  void IncrementBy(int64_t n) {
    if (MetricsEnabled()) value_.fetch_add(n);
  }
  // A result below zero stands.
  void DecrementBy(int64_t n) {
    if (MetricsEnabled()) value_.fetch_sub(n);
  }
  // Virtual: a kind built on the gauge may keep part of its value outside `value_`.
  virtual int64_t Get() const { return value_.load(); }

 protected:
  // For kinds built on the gauge: they make the metric visible themselves.
  GaugeMetric(Publication publication, std::string name, std::string help, MetricUnit unit,
              const MetricNoteFilters& note_filters);

  std::atomic<int64_t> value_{0};
};

// The process-wide gauge "/time/coarse_clock": 1 while the process clock uses coarse readings.
// Declared at load; the metrics status page sets it.
GaugeMetric& CoarseClockMetric();

}  // namespace kelvane
