#include "io/prefetch_send_deferral.h"

#include <utility>

#include "threads/operation_context.h"

namespace kelvane {
namespace {

thread_local PrefetchSendDeferral* t_current_deferral = nullptr;

}  // namespace

PrefetchSendDeferral::PrefetchSendDeferral() : previous_(t_current_deferral) {
  t_current_deferral = this;
}

PrefetchSendDeferral::~PrefetchSendDeferral() {
  // Sent while still current: a send that decides another read-ahead keeps it here.
  Send();
  t_current_deferral = previous_;
}

PrefetchSendDeferral* PrefetchSendDeferral::Current() { return t_current_deferral; }

void PrefetchSendDeferral::Keep(std::function<void()> send) { kept_.push_back(std::move(send)); }

void PrefetchSendDeferral::Send() {
  if (kept_.empty()) return;
  // A read-ahead is no part of the caller's operation, as on a pool thread: its requests
  // carry neither the caller's identity nor its interruption.
  OperationContext* const context = GetCurrentOperationContext();
  if (context != nullptr) ClearCurrentOperationContext();
  for (size_t i = 0; i < kept_.size(); ++i) {
    std::function<void()> send = std::move(kept_[i]);
    send();
  }
  kept_.clear();
  if (context != nullptr) SetCurrentOperationContext(context);
}

}  // namespace kelvane
