// A metric whose value is one text, exported only once it has been set. Owned by its
// declaring component. All methods are thread-safe: each holds the metric's own mutex.
#pragma once

#include <cstddef>
#include <string>

#include "metrics/metric.h"
#include "threads/mutex.h"

namespace kelvane {

class StringMetric : public Metric {
 public:
  StringMetric(std::string name, std::string help);
  ~StringMetric() override;

  // A row with the value, also when never set.
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override;
  // The value HTML-escaped inside a pre element.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // One sample once set, else none.
  void GetData(metrics::MetricStream* stream) const override;

  // The current text ("" when never set).
  std::string Get() const;
  // Both keep working while metrics are disabled.
  void Set(const std::string& text);
  void Append(const std::string& text);
  // Appends, then keeps only the last `max_lines` lines (a line ends with '\n'; an
  // unterminated tail counts as one), so that a log-like value stays bounded.
  void AppendKeepingLastLines(const std::string& text, size_t max_lines);

 private:
  mutable Mutex mutex_;
  bool is_set_ = false;  // guarded by mutex_
  std::string value_;    // guarded by mutex_
};

}  // namespace kelvane
