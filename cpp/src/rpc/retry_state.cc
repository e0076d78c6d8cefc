/*
 * Turns the error of each failed attempt into counters and a delay, and answers from them whether
 * and when the call goes on. The order matters: Initialize once, then for each failure
 * AbsorbErrorResponse, then ShouldRetry and ShouldDelay, and last retry_delay_secs, because
 * ShouldDelay may still shorten the delay. The classification functions at the top are stateless
 * and decide which counters an error moves.
 */
#include "rpc/retry_state.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/feature_flag.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

// Calls in maintenance mode give up like interactive ones while this is on, else they retry
// like forever-mode calls.
FeatureFlag maintenance_interactive("maintenanceInteractive", true);

// Retry limit of interactive calls.
constexpr int32_t kInteractiveAttempts = 3;

// The retry condition of forever mode: unlimited, or up to max_attempts.
bool WithinMaxAttempts(int32_t attempts, int32_t max_attempts) {
  // The count starts at 1 and has already been raised for the failure just absorbed, so the limit
  // covers all attempts, the first included. With max_attempts 3 the checks see 2, 3 and 4, and
  // the third failure ends the call. 0 and -2 both mean unlimited; another negative value refuses
  // the first retry.
  return max_attempts == 0 || max_attempts == -2 || attempts <= max_attempts;
}

// Interactive calls retry up to three times, fewer when max_attempts says so.
bool WithinInteractiveAttempts(int32_t attempts, int32_t max_attempts) {
  int32_t limit = kInteractiveAttempts;
  // max_attempts can only tighten the limit: 2 gives 2, while 5 still gives 3.
  if (max_attempts != 0 && max_attempts != -2) limit = std::min(max_attempts, limit);
  return attempts <= limit;
}

}  // namespace

// A type that is not listed is final, so a new error type ends the call until it is added here.
bool IsRetriableError(pbrpc::ErrorType type) {
  switch (type) {
    case pbrpc::INTERNAL_SERVER_ERROR:
    case pbrpc::REDIRECT:
    case pbrpc::NETWORK_ERROR:
    case pbrpc::QUEUE_FULL:
    case pbrpc::REPLICA_SET_OUTDATED:
    case pbrpc::RETRY:
    case pbrpc::STORAGE_ERROR:
    case pbrpc::DEVICE_NOT_AVAILABLE:
    case pbrpc::DEVICE_NOT_IN_XLOC:
    case pbrpc::CAPABILITY_INVALID:
    case pbrpc::TIMEOUT:
    case pbrpc::NOT_ENOUGH_RESOURCES:
    case pbrpc::DEVICE_FULL:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
    case pbrpc::OUT_OF_QUOTA:
    case pbrpc::COMMIT_ID_MISMATCH:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::EPOCH_CHANGE_FAILED:
    case pbrpc::LOCK_EXPECTED:
    case pbrpc::MAJORITY_INACCESSIBLE:
    case pbrpc::INVALID_STATE:
    case pbrpc::DEVICE_IO_ERROR:
    case pbrpc::SERVER_TIMEOUT:
    case pbrpc::UNKNOWN_FUTURE_ERROR_24:
    case pbrpc::UNKNOWN_FUTURE_ERROR_25:
    case pbrpc::UNKNOWN_FUTURE_ERROR_26:
    case pbrpc::UNKNOWN_FUTURE_ERROR_27:
    case pbrpc::UNKNOWN_FUTURE_ERROR_28:
    case pbrpc::UNKNOWN_FUTURE_ERROR_29:
    case pbrpc::UNKNOWN_FUTURE_ERROR_30:
    case pbrpc::IO_ERROR:
      return true;
    default:
      return false;
  }
}

bool IsFailoverError(pbrpc::ErrorType type) {
  // Final errors leave here, which lets the default below answer true: a newly added retriable
  // type counts as failover unless it is listed as an exception.
  if (!IsRetriableError(type)) return false;
  switch (type) {
    case pbrpc::REDIRECT:
    case pbrpc::QUEUE_FULL:
    case pbrpc::RETRY:
    case pbrpc::NOT_ENOUGH_RESOURCES:
    case pbrpc::OUT_OF_QUOTA:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::LOCK_EXPECTED:
      return false;
    default:
      return true;
  }
}

bool IsSwitchError(pbrpc::ErrorType type) {
  switch (type) {
    case pbrpc::REDIRECT:
    case pbrpc::NETWORK_ERROR:
    case pbrpc::DEVICE_NOT_AVAILABLE:
    case pbrpc::TIMEOUT:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::SERVER_TIMEOUT:
      return true;
    default:
      return false;
  }
}

bool IsQuietError(pbrpc::ErrorType type) {
  switch (type) {
    case pbrpc::REDIRECT:
    case pbrpc::RETRY:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
      return true;
    default:
      return false;
  }
}

bool IsRedirectLikeError(pbrpc::ErrorType type) {
  switch (type) {
    case pbrpc::REDIRECT:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
      return true;
    default:
      return false;
  }
}

void RetryState::Initialize(std::shared_ptr<RPCOptions> options) {
  KCHECK(options_.get() == nullptr);
  KCHECK(options != nullptr);
  options_ = std::move(options);
  delay_s_ = options_->retry_delay_s;
}

void RetryState::AbsorbErrorResponse(const pbrpc::RPCHeader::ErrorResponse& error,
                                     int endpoint_count) {
  KCHECK(options_.get() != nullptr);
  const pbrpc::ErrorType type = error.error_type();
  endpoints_plus_one_ = endpoint_count + 1;

  if (type == pbrpc::RETRY_OTHER_IMMEDIATELY) {
    ++consecutive_other_immediately_;
    ++consecutive_switch_errors_;
  } else {
    consecutive_other_immediately_ = 0;
    consecutive_switch_errors_ = IsSwitchError(type) ? consecutive_switch_errors_ + 1 : 0;
  }
  // A round is complete only beyond endpoints plus one. With 3 endpoints the bound is 4, so the
  // first four redirects in a row leave the attempt count alone and the fifth raises it, as does
  // each further one until a non-switch error resets the run.
  const bool round_complete =
      consecutive_switch_errors_ == 0 || consecutive_switch_errors_ > endpoints_plus_one_;

  if (IsRedirectLikeError(type)) {
    if (round_complete) {
      ++attempts_;
      GrowDelay();
    }
  } else if (IsRetriableError(type)) {
    ++attempts_;
    GrowDelay();
  } else if (round_complete) {
    GrowDelay();
  }

  // Runs after the growth above and overrides it, so the first error of a new type waits the base
  // delay. With a base of 5, a first TIMEOUT after another error gives 5 and a second one gives 7.
  if (type != last_error_type_) {
    delay_s_ = type == pbrpc::REPLICA_SET_OUTDATED ? 1 : options_->retry_delay_s;
    last_error_type_ = type;
  }
}

void RetryState::GrowDelay() {
  // In single precision, truncated toward zero. Both values are computed wide: 1.5 times an
  // int32 fits an int64, and a huge configured delay must not overflow the cap.
  const int64_t grown = static_cast<int64_t>(static_cast<float>(delay_s_) * 1.5f);
  // A base of 5 grows as 7, 10, 15, 22 and then stays at the cap of 30. A delay of 1 never grows,
  // since 1.5 truncates to 1.
  const int64_t cap = static_cast<int64_t>(options_->retry_delay_s) * 6;
  delay_s_ = static_cast<int32_t>(std::clamp<int64_t>(std::min(grown, cap), INT32_MIN, INT32_MAX));
}

bool RetryState::ShouldRetry() const {
  KCHECK(options_.get() != nullptr);
  const pbrpc::ErrorType type = last_error_type_;
  if (!IsRetriableError(type)) return false;
  const int32_t max_attempts = options_->max_attempts;
  switch (options_->retry_mode) {
    case kRetryUndefined:
    case kRetryForever:
      return WithinMaxAttempts(attempts_, max_attempts);
    case kRetryForeverUnlessFull:
      if (type == pbrpc::DEVICE_FULL || type == pbrpc::OUT_OF_QUOTA) return false;
      return WithinMaxAttempts(attempts_, max_attempts);
    case kRetryInteractive:
      if (type == pbrpc::OUT_OF_QUOTA) return false;
      return WithinInteractiveAttempts(attempts_, max_attempts);
    case kRetryOnlyRedirect:
      // Attempts are still 1 only while nothing but redirect-like errors within an incomplete
      // round has occurred; any other retriable error has already raised the count to 2 and ends
      // the call.
      return attempts_ == 1;
    case kRetryNever:
      return false;
    case kRetryMaintenance:
      if (type == pbrpc::MAJORITY_INACCESSIBLE) return false;
      if (maintenance_interactive.IsEnabled()) {
        return WithinInteractiveAttempts(attempts_, max_attempts);
      }
      return WithinMaxAttempts(attempts_, max_attempts);
    default:
      return false;
  }
}

bool RetryState::ShouldDelay() {
  // Waiting starts one error before the round counts as an attempt: with 3 endpoints, at the
  // fourth switch error in a row. With no known endpoint the bound is 1, so the first one already
  // waits.
  if (consecutive_switch_errors_ >= endpoints_plus_one_) {
    ForceShortDelay();
    return true;
  }
  return !IsSwitchError(last_error_type_);
}

void RetryState::ForceShortDelay() {
  KCHECK(options_.get() != nullptr);
  delay_s_ = 1;
}

int32_t RetryState::retry_delay_secs() const {
  KCHECK(options_.get() != nullptr);
  return delay_s_;
}

void RetryState::RestartAfterInvalidation() {
  KCHECK(options_.get() != nullptr);
  // The attempt count and the run of switch errors stay as they are, so dropping a target does not
  // extend the call's limits.
  consecutive_other_immediately_ = 0;
  delay_s_ = options_->retry_delay_s;
}

}  // namespace kelvane::rpc
