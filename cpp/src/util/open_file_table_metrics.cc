/*
 * Creates the metrics and the feature flag of the open-file table, each held through a
 * function-local static pointer to a heap object that is never deleted. The language makes the
 * first call's initialization thread-safe, and later calls return the same object. The
 * top-consumer metrics are made together, on the first request for any kind, and are then picked
 * from an array by kind. An initializer at the end calls each getter while the program loads, so
 * creation does not wait for the first use by the table.
 */
#include "util/open_file_table_metrics.h"

#include <array>

#include "base/feature_flag.h"
#include "metrics/counter_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The five labels must match the arity of TopConsumerMetric, and their order is the order in which
// publishers have to give the label values.
TopConsumerMetric* MakeTopConsumerMetric(const char* name, const char* help,
                                         metrics::MetricDescription::Unit unit) {
  return new TopConsumerMetric(name, help, metrics::MetricDescription::GAUGE, unit,
                               {"volume-uuid", "user", "process", "directory", "file"});
}

}  // namespace

TopConsumerMetric& GetTopConsumerMetric(HierarchicalCounter::Kind kind) {
  // Created in this order, the order of their registration: IOPS, throughput, creates, opens,
  // deletes, stats, directory reads. Indexed by kind.
  static const std::array<TopConsumerMetric*, HierarchicalCounter::kKinds>* const metrics = [] {
    // The trailing parentheses set the slots to null. A kind added to the enum needs its own entry
    // below, otherwise its slot stays null and the getter would dereference it.
    auto* made = new std::array<TopConsumerMetric*, HierarchicalCounter::kKinds>();
    using Kind = HierarchicalCounter::Kind;
    using Description = metrics::MetricDescription;
    (*made)[Kind::kIoOperations] = MakeTopConsumerMetric(
        "/client/top_iops", "Top resource consumer IOPS", Description::NO_UNIT);
    (*made)[Kind::kIoBytes] = MakeTopConsumerMetric(
        "/client/top_throughput", "Top resource consumer throughput", Description::BYTES);
    (*made)[Kind::kCreates] = MakeTopConsumerMetric(
        "/client/top_creates", "Top resource consumer file creates", Description::NO_UNIT);
    (*made)[Kind::kOpens] = MakeTopConsumerMetric(
        "/client/top_opens", "Top resource consumer file open", Description::NO_UNIT);
    (*made)[Kind::kDeletes] = MakeTopConsumerMetric(
        "/client/top_deletes", "Top resource consumer file deletes", Description::NO_UNIT);
    (*made)[Kind::kStats] = MakeTopConsumerMetric(
        "/client/top_stats", "Top resource consumer file stat", Description::NO_UNIT);
    (*made)[Kind::kReaddirs] = MakeTopConsumerMetric(
        "/client/top_readdir", "Top resource consumer readdir", Description::NO_UNIT);
    return made;
  }();
  // Checked before the array is indexed, since operator[] of std::array does no range check of its
  // own.
  KCHECK(kind >= 0 && kind < HierarchicalCounter::kKinds) << "No operation kind " << kind;
  return *(*metrics)[kind];
}

LatencyHistogramMetric& GetFileKeptOpenDurationMetric() {
  static LatencyHistogramMetric* const metric = new LatencyHistogramMetric(
      "/client/file_kept_open_duration", "The time for which files have been kept open");
  return *metric;
}

CounterMetric& GetClosedFileWithoutIoMetric() {
  static CounterMetric* const metric =
      new CounterMetric("/client/closed_file_without_io",
                        "Number of files that have been closed without having done IO");
  return *metric;
}

CounterMetric& GetAccessByUpdatedbMetric() {
  static CounterMetric* const metric = new CounterMetric(
      "/client/access_by_updatedb", "Number of times access by updatedb was recognized");
  return *metric;
}

FeatureFlag& GetOftJobIdAggregationFlag() {
  static FeatureFlag* const flag = new FeatureFlag("oft-job-id-aggregation", true);
  return *flag;
}

namespace {

// Registered at load, like every metric and flag, so that they are listed and settable before
// the first file closes.
[[maybe_unused]] const bool open_file_table_items_registered = [] {
  // One kind is enough here: the first call fills the whole array and so creates the metrics of
  // the other kinds as well.
  GetTopConsumerMetric(HierarchicalCounter::kIoOperations);
  GetFileKeptOpenDurationMetric();
  GetClosedFileWithoutIoMetric();
  GetAccessByUpdatedbMetric();
  GetOftJobIdAggregationFlag();
  return true;
}();

}  // namespace

}  // namespace kelvane
