// `StripedCounterArrayMetric`: a counter array metric (N counts named by fixed keys, one
// sample per cell, shown like `CounterArrayMetric`) whose cells are striped counters, for
// counts that many threads raise on every operation: an update touches only the calling
// thread's cache line. `StripedGaugeArrayMetric` is the same as a gauge (cells go up and
// down). Owned by its declaring component (mostly static objects). All methods are
// thread-safe and take no lock; readings are exact only while no update runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/html_escape.h"
#include "metrics/keyed_count_rows.h"
#include "metrics/metric.h"
#include "threads/striped_counter.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

template <size_t N>
class StripedCounterArrayMetric : public Metric {
 public:
  // `keys` point to static texts, one per cell.
  StripedCounterArrayMetric(std::string name, std::string help,
                            const std::array<const char*, N>& keys, MetricNoteFilters filters = {})
      : StripedCounterArrayMetric(std::move(name), std::move(help),
                                  metrics::MetricDescription::COUNTER, keys, filters) {}
  ~StripedCounterArrayMetric() override { UnregisterAndWaitForReaders(); }

  // Updates do nothing while metrics are disabled; an index outside 0..N-1 is fatal even then.
  void Increment(int key) { IncrementBy(key, 1); }
  void IncrementBy(int key, int32_t n) {
    CheckKey(key);
    if (MetricsEnabled()) values_[static_cast<size_t>(key)].IncrementBy(n);
  }
  // Subtracts what each cell holds now; increments that race with it survive.
  void Reset() override {
    if (!MetricsEnabled()) return;
    for (StripedCounter& cell : values_) cell.DecrementBy(cell.Sum());
  }

  // The count of cell `key`; an index outside 0..N-1 is fatal.
  int64_t Get(int key) const {
    CheckKey(key);
    return values_[static_cast<size_t>(key)].Sum();
  }

  // (name, "key=count " per cell, zero cells included).
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override {
    std::string text;
    for (size_t i = 0; i < N; ++i) AppendCountText(keys_[i], values_[i].Sum(), &text);
    return {{name(), text}};
  }
  // One row with a table of the non-zero cells.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override {
    std::string rows;
    for (size_t i = 0; i < N; ++i) {
      const int64_t value = values_[i].Sum();
      if (value != 0) AppendCountHtmlRow("key=" + HtmlEscape(keys_[i]), value, &rows);
    }
    return {CountTableRow(name(), rows)};
  }
  // One sample per cell, qualified by the bare key name.
  void GetData(metrics::MetricStream* stream) const override {
    const int64_t millis = Clock::Get()->GetRealtimeCoarseMillis();
    for (size_t i = 0; i < N; ++i) {
      AddCountSample(stream, values_[i].Sum(), millis)->add_qualifier(keys_[i]);
    }
  }
  // Every filter asked for every cell, with the key name as qualifier: filter order first,
  // then cell order.
  std::vector<MetricNote> EvaluateNoteFilters() const override {
    std::vector<MetricNote> notes;
    for (const auto& filter : note_filters()) {
      for (size_t i = 0; i < N; ++i) {
        MetricNote note = filter->GetNote(static_cast<uint64_t>(values_[i].Sum()), keys_[i]);
        if (note.severity >= 0) notes.push_back(std::move(note));
      }
    }
    return notes;
  }

 protected:
  StripedCounterArrayMetric(std::string name, std::string help, MetricValueType value_type,
                            const std::array<const char*, N>& keys, MetricNoteFilters filters)
      : Metric(std::move(name), std::move(help), value_type, metrics::MetricDescription::NO_UNIT,
               filters, Publication::kByKind),
        keys_(keys) {
    MakeVisibleToReaders();
  }

 private:
  static void CheckKey(int key) {
    constexpr int S = static_cast<int>(N);
    KCHECK(key >= 0 && key < S) << "key out of range: " << key << " for array metric of size " << S;
  }

  const std::array<const char*, N> keys_;
  std::array<ThreadOwnedStripedCounter, N> values_;
};

template <size_t N>
class StripedGaugeArrayMetric : public StripedCounterArrayMetric<N> {
 public:
  StripedGaugeArrayMetric(std::string name, std::string help,
                          const std::array<const char*, N>& keys, MetricNoteFilters filters = {})
      : StripedCounterArrayMetric<N>(std::move(name), std::move(help),
                                     metrics::MetricDescription::GAUGE, keys,
                                     std::move(filters)) {}
  ~StripedGaugeArrayMetric() override = default;
};

}  // namespace kelvane
