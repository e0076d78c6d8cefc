// `Subscription<Request, Response>`: a long-lived streaming call to a service whose first
// response is the initial state and whose later responses are changes. A failed stream, and
// one the service ends, is subscribed again after 0 to 60 s (the resubscribe timer), forever,
// until Disconnect; a service that does not know the procedure (INVALID_PROC_ID) marks the
// subscription unsupported, and the owner falls back to asking without a stream.
//
// The derived class sends the call and handles each response; it must call Disconnect at the
// start of its destructor, before its own members go. Responses and failures are handled on
// the RPC callback pool, resubscriptions on the default timer wheel's "timer" pool. All
// public methods are thread-safe. HandleResponse runs without the subscription's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "rpc/rpc_control.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/registered_timer.h"

namespace kelvane {

template <typename Request, typename Response>
class Subscription {
 public:
  // Resubscribe after kResubscribeDelayMs ± kResubscribeJitterMs / 2.
  static constexpr int64_t kResubscribeDelayMs = 30000;
  static constexpr int64_t kResubscribeJitterMs = 60000;

  // `stream_type` qualifies the stream metrics; `stream_id` names the stream in logs.
  Subscription(std::string stream_type, std::string stream_id);
  // Fatal assertion when subscribed and not disconnected.
  virtual ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Keeps a copy of `request` and sends the streaming call. Fatal assertion after Disconnect.
  void Subscribe(const Request& request);
  // Waits up to `timeout_ms` for the first response to have been handled. True when it has
  // been; false when the service does not support the stream, after Disconnect, or when the
  // time ran out (also while no call is active, between a failure and its resubscription).
  bool WaitForInitialResponse(int64_t timeout_ms);
  // The service answered INVALID_PROC_ID.
  bool unsupported();
  // Stops resubscribing: a call that ends from now on is not followed by another. Lets an
  // owner end the stream with the service before Disconnect. Idempotent.
  void StopResubscribing();
  // Stops resubscribing, cancels the call in flight and waits until its last callback ran.
  // Idempotent. Must not be called from a callback of the stream.
  void Disconnect();

  const std::string& stream_type() const { return stream_type_; }
  const std::string& stream_id() const { return stream_id_; }

  // Tests shorten the wait before a resubscription (delay ± jitter / 2).
  void SetResubscribeDelayForTesting(int64_t delay_ms, int64_t jitter_ms);

 protected:
  // Sends the streaming call with `control`, which has its callback and accepts interim
  // responses. Called with the subscription's lock held: it must not block on a response.
  virtual void SendSubscriptionRequest(const Request& request, RpcControl* control) = 0;
  // One good response of the stream; `is_initial` for the first one of the subscription.
  // Called without the subscription's lock, on the RPC callback pool.
  virtual void HandleResponse(const Response& response, bool is_initial) = 0;

 private:
  // Replaces the control and sends the stored request. Caller holds mutex_.
  void SendSubscriptionRequestWrappedUnmutexed();
  // The callback of every response and of the completion of `control`'s call.
  void HandleResponseWrapped(RpcControl* control);
  // Handles what the callback took; true when the call has ended and rpc_in_flight_ is to
  // be released.
  bool HandleOneResponse(RpcControl* control);
  // For a call that completed (failed or ended by the service): resubscribes later unless
  // shutting down or unsupported. Returns true. Caller holds mutex_.
  bool CallEndedUnmutexed();
  // Caller holds mutex_.
  void ScheduleDelayedResubscribeUnmutexed();
  void DelayedResubscribe();

  const std::string stream_type_;
  const std::string stream_id_;
  std::atomic<int64_t> resubscribe_delay_ms_{kResubscribeDelayMs};
  std::atomic<int64_t> resubscribe_jitter_ms_{kResubscribeJitterMs};

  // Held by a callback from parsing a response through handling it, so that responses are
  // handled in the order the call delivered them. Lock order: response_order_mutex_, mutex_.
  Mutex response_order_mutex_;
  Mutex mutex_;
  Request request_;                // guarded by mutex_
  ConditionVariable response_cv_;  // with mutex_: first response handled or unsupported
  bool has_response_ = false;        // guarded by mutex_
  bool first_response_seen_ = false;  // guarded by mutex_
  bool unsupported_ = false;       // guarded by mutex_
  bool subscribed_ = false;        // guarded by mutex_
  std::atomic<bool> do_shutdown_{false};  // written under mutex_
  std::shared_ptr<RegisteredTimer> resubscribe_timer_;  // guarded by mutex_
  // 1 while a streaming call is active (sent and not yet completed).
  ReferenceCount rpc_in_flight_;
  // The latest call's control; replaced only once that call completed.
  std::unique_ptr<RpcControl> control_;  // guarded by mutex_
};

}  // namespace kelvane

#include "rpc/subscription-inl.h"  // IWYU pragma: export
