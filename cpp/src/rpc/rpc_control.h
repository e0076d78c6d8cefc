// `RpcControl`: the caller's handle of one remote call. The caller sets the per-call settings,
// hands the control to a generated client method and then either blocks in Wait or lets the
// control run a completion callback. The call's retry context completes the control exactly
// once (after any number of interim responses of a streaming call); the control keeps the
// response bytes, the error, timings and the last target for the caller to read.
//
// The caller owns the control (on the stack for synchronous calls) and must not destroy it
// before the call has completed. Setters are called from one thread before the call is
// sent; the completion side may run on any thread and is ordered against Wait, ParseResponse
// and the cancel path by the control's mutex. A callback runs inline on the completing thread
// or as a task on the callback executor (by default the process-wide "async_rpc_callback"
// pool); callbacks of interim responses of one call may overlap. An inline callback is
// announced to the completing thread's event loop first (ScopedForeignCodeHook), since it may
// block.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_options.h"
#include "threads/mutex.h"

namespace google::protobuf {
class Message;
}

namespace kelvane {

class Executor;
class RpcCallControl;

class RpcControl {
 public:
  // Creates the "async_rpc_callback" pool on first use.
  RpcControl();
  // The "async_rpc_callback" pool, the default callback executor: created on first use, never
  // destroyed.
  static Executor* DefaultCallbackExecutor();
  // Fatal assertion "response_data_.response_data_.size() == 0" when the final response bytes
  // were never consumed (Wait, ParseResponse or CancelAndWait). Tells the RPC status page
  // that the call is finished when no final response was reported to it.
  ~RpcControl();
  RpcControl(const RpcControl&) = delete;
  RpcControl& operator=(const RpcControl&) = delete;

  // Caller side; the setters are called before the call is sent.

  // The message into which Wait parses the final response; may be null.
  void SetResponseMessage(google::protobuf::Message* message) { response_message_ = message; }
  // Per-call overrides of the channel's options, read by the retry context.
  const RPCOptions& options() const { return options_; }
  // An RpcRetryMode value.
  void SetRetryMode(int retry_mode) { options_.retry_mode = retry_mode; }
  // Whole seconds, truncated; anything below one second gives one second.
  void SetTimeoutMs(uint32_t timeout_ms);
  void SetPriority(int priority) { priority_ = priority; }
  int priority() const { return priority_; }
  // Keeps a copy, replacing earlier ones.
  void SetDelegationCredentials(const pbrpc::UserCredentials& credentials);
  // Refers to `credentials` without a copy, replacing earlier ones: for a synchronous call
  // whose credentials outlive the control.
  void SetBorrowedDelegationCredentials(const pbrpc::UserCredentials& credentials);
  // Null when none were set.
  const pbrpc::UserCredentials* delegation_credentials() const { return delegation_credentials_; }
  // Not owned; must outlive every callback of the call. Null runs the callback on the
  // completing thread (an RPC client's I/O thread), which it must never block.
  void SetCallbackExecutor(Executor* executor) { callback_executor_ = executor; }
  // Runs `cb` once at completion, and once per interim response of a control that accepts
  // them. `name` (not owned, may be null) names the executor task. Fatal assertion "cb" when
  // `cb` is empty.
  void SetCallback(const std::function<void()>& cb, const char* name);
  // Whether the call is a streaming one whose caller reads interim responses (Wait returns
  // with each, the callback runs once per each). Default false: a unary call never gets
  // them, and an interim response that a peer sends anyway is dropped, so that Wait returns
  // only with the final outcome and the callback runs exactly once.
  void SetAcceptsInterimResponses(bool accepts) { accepts_interim_responses_ = accepts; }
  bool accepts_interim_responses() const { return accepts_interim_responses_; }
  // Whether a callback takes the outcome, so that no caller waits in Wait.
  bool has_callback() const { return static_cast<bool>(cb_); }
  // Prepares each attempt's request instead of the channel's prepare callback.
  void SetPerRequestCallback(const RpcChannel::PrepareCallback& callback) {
    per_request_callback_ = callback;
  }
  RpcChannel::PrepareCallback per_request_callback() const { return per_request_callback_; }

  // Blocks until the call completes or an accepted interim response arrives, parses that
  // response into the response message and throws the call's error (see ThrowError). While
  // the calling thread's operation is interrupted, asks the call to cancel every wait slice
  // (2 s). Fatal assertion "cb_ == nullptr" when a callback is set.
  void Wait();
  // For callbacks: parses the next interim response, else the final response, into `message`
  // (may be null). False when the call failed or the response did not parse.
  bool ParseResponse(google::protobuf::Message* message);
  // Requests a cancel, waits until the call has completed and drops the response bytes. It
  // neither parses nor throws.
  void CancelAndWait();
  // Requests a cancel of the call in flight and returns at once; nothing when none is.
  void Cancel();

  bool request_completed() const;
  // True once the call's final outcome was taken (Wait, ParseResponse or CancelAndWait): tells
  // a streaming caller whether the response it just parsed was the call's last one.
  bool final_response_taken() const;
  // A copy of the call's error. Fatal assertions "response_data_.request_completed_" and
  // "response_data_.error_.get() != nullptr".
  pbrpc::RPCHeader::ErrorResponse error() const;
  // The completed call's outcome; fatal assertion "response_data_.request_completed_" before.
  BufferView data() const;
  bool FirstAttemptWasSuccessful() const;
  std::string GetLatestTargetAndAddress() const;
  int64_t GetOverallDurationNs() const;

  // Completion side, called by the retry context only.

  // The call in flight; the retry context registers itself once, before it sends.
  void RegisterCallControl(RpcCallControl* call_control);
  // Completes the control: keeps views of the bytes (no copy), the error (when it is set),
  // timings and the last target, then wakes the waiter or runs the callback (inline when
  // `run_inline`). `trace_span` may be null and is not used.
  void RequestCompleted(const BufferView& message, const BufferView& data,
                        const pbrpc::RPCHeader::ErrorResponse* error,
                        std::string&& request_description, void* trace_span,
                        int64_t overall_duration_ns, bool first_attempt_successful,
                        uint32_t call_id, int64_t start_time_ns,
                        const std::string& latest_target_and_address, bool run_inline);
  // Queues one interim response, then wakes the waiter or runs the callback. Drops it (and
  // does nothing else) unless the control accepts interim responses.
  void InterimResponseReceived(uint32_t call_id, int64_t start_time_ns, const BufferView& message,
                               const BufferView& data, bool run_inline);

  // Throws the exception that stands for `error` (PosixErrorException or
  // ErrorResponseException) and logs what its type calls for. `target` may be empty;
  // `request_description` ends in a blank.
  [[noreturn]] static void ThrowError(const pbrpc::RPCHeader::ErrorResponse& error,
                                      const std::string& target,
                                      const std::string& request_description);

  // How long a waiter sleeps between looks at its operation's interruption. Tests shorten it;
  // the library never changes it.
  static void SetWaitSliceMsForTesting(int64_t milliseconds);

 private:
  // The interim responses not yet parsed, oldest first. The deque is made with the first one:
  // an empty std::deque already holds two allocations, and most calls never get one.
  class InterimQueue {
   public:
    bool empty() const { return queue_ == nullptr || queue_->empty(); }
    void emplace_back(const BufferView& message, const BufferView& data) {
      if (queue_ == nullptr) queue_ = std::make_unique<Queue>();
      queue_->emplace_back(message, data);
    }
    // Expects !empty().
    std::pair<BufferView, BufferView>& front() { return queue_->front(); }
    void pop_front() { queue_->pop_front(); }
    void clear() {
      if (queue_ != nullptr) queue_->clear();
    }

   private:
    using Queue = std::deque<std::pair<BufferView, BufferView>>;
    std::unique_ptr<Queue> queue_;
  };

  // What the completing side delivered; every member is guarded by mutex_.
  struct ResponseData {
    InterimQueue interim_queue_;
    bool request_completed_ = false;
    int64_t overall_duration_ns_ = 0;
    bool first_attempt_successful_ = false;
    uint32_t call_id_ = 0;
    int64_t start_time_ns_ = 0;
    std::string latest_target_and_address_;
    BufferView data_;
    std::unique_ptr<pbrpc::RPCHeader::ErrorResponse> error_;
    std::string request_description_;
    BufferView response_data_;
    // Whether the RPC status page was told about the final response.
    bool completion_reported_ = false;
  };

  // Runs cb_ inline or as a task on callback_executor_.
  void InvokeCallback(bool run_inline);
  // Counts the thread in "/rpc/blocked_waiting_for_rpc" and waits for completion.
  void WaitInternal();
  // Expects mutex_ held through `lock`; returns on completion or with an interim response
  // queued, asking the call to cancel while the operation is interrupted.
  void WaitForCompletionUnmutexed(MutexLock* lock);
  // Parses the next interim response or the final one into `message`; false on failure.
  bool MaterializeResponse(google::protobuf::Message* message);
  // Whether error_ holds an error type; expects mutex_ held.
  bool ErrorIsSetUnmutexed() const;
  // Reports a parsed (or failed) response to the RPC status page.
  void ReportToStatusPage(uint32_t call_id, int64_t start_time_ns, bool interim,
                          const google::protobuf::Message* message);

  Executor* callback_executor_;
  RPCOptions options_;
  int priority_ = 0;
  bool accepts_interim_responses_ = false;
  std::function<void()> cb_;
  const char* callback_name_ = nullptr;
  google::protobuf::Message* response_message_ = nullptr;
  std::unique_ptr<pbrpc::UserCredentials> owned_delegation_credentials_;
  // The owned copy or the borrowed credentials; null when none.
  const pbrpc::UserCredentials* delegation_credentials_ = nullptr;
  RpcChannel::PrepareCallback per_request_callback_;
  mutable Mutex mutex_;
  RpcCallControl* call_control_ = nullptr;  // guarded by mutex_
  // The starting thread's RPC deadline (steady ns; 0: none) for a control without callback:
  // its waiter cancels the call there. Guarded by mutex_.
  int64_t deadline_ns_ = 0;
  ConditionVariable cond_;
  ResponseData response_data_;  // guarded by mutex_
};

}  // namespace kelvane
