/*
 * Holds what all metric kinds share: identity, filter ownership, name cleaning and the two global
 * options. A metric's life runs through the registry: the base constructor registers it,
 * MakeVisibleToReaders opens it to snapshots where the kind chose to delay that, and the
 * destructor takes it out again before the members go away.
 */
#include "metrics/metric.h"

#include "base/global_constant.h"
#include "metrics/metric_registry.h"
#include "time/clock.h"

namespace kelvane {

namespace {

// Function-static so that metrics updated from other units' static initialisers read a built
// constant; never destroyed.
GlobalConstant<bool>& DisableMetrics() {
  static auto* const constant = [] {
    auto* made = new GlobalConstant<bool>("disable_metrics", false, "Disable all metrics.");
    // The release store pairs with the acquire load in MetricsEnabled: a thread that sees the
    // pointer also sees the finished constant behind it.
    internal::disable_metrics_value.store(&made->value(), std::memory_order_release);
    return made;
  }();
  return *constant;
}

GlobalConstant<bool>& PrometheusLegacyMetrics() {
  static auto* const constant = new GlobalConstant<bool>(
      "prometheus-legacy-metrics", false, "Output Prometheus legacy metric format");
  return *constant;
}

// Declares both options at load, like every other global constant.
[[maybe_unused]] const bool kMetricAtLoad = (DisableMetrics(), PrometheusLegacyMetrics(), true);

// Ownership passes entry by entry in the given order. The same pointer must not appear twice or be
// handed to two metrics, or it would be deleted twice.
std::vector<std::unique_ptr<MetricStatusPageNoteFilter>> AdoptFilters(
    const MetricNoteFilters& filters) {
  std::vector<std::unique_ptr<MetricStatusPageNoteFilter>> owned;
  owned.reserve(filters.size());
  for (MetricStatusPageNoteFilter* filter : filters) owned.emplace_back(filter);
  return owned;
}

// Explicit ranges keep the answer independent of the locale. Bytes outside ASCII fail every range,
// so a two-byte UTF-8 letter becomes two underscores.
bool IsMetricNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '/';
}

}  // namespace

namespace internal {
// Constant initialisation makes this null before any dynamic initialiser runs, so an early metric
// update in another unit takes the slow path instead of reading an unset pointer.
constinit std::atomic<const std::atomic<bool>*> disable_metrics_value{nullptr};

// Building the constant also publishes its address, so later MetricsEnabled calls stay on the
// inline path.
bool MetricsEnabledMakingConstant() { return !DisableMetrics().Get(); }
}  // namespace internal

bool PrometheusLegacyMetricsEnabled() { return PrometheusLegacyMetrics().Get(); }

// "br-1a2b" becomes "/br_1a2b" and an empty text becomes "/". Different inputs can meet in one
// name: "a-b" and "a_b" both give "/a_b".
std::string SanitizeMetricName(std::string_view name) {
  std::string result;
  result.reserve(name.size() + 1);
  if (name.empty() || name[0] != '/') result += '/';
  for (char c : name) result += IsMetricNameCharacter(c) ? c : '_';
  return result;
}

Metric::Metric(std::string name, std::string help, MetricValueType value_type, MetricUnit unit,
               const MetricNoteFilters& note_filters, Publication publication)
    : name_(std::move(name)),
      help_(std::move(help)),
      value_type_(value_type),
      unit_(unit),
      note_filters_(AdoptFilters(note_filters)) {
  // Done in the body because Register reads name_ and sets registered_ and visible_; by now their
  // default initialisers have run and cannot overwrite them.
  MetricRegistry::Get()->Register(this, publication == Publication::kImmediate);
}

void Metric::MakeVisibleToReaders() { MetricRegistry::Get()->MakeVisible(this); }

// For a kind that has already unregistered itself this returns early. Otherwise it is the last
// point at which name_, needed for the lookup, still exists.
Metric::~Metric() { UnregisterAndWaitForReaders(); }

void Metric::UnregisterAndWaitForReaders() { MetricRegistry::Get()->Unregister(this); }

metrics::MetricDescription Metric::GetDescription() const {
  metrics::MetricDescription description;
  description.set_name(name_);
  description.set_value_type(static_cast<MetricValueType>(value_type_));
  description.set_unit(static_cast<MetricUnit>(unit_));
  return description;
}

std::vector<MetricNote> Metric::EvaluateValueNoteFilters(uint64_t value) const {
  std::vector<MetricNote> notes;
  for (const auto& filter : note_filters_) {
    MetricNote note = filter->GetNote(value, "");
    if (note.severity >= 0) notes.push_back(std::move(note));
  }
  return notes;
}

// The stream owns the returned sample; the caller fills in the rest while the stream lives.
metrics::ValueSample* Metric::AddSample(metrics::MetricStream* stream) {
  metrics::ValueSample* sample = stream->add_sample();
  sample->set_timestamp_millis(Clock::Get()->GetRealtimeCoarseMillis());
  return sample;
}

}  // namespace kelvane
