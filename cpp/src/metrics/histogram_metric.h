// A histogram: counts of observations in buckets with fixed lower bounds, plus the sum of the
// observed values. Owned by its declaring component. Updates are lock-free striped-counter
// operations and thread-safe; a concurrent reader may see a bucket and the sum out of step.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "metrics/metric.h"
#include "threads/striped_counter.h"

namespace kelvane {

class HistogramMetric : public Metric {
 public:
  // `bounds`: the buckets' lower bounds, ascending, at least one (not checked for order).
  HistogramMetric(std::string name, std::string help, MetricUnit unit,
                  std::vector<int64_t> bounds, const MetricNoteFilters& note_filters = {});
  ~HistogramMetric() override;

  // (name + "_" + lower bound, count) for every bucket.
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override;
  // One row: a table of the average and the non-empty buckets.
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override;
  // One sample with a counter map of every bucket, the sum and the total count.
  void GetData(metrics::MetricStream* stream) const override;
  // Subtracts from the sum and every bucket what each holds now.
  void Reset() override;
  // Per filter, the first non-empty bucket whose range raises a note.
  std::vector<MetricNote> EvaluateNoteFilters() const override;

  // Adds `value` to the sum and `count` to the value's bucket. Does nothing while metrics are
  // disabled.
  virtual void Add(int64_t value, int64_t count) {
    if (!MetricsEnabled()) return;
    // Zeros are common (reads of no bytes, calls under a millisecond) and add nothing.
    if (value != 0) sum_.IncrementBy(value);
    buckets_[BucketIndex(value)].IncrementBy(count);
  }
  // The reverse of Add.
  virtual void Remove(int64_t value, int64_t count) {
    if (!MetricsEnabled()) return;
    buckets_[BucketIndex(value)].DecrementBy(count);
    if (value != 0) sum_.DecrementBy(value);
  }

  // The bucket of `value`: the last one whose lower bound is at most the value; bucket 0
  // also takes every value below the first bound.
  size_t BucketIndex(int64_t value) const {
    size_t last = bounds_.size() - 1;
    for (size_t i = 0; i < last; ++i) {
      if (value < bounds_[i + 1]) return i;
    }
    return last;
  }

  const std::vector<int64_t>& bounds() const { return bounds_; }
  int64_t GetBucketCount(size_t bucket) const { return buckets_[bucket].Sum(); }
  int64_t GetSum() const { return sum_.Sum(); }

 protected:
  // For kinds built on the histogram: they make the metric visible themselves.
  HistogramMetric(Publication publication, std::string name, std::string help, MetricUnit unit,
                  std::vector<int64_t> bounds, const MetricNoteFilters& note_filters);

 private:
  std::string FormatLabel(int64_t bound) const;
  std::string FormatAverage(int64_t average) const;

  const std::vector<int64_t> bounds_;
  const std::unique_ptr<ThreadOwnedStripedCounter[]> buckets_;  // one per bound
  ThreadOwnedStripedCounter sum_;
};

// A total of counts as int64: below zero or above 2^63 - 2 (wrapped sums included) it becomes
// the largest int64.
int64_t SaturateToInt64(uint64_t total);

}  // namespace kelvane
