// The client's access keys: a process-wide store of signing keys in three scopes (per local
// user, per access context, one for the whole client), fed from the environment and from the
// "kelvane.access_key" extended attribute. Only signing keys (MD5 of the secret) are kept;
// secrets are neither stored nor logged. All methods are thread-safe: lookups share the
// repository's reader-writer mutex, changes take it exclusively.
//
// Who may register what. The extended attribute is written by any local user, so:
// - A caller is privileged when the uid of its operation context is 0. The operation context
//   carries the caller's ids but not its capabilities, so a caller holding CAP_SYS_ADMIN
//   without uid 0 is not privileged.
// - Client-scope keys (which apply to every local user) and context-scope keys (which apply
//   to whoever accesses the mount under the handle) need a privileged caller.
// - A context key answers only to the uid that registered it (GetAccessKeyForContext).
// - A key id belongs to the uid that registered it first. A registration of that id by any
//   other uid is refused, whether or not its secret matches, so that no user can re-key (and
//   so break) another user's key. The owner may register it again, e.g. with a new secret.
// Refusals of these rules are PosixErrorException(EPERM) on the extended-attribute path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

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

// A context's key and the uid it answers to.
struct ContextAccessKey {
  AccessKeyBinding key;
  uid_t uid = 0;
  bool operator==(const ContextAccessKey&) const = default;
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

  // Reads KELVANE_ACCESS_KEY once and registers a valid key for the effective uid; invalid
  // values are logged (never the secret) and ignored. Public for tests, which use their own
  // instances.
  AccessKeyRepository();
  AccessKeyRepository(const AccessKeyRepository&) = delete;
  AccessKeyRepository& operator=(const AccessKeyRepository&) = delete;

  // The register operations require a valid key id and secret (fatal otherwise: callers
  // validate first). Each returns false and changes nothing when another uid owns `key_id`;
  // otherwise it replaces an entry under the same key and returns true.
  [[nodiscard]] bool RegisterAccessKey(const std::string& key_id, const std::string& secret,
                                       uid_t registered_by);
  [[nodiscard]] bool RegisterAccessKeyForUser(uid_t uid, const std::string& key_id,
                                              const std::string& secret);
  // `name` is the bare context name, without the '@'; the key answers only to `uid`.
  [[nodiscard]] bool RegisterAccessKeyForContext(const std::string& name, const std::string& key_id,
                                                 const std::string& secret, uid_t uid);
  void SetClientAccessKeyId(const std::string& key_id);
  // Removes the uid's user-scope binding, and `key_id` from the key table when `uid` owns it.
  void DeregisterAccessKeyForUser(uid_t uid, const std::string& key_id);
  // Removes only the uid's user-scope binding.
  void DeregisterUser(uid_t uid);

  // "" when no key was ever registered; else the uid's key id, else the client key id.
  std::string GetAccessKeyIdForUser(uid_t uid) const;
  // The signing key of `key_id`, or "" when unknown.
  std::string GetAccessKey(const std::string& key_id) const;
  // `handle` must begin with '@'. Both members empty when the handle has no key or its key
  // was registered by a uid other than `uid`.
  AccessKeyBinding GetAccessKeyForContext(const std::string& handle, uid_t uid) const;
  std::string GetClientAccessKeyId() const;
  std::map<uid_t, AccessKeyBinding> GetUserAccessKeys() const;
  std::map<std::string, ContextAccessKey> GetContextAccessKeys() const;

  // Registers the key the extended attribute's value describes, for the uid of the calling
  // thread's operation context. Throws PosixErrorException with an empty message, leaving the
  // repository unchanged: EINVAL for an invalid value or a scope that default_permissions
  // rules out, EPERM when the rules above refuse the caller (or there is no operation
  // context).
  void RegisterAccessKeyFromXattr(const std::string& name, const std::string& value,
                                  bool default_permissions);
  // Undoes a user-scope registration made from `value`; EINVAL for any other value.
  void DeregisterAccessKeyForUserFromXattr(uid_t uid, const std::string& value);

 private:
  struct KeyTableEntry {
    std::string signing_key;
    uid_t owner = 0;
  };

  // What the register operations share: checks the key id and secret (fatal when invalid),
  // marks the repository as used and, under mutex_ held exclusively, refuses (false, nothing
  // changed) when another uid owns `key_id`; otherwise runs `bind` with the signing key (the
  // scope's own binding; mutex_ held) and enters the key for `owner` into the key table.
  bool RegisterKey(const std::string& key_id, const std::string& secret, uid_t owner,
                   const std::function<void(const std::string& signing_key)>& bind);
  // False when another uid owns `key_id`. Needs mutex_ held exclusively.
  bool MayRegisterUnmutexed(const std::string& key_id, uid_t uid) const;
  // Needs mutex_ held exclusively.
  void SetKeyUnmutexed(const std::string& key_id, const std::string& signing_key, uid_t owner);

  std::atomic<bool> registered_{false};  // set before the lock is taken; never reset
  mutable ReaderWriterMutex mutex_;
  std::map<uid_t, AccessKeyBinding> user_keys_;           // guarded by mutex_
  std::map<std::string, ContextAccessKey> context_keys_;  // guarded by mutex_
  std::map<std::string, KeyTableEntry> key_table_;        // guarded by mutex_
  std::string client_key_id_;                             // guarded by mutex_
};

// Parses the extended attribute's JSON value. Throws PosixErrorException(EINVAL) with an
// empty message for anything but an object with valid members of the right types; a context
// name that itself begins with '@' is invalid too.
AccessKey ParseAccessKey(const std::string& value);

}  // namespace kelvane::rpc
