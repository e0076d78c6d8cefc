/*
 * Maps names to metrics and lets readers use them without holding a lock. A snapshot pins each
 * metric it lists, under the same mutex that guards the map, and its release removes the pins.
 * Unregister first erases the entry, so no new pin can appear, and then sleeps until the existing
 * ones are gone.
 */
#include "metrics/metric_registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/backtrace.h"
#include "metrics/metric.h"
#include "util/logging.h"

namespace kelvane {

// The old pins are given back before the new map is taken over. Clearing the source keeps its
// destructor from releasing the same pins a second time.
MetricSnapshot& MetricSnapshot::operator=(MetricSnapshot&& other) noexcept {
  if (this != &other) {
    Release();
    metrics_ = std::move(other.metrics_);
    other.metrics_.clear();
  }
  return *this;
}

void MetricSnapshot::Release() {
  // Default-constructed, moved-from and already released snapshots hold no pins and skip the
  // registry's mutex.
  if (metrics_.empty()) return;
  MetricRegistry::Get()->ReleaseSnapshot(metrics_);
  metrics_.clear();
}

MetricRegistry* MetricRegistry::Get() {
  // Never destroyed: static metrics of other units unregister during exit.
  static MetricRegistry* const registry = new MetricRegistry();
  return registry;
}

void MetricRegistry::Register(Metric* metric, bool visible) {
  KCHECK(!metric->name().empty()) << metric->name();
  KCHECK(metric->name()[0] == '/') << metric->name();
  KCHECK(metric->name().find("-") == std::string::npos) << metric->name();
  MutexLock lock(&mutex_);
  if (metrics_.contains(metric->name())) {
    printf("Metric %s was already registered\n", metric->name().c_str());
    DumpStack(stdout);
    fflush(stdout);
    abort();
  }
  // The claim ends here because the map entry now holds the name; once the metric unregisters, the
  // name is free again.
  claimed_names_.erase(metric->name());
  metrics_.emplace(metric->name(), metric);
  metric->registered_ = true;
  metric->visible_ = visible;
}

bool MetricRegistry::IsRegistered(const std::string& name) {
  MutexLock lock(&mutex_);
  return metrics_.contains(name);
}

std::string MetricRegistry::ClaimName(const std::string& name) {
  std::string claimed = name;
  {
    MutexLock lock(&mutex_);
    auto taken = [this](const std::string& candidate) {
      return metrics_.contains(candidate) || claimed_names_.contains(candidate);
    };
    // With "/pool/a" registered and "/pool/a_2" merely claimed, a claim for "/pool/a" yields
    // "/pool/a_3". Counting claims as taken keeps two callers from getting one name before either
    // has built its metric.
    for (int suffix = 2; taken(claimed); ++suffix) claimed = name + "_" + std::to_string(suffix);
    claimed_names_.insert(claimed);
  }
  // Logged outside the registry's mutex: the logger may register metrics of its own.
  if (claimed != name) {
    KLOG_WARNING << "Metric " << name << " is already registered; registering " << claimed
                 << " instead";
  }
  return claimed;
}

void MetricRegistry::MakeVisible(Metric* metric) {
  MutexLock lock(&mutex_);
  if (metric->registered_) metric->visible_ = true;
}

void MetricRegistry::Unregister(Metric* metric) {
  MutexLock lock(&mutex_);
  if (!metric->registered_) return;
  auto it = metrics_.find(metric->name());
  // The pointer comparison ensures that a metric removes only its own entry.
  if (it != metrics_.end() && it->second == metric) metrics_.erase(it);
  metric->registered_ = false;
  metric->visible_ = false;
  if (metric->snapshot_pins_ == 0) return;
  // Waiting gives up the mutex, which ReleaseSnapshot needs to lower the pins. The counter tells
  // it that somebody has to be woken.
  ++metrics_waiting_for_readers_;
  while (metric->snapshot_pins_ > 0) snapshot_released_.Wait(&lock);
  --metrics_waiting_for_readers_;
}

MetricSnapshot MetricRegistry::GetMetrics() {
  MutexLock lock(&mutex_);
  MetricSnapshot::Map listed;
  for (auto& [name, metric] : metrics_) {
    if (!metric->visible_) continue;
    // Pinning happens in the same locked section as listing, so a concurrent Unregister either
    // removes the metric before it is listed or sees the pin and waits.
    ++metric->snapshot_pins_;
    // The source is already in name order, so the hint at the end makes each insertion constant
    // time on average.
    listed.emplace_hint(listed.end(), name, metric);
  }
  return MetricSnapshot(std::move(listed));
}

MetricSnapshot MetricRegistry::GetMetric(const std::string& name) {
  MutexLock lock(&mutex_);
  MetricSnapshot::Map listed;
  auto it = metrics_.find(name);
  if (it != metrics_.end() && it->second->visible_) {
    ++it->second->snapshot_pins_;
    listed.emplace(name, it->second);
  }
  return MetricSnapshot(std::move(listed));
}

void MetricRegistry::ReleaseSnapshot(const MetricSnapshot::Map& metrics) {
  MutexLock lock(&mutex_);
  for (const auto& [name, metric] : metrics) --metric->snapshot_pins_;
  // Waiters may be waiting for different metrics, so all are woken and each checks its own pin
  // count again.
  if (metrics_waiting_for_readers_ > 0) snapshot_released_.NotifyAll();
}

void MetricRegistry::ResetAll() {
  // No pins are needed here, since Unregister cannot take a metric out while the mutex is held.
  // For the same reason a Reset must not create or destroy metrics.
  MutexLock lock(&mutex_);
  for (auto& [name, metric] : metrics_) {
    if (metric->visible_) metric->Reset();
  }
}

void MetricRegistry::AddGlobalQualifier(const std::string& key, const std::string& value) {
  // A separate mutex, so reading or adding qualifiers does not wait for a long ResetAll.
  MutexLock lock(&qualifiers_mutex_);
  global_qualifiers_.emplace(key, value);
}

std::vector<std::string> MetricRegistry::GetGlobalQualifiers() const {
  MutexLock lock(&qualifiers_mutex_);
  std::vector<std::string> result;
  result.reserve(global_qualifiers_.size());
  for (const auto& [key, value] : global_qualifiers_) result.push_back(key + "=" + value);
  return result;
}

}  // namespace kelvane
