// The template bodies of rpc/subscription.h; included by it only.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/secret_replace_printer.h"
#include "metrics/qualified_metric.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/subscription_metrics.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

template <typename Request, typename Response>
Subscription<Request, Response>::Subscription(std::string stream_type, std::string stream_id)
    : stream_type_(std::move(stream_type)), stream_id_(std::move(stream_id)) {}

template <typename Request, typename Response>
Subscription<Request, Response>::~Subscription() {
  MutexLock lock(&mutex_);
  KCHECK(!subscribed_ || do_shutdown_.load())
      << "Subscription::Disconnect not called for " << stream_type_ << " " << stream_id_;
}

template <typename Request, typename Response>
void Subscription<Request, Response>::Subscribe(const Request& request) {
  MutexLock lock(&mutex_);
  KCHECK(!do_shutdown_.load());
  subscribed_ = true;
  request_ = request;
  SendSubscriptionRequestWrappedUnmutexed();
}

template <typename Request, typename Response>
bool Subscription<Request, Response>::WaitForInitialResponse(int64_t timeout_ms) {
  // A bound on real waiting, also under a test's fake clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(&mutex_);
  // No call needs to be active: after a failure the resubscription comes later, and the
  // waiter keeps waiting for it within its time.
  while (!has_response_ && !unsupported_ && !do_shutdown_.load()) {
    const int64_t left_ms = std::chrono::ceil<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
    if (left_ms <= 0) break;
    response_cv_.WaitForMilliseconds(&lock, left_ms);
  }
  return has_response_;
}

template <typename Request, typename Response>
bool Subscription<Request, Response>::unsupported() {
  MutexLock lock(&mutex_);
  return unsupported_;
}

template <typename Request, typename Response>
void Subscription<Request, Response>::StopResubscribing() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    do_shutdown_.store(true);
    timer = resubscribe_timer_;
    response_cv_.NotifyAll();
  }
  // Without the lock: a firing waits for it, and Cancel waits for the firing.
  if (timer != nullptr) timer->Cancel();
}

template <typename Request, typename Response>
void Subscription<Request, Response>::Disconnect() {
  StopResubscribing();
  RpcControl* control = nullptr;
  {
    MutexLock lock(&mutex_);
    // Not replaced any more: only a resubscription replaces it, and none starts from now on.
    control = control_.get();
  }
  // The cancelled call completes on the callback pool, whose callback needs the lock.
  if (control != nullptr) control->Cancel();
  rpc_in_flight_.WaitForNoReferences();
}

template <typename Request, typename Response>
void Subscription<Request, Response>::SetResubscribeDelayForTesting(int64_t delay_ms,
                                                                    int64_t jitter_ms) {
  resubscribe_delay_ms_.store(delay_ms);
  resubscribe_jitter_ms_.store(jitter_ms);
}

template <typename Request, typename Response>
void Subscription<Request, Response>::SendSubscriptionRequestWrappedUnmutexed() {
  auto control = std::make_unique<RpcControl>();
  RpcControl* const sent = control.get();
  control->SetAcceptsInterimResponses(true);
  control->SetCallback([this, sent] { HandleResponseWrapped(sent); },
                       "Subscription::HandleResponseWrapped");
  // The previous call has completed and its last callback has taken its outcome.
  control_ = std::move(control);
  rpc_in_flight_.Increase();
  SendSubscriptionRequest(request_, sent);
}

template <typename Request, typename Response>
void Subscription<Request, Response>::HandleResponseWrapped(RpcControl* control) {
  // The last touch of this object: Disconnect may return and the owner go right after it.
  if (HandleOneResponse(control)) rpc_in_flight_.Decrease();
}

template <typename Request, typename Response>
bool Subscription<Request, Response>::HandleOneResponse(RpcControl* control) {
  MutexLock order(&response_order_mutex_);
  Response response;
  bool final = false;
  bool initial = false;
  {
    MutexLock lock(&mutex_);
    // One callback runs per interim response and one per completion; each takes one of them.
    const bool parsed = control->ParseResponse(&response);
    final = control->final_response_taken();
    if (parsed) {
      SubscriptionLastUpdateMetric().Set(SubscriptionQualifier(stream_type_),
                                         Clock::Get()->GetRealtimeCoarseMillis());
      initial = !first_response_seen_;
      first_response_seen_ = true;
    } else if (final) {
      if (!do_shutdown_.load()) {
        const pbrpc::RPCHeader::ErrorResponse error = control->error();
        if (error.error_type() == pbrpc::INVALID_PROC_ID) {
          unsupported_ = true;
          response_cv_.NotifyAll();
        } else {
          KLOG_WARNING << "Streaming request " << stream_id_ << " for " << stream_type_
                       << " failed: " << rpc::MessageToMaskedText(error, /*single_line=*/true);
          SubscriptionStreamFailureMetric().IncrementBy(SubscriptionQualifier(stream_type_), 1);
        }
      }
      return CallEndedUnmutexed();
    } else {
      KLOG_WARNING << "Streaming request " << stream_id_ << " for " << stream_type_
                   << " received a response that does not parse; ending the stream";
      lock.unlock();
      // Later changes cannot be trusted without this one: the completion resubscribes.
      control->Cancel();
      return false;
    }
  }
  HandleResponse(response, initial);
  MutexLock lock(&mutex_);
  if (initial) {
    has_response_ = true;
    response_cv_.NotifyAll();
  }
  if (!final) return false;
  if (!do_shutdown_.load()) {
    KLOG_INFO << "Streaming request " << stream_id_ << " for " << stream_type_
              << " was ended by the service; subscribing again";
  }
  return CallEndedUnmutexed();
}

template <typename Request, typename Response>
bool Subscription<Request, Response>::CallEndedUnmutexed() {
  if (!do_shutdown_.load() && !unsupported_) ScheduleDelayedResubscribeUnmutexed();
  return true;
}

template <typename Request, typename Response>
void Subscription<Request, Response>::ScheduleDelayedResubscribeUnmutexed() {
  auto timer = std::make_shared<RegisteredTimer>("Subscription::DelayedResubscribe",
                                                 [this] { DelayedResubscribe(); });
  // A replaced timer has fired already: its call is the one that just ended.
  resubscribe_timer_ = timer;
  GetDefaultTimer()->ScheduleWithJitter(timer, resubscribe_delay_ms_.load(),
                                        resubscribe_jitter_ms_.load());
}

template <typename Request, typename Response>
void Subscription<Request, Response>::DelayedResubscribe() {
  MutexLock lock(&mutex_);
  if (do_shutdown_.load()) return;
  SendSubscriptionRequestWrappedUnmutexed();
}

}  // namespace kelvane
