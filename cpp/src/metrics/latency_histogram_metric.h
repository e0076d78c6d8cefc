// A histogram of durations in nanoseconds, with the bound tables the system uses, and
// `ScopeTimer`, which records the lifetime of a scope into any histogram. Histograms are
// owned by their declaring component and thread-safe like `HistogramMetric`; a timer belongs
// to the operation it measures.
#pragma once

#include <cstdint>

#include "metrics/histogram_metric.h"

namespace kelvane {

class LatencyHistogramMetric : public HistogramMetric {
 public:
  LatencyHistogramMetric(std::string name, std::string help,
                         const MetricNoteFilters& note_filters = {});
  LatencyHistogramMetric(std::string name, std::string help, std::vector<int64_t> bounds,
                         const MetricNoteFilters& note_filters = {});
  ~LatencyHistogramMetric() override;

  // 33 bounds from 0 to 900 s, in nanoseconds.
  static const std::vector<int64_t>& DefaultBounds();
  // The default bounds divided by 1000.
  static const std::vector<int64_t>& DefaultBoundsMicros();
  // 27 bounds from 0 to 1 s, for processing times.
  static const std::vector<int64_t>& ProcessingTimeBounds();

  // Adds one observation of the steady-clock time from construction to destruction, unless
  // cancelled. The histogram must outlive the timer. Its end reading is left in the thread's
  // `operation_readings.latest_end_ns` for consumers that need one taken after their mark.
  class ScopeTimer {
   public:
    explicit ScopeTimer(HistogramMetric* histogram);
    // Timed from `start_ns`, a steady reading the caller already holds; 0 reads the clock.
    ScopeTimer(HistogramMetric* histogram, int64_t start_ns);
    // Timed from the thread's offered start (threads/operation_readings.h), which it takes;
    // when there was one and the scope called Returning (an exception, which a caller may
    // catch to retry, skips it), its end reading is also left as the offered end.
    enum class Offered { kStart };
    ScopeTimer(HistogramMetric* histogram, Offered);
    ~ScopeTimer();
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

    void Cancel() { cancelled_ = true; }
    // The timed scope is about to return normally (see the Offered constructor).
    void Returning() { returning_ = true; }
    // Whole milliseconds since construction.
    int64_t ElapsedMillis() const;

   private:
    struct OfferedStart {
      int64_t ns;
    };
    ScopeTimer(HistogramMetric* histogram, OfferedStart offered);

    HistogramMetric* const histogram_;
    const int64_t start_;
    bool cancelled_ = false;
    bool took_offered_ = false;
    bool returning_ = false;
  };
};

}  // namespace kelvane
