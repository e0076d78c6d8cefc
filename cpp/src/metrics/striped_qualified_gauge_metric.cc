/*
 * Maps each qualifier to a heap-allocated striped counter. The mutex guards the map alone:
 * GetEntry hands out a pointer through which callers then update without the lock, while the
 * readers hold the lock to walk the map and sum each entry. This works because entries are not
 * removed before the metric itself goes, so a pointer must not be used after that.
 */
#include "metrics/striped_qualified_gauge_metric.h"

#include "metrics/qualified_metric.h"

namespace kelvane {

StripedQualifiedGaugeMetric::StripedQualifiedGaugeMetric(std::string name, std::string help)
    : Metric(std::move(name), std::move(help), metrics::MetricDescription::GAUGE,
             metrics::MetricDescription::NO_UNIT, {}, Publication::kByKind) {
  MakeVisibleToReaders();
}

StripedQualifiedGaugeMetric::~StripedQualifiedGaugeMetric() { UnregisterAndWaitForReaders(); }

StripedQualifiedGaugeMetric::Entry* StripedQualifiedGaugeMetric::GetEntry(
    const std::string& qualifier) {
  MutexLock lock(&mutex_);
  // Inserts a null slot when the qualifier is new; the lock hides it until it is filled. A known
  // qualifier skips validation, having passed it on creation.
  std::unique_ptr<Entry>& entry = entries_[qualifier];
  if (entry == nullptr) {
    ValidateQualifiers(qualifier);
    entry = std::make_unique<Entry>(qualifier);
  }
  return entry.get();
}

int64_t StripedQualifiedGaugeMetric::Get(const std::string& qualifier) const {
  MutexLock lock(&mutex_);
  const auto found = entries_.find(qualifier);
  return found == entries_.end() ? 0 : found->second->Get();
}

std::vector<std::pair<std::string, std::string>> StripedQualifiedGaugeMetric::ToKeyValueText()
    const {
  return {};
}

std::vector<MetricHtmlRow> StripedQualifiedGaugeMetric::ToKeyValueHtml() const {
  std::string html = "<table>";
  MutexLock lock(&mutex_);
  for (const auto& [qualifier, entry] : entries_) {
    html += QualifiedValueHtmlRow(qualifier, entry->Get());
  }
  html += "</table>";
  return {MetricHtmlRow{entries_.empty(), name(), html}};
}

void StripedQualifiedGaugeMetric::GetData(metrics::MetricStream* stream) const {
  MutexLock lock(&mutex_);
  for (const auto& [qualifier, entry] : entries_) {
    FillQualifiedSample(AddSample(stream), qualifier, entry->Get());
  }
}

void StripedQualifiedGaugeMetric::Reset() {
  MutexLock lock(&mutex_);
  // Subtracts the reading because holders of entry pointers do not take the lock. If an entry
  // reads 7 and 2 is added before the subtraction, 2 remains.
  for (auto& [qualifier, entry] : entries_) entry->DecrementBy(entry->Get());
}

}  // namespace kelvane
