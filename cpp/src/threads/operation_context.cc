/*
 * Keeps a per-thread pointer to the operation context in force, and implements the parts of a
 * context that need the name lock or the optional extras. A caller installs a context, runs the
 * operation and then clears it; in between, code on that thread can fetch the context or ask
 * whether it was interrupted. The pointer owns nothing, so clearing it frees nothing.
 */
#include "threads/operation_context.h"

#include "util/logging.h"

namespace kelvane {

namespace {

thread_local OperationContext* operation_context_ = nullptr;

// The thread's slot; the installation check names this function in its assertion.
struct CurrentContextSlot {
  static void Set(OperationContext* context) {
    KCHECK(operation_context_ == nullptr);
    operation_context_ = context;
  }
};

}  // namespace

// Reads the name through the locked getter, since a credential lookup may be writing it on another
// thread.
OperationContext::OperationContext(const OperationContext& other)
    : uid_(other.uid_),
      gid_(other.gid_),
      username_(other.GetStoredUsername()),
      pid_(other.pid_),
      pid_known_(other.pid_known_),
      names_set_(other.names_set_) {
  if (other.extras_ != nullptr) {
    extras_ = std::make_unique<Extras>();
    extras_->interrupt_check = other.extras_->interrupt_check;
    extras_->tenant_domain = other.extras_->tenant_domain;
    extras_->client_address = other.extras_->client_address;
    extras_->explicit_username = other.extras_->explicit_username;
    extras_->explicit_groupname = other.extras_->explicit_groupname;
  }
}

void OperationContext::SetNames(const std::string& username, const std::string& groupname) {
  names_set_ = true;
  Extras& extras = MutableExtras();
  extras.explicit_username = username;
  extras.explicit_groupname = groupname;
  // A later lookup may replace this stored name; the explicit one keeps the value given here.
  SetStoredUsername(username);
}

std::string OperationContext::GetStoredUsername() const {
  const std::lock_guard<std::mutex> lock(username_mutex_);
  return username_;
}

void OperationContext::SetStoredUsername(const std::string& username) {
  const std::lock_guard<std::mutex> lock(username_mutex_);
  username_ = username;
}

bool OperationContext::IsInterrupted() const {
  if (cancelled_.load()) return true;
  // An empty check counts as not interrupted; calling it would throw.
  return extras_ != nullptr && extras_->interrupt_check ? extras_->interrupt_check() : false;
}

OperationContext* GetCurrentOperationContext() { return operation_context_; }

void SetCurrentOperationContext(OperationContext* context) { CurrentContextSlot::Set(context); }

void ClearCurrentOperationContext() { operation_context_ = nullptr; }

bool IsCurrentOperationInterrupted() {
  return operation_context_ != nullptr && operation_context_->IsInterrupted();
}

}  // namespace kelvane
