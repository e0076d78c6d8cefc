/*
 * Turns running byte totals into published metrics. Recordings only add to two striped counters; a
 * tick sums them, subtracts what the previous tick saw, and writes totals and differences out as
 * numbers and as readable text. The metric set is built at load, whereas the monitor and its timer
 * start with the first Get, and from then on each tick arms the next one.
 */
#include "metrics/memory_bandwidth_monitor.h"

#include "base/string_util.h"
#include "metrics/metric.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"

namespace kelvane {
namespace {

constexpr char kReadHelp[] = "Number of bytes read in large chunks to memory.";
constexpr char kWrittenHelp[] = "Number of bytes written in large chunks to memory.";
constexpr int kTextPrecision = 2;

// Never destroyed: a tick or a recording may still come while the process exits.
MemoryBandwidthMetrics& ProcessMetrics() {
  static MemoryBandwidthMetrics* const metrics = new MemoryBandwidthMetrics("");
  return *metrics;
}

// The metrics are listed from load on, before the first transfer.
[[maybe_unused]] MemoryBandwidthMetrics& metrics_declared = ProcessMetrics();

}  // namespace

// Sanitising covers the whole joined name: prefix "br-1" gives "/br_1/service/memory_read", and an
// empty prefix leaves "/service/memory_read" as it is. Two live sets must not end up with equal
// names, because the second registration aborts the process.
MemoryBandwidthMetrics::MemoryBandwidthMetrics(const std::string& prefix)
    : read_bytes(SanitizeMetricName(prefix + "/service/memory_read_bytes"), kReadHelp,
                 metrics::MetricDescription::BYTES),
      written_bytes(SanitizeMetricName(prefix + "/service/memory_written_bytes"), kWrittenHelp,
                    metrics::MetricDescription::BYTES),
      read(SanitizeMetricName(prefix + "/service/memory_read"), kReadHelp),
      written(SanitizeMetricName(prefix + "/service/memory_written"), kWrittenHelp),
      last_s_read_bytes(SanitizeMetricName(prefix + "/service/memory_last_s_read_bytes"), kReadHelp,
                        metrics::MetricDescription::BYTES),
      last_s_written_bytes(SanitizeMetricName(prefix + "/service/memory_last_s_written_bytes"),
                           kWrittenHelp, metrics::MetricDescription::BYTES),
      last_s_read(SanitizeMetricName(prefix + "/service/memory_last_s_read"), kReadHelp),
      last_s_written(SanitizeMetricName(prefix + "/service/memory_last_s_written"), kWrittenHelp) {}

MemoryBandwidthMonitor* MemoryBandwidthMonitor::Get() {
  // Never destroyed, so the timer's callback and late recordings never meet a dead object.
  static MemoryBandwidthMonitor* const monitor = [] {
    auto* created = new MemoryBandwidthMonitor(&ProcessMetrics());
    // Scheduled here and not in the constructor, so a separately built monitor does not tick by
    // itself. The static's initialiser runs once even when several threads make the first call
    // together, so the timer is scheduled once.
    GetDefaultTimer()->Schedule(created->timer_, kTickPeriodMs);
    return created;
  }();
  return monitor;
}

// The callback captures a bare this, and sharing timer_ does not keep the monitor alive, so the
// monitor must outlive every firing.
MemoryBandwidthMonitor::MemoryBandwidthMonitor(MemoryBandwidthMetrics* metrics)
    : metrics_(metrics),
      timer_(std::make_shared<RegisteredTimer>("MemoryBandwidthMonitor", [this] { Tick(); })) {}

MemoryBandwidthMonitor::~MemoryBandwidthMonitor() = default;

void MemoryBandwidthMonitor::Tick() {
  UpdateMetrics();
  // Re-arming comes last, so a slow update delays the next firing instead of overlapping with it.
  timer_->Reschedule(kTickPeriodMs);
}

void MemoryBandwidthMonitor::UpdateMetrics() {
  // Held from reading the totals to storing them as the last ones; otherwise two concurrent ticks
  // could both publish the same difference.
  MutexLock lock(&tick_mutex_);
  const int64_t read_total = read_bytes();
  const int64_t written_total = written_bytes();
  // With 3000 bytes at the previous tick and 5000 now, the difference is 2000. Each total is read
  // once, so bytes recorded after the sum fall into the next tick's difference.
  const int64_t read_delta = read_total - last_read_bytes_;
  const int64_t written_delta = written_total - last_written_bytes_;
  last_read_bytes_ = read_total;
  last_written_bytes_ = written_total;

  metrics_->read_bytes.IncrementBy(read_delta);
  metrics_->written_bytes.IncrementBy(written_delta);
  metrics_->read.Set(FormatByteSize(static_cast<uint64_t>(read_total), kTextPrecision));
  metrics_->written.Set(FormatByteSize(static_cast<uint64_t>(written_total), kTextPrecision));
  // These are overwritten on every tick, so after an interval without traffic they show zero while
  // the totals keep their value.
  metrics_->last_s_read_bytes.Set(read_delta);
  metrics_->last_s_written_bytes.Set(written_delta);
  metrics_->last_s_read.Set(FormatBytes(read_delta, kTextPrecision));
  metrics_->last_s_written.Set(FormatBytes(written_delta, kTextPrecision));
}

}  // namespace kelvane
