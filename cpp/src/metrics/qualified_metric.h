// Qualified metrics: one metric name with one value per qualifier string, a list of
// "key=value" elements joined by ',' ("code=5,url=x"). An entry is created by the first update
// that names its qualifier and lives until Reset. Entries sit in a striped concurrent hash
// map, so updates of different qualifiers from many threads seldom meet on a lock. Qualified
// metrics keep counting while metrics are disabled. Owned by their declaring component. All
// methods are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metric.h"
#include "threads/concurrent_hashmap.h"

namespace kelvane {

// Checks a qualifier string built by the program: every element holds '=' and its key (the
// text before the first '=') none of '_', '/' and ':'. A breach is fatal, so a value taken
// from outside text must first go through SanitizeQualifierValue.
void ValidateQualifiers(std::string_view qualifiers);

// Makes a qualifier value out of free text (a path, a message, a peer's answer): ',' and '='
// become '_', so the qualifier "key=" + result always passes ValidateQualifiers and keeps
// one element.
std::string SanitizeQualifierValue(std::string_view text);

// One row of a qualified metric's status-page table: the qualifier (escaped: values are often
// outside text) and its value.
std::string QualifiedValueHtmlRow(const std::string& qualifier, int64_t value);

// Fills `sample` with the elements of `qualifier` as its qualifiers and with `value`.
void FillQualifiedSample(metrics::ValueSample* sample, const std::string& qualifier,
                         int64_t value);

class DynamicQualifiedCounterMetric : public Metric {
 public:
  DynamicQualifiedCounterMetric(std::string name, std::string help);
  DynamicQualifiedCounterMetric(std::string name, std::string help, MetricUnit unit);
  ~DynamicQualifiedCounterMetric() override;

  // Each update validates `qualifier` first (fatal on a breach, see ValidateQualifiers),
  // then creates the entry at 0 when absent and applies the change under its stripe lock.
  void IncrementBy(const std::string& qualifier, int64_t n);
  void Decrement(const std::string& qualifier) { IncrementBy(qualifier, -1); }
  void DecrementBy(const std::string& qualifier, int64_t n) { IncrementBy(qualifier, -n); }
  // The value of `qualifier`; 0 when it has no entry.
  int64_t Get(const std::string& qualifier) const;

  // No rows: the values are shown on the status page and in the samples only.
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override;
  // One row with a table of every entry, in no particular order.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // One sample per entry, its qualifiers the elements of the qualifier string.
  void GetData(metrics::MetricStream* stream) const override;
  // Removes every entry.
  void Reset() override;

  // The number of lock stripes for a machine with `usable_cpus` CPUs: 20 per CPU, at most
  // 1024, the map's initial bucket count.
  static uint64_t StripeCount(int usable_cpus);

 protected:
  DynamicQualifiedCounterMetric(std::string name, std::string help, MetricValueType value_type,
                                MetricUnit unit);

  ConcurrentHashmap<std::string, int64_t> values_;
};

class DynamicQualifiedGaugeMetric : public DynamicQualifiedCounterMetric {
 public:
  DynamicQualifiedGaugeMetric(std::string name, std::string help);
  DynamicQualifiedGaugeMetric(std::string name, std::string help, MetricUnit unit);
  ~DynamicQualifiedGaugeMetric() override;

  // Validates `qualifier` as IncrementBy does, then stores `value`, creating the entry.
  void Set(const std::string& qualifier, int64_t value);
};

}  // namespace kelvane
