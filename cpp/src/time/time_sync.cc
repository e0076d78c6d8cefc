#include "time/time_sync.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/Metrics.pb.h"
#include "base/secret_replace_printer.h"
#include "base/time_units.h"
#include "metrics/callback_metric.h"
#include "metrics/gauge_metric.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.rpc.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

constexpr int64_t kSyncPeriodS = 60;
constexpr int64_t kSyncPeriodMs = kSyncPeriodS * 1000;
// Answers that took 51 ms or more say too little about the registry's clock.
constexpr int64_t kMaxRoundTripNs = 50999999;
// Offset changes up to this are the usual noise of the measurement.
constexpr int64_t kDriftLogThresholdMs = 100;
// Registry times beyond this (about 73 million years) cannot be a clock; kept out so that no
// difference of offsets or sum of an offset with a clock reading can overflow.
constexpr int64_t kMaxRegistryTimeMs = int64_t{1} << 61;

struct TimeSyncMetrics {
  GaugeMetric current_drift{"/timesync/current_drift", "Current drift vs registry clock",
                            metrics::MetricDescription::NO_UNIT};
  GaugeMetric last_sync_rtt{"/timesync/last_sync_rtt", "RTT for last sync rpc",
                            metrics::MetricDescription::NO_UNIT};
  GaugeMetric last_sync{"/timesync/last_sync", "Last successful sync",
                        metrics::MetricDescription::NO_UNIT};
  CallbackMetric local_now{"/metrics/local_now_millis", "Current timestamp in milliseconds", [] {
    metrics::ValueSample sample;
    const double now_ms = static_cast<double>(Clock::Get()->GetRealtimeCoarseMillis());
    sample.set_double_value(now_ms);
    sample.set_timestamp_millis(static_cast<int64_t>(now_ms));
    return sample;
  }};
  CallbackMetric monotonic_now{
      "/metrics/monotonic_now_millis", "Current monotonic timestamp in milliseconds", [] {
        metrics::ValueSample sample;
        const Clock* clock = Clock::Get();
        sample.set_double_value(static_cast<double>(clock->GetSteadyCoarseMillis()));
        sample.set_timestamp_millis(clock->RealtimeCoarseNow() / kNanosPerMilli);
        return sample;
      }};
};

// Never destroyed: metric readers and late answers may use them while the process exits.
TimeSyncMetrics& GetTimeSyncMetrics() {
  static TimeSyncMetrics* const metrics = new TimeSyncMetrics();
  return *metrics;
}

[[maybe_unused]] TimeSyncMetrics& metrics_declared = GetTimeSyncMetrics();

int64_t InitialOffsetMs() {
  const Clock* clock = Clock::Get();
  const int64_t steady_ns = clock->SteadyCoarseNow();
  const int64_t realtime_ns = clock->RealtimeCoarseNow();
  return (realtime_ns - steady_ns) / kNanosPerMilli;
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
                         sample.set_timestamp_millis(Clock::Get()->RealtimeCoarseNow() /
                                                     kNanosPerMilli);
                         return sample;
                       });
    return time_sync;
  }();
  return instance;
}

TimeSync::TimeSync() : offset_ms_(InitialOffsetMs()) {}

TimeSync::~TimeSync() { Stop(); }

int64_t TimeSync::GetGlobalTimeMs() const {
  return Clock::Get()->GetSteadyCoarseMillis() + offset_ms_.load(std::memory_order_relaxed);
}

int64_t TimeSync::GetGlobalTimeS() const { return GetGlobalTimeMs() / 1000; }

int64_t TimeSync::GlobalToLocalTimeMs(int64_t global_ms) const {
  return global_ms - offset_ms_.load(std::memory_order_relaxed);
}

void TimeSync::Initialize(RpcChannelFactory* factory) {
  MutexLock lock(&mutex_);
  if (time_source_ != nullptr) {
    KLOG_WARNING << "TimeSync is already initialized";
    return;
  }
  KLOG_INFO << "TimeSync is running and remote sync every " << kSyncPeriodS << " seconds";
  time_source_ = std::make_unique<dir::TimeSource>(
      factory->CreateRpcChannel(std::vector<std::string>{"registry-client:"}));
  KCHECK(sync_timer_ == nullptr);
  sync_timer_ = std::make_shared<RegisteredTimer>("TimeSync::PerformPeriodicUpdate",
                                                  [this] { PerformPeriodicUpdate(); });

  // The first measurement is synchronous and retried as the calling thread's calls are.
  dir::GetGlobalTimeRequest request;
  dir::GetGlobalTimeResponse response;
  RpcControl control;
  time_source_->getGlobalTime(&control, &request, &response);
  control.Wait();
  ApplyGlobalTimeResponse(control, response);

  GetDefaultTimer()->ScheduleWithDefaultJitter(sync_timer_, kSyncPeriodMs);
}

void TimeSync::Disable() { KLOG_INFO << "TimeSync is disabled"; }

void TimeSync::Stop() {
  // Taken under the lock, cancelled without it: a running timer callback needs the lock to
  // finish, and Cancel waits for it.
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    timer = std::move(sync_timer_);
  }
  if (timer != nullptr) {
    timer->Cancel();
    timer.reset();
  }
  pending_requests_.WaitForNoReferences();
  MutexLock lock(&mutex_);
  time_source_.reset();
}

void TimeSync::PerformPeriodicUpdate() {
  MutexLock lock(&mutex_);
  // Stop has taken the timer and is waiting for this callback: send nothing more.
  if (sync_timer_ == nullptr) return;
  RequestGlobalTimeAsync();
  sync_timer_->RescheduleWithDefaultJitter(kSyncPeriodMs);
}

void TimeSync::RequestGlobalTimeAsync() {
  if (time_source_ == nullptr || pending_requests_.HasReferences()) return;
  pending_requests_.Increase();
  auto* request = new dir::GetGlobalTimeRequest();
  auto* response = new dir::GetGlobalTimeResponse();
  auto* control = new RpcControl();
  control->SetRetryMode(kRetryOnlyRedirect);
  control->SetCallback(
      [this, request, response, control] { SyncResponseHandler(request, response, control); },
      "TimeSync::SyncResponseHandler");
  time_source_->getGlobalTime(control, request, response);
}

void TimeSync::SyncResponseHandler(dir::GetGlobalTimeRequest* request,
                                   dir::GetGlobalTimeResponse* response, RpcControl* control) {
  if (control->ParseResponse(response)) {
    ApplyGlobalTimeResponse(*control, *response);
  } else {
    KLOG_ERROR << "Could not retrieve current time from registry: "
               << rpc::MessageToMaskedText(control->error(), /*single_line=*/true);
  }
  // Stop may go on (and a test's instance go away) once the count drops: `this` is not
  // touched after it.
  pending_requests_.Decrease();
  delete control;
  delete response;
  delete request;
}

void TimeSync::ApplyGlobalTimeResponse(const RpcControl& control,
                                       const dir::GetGlobalTimeResponse& response) {
  ApplyGlobalTimeResponse(control.GetOverallDurationNs(), response);
}

void TimeSync::ApplyGlobalTimeResponse(int64_t round_trip_ns,
                                       const dir::GetGlobalTimeResponse& response) {
  const int64_t round_trip_ms = round_trip_ns / kNanosPerMilli;
  const Clock* clock = Clock::Get();
  const int64_t local_monotonic_ms = clock->GetSteadyCoarseMillis();
  const int64_t local_wall_ms = clock->GetRealtimeCoarseMillis();
  const int64_t registry_ms = response.time_in_milliseconds();
  TimeSyncMetrics& metrics = GetTimeSyncMetrics();
  metrics.last_sync_rtt.Set(round_trip_ms);
  if (round_trip_ns > kMaxRoundTripNs) {
    KLOG_WARNING << "Ignored time synchronization message because time source took too long "
                    "to respond ("
                 << round_trip_ms << " ms)";
    return;
  }
  if (registry_ms > kMaxRegistryTimeMs || registry_ms < -kMaxRegistryTimeMs) {
    KLOG_WARNING << "Ignored time synchronization message with an impossible time ("
                 << registry_ms << " ms)";
    return;
  }
  // Half the round trip is subtracted, as every other client of the registry does, so that
  // all of them agree on one global time.
  const int64_t global_ms = registry_ms - round_trip_ns / (2 * kNanosPerMilli);
  metrics.last_sync.Set(local_wall_ms);
  const int64_t new_offset_ms = global_ms - local_monotonic_ms;
  const int64_t old_offset_ms = offset_ms_.exchange(new_offset_ms);
  metrics.current_drift.Set(global_ms - local_wall_ms);
  const int64_t change_ms = old_offset_ms - new_offset_ms;
  if (std::llabs(change_ms) > kDriftLogThresholdMs && old_offset_ms != 0) {
    KLOG_WARNING << "Global clock drift changed by " << change_ms << " ms";
  }
}

}  // namespace kelvane
