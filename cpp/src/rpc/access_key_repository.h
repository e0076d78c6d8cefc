// The client's access keys: a process-wide store of signing keys in three scopes (per local
// user, per access context, one for the whole client), fed from the environment and from the
// "kelvane.access_key" extended attribute. Only signing keys (MD5 of the secret) are kept;
// secrets are neither stored nor logged.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>

#include "threads/mutex.h"

namespace kelvane::rpc {

// 20 ASCII letters or digits.
bool IsValidAccessKeyId(const std::string& key_id);
// 40 ASCII letters, digits, '+' or '/'.
bool IsValidAccessKeySecret(const std::string& secret);
// True for an access-context handle: '@' and a context name.
bool IsAccessContext(const std::string& text);

// The 16-byte signing key of a secret.
std::string SigningKeyOf(const std::string& secret);

// A key id and its 16-byte signing key.
struct AccessKeyBinding {
  std::string key_id;
  std::string signing_key;
  bool operator==(const AccessKeyBinding&) const = default;
};

// The parsed value of the extended attribute.
struct AccessKey {
  std::string key_id;
  std::string secret;
  std::string scope;
  std::string context;
};

class AccessKeyRepository {
 public:
  // The process-wide instance, created on first use and never destroyed: threads may still
  // sign requests while the process exits.
  static AccessKeyRepository& GetInstance();

  // Reads KELVANE_ACCESS_KEY once. Public for tests, which use their own instances.
  AccessKeyRepository();
  AccessKeyRepository(const AccessKeyRepository&) = delete;
  AccessKeyRepository& operator=(const AccessKeyRepository&) = delete;

  // The register and deregister operations require a valid key id and secret.
  void RegisterAccessKey(const std::string& key_id, const std::string& secret);
  void RegisterAccessKeyForUser(uid_t uid, const std::string& key_id, const std::string& secret);
  // `name` is the bare context name, without the '@'.
  void RegisterAccessKeyForContext(const std::string& name, const std::string& key_id,
                                   const std::string& secret);
  void SetClientAccessKeyId(const std::string& key_id);
  void DeregisterAccessKeyForUser(uid_t uid, const std::string& key_id);
  void DeregisterUser(uid_t uid);

  // "" when no key was ever registered; else the uid's key id, else the client key id.
  std::string GetAccessKeyIdForUser(uid_t uid) const;
  // The signing key of `key_id`, or "" when unknown.
  std::string GetAccessKey(const std::string& key_id) const;
  // `handle` must begin with '@'; both members empty when it has no key.
  AccessKeyBinding GetAccessKeyForContext(const std::string& handle) const;
  std::string GetClientAccessKeyId() const;
  std::map<uid_t, AccessKeyBinding> GetUserAccessKeys() const;
  std::map<std::string, AccessKeyBinding> GetContextAccessKeys() const;

  // Registers the key the extended attribute's value describes, for the calling thread's
  // operation context's uid when user-scoped. Throws PosixErrorException(EINVAL) with an
  // empty message, leaving the repository unchanged, on any invalid value.
  void RegisterAccessKeyFromXattr(const std::string& name, const std::string& value,
                                  bool default_permissions);
  // Undoes a user-scope registration made from `value`; EINVAL for any other value.
  void DeregisterAccessKeyForUserFromXattr(uid_t uid, const std::string& value);

 private:
  std::atomic<bool> registered_{false};
  mutable ReaderWriterMutex mutex_;
  std::map<uid_t, AccessKeyBinding> user_keys_;
  std::map<std::string, AccessKeyBinding> context_keys_;
  std::map<std::string, std::string> key_table_;
  std::string client_key_id_;
};

// Parses the extended attribute's JSON value. Throws PosixErrorException(EINVAL) with an
// empty message for anything but an object with valid members.
AccessKey ParseAccessKey(const std::string& value);

}  // namespace kelvane::rpc
