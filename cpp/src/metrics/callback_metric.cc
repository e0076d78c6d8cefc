/*
 * Serves metric readings from a user function: GetData runs it and completes the sample, the text
 * form formats that sample, and the HTML form wraps the text, so each reading costs one callback
 * run.
 */
#include "metrics/callback_metric.h"

#include "base/html_escape.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

CallbackMetric::CallbackMetric(std::string name, std::string help, Callback cb)
    : Metric(std::move(name), std::move(help), metrics::MetricDescription::GAUGE,
             metrics::MetricDescription::NO_UNIT, {}, Publication::kByKind),
      cb_(std::move(cb)) {
  KCHECK(cb_);
  MakeVisibleToReaders();
}

// Done here, not left to the base class: cb_ is destroyed before the base part, and a reader may
// still be running it.
CallbackMetric::~CallbackMetric() { UnregisterAndWaitForReaders(); }

std::vector<std::pair<std::string, std::string>> CallbackMetric::ToKeyValueText() const {
  metrics::MetricStream scratch;
  GetData(&scratch);
  const metrics::ValueSample& sample = scratch.sample(0);
  if (sample.has_double_value()) return {{name(), std::to_string(sample.double_value())}};
  if (sample.has_text_value()) return {{name(), sample.text_value()}};
  return {};
}

std::vector<MetricHtmlRow> CallbackMetric::ToKeyValueHtml() const {
  std::vector<MetricHtmlRow> rows;
  for (auto& [row_name, value] : ToKeyValueText()) {
    // Only an empty text sets the flag; a double of 0 arrives as "0.000000" and does not.
    rows.push_back(MetricHtmlRow{value.empty(), row_name, HtmlEscape(value)});
  }
  return rows;
}

void CallbackMetric::GetData(metrics::MetricStream* stream) const {
  metrics::ValueSample* sample = stream->add_sample();
  *sample = cb_();
  if (!sample->has_timestamp_millis()) {
    sample->set_timestamp_millis(Clock::Get()->GetRealtimeCoarseMillis());
  }
}

}  // namespace kelvane
