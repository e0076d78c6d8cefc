// Array metrics: a fixed family of N counts, each a lock-free cell addressed by an index
// 0..N-1 and named by a fixed key ("random=5"), one sample per cell. `CounterArrayMetric` is
// the base; `GaugeArrayMetric` differs only in its value type. Owned by their declaring
// component (mostly static objects). All methods are thread-safe and take no lock; a reading
// across cells is not one atomic snapshot. `CellAlignment` 64 gives every cell a cache line
// of its own, for cells that different threads update at high rates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/html_escape.h"
#include "metrics/keyed_count_rows.h"
#include "metrics/metric.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

template <size_t N, size_t CellAlignment = alignof(std::atomic<int64_t>)>
class CounterArrayMetric : public Metric {
 public:
  // `keys` point to static texts, one per cell; the metric owns `filters`.
  CounterArrayMetric(std::string name, std::string help, const std::array<const char*, N>& keys,
                     MetricNoteFilters filters = {})
      : CounterArrayMetric(std::move(name), std::move(help), metrics::MetricDescription::COUNTER,
                           keys, filters) {}
  ~CounterArrayMetric() override { UnregisterAndWaitForReaders(); }

  // Updates do nothing while metrics are disabled; an index outside 0..N-1 is fatal even then.
  virtual void Increment(int key) { IncrementBy(key, 1); }
  virtual void IncrementBy(int key, int32_t n) {
    constexpr int S = static_cast<int>(N);
    KCHECK(key >= 0 && key < S) << "key out of range: " << key << " for array metric of size " << S;
    if (MetricsEnabled()) values_[key].value.fetch_add(n);
  }
  // Zeroes every cell.
  void Reset() override {
    if (!MetricsEnabled()) return;
    for (auto& cell : values_) cell.value.exchange(0);
  }

  // The count of cell `key`; an index outside 0..N-1 is fatal.
  int64_t Get(int key) const {
    constexpr int S = static_cast<int>(N);
    KCHECK(key >= 0 && key < S) << "key out of range: " << key << " for array metric of size " << S;
    return values_[key].value.load();
  }

  // (name, "key=count " per cell, zero cells included).
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override {
    std::string text;
    for (size_t i = 0; i < N; ++i) AppendCountText(keys_[i], values_[i].value.load(), &text);
    return {{name(), text}};
  }
  // One row with a table of the non-zero cells.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override {
    std::string rows;
    for (size_t i = 0; i < N; ++i) {
      int64_t value = values_[i].value.load();
      if (value != 0) AppendCountHtmlRow("key=" + HtmlEscape(keys_[i]), value, &rows);
    }
    return {CountTableRow(name(), rows)};
  }
  // One sample per cell, qualified by the bare key name.
  void GetData(metrics::MetricStream* stream) const override {
    int64_t millis = Clock::Get()->GetRealtimeCoarseMillis();
    for (size_t i = 0; i < N; ++i) {
      AddCountSample(stream, values_[i].value.load(), millis)->add_qualifier(keys_[i]);
    }
  }
  // Every filter asked for every cell, with the key name as qualifier: filter order first,
  // then cell order.
  std::vector<MetricNote> EvaluateNoteFilters() const override {
    std::vector<MetricNote> notes;
    for (const auto& filter : note_filters()) {
      for (size_t i = 0; i < N; ++i) {
        uint64_t value = static_cast<uint64_t>(values_[i].value.load());
        MetricNote note = filter->GetNote(value, keys_[i]);
        if (note.severity >= 0) notes.push_back(std::move(note));
      }
    }
    return notes;
  }

 protected:
  CounterArrayMetric(std::string name, std::string help, MetricValueType value_type,
                     const std::array<const char*, N>& keys, const MetricNoteFilters& filters)
      : Metric(std::move(name), std::move(help), value_type, metrics::MetricDescription::NO_UNIT,
               filters, Publication::kByKind),
        keys_(keys) {
    MakeVisibleToReaders();
  }

 private:
  struct alignas(CellAlignment) Cell {
    std::atomic<int64_t> value{0};
  };

  const std::array<const char*, N> keys_;
  std::array<Cell, N> values_{};
};

template <size_t N, size_t CellAlignment = alignof(std::atomic<int64_t>)>
class GaugeArrayMetric : public CounterArrayMetric<N, CellAlignment> {
 public:
  GaugeArrayMetric(std::string name, std::string help, const std::array<const char*, N>& keys,
                   MetricNoteFilters filters = {})
      : CounterArrayMetric<N, CellAlignment>(std::move(name), std::move(help),
                                             metrics::MetricDescription::GAUGE, keys, filters) {}
  ~GaugeArrayMetric() override = default;
};

}  // namespace kelvane
