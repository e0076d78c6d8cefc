#include "metrics/gauge_metric_with_stats.h"

#include <limits>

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

void GaugeMetricWithStats::GetData(metrics::MetricStream* stream) const {
  AddSample(stream)->set_double_value(static_cast<double>(Get()));
}

std::vector<MetricNote> GaugeMetricWithStats::EvaluateNoteFilters() const {
  return EvaluateValueNoteFilters(static_cast<uint64_t>(Get()));
}

int64_t GaugeMetricWithStats::DrainSlack() {
  return slack_.TakeUpTo(std::numeric_limits<int64_t>::max());
}

void GaugeMetricWithStats::Reset() {
  if (!MetricsEnabled()) return;
  // The slack goes into the high-water part first, so that increments after the reset find
  // none and raise the new maximum.
  const int64_t drained = DrainSlack();
  max_.store(value_.fetch_sub(drained) - drained);
}

void GaugeMetricWithStats::Set(int64_t value) {
  if (!MetricsEnabled()) return;
  DrainSlack();
  value_.exchange(value);
  RaiseMax(value);
}

void GaugeMetricWithStats::IncrementBy(int64_t n) {
  if (!MetricsEnabled()) return;
  if (n < 0) {
    // The one amount without a positive counterpart lowers the high-water part directly.
    if (n == std::numeric_limits<int64_t>::min()) {
      value_.fetch_add(n);
    } else {
      DecrementBy(-n);
    }
    return;
  }
  if (n == 0) return;
  const int64_t rest = n - slack_.TakeUpTo(n);
  if (rest == 0) return;
  // The value passes the high-water part: a new peak.
  const int64_t before = value_.fetch_add(rest);
  RaiseMax(static_cast<int64_t>(static_cast<uint64_t>(before) + static_cast<uint64_t>(rest)));
}

void GaugeMetricWithStats::DecrementBy(int64_t n) {
  if (!MetricsEnabled()) return;
  if (n < 0) {
    IncrementBy(static_cast<int64_t>(0ULL - static_cast<uint64_t>(n)));
    return;
  }
  slack_.IncrementBy(n);
}

void GaugeMetricWithStats::RaiseMax(int64_t value) {
  int64_t max = max_.load();
  while (max < value && !max_.compare_exchange_weak(max, value)) {
  }
}

}  // namespace kelvane
