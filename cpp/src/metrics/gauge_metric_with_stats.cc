#include "metrics/gauge_metric_with_stats.h"

namespace kelvane {

GaugeMetricWithStats::GaugeMetricWithStats(std::string name, std::string help,
                                           const MetricNoteFilters& note_filters)
    : GaugeMetricWithStats(std::move(name), std::move(help), metrics::MetricDescription::NO_UNIT,
                           note_filters) {}

GaugeMetricWithStats::GaugeMetricWithStats(std::string name, std::string help, MetricUnit unit,
                                           const MetricNoteFilters& note_filters)
    : GaugeMetric(Publication::kByKind, std::move(name), std::move(help), unit, note_filters) {
  MakeVisibleToReaders();
}

GaugeMetricWithStats::~GaugeMetricWithStats() { UnregisterAndWaitForReaders(); }

std::vector<std::pair<std::string, std::string>> GaugeMetricWithStats::ToKeyValueText() const {
  return {{name(), std::to_string(Get())}, {name() + "_max", std::to_string(GetMax())}};
}

std::vector<MetricHtmlRow> GaugeMetricWithStats::ToKeyValueHtml() const {
  int64_t value = Get();
  int64_t max = GetMax();
  return {MetricHtmlRow{value == 0, name(), std::to_string(value)},
          MetricHtmlRow{max == 0, name() + "_max", std::to_string(max)}};
}

void GaugeMetricWithStats::Reset() {
  if (!MetricsEnabled()) return;
  max_.store(Get());
}

void GaugeMetricWithStats::Set(int64_t value) {
  if (!MetricsEnabled()) return;
  value_.exchange(value);
  RaiseMax(value);
}

void GaugeMetricWithStats::IncrementBy(int64_t n) {
  if (!MetricsEnabled()) return;
  int64_t before = value_.fetch_add(n);
  RaiseMax(static_cast<int64_t>(static_cast<uint64_t>(before) + static_cast<uint64_t>(n)));
}

void GaugeMetricWithStats::RaiseMax(int64_t value) {
  int64_t max = max_.load();
  while (max < value && !max_.compare_exchange_weak(max, value)) {
  }
}

}  // namespace kelvane
