/*
 * Keeps signing keys in key_table_, by key id and with an owning uid, next to the user, context
 * and client bindings that name a key id. The environment, read in the constructor, and the
 * extended attribute both end in RegisterKey, which checks ownership and changes the table and the
 * scope's binding under one exclusive lock. Attribute values first pass ParseAccessKey, then the
 * scope and privilege checks, so a refused value changes nothing. Lookups return copies made under
 * the shared lock, so callers hold no reference into the maps.
 */
#include "rpc/access_key_repository.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/md5.h"
#include "base/process_util.h"
#include "base/string_util.h"
#include "threads/operation_context.h"
#include "util/logging.h"

namespace kelvane::rpc {
namespace {

constexpr size_t kAccessKeyIdLength = 20;
constexpr size_t kAccessKeySecretLength = 40;
constexpr char kAccessKeyVariable[] = "KELVANE_ACCESS_KEY";

// Explicit ranges keep the answer independent of the locale, and bytes above 127 are refused.
bool IsAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

[[noreturn]] void FailInvalid() { throw PosixErrorException(EINVAL, ""); }
[[noreturn]] void FailNotPermitted() { throw PosixErrorException(EPERM, ""); }

// The member's string value; EINVAL when it has another type (the value is outside data).
std::string StringMember(const nlohmann::json& object, const char* name) {
  // at() throws the library's own exception for a missing member, so ParseAccessKey tests
  // contains() before it calls this.
  const nlohmann::json& member = object.at(name);
  if (!member.is_string()) FailInvalid();
  return member.get<std::string>();
}

}  // namespace

bool IsValidAccessKeyId(const std::string& key_id) {
  if (key_id.size() != kAccessKeyIdLength) return false;
  for (char c : key_id) {
    if (!IsAsciiAlphanumeric(c)) return false;
  }
  return true;
}

bool IsValidAccessKeySecret(const std::string& secret) {
  if (secret.size() != kAccessKeySecretLength) return false;
  for (char c : secret) {
    if (!IsAsciiAlphanumeric(c) && c != '+' && c != '/') return false;
  }
  return true;
}

bool IsAccessContext(const std::string& text) { return !text.empty() && text[0] == '@'; }

// The key is the raw digest, not hex text, so it may hold zero bytes: handle it by size, not as a
// C string.
std::string SigningKeyOf(const std::string& secret) {
  std::string key(kMd5DigestSize, '\0');
  Md5Of(secret.data(), secret.size(), reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

AccessKeyRepository& AccessKeyRepository::GetInstance() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static AccessKeyRepository* const instance = new AccessKeyRepository();
  return *instance;
}

AccessKeyRepository::AccessKeyRepository() {
  const char* value = std::getenv(kAccessKeyVariable);
  if (value == nullptr) return;
  // Neither an id nor a secret may contain ':', so a valid value splits into exactly two pieces.
  // Empty pieces are kept and then fail the format checks below.
  const std::vector<std::string> pieces = SplitString(value, ":", /*skip_empty=*/false);
  if (pieces.size() != 2) {
    KLOG_WARNING << "Ignoring malformed access key in " << kAccessKeyVariable
                 << ", expecting id:secret, ignoring";
    return;
  }
  // Both formats are checked here because RegisterKey treats an invalid id or secret as fatal, and
  // a mistyped variable must not end the process.
  if (!IsValidAccessKeyId(pieces[0])) {
    KLOG_ERROR << "Wrong access key id format in " << kAccessKeyVariable << ", ignoring";
    return;
  }
  if (!IsValidAccessKeySecret(pieces[1])) {
    KLOG_ERROR << "Wrong access key secret format in " << kAccessKeyVariable << ", ignoring";
    return;
  }
  const uid_t uid = geteuid();
  KLOG_INFO << "Enabling access key authentication with key from " << kAccessKeyVariable
            << " for local user " << GetCurrentUserName() << " (uid " << uid << ")";
  // A new repository has no key id of another uid.
  const bool registered = RegisterAccessKeyForUser(uid, pieces[0], pieces[1]);
  KCHECK(registered);
}

// An unknown id is free to take. For example, once uid 1000 has registered an id, uid 1000 may
// replace its key while uid 1001 gets false.
bool AccessKeyRepository::MayRegisterUnmutexed(const std::string& key_id, uid_t uid) const {
  const auto it = key_table_.find(key_id);
  return it == key_table_.end() || it->second.owner == uid;
}

void AccessKeyRepository::SetKeyUnmutexed(const std::string& key_id, const std::string& signing_key,
                                          uid_t owner) {
  key_table_[key_id] = KeyTableEntry{signing_key, owner};
}

// `bind` runs between the ownership check and the table update: a refusal leaves the scope's
// binding untouched, and after success the binding and key_table_ agree before any reader can get
// the lock.
bool AccessKeyRepository::RegisterKey(
    const std::string& key_id, const std::string& secret, uid_t owner,
    const std::function<void(const std::string& signing_key)>& bind) {
  KCHECK(IsValidAccessKeyId(key_id));
  KCHECK(IsValidAccessKeySecret(secret));
  // Hashing needs no shared state, so it stays outside the exclusive lock.
  const std::string signing_key = SigningKeyOf(secret);
  // Lookups test this flag without the lock. Setting it first means that no lookup can skip the
  // maps once the key is in them; a lookup that sees it early merely finds no entry.
  registered_.store(true);
  WriterLock lock(&mutex_);
  if (!MayRegisterUnmutexed(key_id, owner)) return false;
  bind(signing_key);
  SetKeyUnmutexed(key_id, signing_key, owner);
  return true;
}

// Only the key table changes here. The client scope also needs SetClientAccessKeyId, which
// RegisterAccessKeyFromXattr calls after this succeeds.
bool AccessKeyRepository::RegisterAccessKey(const std::string& key_id, const std::string& secret,
                                            uid_t registered_by) {
  return RegisterKey(key_id, secret, registered_by, [](const std::string&) {});
}

// A uid has one user binding, so a second key id replaces the first there, while the first id's
// entry stays in key_table_.
bool AccessKeyRepository::RegisterAccessKeyForUser(uid_t uid, const std::string& key_id,
                                                   const std::string& secret) {
  return RegisterKey(key_id, secret, uid, [&](const std::string& signing_key) {
    user_keys_[uid] = AccessKeyBinding{key_id, signing_key};
  });
}

bool AccessKeyRepository::RegisterAccessKeyForContext(const std::string& name,
                                                      const std::string& key_id,
                                                      const std::string& secret, uid_t uid) {
  KCHECK(!IsAccessContext(name)) << name;
  return RegisterKey(key_id, secret, uid, [&](const std::string& signing_key) {
    // Stored under the full handle, the form GetAccessKeyForContext looks up: the name "jobs"
    // becomes "@jobs".
    context_keys_["@" + name] = ContextAccessKey{AccessKeyBinding{key_id, signing_key}, uid};
  });
}

void AccessKeyRepository::SetClientAccessKeyId(const std::string& key_id) {
  WriterLock lock(&mutex_);
  client_key_id_ = key_id;
}

void AccessKeyRepository::DeregisterAccessKeyForUser(uid_t uid, const std::string& key_id) {
  KCHECK(IsValidAccessKeyId(key_id));
  WriterLock lock(&mutex_);
  user_keys_.erase(uid);
  const auto it = key_table_.find(key_id);
  // The owner test keeps a uid from removing an id that another uid registered.
  if (it != key_table_.end() && it->second.owner == uid) key_table_.erase(it);
}

// The key table is left alone, so GetAccessKey still answers for the uid's key id afterwards.
void AccessKeyRepository::DeregisterUser(uid_t uid) {
  WriterLock lock(&mutex_);
  user_keys_.erase(uid);
}

std::string AccessKeyRepository::GetAccessKeyIdForUser(uid_t uid) const {
  // Without any registration this path costs one atomic load and no lock.
  if (!registered_.load()) return "";
  ReaderLock lock(&mutex_);
  const auto it = user_keys_.find(uid);
  return it != user_keys_.end() ? it->second.key_id : client_key_id_;
}

// A stored signing key is never empty, so "" can only mean an unknown id.
std::string AccessKeyRepository::GetAccessKey(const std::string& key_id) const {
  ReaderLock lock(&mutex_);
  const auto it = key_table_.find(key_id);
  return it != key_table_.end() ? it->second.signing_key : "";
}

AccessKeyBinding AccessKeyRepository::GetAccessKeyForContext(const std::string& handle,
                                                             uid_t uid) const {
  KCHECK(IsAccessContext(handle)) << handle;
  if (!registered_.load()) return {};
  ReaderLock lock(&mutex_);
  const auto it = context_keys_.find(handle);
  // A wrong uid gets the same empty binding as an unknown handle, so the caller can't tell the two
  // apart.
  if (it == context_keys_.end() || it->second.uid != uid) return {};
  return it->second.key;
}

std::string AccessKeyRepository::GetClientAccessKeyId() const {
  ReaderLock lock(&mutex_);
  return client_key_id_;
}

std::map<uid_t, AccessKeyBinding> AccessKeyRepository::GetUserAccessKeys() const {
  ReaderLock lock(&mutex_);
  return user_keys_;
}

std::map<std::string, ContextAccessKey> AccessKeyRepository::GetContextAccessKeys() const {
  ReaderLock lock(&mutex_);
  return context_keys_;
}

// Checks the members in the order id, secret, scope, context, and turns each failure into EINVAL.
// The result has a well-formed id and secret, which the register operations demand, but its scope
// may still be an unknown word: RegisterAccessKeyFromXattr rejects that.
AccessKey ParseAccessKey(const std::string& value) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(value);
  } catch (const nlohmann::json::parse_error& e) {
    // The value holds a secret, and so may the parser's message: neither is logged.
    KLOG_INFO << "Could not parse access key value of " << value.size()
              << " bytes : syntax error at byte " << e.byte;
    // parse_error derives from the library's general exception, so its handler has to come first.
    // What is thrown here leaves the function and is not caught by the handler below.
    FailInvalid();
  } catch (const nlohmann::json::exception& e) {
    // Valid syntax the library still refuses, such as a number beyond double's range.
    KLOG_INFO << "Could not parse access key value of " << value.size() << " bytes : error "
              << e.id;
    FailInvalid();
  }
  const bool is_object = json.is_object();
  AccessKey key;
  if (!is_object || !json.contains("access_key_id")) {
    KLOG_ERROR << "Access key set failed: access_key_id should not be empty";
    FailInvalid();
  }
  key.key_id = StringMember(json, "access_key_id");
  // From here on the id is 20 letters or digits, so later log messages can quote it.
  if (!IsValidAccessKeyId(key.key_id)) FailInvalid();
  if (!json.contains("access_key_secret")) {
    KLOG_ERROR << "Access key set failed: access_key_secret should not be empty (key_id: "
               << key.key_id << ")";
    FailInvalid();
  }
  key.secret = StringMember(json, "access_key_secret");
  if (!IsValidAccessKeySecret(key.secret)) {
    KLOG_ERROR << "Invalid access key secret for id " << key.key_id;
    FailInvalid();
  }
  if (!json.contains("access_key_scope")) {
    KLOG_ERROR << "Access key set failed: access_key_scope should not be empty (key_id: "
               << key.key_id << ")";
    FailInvalid();
  }
  key.scope = StringMember(json, "access_key_scope");
  // A context that is present must be a valid string whatever the scope, but only the context
  // scope requires one.
  if (json.contains("access_context")) {
    key.context = StringMember(json, "access_context");
    // A handle is '@' and a bare name; a name with its own '@' would alias another handle.
    if (IsAccessContext(key.context)) FailInvalid();
  } else if (key.scope == "context") {
    KLOG_ERROR << "Access key set failed: access_context should not be empty (key_id: "
               << key.key_id << ")";
    FailInvalid();
  }
  return key;
}

void AccessKeyRepository::RegisterAccessKeyFromXattr(const std::string& /*name*/,
                                                     const std::string& value,
                                                     bool default_permissions) {
  const AccessKey key = ParseAccessKey(value);
  // This test comes before the one for unknown scopes, so with default_permissions an unknown
  // scope is reported as this error; both give EINVAL.
  if (key.scope != "user" && default_permissions) {
    KLOG_ERROR << "Can't register access key since default_permissions "
               << "are enabled. Mount with --no-default-permissions";
    FailInvalid();
  }
  if (key.scope != "user" && key.scope != "client" && key.scope != "context") {
    KLOG_ERROR << "Access key registration with unknown scope " << key.scope
               << ". Supported scopes: user, client, context.";
    FailInvalid();
  }
  const OperationContext* context = GetCurrentOperationContext();
  if (context == nullptr) {
    KLOG_ERROR << "Can't register access key " << key.key_id << " without an operation context";
    FailNotPermitted();
  }
  const uid_t uid = static_cast<uid_t>(context->GetUid());
  // The uid comes from the operation context, not from the value. For example, uid 1000 is refused
  // with scope "client" but goes on with scope "user", which binds only its own uid.
  if (key.scope != "user" && uid != 0) {
    KLOG_ERROR << "Can't register access key " << key.key_id << " with scope " << key.scope
               << " for uid " << uid << ": only root may register client and context keys";
    FailNotPermitted();
  }
  bool registered = false;
  if (key.scope == "user") {
    registered = RegisterAccessKeyForUser(uid, key.key_id, key.secret);
  } else if (key.scope == "client") {
    registered = RegisterAccessKey(key.key_id, key.secret, uid);
    // Nothing changes when the id is refused.
    if (registered) SetClientAccessKeyId(key.key_id);
  } else {
    registered = RegisterAccessKeyForContext(key.context, key.key_id, key.secret, uid);
  }
  // Ownership by another uid is the one reason the register operations return false, hence the
  // fixed message.
  if (!registered) {
    KLOG_ERROR << "Can't register access key " << key.key_id << " for uid " << uid
               << ": the key id is registered by another user";
    FailNotPermitted();
  }
  if (key.scope == "user") {
    KLOG_INFO << "Registered access key for user with uid " << uid;
  } else if (key.scope == "client") {
    KLOG_INFO << "Registered client access key " << key.key_id;
  } else {
    KLOG_INFO << "Registered access key for access context " << key.context;
  }
}

// The value must parse in full, secret included, although only its scope and key id are used.
// Parsing also ensures the valid id that DeregisterAccessKeyForUser insists on.
void AccessKeyRepository::DeregisterAccessKeyForUserFromXattr(uid_t uid, const std::string& value) {
  const AccessKey key = ParseAccessKey(value);
  if (key.scope != "user") FailInvalid();
  DeregisterAccessKeyForUser(uid, key.key_id);
}

}  // namespace kelvane::rpc
