// A monotone counter kept in a striped counter, so that updates from many threads cost one
// uncontended compare-and-swap. Owned by its declaring component. All methods are
// thread-safe; readings are exact only while no update runs.
#pragma once

#include <cstdint>

#include "metrics/metric.h"
#include "threads/striped_counter.h"

namespace kelvane {

class CounterMetric : public Metric {
 public:
  CounterMetric(std::string name, std::string help, const MetricNoteFilters& note_filters = {});
  CounterMetric(std::string name, std::string help, MetricUnit unit,
                const MetricNoteFilters& note_filters = {});
  ~CounterMetric() override;

  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  void GetData(metrics::MetricStream* stream) const override;
  // Subtracts the current sum; increments that race with it survive.
  void Reset() override;
  std::vector<MetricNote> EvaluateNoteFilters() const override;

  // Updates do nothing while metrics are disabled.
  virtual void Increment() {
    if (MetricsEnabled()) value_.IncrementBy(1);
  }
  void IncrementBy(int64_t n) {
    if (MetricsEnabled()) value_.IncrementBy(n);
  }
  int64_t Get() const { return value_.Sum(); }

 private:
  ThreadOwnedStripedCounter value_;
};

}  // namespace kelvane
