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

OperationContext::OperationContext(const OperationContext& other)
    : interrupt_check_(other.interrupt_check_),
      uid_(other.uid_),
      gid_(other.gid_),
      username_(other.GetStoredUsername()),
      pid_(other.pid_),
      pid_known_(other.pid_known_),
      tenant_domain_(other.tenant_domain_),
      client_address_(other.client_address_),
      names_set_(other.names_set_),
      explicit_username_(other.explicit_username_),
      explicit_groupname_(other.explicit_groupname_) {}

void OperationContext::Update(int32_t uid, int32_t gid, int32_t pid, const char* process_name,
                              int32_t umask) {
  uid_ = uid;
  gid_ = gid;
  pid_ = pid;
  process_name_ = process_name;
  umask_ = umask;
}

void OperationContext::SetNames(const std::string& username, const std::string& groupname) {
  names_set_ = true;
  explicit_username_ = username;
  explicit_groupname_ = groupname;
  SetStoredUsername(username);
}

std::string OperationContext::GetStoredUsername() const {
  MutexLock lock(&username_mutex_);
  return username_;
}

void OperationContext::SetStoredUsername(const std::string& username) {
  MutexLock lock(&username_mutex_);
  username_ = username;
}

bool OperationContext::IsInterrupted() const {
  if (cancelled_.load()) return true;
  return interrupt_check_ ? interrupt_check_() : false;
}

OperationContext* GetCurrentOperationContext() { return operation_context_; }

void SetCurrentOperationContext(OperationContext* context) { CurrentContextSlot::Set(context); }

void ClearCurrentOperationContext() { operation_context_ = nullptr; }

bool IsCurrentOperationInterrupted() {
  return operation_context_ != nullptr && operation_context_->IsInterrupted();
}

}  // namespace kelvane
