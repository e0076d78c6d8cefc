// The process-wide registry of metrics by name, walked by every consumer (status page,
// Prometheus exporter, metric streams, pusher), and the global qualifiers that exporters
// attach to every sample. The registry owns no metric; it is created on first use (safe from
// any static initialiser) and never destroyed. All methods are thread-safe.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "threads/mutex.h"

namespace kelvane {

class Metric;

// A name-ordered list of the registered metrics. While it lives, every metric it lists stays
// alive: a metric's destruction waits until the snapshots that list it are gone. Walk it
// without any lock and let it go soon. Move-only; belongs to the thread that took it.
class MetricSnapshot {
 public:
  using Map = std::map<std::string, Metric*>;

  MetricSnapshot() = default;
  MetricSnapshot(MetricSnapshot&& other) noexcept : metrics_(std::move(other.metrics_)) {
    other.metrics_.clear();
  }
  MetricSnapshot& operator=(MetricSnapshot&& other) noexcept;
  ~MetricSnapshot() { Release(); }
  MetricSnapshot(const MetricSnapshot&) = delete;
  MetricSnapshot& operator=(const MetricSnapshot&) = delete;

  const Map& metrics() const& { return metrics_; }
  // The map of a temporary snapshot would outlive the guarantee that its metrics stay alive.
  const Map& metrics() const&& = delete;
  Map::const_iterator begin() const { return metrics_.begin(); }
  Map::const_iterator end() const { return metrics_.end(); }
  Map::const_iterator find(const std::string& name) const { return metrics_.find(name); }
  size_t size() const { return metrics_.size(); }
  bool empty() const { return metrics_.empty(); }

 private:
  friend class MetricRegistry;
  explicit MetricSnapshot(Map metrics) : metrics_(std::move(metrics)) {}
  void Release();

  Map metrics_;
};

class MetricRegistry {
 public:
  static MetricRegistry* Get();

  // Checks the name (not empty, starts with '/', no '-': fatal assertions naming the metric)
  // and inserts it, listed by snapshots from now on when `visible`. A name already registered
  // prints "Metric <name> was already registered" and a stack dump on standard output and
  // aborts.
  void Register(Metric* metric, bool visible = true);
  // Whether a metric of that name is registered (listed by snapshots or not yet). Lets code
  // that builds names from run-time data skip a name that is taken instead of aborting.
  bool IsRegistered(const std::string& name);
  // For a name built from run-time text (a pool or interface name): returns `name` when it
  // is free, else the first free "<name>_<n>" (n = 2, 3, ...) with one warning log line, and
  // holds the result for the metric about to be built with it, whose Register takes it over.
  // Two live owners of the same run-time name thus never end the process.
  std::string ClaimName(const std::string& name);
  // Lets snapshots and ResetAll list a registered metric.
  void MakeVisible(Metric* metric);
  // Removes the metric when registered and waits until no snapshot lists it. Absent: no-op.
  void Unregister(Metric* metric);
  // The fully built registered metrics in byte order of their names, taken under the
  // registry's mutex.
  MetricSnapshot GetMetrics();
  // A snapshot listing only the visible metric of that name, or nothing: a single lookup
  // without copying the whole registry.
  MetricSnapshot GetMetric(const std::string& name);
  // Resets every metric in name order, holding the registry's mutex (lock order: registry
  // mutex, then the metric's own lock).
  void ResetAll();

  // Inserts the pair unless the key is present (the first value stays).
  void AddGlobalQualifier(const std::string& key, const std::string& value);
  // "key=value" per entry, in key order.
  std::vector<std::string> GetGlobalQualifiers() const;

 private:
  friend class MetricSnapshot;
  MetricRegistry() = default;
  void ReleaseSnapshot(const MetricSnapshot::Map& metrics);

  Mutex mutex_;
  ConditionVariable snapshot_released_;       // signalled under mutex_
  std::map<std::string, Metric*> metrics_;    // guarded by mutex_
  std::set<std::string> claimed_names_;       // claimed, not yet registered; guarded by mutex_
  int metrics_waiting_for_readers_ = 0;       // guarded by mutex_
  mutable Mutex qualifiers_mutex_;
  std::map<std::string, std::string> global_qualifiers_;  // guarded by qualifiers_mutex_
};

}  // namespace kelvane
