// On whose behalf the file-system operation on the current thread runs: the caller's ids,
// process, umask, names, tenant, client address and access key, plus cancellation. Whoever
// installs a context keeps it alive until it is cleared. Setters run on the owning thread;
// other threads (task groups) only read, except the user name field (written by credential
// lookups) and the cancelled flag, which are safe to use concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "threads/mutex.h"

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
  void Update(int32_t uid, int32_t gid, int32_t pid, const char* process_name, int32_t umask);
  void SetNames(const std::string& username, const std::string& groupname);
  void SetTenantDomain(const std::string& tenant_domain) { tenant_domain_ = tenant_domain; }
  void SetClientAddress(const std::string& client_address) { client_address_ = client_address; }
  void SetAccessKeyId(const std::string& access_key_id) { access_key_id_ = access_key_id; }
  void SetInterruptCheck(const std::function<bool()>& interrupt_check) {
    interrupt_check_ = interrupt_check;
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
  std::string GetTenantDomain() const { return tenant_domain_; }
  std::string GetClientAddress() const { return client_address_; }
  std::string GetExplicitUsername() const { return explicit_username_; }
  std::string GetExplicitGroupname() const { return explicit_groupname_; }
  std::string GetAccessKeyId() const { return access_key_id_; }
  bool HasExplicitNames() const { return names_set_; }
  // Cancelled, else the interrupt check's answer (asked on the calling thread), else false.
  bool IsInterrupted() const;

 protected:
  // For the credential lookups of the subclasses, which may run while other threads read.
  void SetStoredUsername(const std::string& username);

 private:
  std::function<bool()> interrupt_check_;
  int32_t uid_ = -1;
  int32_t gid_ = -1;
  mutable Mutex username_mutex_;
  std::string username_;  // guarded by username_mutex_
  int32_t pid_ = kNoPid;
  bool pid_known_ = true;
  const char* process_name_ = nullptr;
  int32_t umask_ = 0;
  std::string tenant_domain_;
  std::string client_address_;
  bool names_set_ = false;
  std::string explicit_username_;
  std::string explicit_groupname_;
  std::string access_key_id_;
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
