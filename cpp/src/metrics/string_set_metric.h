// A metric holding a growing set of texts (byte order). Owned by its declaring component.
// All methods are thread-safe: each holds the metric's own mutex.
#pragma once

#include <set>

#include "metrics/metric.h"
#include "threads/mutex.h"

namespace kelvane {

class StringSetMetric : public Metric {
 public:
  StringSetMetric(std::string name, std::string help);
  ~StringSetMetric() override;

  // The texts joined with ",".
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override;
  // The texts HTML-escaped and joined with ",\n" inside a pre element.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // One sample with the texts joined by ", " when the set is not empty, else none.
  void GetData(metrics::MetricStream* stream) const override;

  // A text already present is kept once. Keeps working while metrics are disabled.
  void Insert(const std::string& text);

 private:
  std::string JoinUnmutexed(const char* separator, bool escape) const;

  mutable Mutex mutex_;
  std::set<std::string> values_;  // guarded by mutex_
};

}  // namespace kelvane
