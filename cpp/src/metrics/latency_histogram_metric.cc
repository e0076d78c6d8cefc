/*
 * Supplies the bound tables for duration histograms and the timer that feeds them. A timer fixes
 * its start at construction, from the clock, a caller's reading or the thread's offered start, and
 * its destructor adds the elapsed nanoseconds as one observation. Start and end readings pass
 * between operations on the same thread through operation_readings, which saves clock reads.
 */
#include "metrics/latency_histogram_metric.h"

#include "threads/operation_readings.h"
#include "time/clock.h"

namespace kelvane {

const std::vector<int64_t>& LatencyHistogramMetric::DefaultBounds() {
  // Allocated once and never freed, so the reference stays valid even for code that runs during
  // static destruction.
  static const std::vector<int64_t>* const bounds = new std::vector<int64_t>{
      0,            10000,        50000,        100000,       500000,        1000000,
      2000000,      3000000,      4000000,      5000000,      10000000,      15000000,
      20000000,     30000000,     40000000,     50000000,     100000000,     200000000,
      300000000,    400000000,    500000000,    1000000000,   2000000000,    3000000000,
      4000000000,   5000000000,   10000000000,  20000000000,  30000000000,   60000000000,
      120000000000, 600000000000, 900000000000};
  return *bounds;
}

const std::vector<int64_t>& LatencyHistogramMetric::DefaultBoundsMicros() {
  static const std::vector<int64_t>* const bounds = [] {
    auto* micros = new std::vector<int64_t>();
    // Exact for this table, as every default bound is a multiple of 1000: 10000 becomes 10.
    for (int64_t bound : DefaultBounds()) micros->push_back(bound / 1000);
    return micros;
  }();
  return *bounds;
}

const std::vector<int64_t>& LatencyHistogramMetric::ProcessingTimeBounds() {
  static const std::vector<int64_t>* const bounds = new std::vector<int64_t>{
      0,       1000,    2000,    3000,    4000,    5000,     8000,      10000,     20000,
      30000,   40000,   50000,   80000,   100000,  200000,   300000,    400000,    500000,
      800000,  1000000, 2000000, 3000000, 4000000, 5000000,  10000000,  100000000, 1000000000};
  return *bounds;
}

LatencyHistogramMetric::LatencyHistogramMetric(std::string name, std::string help,
                                               const MetricNoteFilters& note_filters)
    : LatencyHistogramMetric(std::move(name), std::move(help), DefaultBounds(), note_filters) {}

LatencyHistogramMetric::LatencyHistogramMetric(std::string name, std::string help,
                                               std::vector<int64_t> bounds,
                                               const MetricNoteFilters& note_filters)
    : HistogramMetric(Publication::kByKind, std::move(name), std::move(help),
                      metrics::MetricDescription::NANOSECONDS, std::move(bounds), note_filters) {
  // The base was built with kByKind and did not publish itself, so readers first see the object
  // with its final type.
  MakeVisibleToReaders();
}

// Readers must be gone before this part is destroyed; the base destructor makes the same call
// again for plain histograms.
LatencyHistogramMetric::~LatencyHistogramMetric() { UnregisterAndWaitForReaders(); }

LatencyHistogramMetric::ScopeTimer::ScopeTimer(HistogramMetric* histogram)
    : histogram_(histogram), start_(Clock::Get()->GetSteadyNanos()) {}

LatencyHistogramMetric::ScopeTimer::ScopeTimer(HistogramMetric* histogram, int64_t start_ns)
    : histogram_(histogram), start_(start_ns != 0 ? start_ns : Clock::Get()->GetSteadyNanos()) {}

// Delegates so that the offered start is taken once and that single result decides both start_ and
// took_offered_.
LatencyHistogramMetric::ScopeTimer::ScopeTimer(HistogramMetric* histogram, Offered)
    : ScopeTimer(histogram, OfferedStart{TakeOfferedStartNanos()}) {}

LatencyHistogramMetric::ScopeTimer::ScopeTimer(HistogramMetric* histogram, OfferedStart offered)
    : histogram_(histogram),
      start_(offered.ns != 0 ? offered.ns : Clock::Get()->GetSteadyNanos()),
      took_offered_(offered.ns != 0) {}

LatencyHistogramMetric::ScopeTimer::~ScopeTimer() {
  // One reading serves the observation and both hand-overs, so a following operation can start
  // exactly where this one ended.
  const int64_t end = Clock::Get()->GetSteadyNanos();
  // Left even when the timer is cancelled; cancelling only suppresses the observation.
  operation_readings.latest_end_ns = end;
  if (took_offered_ && returning_) operation_readings.offered_end_ns = end;
  if (!cancelled_) histogram_->Add(end - start_, 1);
}

int64_t LatencyHistogramMetric::ScopeTimer::ElapsedMillis() const {
  // Counts from start_, which lies before construction when an earlier reading was supplied. The
  // division truncates: 1999999 ns gives 1.
  return (Clock::Get()->GetSteadyNanos() - start_) / 1000000;
}

}  // namespace kelvane
