// `rpc::RetryContext`: carries one call of an RPC channel from its first attempt to its
// outcome. It resolves and sends each attempt, receives the network client's verdict, decides
// by error type, retry mode and back-off state whether to give up, retry at once or retry after
// a delay, moves the channel to another endpoint or target when the error says so, and
// finally completes the caller's RpcControl and deletes itself.
//
// Created by RpcChannel::SendRequest (one per call), started with Call, never touched after it
// has completed the control. Call runs on the caller's thread or a "delayed_call" thread,
// SendRpc and OnResolveFailure on the thread that resolved the target, Finish / Fail /
// HandleInterimResponse on the network client's threads, RequestCancel on the control's
// owner's thread (with the control's mutex held). At most one attempt is in flight. `mutex_`
// guards the in-flight flag, the request handle and the timer; no lock of the context is held
// while the channel, the control or the network client is called.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/client_request_callback.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/retry_state.h"
#include "rpc/rpc_call_control.h"
#include "rpc/rpc_channel_interface.h"
#include "threads/mutex.h"

namespace kelvane {
class BufferView;
class Executor;
class RegisteredTimer;
class RpcControl;
}  // namespace kelvane

namespace kelvane::rpc {

class ClientRequest;
class ClientRequestData;
class RpcChannel;
class RpcTargetConnectionPool;
class ServiceEndpoint;
class TargetDescriptor;

class RetryContext : public ClientRequestCallback, public kelvane::RpcCallControl {
 public:
  // Takes over `request` (its header holds the first attempt's call id). Registers itself as
  // the call control of `control` (takes the control's mutex). `channel`, `method_name` and
  // `control` must outlive the call.
  RetryContext(RpcChannel* channel, const char* method_name,
               std::shared_ptr<ClientRequestData> request, kelvane::RpcControl* control,
               kelvane::RpcChannel::LoggingDetailsCallback logging_details);
  ~RetryContext() override;
  RetryContext(const RetryContext&) = delete;
  RetryContext& operator=(const RetryContext&) = delete;

  // Starts or restarts an attempt: the channel sends over its cached connection or resolves
  // first, which ends in SendRpc or OnResolveFailure. A cancel requested before completes the
  // call with CANCELLED.
  void Call();
  // Sends one attempt to the endpoint and target of `descriptor` through `pool`, or the
  // channel's network client when `pool` is null. Called by the channel, whose encryption and
  // RDMA decisions (RDMA never with encryption) the descriptor carries.
  void SendRpc(const TargetDescriptor& descriptor,
               const std::shared_ptr<RpcTargetConnectionPool>& pool);
  // `target` could not be resolved; fails the attempt with an error that says whether to
  // retry, try the other targets or give up.
  void OnResolveFailure(const std::string& target, bool all_targets_permanently_unresolvable);

  // ClientRequestCallback: the attempt in flight succeeded, got an interim answer or failed.
  void Finish(BufferView* header, BufferView* message, BufferView* data,
              bool inline_completion) override;
  bool HandleInterimResponse(BufferView* header, BufferView* message, BufferView* data,
                             bool inline_completion) override;
  void Fail(const pbrpc::RPCHeader::ErrorResponse& error, bool inline_completion,
            bool from_server) override;

  // RpcCallControl: ends the call with CANCELLED as soon as it can. Takes `mutex_`; never
  // calls back into the control.
  void RequestCancel() override;

  // "interface:proc (call_id) " with the call id of the latest attempt and a trailing blank.
  std::string DescribeRequestForLogging() const;

  // The time-out of each attempt in ms: the control's, else the channel's; 600 s when neither
  // sets one; no later than the call's deadline; never below 1000 ms.
  int32_t RequestTimeoutMs() const;

  // Redirects one call follows at most. The next one ends the call with that redirect's
  // error: services that redirect to each other must not hold a call for ever.
  static constexpr int32_t kMaxRedirectsPerCall = 16;

  // The process-wide "delayed_call" pool ("threads.delayed_call" workers), created on first
  // use and never destroyed.
  static Executor* GetDelayedCallExecutor();

 private:
  // What the retry policy decided after a failed attempt.
  enum class Action { kRetryAfterDelay, kRetryNow, kHandOver, kCancelled, kGaveUp };

  // The failed attempt as the policy and the logs see it.
  struct FailedAttempt;

  // The call's effective options: the channel's, overridden per call by the control.
  std::shared_ptr<RPCOptions> BuildOptions() const;
  // The retry policy for `error`; updates the back-off state and moves the channel.
  Action ApplyRetryPolicy(const pbrpc::RPCHeader::ErrorResponse& error);
  // The start of a given-up call's message: why it gave up (its mode, or its attempts ran out).
  std::string GiveUpReason(pbrpc::ErrorType type) const;
  void CallAfterDelay();
  void ScheduleImmediateCall();
  void DelayedCall();
  bool DeadlinePassed() const;
  // Signs the request header when its credentials carry an access key id that the client
  // knows; logs and sends unsigned otherwise.
  void MaybeSignRequest();
  // Completes the control with `error` (no views) and deletes the context. Not counted, not
  // recorded on the status page.
  void HandOver(pbrpc::ErrorType type, const std::string& message);
  // Completes the control with `error` and no views, then deletes the context.
  void CompleteWithError(const pbrpc::RPCHeader::ErrorResponse& error, bool inline_completion);
  // The connection text of the request handle's key, or "unknown". Takes `mutex_`.
  std::string GetConnectionText();
  // Attempts = 1 and no switch error in a row.
  bool FirstAttemptSuccessful() const;

  RpcChannel* const channel_;
  const char* const method_name_;
  std::string delayed_call_name_;  // set on the first delayed retry; guarded by mutex_
  std::shared_ptr<ClientRequestData> client_request_data_;
  kelvane::RpcControl* const control_;
  uint32_t initial_call_id_ = 0;
  int32_t captured_retry_mode_ = 0;
  int32_t redirects_followed_ = 0;  // only the failure path of the attempt in flight uses it
  Executor* executor_ = nullptr;
  int64_t start_time_ns_ = 0;
  RetryState retry_state_;
  // Built at the first failure and kept for the call; shared with retry_state_.
  std::shared_ptr<RPCOptions> options_;
  std::shared_ptr<ClientRequest> client_request_handle_;  // guarded by mutex_
  mutable Mutex mutex_;
  std::atomic<bool> in_flight_{false};                   // written under mutex_
  std::shared_ptr<RegisteredTimer> delayed_call_timer_;  // guarded by mutex_
  std::unique_ptr<pbrpc::RPCHeader::ErrorResponse> last_error_;
  // When this call last warned about a retry (steady ns; 0: never), so that a call blocked on
  // a dead peer warns once a minute, not once per attempt; retries not warned about since.
  int64_t last_retry_warning_ns_ = 0;
  int32_t retries_not_warned_ = 0;
  int32_t attempts_when_given_up_ = 0;  // the attempts made, once the call gave up
  // The creating thread's RPC deadline (steady ns; 0: none): no attempt starts after it.
  int64_t deadline_ns_ = 0;
  bool gave_up_at_deadline_ = false;
  std::atomic<bool> cancel_requested_{false};  // set under mutex_, read with or without it
  const kelvane::RpcChannel::LoggingDetailsCallback logging_details_;
  // The uid of the creating thread's operation context, if it had one: access-context keys
  // answer only to the uid that registered them.
  std::optional<uid_t> caller_uid_;
};

}  // namespace kelvane::rpc
