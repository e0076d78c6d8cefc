// A qualified gauge for values that many threads move at high rates under few qualifiers (a
// call count per operation, say): each qualifier's value is a striped counter, and an entry
// once created stays at its address as long as the metric, so a caller may keep the entry
// and update it without any lock. Creating an entry takes the metric's mutex. Reset sets
// every entry to 0 (entries are never removed). Owned by its declaring component. All
// methods are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metric.h"
#include "threads/mutex.h"
#include "threads/striped_counter.h"

namespace kelvane {

class StripedQualifiedGaugeMetric : public Metric {
 public:
  // One qualifier's value; lock-free updates.
  class Entry {
   public:
    explicit Entry(std::string qualifier) : qualifier_(std::move(qualifier)) {}
    const std::string& qualifier() const { return qualifier_; }
    void IncrementBy(int64_t n) { value_.IncrementBy(n); }
    void DecrementBy(int64_t n) { value_.DecrementBy(n); }
    // The sum of the threads' parts, read without stopping writers.
    int64_t Get() const { return value_.Sum(); }

   private:
    const std::string qualifier_;
    ThreadOwnedStripedCounter value_;
  };

  StripedQualifiedGaugeMetric(std::string name, std::string help);
  ~StripedQualifiedGaugeMetric() override;

  // The entry of `qualifier`, created at 0 when absent; fatal for a qualifier that breaks
  // ValidateQualifiers, as with the other qualified metrics.
  Entry* GetEntry(const std::string& qualifier);
  // The value of `qualifier`; 0 when it has no entry.
  int64_t Get(const std::string& qualifier) const;

  // No rows: the values are shown on the status page and in the samples only.
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override;
  // One row with a table of every entry, ordered by qualifier.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // One sample per entry, its qualifiers the elements of the qualifier string.
  void GetData(metrics::MetricStream* stream) const override;
  // Every entry to 0; updates racing with it may survive.
  void Reset() override;

 private:
  mutable Mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;  // guarded by mutex_
};

}  // namespace kelvane
