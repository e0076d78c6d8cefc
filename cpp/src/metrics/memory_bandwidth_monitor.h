// Counts the bytes the process moves through memory in large chunks (buffer copies,
// checksums, serialisation, encryption, erasure coding) and turns the running totals into
// metrics once a second. The process-wide monitor and its metrics are created on first use
// and at load and never destroyed, so timer firings and recordings during exit stay safe.
// Recording is lock-free from any thread and adds into a per-thread cell, so threads copying
// at once do not contend on one cache line; the tick runs on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metrics/counter_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/string_metric.h"
#include "threads/striped_counter.h"
#include "threads/mutex.h"

namespace kelvane {

class RegisteredTimer;

// The eight metrics a monitor publishes; each name is `prefix` + "/service/memory_...",
// with characters that metric names may not hold replaced (the prefix may be run-time text).
// The process-wide set has an empty prefix.
struct MemoryBandwidthMetrics {
  explicit MemoryBandwidthMetrics(const std::string& prefix);

  CounterMetric read_bytes;
  CounterMetric written_bytes;
  StringMetric read;
  StringMetric written;
  GaugeMetricWithStats last_s_read_bytes;
  GaugeMetricWithStats last_s_written_bytes;
  StringMetric last_s_read;
  StringMetric last_s_written;
};

class MemoryBandwidthMonitor {
 public:
  static constexpr int64_t kTickPeriodMs = 1000;

  // The process-wide monitor: created on the first call, its timer scheduled on the default
  // timer executor then (not at load), never destroyed.
  static MemoryBandwidthMonitor* Get();

  static void RecordRead(uint64_t bytes) { Get()->AddRead(bytes); }
  static void RecordWrite(uint64_t bytes) { Get()->AddWritten(bytes); }
  // A copy reads and writes the bytes.
  static void RecordCopy(uint64_t bytes) {
    MemoryBandwidthMonitor* monitor = Get();
    monitor->AddRead(bytes);
    monitor->AddWritten(bytes);
  }

  // A monitor publishing through `metrics` (not owned, must outlive it), with a timer named
  // "MemoryBandwidthMonitor" that is not scheduled anywhere. Tests build their own this way.
  explicit MemoryBandwidthMonitor(MemoryBandwidthMetrics* metrics);
  ~MemoryBandwidthMonitor();
  MemoryBandwidthMonitor(const MemoryBandwidthMonitor&) = delete;
  MemoryBandwidthMonitor& operator=(const MemoryBandwidthMonitor&) = delete;

  void AddRead(uint64_t bytes) { read_bytes_.IncrementBy(static_cast<int64_t>(bytes)); }
  void AddWritten(uint64_t bytes) { written_bytes_.IncrementBy(static_cast<int64_t>(bytes)); }

  // The timer's callback: publishes the totals and the differences since the previous tick,
  // then re-arms the timer for the next second.
  void Tick();
  // The publishing part of Tick.
  void UpdateMetrics();

  // Totals so far; under concurrent recording a sum of the cells, not a snapshot.
  int64_t read_bytes() const { return read_bytes_.Sum(); }
  int64_t written_bytes() const { return written_bytes_.Sum(); }
  const std::shared_ptr<RegisteredTimer>& timer() const { return timer_; }

 private:
  MemoryBandwidthMetrics* const metrics_;
  const std::shared_ptr<RegisteredTimer> timer_;
  StripedCounter read_bytes_;
  StripedCounter written_bytes_;
  // Ticks come from the timer only, but a test or a late caller may tick as well.
  Mutex tick_mutex_;
  int64_t last_read_bytes_ = 0;     // guarded by tick_mutex_
  int64_t last_written_bytes_ = 0;  // guarded by tick_mutex_
};

}  // namespace kelvane
