// `rpc::RetryState`: the back-off state of one call: how many attempts count against the
// limits, how many errors in a row asked to switch endpoints, and the delay of the next
// delayed retry. It classifies error types and answers the retry policy's two questions,
// whether to retry and whether to wait first. Owned by one retry context; not thread-safe
// (the context's attempts never overlap).
#pragma once

#include <cstdint>
#include <memory>

#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_options.h"

namespace kelvane::rpc {

// Errors a call may be retried after; every other type is final.
bool IsRetriableError(pbrpc::ErrorType type);
// Retriable errors after which the failed endpoint is abandoned.
bool IsFailoverError(pbrpc::ErrorType type);
// Errors retried at once until every endpoint of the target has been tried.
bool IsSwitchError(pbrpc::ErrorType type);
// Errors logged only once a call has made "rpc_log_internal_error_after" attempts.
bool IsQuietError(pbrpc::ErrorType type);
// Errors counted as an attempt only after a full round of endpoints.
bool IsRedirectLikeError(pbrpc::ErrorType type);

class RetryState {
 public:
  RetryState() = default;

  // Sets the call's effective options once (a second call is fatal); delay := retry_delay_s.
  void Initialize(std::shared_ptr<RPCOptions> options);
  bool IsInitialized() const { return options_ != nullptr; }

  // Accounts one failed attempt with `endpoint_count` endpoints known for the current target:
  // counts the attempt (redirect-like errors only after a full round), grows the delay and
  // restarts it when the error type changes. Fatal before Initialize.
  void AbsorbErrorResponse(const pbrpc::RPCHeader::ErrorResponse& error, int endpoint_count);
  // Whether the last error allows another attempt under the retry mode and max_attempts.
  // Fatal before Initialize.
  bool ShouldRetry() const;
  // Whether the retry waits. After a full round of switch errors it waits, shortly (1 s).
  bool ShouldDelay();
  // The next retry waits 1 s. Fatal before Initialize.
  void ForceShortDelay();
  // The delay of the next delayed retry in seconds. Fatal before Initialize.
  int32_t retry_delay_secs() const;

  // The failed target was dropped from the resolver: a fresh round of other-immediately
  // errors, and the first delay again.
  void RestartAfterInvalidation();
  // An interim response arrived: the call counts as on its first attempt again.
  void ResetAttempts() { attempts_ = 1; }

  const std::shared_ptr<RPCOptions>& options() const { return options_; }
  pbrpc::ErrorType last_error_type() const { return last_error_type_; }
  int32_t attempts() const { return attempts_; }
  int32_t endpoints_plus_one() const { return endpoints_plus_one_; }
  int32_t consecutive_switch_errors() const { return consecutive_switch_errors_; }
  int32_t consecutive_other_immediately() const { return consecutive_other_immediately_; }

 private:
  void GrowDelay();

  std::shared_ptr<RPCOptions> options_;
  pbrpc::ErrorType last_error_type_ = pbrpc::QUEUE_FULL;
  int32_t attempts_ = 1;
  int32_t endpoints_plus_one_ = 0;
  int32_t consecutive_switch_errors_ = 0;
  int32_t consecutive_other_immediately_ = 0;
  int32_t delay_s_ = -1;
};

}  // namespace kelvane::rpc
