// On whose behalf the file-system operation on the current thread runs: the caller's ids,
// process, umask, names, tenant, client address and access key, plus cancellation. Whoever
// installs a context keeps it alive until it is cleared. Setters run on the owning thread;
// other threads (task groups) only read, except the user name field (written by credential
// lookups) and the cancelled flag, which are safe to use concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane {

class CredentialsCache;

namespace pbrpc {
class UserCredentials;
}  // namespace pbrpc

class OperationContext {
 public:
  static constexpr int32_t kNoPid = 2147483647;

  OperationContext() = default;
  // Copies identity, names, tenant and client address; the process name, umask, access key id
  // and cancellation start afresh.
  OperationContext(const OperationContext& other);
  OperationContext& operator=(const OperationContext&) = delete;
  virtual ~OperationContext() = default;

  // A new message owned by the caller.
  virtual pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache* cache) = 0;
  virtual std::string GetUsername(CredentialsCache* cache) = 0;
  // Appends the caller's supplementary group ids.
  virtual void GetSupplementaryGroupIds(std::vector<uint32_t>* group_ids) = 0;
  // A new context of the same class, owned by the caller.
  virtual OperationContext* Clone() = 0;

  // `process_name` is not owned and must outlive the context.
  void Update(int32_t uid, int32_t gid, int32_t pid, const char* process_name, int32_t umask) {
    uid_ = uid;
    gid_ = gid;
    pid_ = pid;
    process_name_ = process_name;
    umask_ = umask;
  }
  void SetNames(const std::string& username, const std::string& groupname);
  void SetTenantDomain(const std::string& tenant_domain) {
    MutableExtras().tenant_domain = tenant_domain;
  }
  void SetClientAddress(const std::string& client_address) {
    MutableExtras().client_address = client_address;
  }
  void SetAccessKeyId(const std::string& access_key_id) {
    MutableExtras().access_key_id = access_key_id;
  }
  void SetInterruptCheck(const std::function<bool()>& interrupt_check) {
    MutableExtras().interrupt_check = interrupt_check;
  }
  // Returns whether the context was cancelled before.
  bool Cancel() { return cancelled_.exchange(true); }

  int32_t GetUid() const { return uid_; }
  int32_t GetGid() const { return gid_; }
  int32_t GetPid() const { return pid_; }
  int32_t GetPidOrMax() const { return pid_known_ ? pid_ : kNoPid; }
  int32_t GetUmask() const { return umask_; }
  const char* GetProcessName() const { return process_name_; }
  // A copy taken under the user name's lock.
  std::string GetStoredUsername() const;
  std::string GetTenantDomain() const { return extras_ ? extras_->tenant_domain : std::string(); }
  std::string GetClientAddress() const {
    return extras_ ? extras_->client_address : std::string();
  }
  std::string GetExplicitUsername() const {
    return extras_ ? extras_->explicit_username : std::string();
  }
  std::string GetExplicitGroupname() const {
    return extras_ ? extras_->explicit_groupname : std::string();
  }
  std::string GetAccessKeyId() const { return extras_ ? extras_->access_key_id : std::string(); }
  bool HasExplicitNames() const { return names_set_; }
  // Cancelled, else the interrupt check's answer (asked on the calling thread), else false.
  bool IsInterrupted() const;

 protected:
  // For the credential lookups of the subclasses, which may run while other threads read.
  void SetStoredUsername(const std::string& username);

 private:
  // What only some callers set (gateways, tenants, explicit names, cancellation checks), apart
  // so that the context every call builds on its stack costs no more than its ids.
  struct Extras {
    std::function<bool()> interrupt_check;
    std::string tenant_domain;
    std::string client_address;
    std::string explicit_username;
    std::string explicit_groupname;
    std::string access_key_id;
  };
  Extras& MutableExtras() {
    if (extras_ == nullptr) extras_ = std::make_unique<Extras>();
    return *extras_;
  }

  int32_t uid_ = -1;
  int32_t gid_ = -1;
  // A plain mutex: nothing to set up or tear down per context. Held for the copy only.
  mutable std::mutex username_mutex_;
  std::string username_;  // guarded by username_mutex_
  int32_t pid_ = kNoPid;
  bool pid_known_ = true;
  const char* process_name_ = nullptr;
  int32_t umask_ = 0;
  bool names_set_ = false;
  std::unique_ptr<Extras> extras_;  // null until a setter of its fields runs
  std::atomic<bool> cancelled_{false};
};

// The thread's current context, or null.
OperationContext* GetCurrentOperationContext();
// Fatal when the thread already has a context: contexts never stack.
void SetCurrentOperationContext(OperationContext* context);
void ClearCurrentOperationContext();
// False without a current context.
bool IsCurrentOperationInterrupted();

}  // namespace kelvane
