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

int64_t GaugeMetricWithStats::Get() const {
  // The pool is summed cell by cell while updates go on: an increment taking from a cell
  // already summed and a decrement filling one not yet summed count the same unit twice, and
  // the sum shows a value below any the gauge had, below zero near zero. Such a value is
  // looked at again; one that stays below zero is the gauge's own (more decrements than
  // increments, or a negative Set).
  constexpr int kLooks = 8;
  int64_t value = 0;
  for (int look = 0; look < kLooks; ++look) {
    const int64_t high_water = value_.load();
    value = high_water - slack_.Sum();
    if (value >= 0 || high_water < 0) break;
  }
  return value;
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
  // An increment that passed the old maximum while this ran is not lost.
  RaiseMax(value_.load());
}

void GaugeMetricWithStats::Set(int64_t value) {
  if (!MetricsEnabled()) return;
  DrainSlack();
  // The maximum first: a reader never sees a value above it.
  RaiseMax(value);
  value_.exchange(value);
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
  // The value passes the high-water part: a new peak. The maximum is raised before the
  // high-water part shows it, so that a reader never sees a value above the maximum.
  int64_t before = value_.load();
  while (true) {
    const int64_t after =
        static_cast<int64_t>(static_cast<uint64_t>(before) + static_cast<uint64_t>(rest));
    RaiseMax(after);
    if (value_.compare_exchange_weak(before, after)) return;
  }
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
