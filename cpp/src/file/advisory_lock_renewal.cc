// Renewal of the advisory locks of one open file: the renewal timer, the renewal call and its
// completion, and the wait of I/O threads for expired locks (see advisory_lock_manager.h).
#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "base/string_util.h"
#include "file/advisory_lock_manager.h"
#include "file/file_options.h"
#include "rpc/rpc_control.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace {

constexpr int kRenewalPriority = 4;
constexpr int64_t kFirstRetryDelayMs = 1000;
constexpr int64_t kWaitForRenewalSliceMs = 5000;
constexpr int64_t kNanosPerMillisecond = 1000000;

int64_t GlobalNowMs() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }

std::string MaskedText(const google::protobuf::Message& message) {
  return rpc::MessageToMaskedText(message, /*single_line=*/true);
}

// The delay after one more failed renewal: 1 s, then twice the previous one, never beyond the
// time left before the earliest lock timeout (`time_left_ms`, negative: past) nor beyond what
// a timer accepts.
int64_t NextRetryDelayMs(int64_t previous_ms, int64_t time_left_ms) {
  int64_t delay = previous_ms <= 0 ? kFirstRetryDelayMs : SaturatingMultiply(previous_ms, 2);
  delay = std::min(delay, kMaxTimerDelayMs);
  return std::clamp<int64_t>(time_left_ms, 0, delay);
}

}  // namespace

void AdvisoryLockManager::MaybeRescheduleRenewTimer(int64_t timeout_global_ms) {
  if (timeout_global_ms <= kRenewIfLockIsInvalidInTimeMs) {
    // A timeout the storage service should never send: renew at once rather than trust it.
    KLOG_WARNING << "Invalid lock timeout " << timeout_global_ms << " for file " << file_name_
                 << ". Renewing locks now";
    timeout_global_ms = SaturatingAdd(GlobalNowMs(), kRenewIfLockIsInvalidInTimeMs);
  }
  MutexLock lock(&timer_mutex_);
  RescheduleRenewTimerUnmutexed(timeout_global_ms);
}

void AdvisoryLockManager::RescheduleRenewTimerUnmutexed(int64_t timeout_global_ms) {
  TimeSync* const time_sync = TimeSync::GetInstance();
  const int64_t now = time_sync->GetGlobalTimeMs();
  // A timeout beyond a day is planned a day ahead; the renewal then just comes early.
  const int64_t delay_ms = std::clamp<int64_t>(
      SaturatingAdd(timeout_global_ms, -kRenewIfLockIsInvalidInTimeMs) - now, 0, kMaxTimerDelayMs);
  const int64_t due_local_ms = time_sync->GlobalToLocalTimeMs(now + delay_ms);
  if (renewal_timer_ != nullptr) {
    if (renewal_timer_->IsDueBefore(due_local_ms)) return;
    renewal_timer_->Cancel();
  }
  renewal_timer_ = std::make_shared<RegisteredTimer>(
      "AdvisoryLockManager::ExecutePeriodicRenewal", [this] { ExecutePeriodicRenewal(); },
      /*non_blocking=*/true);
  GetDefaultTimer()->Schedule(renewal_timer_, delay_ms);
}

void AdvisoryLockManager::RenewalCatchUp() {
  if (!renewal_skipped_.exchange(false)) return;
  if (renewals_in_flight_.HasReferences()) return;
  MaybeRescheduleRenewTimer(SaturatingAdd(GlobalNowMs(), kRenewIfLockIsInvalidInTimeMs));
}

void AdvisoryLockManager::ExecutePeriodicRenewal() {
  LockMetrics& metrics = GetLockMetrics();
  auto request = std::make_unique<osd::StorageServiceRequest>();
  osd::StorageService* client = nullptr;
  {
    MutexLock lock(&mutex_);
    renewal_skipped_.store(true);
    // The unlock's end catches the renewal up.
    if (unlocks_in_flight_.HasReferences()) return;
    renewal_skipped_.store(false);
    // Local-only locks live in the table alone and have nothing to renew.
    if (active_locks_.empty() || local_only_ || client_ == nullptr) return;
    renewals_in_flight_.Increase();
    client = client_;
    const int64_t now = GlobalNowMs();
    osd::SetLockRequest* set_lock = request->mutable_set_lock_request();
    set_lock->set_is_lock_renew(true);
    for (const auto& [owner, owner_locks] : active_locks_) {
      for (const osd::Lock& held : owner_locks.locks) *set_lock->add_lock() = held;
      const int64_t left_ms = std::max<int64_t>(SaturatingAdd(owner_locks.timeout_ms, -now), 0);
      metrics.time_to_timeout.Add(SaturatingMultiply(left_ms, kNanosPerMillisecond), 1);
    }
  }
  // Sent without the mutex: a completion that runs at once takes it.
  auto response = std::make_unique<osd::StorageServiceResponse>();
  auto control = std::make_unique<RpcControl>();
  control->SetPriority(kRenewalPriority);
  control->SetRetryMode(kRetryOnlyRedirect);
  const int64_t start_ns = Clock::Get()->GetSteadyNanos();
  osd::StorageServiceRequest* const sent_request = request.get();
  osd::StorageServiceResponse* const sent_response = response.get();
  RpcControl* const sent_control = control.get();
  // The completion owns the three objects; the callback only hands them over.
  control->SetCallback(
      [this, start_ns, sent_request, sent_response, sent_control] {
        PerformPeriodicResponseHandler(start_ns,
                                       std::unique_ptr<osd::StorageServiceResponse>(sent_response),
                                       std::unique_ptr<osd::StorageServiceRequest>(sent_request),
                                       std::unique_ptr<RpcControl>(sent_control));
      },
      "AdvisoryLockManager::PerformPeriodicResponseHandler");
  metrics.periodic_renews_in_flight.IncrementBy(1);
  try {
    client->setLock(sent_control, sent_request, sent_response);
  } catch (const std::exception& e) {
    // Nothing was sent and no completion will come: undo the call and retry as after an error.
    metrics.periodic_renews_in_flight.DecrementBy(1);
    metrics.renew_failed_due_rpc_error.Increment();
    KLOG_ERROR << "Cannot send renewal of locklist " << MaskedText(request->set_lock_request())
               << " for file " << file_name_ << ": " << e.what();
    int64_t retry_delay_ms;
    {
      MutexLock lock(&mutex_);
      ScanForTimedOutLocksUnmutexed();  // refreshes the earliest timeout
      renewal_retry_delay_ms_ = NextRetryDelayMs(
          renewal_retry_delay_ms_, SaturatingAdd(earliest_timeout_ms_.load(), -GlobalNowMs()));
      retry_delay_ms = renewal_retry_delay_ms_;
    }
    if (!no_reschedule_.load()) {
      MaybeRescheduleRenewTimer(GlobalNowMs() + retry_delay_ms + kRenewIfLockIsInvalidInTimeMs);
    }
    {
      // Signalled and counted out under the mutex, so an unlock waiting for the renewal
      // cannot wake in between and wait for the next one.
      MutexLock lock(&mutex_);
      renewal_done_.NotifyAll();
      renewals_in_flight_.Decrease();
    }
    return;
  }
  // From here the completion owns them.
  request.release();
  response.release();
  control.release();
}

void AdvisoryLockManager::PerformPeriodicResponseHandler(
    int64_t start_ns, std::unique_ptr<osd::StorageServiceResponse> response,
    std::unique_ptr<osd::StorageServiceRequest> request, std::unique_ptr<RpcControl> control) {
  LockMetrics& metrics = GetLockMetrics();
  metrics.renew_latency.Add(Clock::Get()->GetSteadyNanos() - start_ns, 1);
  metrics.periodic_renews_in_flight.DecrementBy(1);

  const bool succeeded = control->ParseResponse(response.get());
  // The time to plan the next renewal for, in global ms; 0: none.
  int64_t reschedule_at = 0;
  if (succeeded) {
    const osd::SetLockResponse& answer = response->set_lock_response();
    const int64_t timeout = answer.lock_timeout_timestamp_ms();
    const bool timeout_valid = timeout > kRenewIfLockIsInvalidInTimeMs;
    if (!timeout_valid) {
      KLOG_WARNING << "Renewal of locks of file " << file_name_
                   << " returned no valid lock timeout (" << timeout << "). Renewing again now";
    }

    std::map<std::string, std::vector<osd::Lock>> granted;  // by local owner id
    for (const osd::Lock& held : answer.locks()) {
      const std::string client_uuid = GetClientUuidFromGlobalOwnerId(held.owner_id());
      if (client_uuid.empty()) {
        KLOG_WARNING << "Skipping lock with unparsable owner id \"" << held.owner_id()
                     << "\" in renewal answer for file " << file_name_;
        continue;
      }
      if (client_uuid != client_uuid_ || held.lock_namespace() == osd::Lock::EC_LEASE) continue;
      std::string owner;
      try {
        owner = GetLocalOwnerIdAsString(held.owner_id());
      } catch (const KelvaneException&) {
        continue;  // logged by the parser
      }
      granted[owner].push_back(held);
    }

    std::shared_ptr<OpenFileInfo> open_file_info;
    std::unique_ptr<pbrpc::RPCHeader::ErrorResponse> previous_error;
    {
      MutexLock lock(&mutex_);
      previous_error = std::move(last_renewal_error_);
      open_file_info = open_file_info_;
      last_successful_renewal_ns_ = Clock::Get()->SteadyCoarseNow();
      renewal_retry_delay_ms_ = 0;
      if (!granted.empty()) lock_index_stale_ = true;
      for (auto& [owner, locks] : granted) {
        OwnerLocks& entry = active_locks_[owner];
        entry.locks = std::move(locks);
        if (!timeout_valid) continue;
        entry.timeout_ms = timeout;
        if (timeout < earliest_timeout_ms_.load()) earliest_timeout_ms_.store(timeout);
      }
    }
    if (previous_error != nullptr) {
      KLOG_WARNING << "Renew locklist " << MaskedText(request->set_lock_request()) << " for file "
                   << file_name_ << " is back to normal after error "
                   << MaskedText(*previous_error);
    }
    if (open_file_info != nullptr && timeout_valid) open_file_info->SetLockTimeout(timeout);
    if (!no_reschedule_.load()) {
      reschedule_at =
          timeout_valid ? timeout : SaturatingAdd(GlobalNowMs(), kRenewIfLockIsInvalidInTimeMs);
    }
  } else {
    const pbrpc::RPCHeader::ErrorResponse error = control->error();
    bool is_new = true;
    int64_t last_success_ns = 0;
    int64_t retry_delay_ms = 0;
    {
      MutexLock lock(&mutex_);
      is_new = last_renewal_error_ == nullptr ||
               last_renewal_error_->error_type() != error.error_type() ||
               last_renewal_error_->posix_errno() != error.posix_errno();
      last_renewal_error_ = std::make_unique<pbrpc::RPCHeader::ErrorResponse>(error);
      last_success_ns = last_successful_renewal_ns_;
      if (error.error_type() != pbrpc::LOST_LOCK) {
        ScanForTimedOutLocksUnmutexed();  // refreshes the earliest timeout
        renewal_retry_delay_ms_ = NextRetryDelayMs(
            renewal_retry_delay_ms_, SaturatingAdd(earliest_timeout_ms_.load(), -GlobalNowMs()));
        retry_delay_ms = renewal_retry_delay_ms_;
      }
    }
    if (error.error_type() == pbrpc::LOST_LOCK) {
      if (is_new) {
        const std::string last_success =
            last_success_ns == 0
                ? std::string("never")
                : FormatDuration(Clock::Get()->SteadyCoarseNow() - last_success_ns) + " ago";
        KLOG_ERROR << "Lock list "
                   << " for file " << file_name_ << "could not be renewed due to error "
                   << MaskedText(error) << ". Last successful renew: " << last_success
                   << ". Request: " << MaskedText(request->set_lock_request());
      }
      locks_lost_.store(true);
    } else {
      const bool conflict =
          error.error_type() == pbrpc::ERRNO && error.posix_errno() == pbrpc::POSIX_ERROR_EAGAIN;
      if (is_new) {
        KLOG_WARNING << (conflict ? "Lock conflict detected for locklist "
                                  : "RPC failed for renew locklist ")
                     << MaskedText(request->set_lock_request()) << " for file " << file_name_
                     << ". " << MaskedText(error) << ". Retrying silently";
      }
      (conflict ? metrics.renew_failed_due_conflict : metrics.renew_failed_due_rpc_error)
          .Increment();
      if (!no_reschedule_.load()) {
        reschedule_at = GlobalNowMs() + retry_delay_ms + kRenewIfLockIsInvalidInTimeMs;
      }
    }
  }
  if (reschedule_at != 0) MaybeRescheduleRenewTimer(reschedule_at);

  {
    // Signalled and counted out under the mutex, so an unlock waiting for the renewal cannot
    // wake in between and wait for the next one. The destructor takes the mutex after the
    // count dropped, so the manager outlives this block.
    MutexLock lock(&mutex_);
    renewal_done_.NotifyAll();
    renewals_in_flight_.Decrease();
  }
}

bool AdvisoryLockManager::ScanForTimedOutLocksUnmutexed() {
  const int64_t now = GlobalNowMs();
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (const auto& [owner, owner_locks] : active_locks_) {
    if (owner_locks.timeout_ms == 0) continue;
    if (owner_locks.timeout_ms < now) {
      earliest_timeout_ms_.store(owner_locks.timeout_ms);
      return true;
    }
    earliest = std::min(earliest, owner_locks.timeout_ms);
  }
  earliest_timeout_ms_.store(earliest);
  return false;
}

bool AdvisoryLockManager::HasTimedOutLocks() {
  MutexLock lock(&mutex_);
  return ScanForTimedOutLocksUnmutexed();
}

bool AdvisoryLockManager::WaitUntilLocksValid() {
  LockMetrics& metrics = GetLockMetrics();
  // Every read and write asks; a file without a timed lock (the usual case) has nothing that
  // could have expired, so it skips the clock.
  const int64_t earliest_timeout_ms = earliest_timeout_ms_.load();
  if (earliest_timeout_ms != std::numeric_limits<int64_t>::max() &&
      GlobalNowMs() >= earliest_timeout_ms) {
    bool missed_notification = false;
    while (true) {
      {
        MutexLock lock(&mutex_);
        if (!ScanForTimedOutLocksUnmutexed() || locks_lost_.load()) break;
        metrics.block_waiting_for_replay_events.Increment();
        metrics.block_waiting_for_replay.Increment();
        const bool signalled = renewal_done_.WaitForMilliseconds(&lock, kWaitForRenewalSliceMs);
        metrics.block_waiting_for_replay.IncrementBy(-1);
        missed_notification = !signalled;
        if (!ScanForTimedOutLocksUnmutexed() || locks_lost_.load()) break;
        if (signalled || renewals_in_flight_.HasReferences()) continue;
      }
      // Nothing renews the expired locks: start the renewal now.
      {
        MutexLock timer_lock(&timer_mutex_);
        if (renewal_timer_ == nullptr || renewal_timer_->IsCancelled()) {
          metrics.renew_wait_during_canceled_timer.Increment();
          KLOG_WARNING << "Waiting for lock renewal without a timer in flight. "
                       << "Starting timer. File " << file_name_;
        } else {
          const int64_t due_in_ms =
              renewal_timer_->GetNextDueMs() - Clock::Get()->GetSteadyCoarseMillis();
          metrics.renew_wait_timer_scheduled_in.Add(due_in_ms * kNanosPerMillisecond, 1);
          KLOG_WARNING << "Waiting for lock renewal while a timer is scheduled in "
                       << FormatDurationMillis(due_in_ms) << ". Rescheduling timer.";
        }
        RescheduleRenewTimerUnmutexed(GlobalNowMs());
      }
      missed_notification = true;
    }
    if (missed_notification) {
      metrics.renew_wait_without_notification.Increment();
      KLOG_WARNING << "Lock renewal missed notification. Continuing. File " << file_name_;
    }
  }
  const bool lost = locks_lost_.load();
  if (lost) metrics.lost_locks.Increment();
  return lost;
}

}  // namespace kelvane
