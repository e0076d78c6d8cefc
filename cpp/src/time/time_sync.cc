#include "time/time_sync.h"

#include "base/Metrics.pb.h"
#include "metrics/callback_metric.h"
#include "time/clock.h"

namespace kelvane {
namespace {

int64_t InitialOffsetMs() {
  const Clock* clock = Clock::Get();
  const int64_t steady_ns = clock->SteadyCoarseNow();
  const int64_t realtime_ns = clock->RealtimeCoarseNow();
  return (realtime_ns - steady_ns) / 1000000;
}

}  // namespace

TimeSync* TimeSync::GetInstance() {
  static TimeSync* const instance = [] {
    TimeSync* time_sync = new TimeSync();
    // The global clock as a metric, for the metrics pusher and the landing page. Never
    // destroyed, like the instance it reads.
    new CallbackMetric("/metrics/global_now_millis", "Current timestamp in milliseconds",
                       [time_sync] {
                         metrics::ValueSample sample;
                         sample.set_double_value(static_cast<double>(time_sync->GetGlobalTimeMs()));
                         sample.set_timestamp_millis(Clock::Get()->RealtimeCoarseNow() / 1000000);
                         return sample;
                       });
    return time_sync;
  }();
  return instance;
}

TimeSync::TimeSync() : offset_ms_(InitialOffsetMs()) {}

int64_t TimeSync::GetGlobalTimeMs() const {
  return Clock::Get()->GetSteadyCoarseMillis() + offset_ms_.load(std::memory_order_relaxed);
}

int64_t TimeSync::GetGlobalTimeS() const { return GetGlobalTimeMs() / 1000; }

int64_t TimeSync::GlobalToLocalTimeMs(int64_t global_ms) const {
  return global_ms - offset_ms_.load(std::memory_order_relaxed);
}

}  // namespace kelvane
