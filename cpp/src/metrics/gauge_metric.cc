/*
 * Reports one atomic value as text, HTML and samples through the virtual Get(), so a derived kind
 * that computes its value differently can reuse these methods. It also declares the process-wide
 * clock gauge.
 */
#include "metrics/gauge_metric.h"

namespace kelvane {

// The function-local static is built by the first caller, so static initialisers elsewhere may
// call this before this file's own have run.
GaugeMetric& CoarseClockMetric() {
  // Never destroyed, like the registry it lives in.
  static GaugeMetric* const metric = new GaugeMetric(
      "/time/coarse_clock", "Time uses a coarse clock for ms and s time requests.");
  return *metric;
}

namespace {
// Registers the gauge at load, with the other static metrics.
[[maybe_unused]] GaugeMetric& coarse_clock_declared = CoarseClockMetric();
}  // namespace

GaugeMetric::GaugeMetric(std::string name, std::string help, const MetricNoteFilters& note_filters)
    : GaugeMetric(std::move(name), std::move(help), metrics::MetricDescription::NO_UNIT,
                  note_filters) {}

GaugeMetric::GaugeMetric(std::string name, std::string help, MetricUnit unit,
                         const MetricNoteFilters& note_filters)
    : GaugeMetric(Publication::kByKind, std::move(name), std::move(help), unit, note_filters) {
  // Readers may call virtual methods from here on, while a derived object would still be
  // incomplete; derived kinds therefore use the protected constructor and publish in their own
  // body.
  MakeVisibleToReaders();
}

GaugeMetric::GaugeMetric(Publication publication, std::string name, std::string help,
                         MetricUnit unit, const MetricNoteFilters& note_filters)
    : Metric(std::move(name), std::move(help), metrics::MetricDescription::GAUGE, unit,
             note_filters, publication) {}

GaugeMetric::~GaugeMetric() { UnregisterAndWaitForReaders(); }

std::vector<std::pair<std::string, std::string>> GaugeMetric::ToKeyValueText() const {
  return {{name(), std::to_string(Get())}};
}

std::vector<MetricHtmlRow> GaugeMetric::ToKeyValueHtml() const {
  // One reading serves both the flag and the text, which could otherwise disagree.
  int64_t value = Get();
  return {MetricHtmlRow{value == 0, name(), std::to_string(value)}};
}

void GaugeMetric::GetData(metrics::MetricStream* stream) const {
  AddSample(stream)->set_double_value(static_cast<double>(Get()));
}

std::vector<MetricNote> GaugeMetric::EvaluateNoteFilters() const {
  // Negative values reach the filters as their two's-complement unsigned value.
  return EvaluateValueNoteFilters(static_cast<uint64_t>(Get()));
}

}  // namespace kelvane
