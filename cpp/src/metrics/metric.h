// The base of every metric kind: identity (name, help, value type, unit) and the note filters
// it owns. Constructing a metric registers it by name in the process-wide `MetricRegistry`
// (readers see it once it is fully built); destroying it unregisters it and waits until no
// registry snapshot still lists it. Metrics
// are owned by their declaring component (mostly static objects). Reading and updating are
// thread-safe as each kind states; construction and destruction are not concurrent with
// other calls on the same object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Metrics.pb.h"
#include "metrics/metric_status_page_note_filter.h"

namespace kelvane {

// One row of the metrics status page.
struct MetricHtmlRow {
  bool is_zero = false;  // the value is zero or empty
  std::string name;
  std::string value;  // HTML; outside text in it is escaped
};

using MetricValueType = metrics::MetricDescription::ValueType;
using MetricUnit = metrics::MetricDescription::Unit;
using MetricNoteFilters = std::vector<MetricStatusPageNoteFilter*>;

namespace internal {
// The value of "disable_metrics", published when the constant is made; null before.
extern constinit std::atomic<const std::atomic<bool>*> disable_metrics_value;
// MetricsEnabled for the calls before the constant exists: makes it.
bool MetricsEnabledMakingConstant();
}  // namespace internal

// False while the global constant "disable_metrics" is set; read afresh on every call.
// Inline: every metric update asks.
inline bool MetricsEnabled() {
  const std::atomic<bool>* disabled =
      internal::disable_metrics_value.load(std::memory_order_acquire);
  if (disabled == nullptr) [[unlikely]]
    return internal::MetricsEnabledMakingConstant();
  return !disabled->load(std::memory_order_relaxed);
}
// The global constant "prometheus-legacy-metrics".
bool PrometheusLegacyMetricsEnabled();

// Makes a metric path out of text that may come from outside (a user name, an interface name
// such as "br-1a2b", a URL): every character other than ASCII letters, digits, '_', '.' and
// '/' becomes '_', and a '/' is put in front when missing. The result always passes the
// registry's name checks, so use it wherever a name is built from run-time data.
std::string SanitizeMetricName(std::string_view name);

class Metric {
 public:
  virtual ~Metric();
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  // The plain-text rows: (name, value) pairs.
  virtual std::vector<std::pair<std::string, std::string>> ToKeyValueText() const = 0;
  // The rows of the metrics status page.
  virtual std::vector<MetricHtmlRow> ToKeyValueHtml() const = 0;
  // Appends the current samples to `stream`, whose name the caller has set.
  virtual void GetData(metrics::MetricStream* stream) const = 0;
  // Resets what the kind resets (may be nothing).
  virtual void Reset() {}
  // The notes that the owned filters raise for the current value.
  virtual std::vector<MetricNote> EvaluateNoteFilters() const { return {}; }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  int32_t value_type() const { return value_type_; }
  int32_t unit() const { return unit_; }
  const std::vector<std::unique_ptr<MetricStatusPageNoteFilter>>& note_filters() const {
    return note_filters_;
  }

  // Name, value type and unit; never the help text.
  metrics::MetricDescription GetDescription() const;

 protected:
  // When registry readers may start to use a new metric.
  enum class Publication {
    // At the end of this base constructor: readers may meet a metric whose derived part is
    // still being built, so only for metrics built before any reader runs.
    kImmediate,
    // When the most-derived kind calls MakeVisibleToReaders at the end of its constructor.
    kByKind,
  };

  // Takes ownership of the filters; registers the metric as its last step. A malformed or
  // duplicate name ends the process (see MetricRegistry::Register).
  Metric(std::string name, std::string help, MetricValueType value_type, MetricUnit unit,
         const MetricNoteFilters& note_filters,
         Publication publication = Publication::kImmediate);

  // Lets registry readers list the metric; the most-derived kind calls it as the last step of
  // its constructor when it chose Publication::kByKind. Takes the registry's mutex.
  void MakeVisibleToReaders();

  // Removes the metric from the registry and waits until no snapshot lists it. Every kind
  // calls this first in its destructor, before its own state goes away, so that no reader
  // walks into a half-destroyed metric; later calls do nothing. Takes the registry's mutex;
  // the calling thread must not hold a snapshot that lists this metric.
  void UnregisterAndWaitForReaders();

  // The notes of the scalar kinds: every filter asked with `value` and no qualifier, in
  // filter order, keeping the notes with a severity of zero or more.
  std::vector<MetricNote> EvaluateValueNoteFilters(uint64_t value) const;

  // Appends a sample stamped with the coarse wall clock.
  static metrics::ValueSample* AddSample(metrics::MetricStream* stream);

 private:
  friend class MetricRegistry;

  const std::string name_;
  const std::string help_;
  const int32_t value_type_;
  const int32_t unit_;
  const std::vector<std::unique_ptr<MetricStatusPageNoteFilter>> note_filters_;
  bool registered_ = false;  // guarded by the registry's mutex
  bool visible_ = false;     // listed by snapshots; guarded by the registry's mutex
  int snapshot_pins_ = 0;    // snapshots listing this metric; guarded by the registry's mutex
};

}  // namespace kelvane
