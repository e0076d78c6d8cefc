/*
 * Looks up one metric by its path in a registry snapshot and turns it into a plain number or text
 * for a test to compare. The concrete metric class is found by dynamic_cast, so a metric of
 * another kind is treated like an absent one by the numeric readers. Those report a test failure
 * and return -1, whereas the text reader returns a marker and leaves the judgement to its caller.
 */
#include "testing/metric_values.h"

#include <gtest/gtest.h>

#include "metrics/callback_metric.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/qualified_metric.h"

namespace kelvane::testing {
namespace {

// `T` is the metric class the caller expects. `read` runs while the snapshot is still in scope,
// and its result is returned by value, so no metric pointer leaves this function.
template <typename T, typename F>
int64_t Read(const std::string& path, F read) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetric(path);
  auto it = snapshot.find(path);
  const T* metric = it == snapshot.end() ? nullptr : dynamic_cast<const T*>(it->second);
  if (metric == nullptr) {
    ADD_FAILURE() << "no metric of the expected kind at " << path;
    return -1;
  }
  return read(*metric);
}

}  // namespace

int64_t MetricValue(const std::string& path) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetric(path);
  auto it = snapshot.find(path);
  if (it != snapshot.end()) {
    if (auto* gauge = dynamic_cast<const GaugeMetric*>(it->second)) return gauge->Get();
    if (auto* counter = dynamic_cast<const CounterMetric*>(it->second)) return counter->Get();
    if (auto* callback = dynamic_cast<const CallbackMetric*>(it->second)) {
      metrics::MetricStream stream;
      callback->GetData(&stream);
      // A callback metric counts as a number only if it yields exactly one sample with a double
      // value; otherwise control falls through to the failure below. The cast drops the fraction,
      // so 2.9 reads as 2.
      if (stream.sample_size() == 1 && stream.sample(0).has_double_value()) {
        return static_cast<int64_t>(stream.sample(0).double_value());
      }
    }
  }
  ADD_FAILURE() << "no gauge or counter at " << path;
  return -1;
}

int64_t HistogramCount(const std::string& path) {
  return Read<HistogramMetric>(path, [](const HistogramMetric& histogram) {
    int64_t count = 0;
    // The total is built from the buckets, one per entry of bounds(): counts of 2, 0 and 3 give 5.
    for (size_t i = 0; i < histogram.bounds().size(); ++i) count += histogram.GetBucketCount(i);
    return count;
  });
}

int64_t HistogramSum(const std::string& path) {
  return Read<HistogramMetric>(path,
                               [](const HistogramMetric& histogram) { return histogram.GetSum(); });
}

std::string MetricText(const std::string& path) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetric(path);
  auto it = snapshot.find(path);
  if (it == snapshot.end()) return "<missing>";
  auto rows = it->second->ToKeyValueText();
  // Each row is a key and a value; only the value of the first row is returned.
  return rows.empty() ? "" : rows[0].second;
}

int64_t QualifiedValue(const std::string& path, const std::string& qualifier) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetric(path);
  auto it = snapshot.find(path);
  const auto* metric = it == snapshot.end()
                           ? nullptr
                           : dynamic_cast<const DynamicQualifiedCounterMetric*>(it->second);
  if (metric == nullptr) {
    ADD_FAILURE() << "no qualified counter at " << path;
    return -1;
  }
  return metric->Get(qualifier);
}

}  // namespace kelvane::testing
