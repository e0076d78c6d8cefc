// A gauge whose sample a callback produces each time the metric is read. Owned by its
// declaring component. The callback runs on the reading thread without any lock of the
// metric and must be safe to call from any thread.
#pragma once

#include <functional>

#include "metrics/metric.h"

namespace kelvane {

class CallbackMetric : public Metric {
 public:
  using Callback = std::function<metrics::ValueSample()>;

  // An empty callback is a fatal assertion.
  CallbackMetric(std::string name, std::string help, Callback cb);
  ~CallbackMetric() override;

  // From one run of the callback: the double value with six decimals, else the text, else
  // no row.
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // A copy of the callback's sample, stamped when it carries no timestamp.
  void GetData(metrics::MetricStream* stream) const override;

 private:
  const Callback cb_;
};

}  // namespace kelvane
