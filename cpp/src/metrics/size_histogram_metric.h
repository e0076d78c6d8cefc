// A histogram of byte sizes with fixed bounds from 0 to 16 MiB. Owned by its declaring
// component; thread-safe like `HistogramMetric`.
#pragma once

#include "metrics/histogram_metric.h"

namespace kelvane {

class SizeHistogramMetric : public HistogramMetric {
 public:
  SizeHistogramMetric(std::string name, std::string help,
                      const MetricNoteFilters& note_filters = {});
  ~SizeHistogramMetric() override;

  // 0, 4 KiB, 32 KiB, 128 KiB, 256 KiB, 1 MiB, 2 MiB, 8 MiB, 16 MiB.
  static const std::vector<int64_t>& Bounds();
};

}  // namespace kelvane
