/*
 * Creates the settings and metrics of the erasure-coding code while the library's static
 * initialisers run, and counts lease waits per user. The metrics are built on the first call of
 * GetEcMetrics, which a namespace-scope reference triggers ahead of the settings defined after it.
 * CountBlockedWaitingForLease adds the one piece of changing state kept here, a mutex-guarded set
 * of names that limits how many label values the counter can get.
 */
#include "ec/ec_options.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "metrics/metric_status_page_note_filter.h"
#include "util/logging.h"

// The shared library links the whole core archive, so everything here registers at load even
// when no code of this file is referenced. The objects are never destroyed: timer and RPC
// threads may still touch them while the process exits.

namespace kelvane {

namespace {

// Converts the millisecond limits of the latency histogram to nanoseconds: 500 becomes
// 500,000,000. The 64-bit type matters, since 10000 milliseconds give 10,000,000,000, more than 32
// bits hold.
constexpr int64_t kEcNanosPerMilli = 1000 * 1000;
// Limits the set of names, not the label values: with the set full, "other" is used in addition
// without being stored. The "unknown" of an empty name takes a slot like a real name.
constexpr size_t kMaxBlockedWaitingUsers = 1000;

// Each call allocates a new filter, so metrics with the same limit do not share one object.
MetricNoteFilters EcInfoAboveZero() { return {new MetricUpperLimit(kLogInfo, 0)}; }
MetricNoteFilters EcWarningAboveZero() { return {new MetricUpperLimit(kLogWarning, 0)}; }

}  // namespace

// Registration order: the lease metrics, the five lease options, the stripe metrics, the last
// two options, the remaining metrics. The metrics live in one object whose members register in
// declaration order; the options between them only share the constants page, whose order is
// that of their definitions here.
EcMetrics::EcMetrics()
    : current_active_segment_leases("/client/erasure_coding/current_active_segment_leases",
                                    "Number of currently active ec segment leases",
                                    EcInfoAboveZero()),
      current_waiting_segment_lease("/client/erasure_coding/current_waiting_segment_lease",
                                    "Number of segments currently waiting to acquire lease",
                                    EcInfoAboveZero()),
      blocked_waiting_for_lease("/client/erasure_coding/blocked_waiting_for_lease",
                                "Number of times a client had to wait for an EC lease"),
      lease_negotiation_rounds("/client/erasure_coding/lease_negotiation_rounds",
                               "Negotiation rounds required to acquire lease",
                               metrics::MetricDescription::NO_UNIT,
                               std::vector<int64_t>{1, 2, 3, 4, 5, 10, 25, 100},
                               {new MetricUpperLimit(kLogInfo, 5),
                                new MetricUpperLimit(kLogWarning, 10),
                                new MetricUpperLimit(kLogError, 20)}),
      lease_negotiation_time("/client/erasure_coding/lease_negotiation_time",
                             "Histogram of times required to acquire lease",
                             {new MetricUpperLimit(kLogInfo, 500 * kEcNanosPerMilli),
                              new MetricUpperLimit(kLogWarning, 2000 * kEcNanosPerMilli),
                              new MetricUpperLimit(kLogError, 10000 * kEcNanosPerMilli)}),
      fast_leases_acquired("/client/erasure_coding/fast_leases_acquired",
                           "Acquired fast leases during file opening"),
      fast_leases_failed("/client/erasure_coding/fast_leases_failed",
                         "Failed fast leases during file opening",
                         {new MetricUpperLimit(kLogInfo, 1)}),
      acquire_timeout_unlock_all("/client/erasure_coding/acquire_timeout_unlock_all",
                                 "Number of unlock all calls to restart acquire procedure."),
      late_renewal("/client/erasure_coding/late_renewal",
                   "Number of times an EC lease was renewed after it already timed out",
                   EcWarningAboveZero()),
      timed_out_lease_renewals("/client/erasure_coding/timed_out_lease_renewals",
                               "Number of EC lease renewals which timed out",
                               EcWarningAboveZero()),
      open_ungracefully_closed_stripe(
          "/client/erasure_coding/open_ungracefully_closed_stripe",
          "Number of times an ungracefully closed stripe was opened"),
      illegal_stripe_commit_id(
          "/client/erasure_coding/illegal_stripe_commit_id",
          "Number of times the client encountered an illegal stripe commit ID"),
      waiting_for_devices("/client/erasure_coding/waiting_for_devices",
                          "Number of operations waiting for enough available devices",
                          EcInfoAboveZero()),
      waited_for_devices(
          "/client/erasure_coding/waited_for_devices",
          "Total number of retried operations which were waiting for enough available devices",
          EcInfoAboveZero()),
      commits_sent("/client/erasure_coding/commits_sent", "Sent out commit calls"),
      commits_failed("/client/erasure_coding/commits_failed", "Failed commit calls") {}

// The function-local static makes construction happen once, even when several threads call first,
// and lets initialisers of other files use the metrics before this file's own have run.
EcMetrics& GetEcMetrics() {
  static EcMetrics* const metrics = new EcMetrics();
  return *metrics;
}

namespace {

// Nothing reads this reference; its initialiser is what matters. It forces the metrics to be built
// at load, and because initialisers within one file run in order of definition, this happens
// before the settings below are created.
[[maybe_unused]] const EcMetrics& kEcMetricsAtLoad = GetEcMetrics();

// Created on first use and never deleted, like the set below, so a count made very early or during
// process exit still finds both. The set may be touched only under this mutex.
std::mutex& BlockedWaitingUsersMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::set<std::string>& BlockedWaitingUsers() {
  static std::set<std::string>* const users = new std::set<std::string>();
  return *users;
}

}  // namespace

// Unlike the metrics, these references are bound only when this file's initialisers run, so static
// initialisers in other files must not read them. Moving a definition changes its place on the
// constants page.
GlobalConstant<int>& kEcEstimatedRoundTripTimeMs = *new GlobalConstant<int>(
    "ec.estimated_ec_state_round_trip_time_ms", 250,
    "Estimated request round trip used as factor for lease negotiation.");
GlobalConstant<int>& kEcLeaseRenewalIntervalMs = *new GlobalConstant<int>(
    "ec.lease_renewal_interval_ms", 15000,
    "Milliseconds between two consecutive lease renewal calls.");
GlobalConstant<int>& kEcThrottleAfterNumAttempts = *new GlobalConstant<int>(
    "ec.throttle_after_num_attempts", 10, "Throttle lease negotiation.");
GlobalConstant<int>& kEcInteractiveTimeToWaitS = *new GlobalConstant<int>(
    "ec.interactive_time_to_wait_s", 15, "Seconds to wait in interactive mode before giving up");
GlobalConstant<long>& kEcMaxCancelTimeoutMs = *new GlobalConstant<long>(
    "ec.max_cancel_timeout_ms", 1000,
    "If waiting for leases, wake up after this time and checkif operation is canceled.");
GlobalConstant<bool>& kEcThrowOnIllegalStateOnDebug =
    *new GlobalConstant<bool>("ec.throw_on_illegal_state_on_debug", true, "");
// Given in seconds as a float, unlike the millisecond settings above. EcRetryLoop::Run takes it as
// the first delay. The key is written with hyphens and no "ec." prefix, and a lookup by name has
// to match that spelling.
GlobalConstant<float>& kEcInitialRetryDelay = *new GlobalConstant<float>(
    "ec-initial-retry-delay", 1.0f,
    "Initial delay in seconds to retry EC operations with exponential backoff");

// The name is sanitised before the lookup, so names that become equal share one slot and one
// label. With 1,000 values stored, a new name is counted as "other", while a stored one keeps its
// own label.
void CountBlockedWaitingForLease(const std::string& username) {
  std::string value = username.empty() ? std::string("unknown") : SanitizeQualifierValue(username);
  {
    std::lock_guard<std::mutex> lock(BlockedWaitingUsersMutex());
    std::set<std::string>& users = BlockedWaitingUsers();
    // Membership is tested before the size, otherwise users already known would also move to
    // "other" once the set is full.
    if (!users.contains(value)) {
      if (users.size() >= kMaxBlockedWaitingUsers) {
        value = "other";
      } else {
        // Names are not removed again, which keeps a user's label stable for the life of the
        // process.
        users.insert(value);
      }
    }
  }
  // Done after the lock is released, so the mutex covers only the set; the counter does its own
  // synchronisation.
  GetEcMetrics().blocked_waiting_for_lease.IncrementBy("username=" + value, 1);
}

}  // namespace kelvane
