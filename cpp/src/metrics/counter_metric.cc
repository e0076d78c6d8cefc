/*
 * Reports the sum of a striped counter as text, HTML and samples, and offers it to the note
 * filters; each reading sums the stripes anew.
 */
#include "metrics/counter_metric.h"

namespace kelvane {

CounterMetric::CounterMetric(std::string name, std::string help,
                             const MetricNoteFilters& note_filters)
    : CounterMetric(std::move(name), std::move(help), metrics::MetricDescription::NO_UNIT,
                    note_filters) {}

CounterMetric::CounterMetric(std::string name, std::string help, MetricUnit unit,
                             const MetricNoteFilters& note_filters)
    : Metric(std::move(name), std::move(help), metrics::MetricDescription::COUNTER, unit,
             note_filters, Publication::kByKind) {
  MakeVisibleToReaders();
}

CounterMetric::~CounterMetric() { UnregisterAndWaitForReaders(); }

std::vector<std::pair<std::string, std::string>> CounterMetric::ToKeyValueText() const {
  return {{name(), std::to_string(Get())}};
}

std::vector<MetricHtmlRow> CounterMetric::ToKeyValueHtml() const {
  // Read once, so that the zero flag and the text agree while other threads increment.
  int64_t value = Get();
  return {MetricHtmlRow{value == 0, name(), std::to_string(value)}};
}

void CounterMetric::GetData(metrics::MetricStream* stream) const {
  // A double holds counts exactly up to 2^53; larger ones may be rounded.
  AddSample(stream)->set_double_value(static_cast<double>(Get()));
}

void CounterMetric::Reset() {
  if (!MetricsEnabled()) return;
  // With a sum of 100 and 5 more added before the subtraction, 5 remain; storing zero would lose
  // them.
  value_.DecrementBy(value_.Sum());
}

std::vector<MetricNote> CounterMetric::EvaluateNoteFilters() const {
  return EvaluateValueNoteFilters(static_cast<uint64_t>(Get()));
}

}  // namespace kelvane
