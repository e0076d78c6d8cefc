// Map metrics: a family of counts keyed by N labelled components ("pool:default=3"), one
// sample per entry. `CounterMapMetric` is the base; `GaugeMapMetric` differs in its value type
// and in that Reset keeps the keys. Owned by their declaring component (mostly static
// objects). All methods are thread-safe: each takes the metric's own mutex, a leaf lock,
// except the updates through a `Cell`, which are single atomic additions.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/html_escape.h"
#include "metrics/keyed_count_rows.h"
#include "metrics/metric.h"
#include "metrics/prometheus_label_name.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace kelvane {

template <typename K, size_t N>
class CounterMapMetric : public Metric {
 public:
  using Key = std::array<K, N>;
  // The count of one key, for callers that update it on a hot path.
  using Cell = std::shared_ptr<std::atomic<int64_t>>;

  // `label_names` point to static texts. A label name with '_', '/' or ':' is fatal.
  CounterMapMetric(std::string name, std::string help, MetricValueType value_type, MetricUnit unit,
                   const std::array<const char*, N>& label_names)
      : Metric(std::move(name), std::move(help), value_type, unit, {}, Publication::kByKind),
        label_names_(label_names) {
    for (const char* label : label_names_) ValidatePrometheusLabelName(label);
    MakeVisibleToReaders();
  }
  ~CounterMapMetric() override { UnregisterAndWaitForReaders(); }

  // Updates do nothing while metrics are disabled; a new key is inserted with the amount.
  virtual void Increment(const Key& key) { IncrementBy(key, 1); }
  virtual void IncrementBy(const Key& key, int32_t n) {
    if (!MetricsEnabled()) return;
    MutexLock lock(&mutex_);
    FindOrInsertUnmutexed(key)->fetch_add(n);
  }
  void Set(const Key& key, int64_t value) {
    if (!MetricsEnabled()) return;
    MutexLock lock(&mutex_);
    FindOrInsertUnmutexed(key)->store(value);
  }

  // The cell of `key`, inserted with count 0 when absent (also while metrics are disabled).
  // It stays valid after Clear, which only drops it from the metric.
  Cell GetCell(const Key& key) {
    MutexLock lock(&mutex_);
    return FindOrInsertUnmutexed(key);
  }
  // IncrementBy without the mutex; does nothing while metrics are disabled.
  static void IncrementCellBy(const Cell& cell, int64_t n) {
    if (MetricsEnabled()) cell->fetch_add(n, std::memory_order_relaxed);
  }
  void Clear() {
    if (!MetricsEnabled()) return;
    MutexLock lock(&mutex_);
    values_.clear();
  }
  // Removes every entry.
  void Reset() override { Clear(); }

  // The count of `key`; 0 when absent.
  int64_t Get(const Key& key) const {
    MutexLock lock(&mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? 0 : it->second->load();
  }

  // (name, "label:component,...=count " per entry).
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override {
    MutexLock lock(&mutex_);
    std::string text;
    for (const auto& [key, count] : values_) {
      AppendCountText(JoinKey(key, ":", false), count->load(), &text);
    }
    return {{name(), text}};
  }
  // One row with a table of every entry, zero counts included.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override {
    MutexLock lock(&mutex_);
    std::string rows;
    for (const auto& [key, count] : values_) {
      AppendCountHtmlRow(JoinKey(key, "=", true), count->load(), &rows);
    }
    return {CountTableRow(name(), rows)};
  }
  // One sample per entry, qualified by "label=component" for each non-empty component.
  void GetData(metrics::MetricStream* stream) const override {
    MutexLock lock(&mutex_);
    int64_t millis = Clock::Get()->GetRealtimeCoarseMillis();
    for (const auto& [key, count] : values_) {
      metrics::ValueSample* sample = AddCountSample(stream, count->load(), millis);
      for (size_t i = 0; i < N; ++i) {
        if (!key[i].empty()) sample->add_qualifier(std::string(label_names_[i]) + "=" + key[i]);
      }
    }
  }

 protected:
  const Cell& FindOrInsertUnmutexed(const Key& key) {
    auto it = values_.find(key);
    if (it == values_.end()) {
      it = values_.emplace(key, std::make_shared<std::atomic<int64_t>>(0)).first;
    }
    return it->second;
  }

  std::string JoinKey(const Key& key, const char* separator, bool escape) const {
    std::string text;
    for (size_t i = 0; i < N; ++i) {
      if (i > 0) text += ",";
      text += std::string(label_names_[i]) + separator + (escape ? HtmlEscape(key[i]) : key[i]);
    }
    return text;
  }

  const std::array<const char*, N> label_names_;
  mutable Mutex mutex_;
  std::map<Key, Cell> values_;  // the map is guarded by mutex_, the counts are atomic
};

template <typename K, size_t N>
class GaugeMapMetric : public CounterMapMetric<K, N> {
 public:
  GaugeMapMetric(std::string name, std::string help, MetricValueType value_type, MetricUnit unit,
                 const std::array<const char*, N>& label_names)
      : CounterMapMetric<K, N>(std::move(name), std::move(help), value_type, unit, label_names) {}
  ~GaugeMapMetric() override = default;

  // Zeroes every entry; the keys stay.
  void Reset() override {
    if (!MetricsEnabled()) return;
    MutexLock lock(&this->mutex_);
    for (auto& entry : this->values_) entry.second->store(0);
  }
};

}  // namespace kelvane
