/*
 * Gives the histogram base its fixed byte bounds, and ties the metric's visibility to readers to
 * its lifetime.
 */
#include "metrics/size_histogram_metric.h"

namespace kelvane {

const std::vector<int64_t>& SizeHistogramMetric::Bounds() {
  // Built on first use, so static metrics in other units can rely on it, and never deleted, so it
  // outlasts static destruction.
  static const std::vector<int64_t>* const bounds = new std::vector<int64_t>{
      0, 4096, 32768, 131072, 262144, 1048576, 2097152, 8388608, 16777216};
  return *bounds;
}

SizeHistogramMetric::SizeHistogramMetric(std::string name, std::string help,
                                         const MetricNoteFilters& note_filters)
    : HistogramMetric(Publication::kByKind, std::move(name), std::move(help),
                      metrics::MetricDescription::BYTES, Bounds(), note_filters) {
  MakeVisibleToReaders();
}

SizeHistogramMetric::~SizeHistogramMetric() { UnregisterAndWaitForReaders(); }

}  // namespace kelvane
