// The settings and metrics of the erasure-coding component (cpp/src/ec), registered once at
// load in the order the constants page and the metrics pages show them, and never destroyed
// (lease renewals and RPC completions may still update them at exit). Settings are read at
// each use. Updates are thread-safe.
#pragma once

#include <string>

#include "base/global_constant.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/qualified_metric.h"

namespace kelvane {

// ---- Settings (name, default) ----
extern GlobalConstant<int>& kEcEstimatedRoundTripTimeMs;   // "ec.estimated_ec_state_round_trip_time_ms", 250
extern GlobalConstant<int>& kEcLeaseRenewalIntervalMs;     // "ec.lease_renewal_interval_ms", 15000
extern GlobalConstant<int>& kEcThrottleAfterNumAttempts;   // "ec.throttle_after_num_attempts", 10
extern GlobalConstant<int>& kEcInteractiveTimeToWaitS;     // "ec.interactive_time_to_wait_s", 15
extern GlobalConstant<long>& kEcMaxCancelTimeoutMs;        // "ec.max_cancel_timeout_ms", 1000
extern GlobalConstant<bool>& kEcThrowOnIllegalStateOnDebug;  // "ec.throw_on_illegal_state_on_debug", true; no reader
extern GlobalConstant<float>& kEcInitialRetryDelay;        // "ec-initial-retry-delay", 1.0 s

struct EcMetrics {
  GaugeMetric current_active_segment_leases;
  GaugeMetric current_waiting_segment_lease;
  DynamicQualifiedCounterMetric blocked_waiting_for_lease;
  HistogramMetric lease_negotiation_rounds;
  LatencyHistogramMetric lease_negotiation_time;
  CounterMetric fast_leases_acquired;
  CounterMetric fast_leases_failed;
  CounterMetric acquire_timeout_unlock_all;
  CounterMetric late_renewal;
  CounterMetric timed_out_lease_renewals;
  CounterMetric open_ungracefully_closed_stripe;
  CounterMetric illegal_stripe_commit_id;
  GaugeMetric waiting_for_devices;
  CounterMetric waited_for_devices;
  CounterMetric commits_sent;
  CounterMetric commits_failed;

  EcMetrics();
};

EcMetrics& GetEcMetrics();

// Counts one wait for a lease in "blocked_waiting_for_lease" under "username=" + `username`
// ("unknown" when empty). The metric keeps at most 1,000 distinct user names per process;
// later ones are counted under "username=other", so outside names cannot grow it without end.
void CountBlockedWaitingForLease(const std::string& username);

}  // namespace kelvane
