/*
 * Turns extended-attribute calls into work on the matching backend. Get, set and remove normalise
 * the name and pass it to Classify, whose kind picks the branch: client port, access-key
 * repository, ACL conversion or stored attribute. Listing filters the names it receives by similar
 * rules. ACL reads and writes meet in GetAcl and SetAcl, with the blob formats converted around
 * them. The methods share the target in effective_volume_access_; many refusals are negative errno
 * values, while RequireInodeOperations and the calls made through it can throw. The caller's
 * identity comes from the thread's operation context.
 */
#include "posix/xattr_handler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "acls/acl_model.h"
#include "acls/nfs4_acl_xattr.h"
#include "acls/posix_acl_parser.h"
#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "posix/fuse_options.h"
#include "posix/operation_frame.h"
#include "rpc/access_key_repository.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted.";
constexpr std::string_view kSecurityPrefix = "security.";
constexpr char kStatusPagePortName[] = "kelvane.statuspage_port";
constexpr char kAccessKeyName[] = "kelvane.access_key";
constexpr char kNfs4AclName[] = "system.nfs4_acl";
constexpr char kPosixAclAccessName[] = "system.posix_acl_access";
constexpr char kPosixAclDefaultName[] = "system.posix_acl_default";
constexpr int kPosixAclAccessType = 0;
constexpr int kPosixAclDefaultType = 11;
// What a size probe of a "kelvane." name answers without asking anyone: the values are
// computed on demand, so their length is unknown until read.
constexpr int kKelvaneValueProbeSize = 65536;
// How much of a value too big to return goes into the log line.
constexpr size_t kLoggedValuePrefix = 64;

// Names only privileged callers may use.
bool IsPrivilegedNamespace(const std::string& name) {
  // The prefixes include the dot, so "trustedfoo" does not match.
  return name.starts_with(kTrustedPrefix) || name.starts_with(kSecurityPrefix);
}

// Copies `text` when it fits: its length, the length alone for size 0, else -ERANGE.
int CopyValue(std::string_view text, char* value, size_t size) {
  // The length is returned as an int, so a longer text could not be reported even to a size probe.
  if (text.size() > static_cast<size_t>(INT_MAX)) return -E2BIG;
  // Must precede the -ERANGE test: a probe with size 0 would otherwise fail for every non-empty
  // text. `value` is not touched on this path.
  if (size == 0) return static_cast<int>(text.size());
  if (text.size() > size) return -ERANGE;
  std::memcpy(value, text.data(), text.size());
  return static_cast<int>(text.size());
}

// The cast yields null for options of another type as well as for null options, and the check
// stops both here rather than at a later use of options_.
const FuseOptions* OptionsOf(const ClientImplementation& client) {
  const auto* options = dynamic_cast<const FuseOptions*>(client.GetOptions());
  KCHECK(options != nullptr) << "the client of an adapter runs with mount options";
  return options;
}

}  // namespace

// options_ is computed from *client_, which works because the class declares client_ before
// options_; members are initialised in declaration order, not in the order written here.
XAttrHandler::XAttrHandler(std::shared_ptr<ClientImplementation> client,
                           const EffectiveVolumeAccess* access, CredentialsCache* credentials_cache)
    : client_(std::move(client)),
      options_(OptionsOf(*client_)),
      effective_volume_access_(access),
      credentials_cache_(credentials_cache) {}

// Leaves the credentials cache null, so a handler built this way must not reach SetAccessKey,
// whose first check requires one.
XAttrHandler::XAttrHandler(std::shared_ptr<ClientImplementation> client,
                           const EffectiveVolumeAccess* access)
    : XAttrHandler(std::move(client), access, nullptr) {}

// client_ stays null here. GetXAttr tests for that before asking for the port.
XAttrHandler::XAttrHandler(const FuseOptions* options, const EffectiveVolumeAccess* access)
    : options_(options), effective_volume_access_(access), credentials_cache_(nullptr) {
  KCHECK(options_ != nullptr);
}

bool XAttrHandler::IsPrivilegedCaller() {
  const OperationContext* context = GetCurrentOperationContext();
  // A thread without a context counts as unprivileged, so a missing identity never widens access.
  if (context == nullptr) return false;
  // The same rule as the access-key repository's: root only.
  return context->GetUid() == 0;
}

// Throws where Classify, ListXAttr and GetAcl return -ENODATA. Those test the pointer themselves
// first, so the exception is for paths that skip such a test.
InodeOperations& XAttrHandler::RequireInodeOperations() const {
  if (effective_volume_access_->inode_operations == nullptr) {
    throw PosixErrorException(ENODATA, "No attributes on a directory outside the volumes");
  }
  return *effective_volume_access_->inode_operations;
}

void XAttrHandler::RequireReadPermission() const {
  // Answers may come from a cache filled for another caller: ask as this one.
  RequireInodeOperations().Access(effective_volume_access_->snapshot_version,
                                  effective_volume_access_->file_or_directory_id, 4);
}

// Goes through RequireInodeOperations, so it throws for a target without them; use it just where
// the operations are known to exist.
std::string XAttrHandler::Label() const {
  return RequireInodeOperations().GetVolumeName() + ":" +
         std::to_string(effective_volume_access_->file_or_directory_id.get());
}

// The order of tests matters. The port and access-key names come before the inode-operations test
// because they need no file, and the exact ACL names come before the general system-name refusal.
// On a negative result *kind is left unset, so callers must check the result before reading it.
int XAttrHandler::Classify(const std::string& name, XAttrKind* kind) {
  if (name == kStatusPagePortName) {
    *kind = kStatusPagePort;
    return 0;
  }
  if (name == kAccessKeyName) {
    *kind = kAccessKey;
    return 0;
  }
  if (effective_volume_access_->inode_operations == nullptr) return -ENODATA;
  if (name == kNfs4AclName) {
    *kind = kNfs4Acl;
    return 0;
  }
  if (name == kPosixAclDefaultName || name == kPosixAclAccessName) {
    *kind = kPosixAcl;
    return 0;
  }
  if (IsKelvaneXAttrName(name)) {
    *kind = kKelvaneAttribute;
    return 0;
  }
  // The ACL names and the "kelvane." attributes have already returned, so switching user_xattrs_
  // off does not affect them.
  if (!options_->user_xattrs_ || IsSystemXAttrName(name)) return -EOPNOTSUPP;
  // Tested after the option: with user_xattrs_ off, "trusted.x" gives -EOPNOTSUPP even to an
  // unprivileged caller, not -EPERM.
  if (IsPrivilegedNamespace(name) && !IsPrivilegedCaller()) return -EPERM;
  *kind = kUserAttribute;
  return 0;
}

int XAttrHandler::AclType(const std::string& name) {
  if (name == kPosixAclDefaultName) return kPosixAclDefaultType;
  if (name == kPosixAclAccessName) return kPosixAclAccessType;
  return -EINVAL;
}

int XAttrHandler::GetXAttr(std::string* name, char* value, size_t size) {
  *name = NormalizeXAttrName(*name);
  // Uninitialised until Classify succeeds, hence the return on a negative result before the
  // switch.
  XAttrKind kind;
  const int classified = Classify(*name, &kind);
  if (classified < 0) return classified;
  switch (kind) {
    case kStatusPagePort: {
      // The port leads to the client's internals: not for every local user.
      if (!IsPrivilegedCaller()) return -EACCES;
      // Without a client the port reads as 0, which CopyValue returns as the one-character text
      // "0".
      const int port = client_ != nullptr ? client_->GetStatusServerPort() : 0;
      return CopyValue(std::to_string(port), value, size);
    }
    case kAccessKey:
      // Access keys can be registered through this name but not read back, whatever the caller's
      // uid.
      return -EOPNOTSUPP;
    case kNfs4Acl:
      return GetNfs4AclXAttr(value, size);
    case kPosixAcl:
      return GetPosixAclXAttr(*name, value, size);
    case kKelvaneAttribute:
    case kUserAttribute:
      return GetStoredXAttr(*name, kind, value, size);
  }
  return -EOPNOTSUPP;
}

// Converts the ACL made by GetNfs4Acl, which may be synthesised from the mode, so a file with no
// stored entries can still show a value here, unlike in GetPosixAclXAttr.
int XAttrHandler::GetNfs4AclXAttr(char* value, size_t size) {
  pbrpc::AccessControlList shown;
  const int result = GetNfs4Acl(&shown);
  if (result < 0) return result;
  if (size == 0) {
    size_t needed = 0;
    if (!GetNfs4AclXattrSize(&shown, &needed)) return -ENODATA;
    // Compared as size_t before the cast, since a length above INT_MAX could turn negative and
    // look like an errno.
    return needed > static_cast<size_t>(INT_MAX) ? -E2BIG : static_cast<int>(needed);
  }
  size_t length = 0;
  const std::unique_ptr<uint8_t[]> blob = ConvertAclToNfs4Xattr(shown, &length);
  if (blob == nullptr) return -ENODATA;
  // The view points into blob, which stays alive until the copy is done.
  return CopyValue(std::string_view(reinterpret_cast<const char*>(blob.get()), length), value,
                   size);
}

int XAttrHandler::GetPosixAclXAttr(const std::string& name, char* value, size_t size) {
  const int type = AclType(name);
  if (type < 0) return type;
  pbrpc::AccessControlList acl;
  // No synthesis: a file with nothing but mode bits reports -ENODATA below, so the caller can tell
  // that no ACL is stored.
  const int entries = GetAcl(&acl, /*synthesize=*/false);
  if (entries < 0) return entries;
  if (entries == 0) return -ENODATA;
  InodeOperations& operations = RequireInodeOperations();
  CredentialsCache* cache = operations.GetSecurityConfiguration();
  const std::string domain = operations.GetPrincipalDomain();
  // The probe and the conversion take the same ACL, type, cache and domain, so the size announced
  // refers to the same entries. They are still separate calls, and the ACL may change between a
  // caller's probe and its read.
  if (size == 0) return GetPosixAclXattrSize(acl, type, cache, domain);
  return ConvertAclToPosixXattr(acl, type, value, size, IsDirectory(), cache, Label(), domain);
}

int XAttrHandler::GetStoredXAttr(const std::string& name, XAttrKind kind, char* value,
                                 size_t size) {
  // Asks nobody: the own attributes are made on demand.
  if (kind == kKelvaneAttribute && size == 0) return kKelvaneValueProbeSize;
  // Runs before the size probe of user attributes too, so even the length of a value needs read
  // permission.
  RequireReadPermission();
  InodeOperations& operations = RequireInodeOperations();
  const int64_t snapshot = effective_volume_access_->snapshot_version;
  const file_id_t file_id = effective_volume_access_->file_or_directory_id;
  // Asks for the length alone, so the value need not be fetched for a probe. A false answer means
  // the attribute is absent.
  if (size == 0) {
    int32_t length = 0;
    if (!operations.GetXAttrSize(snapshot, file_id, name, &length)) return -ENODATA;
    return length;
  }
  std::string stored;
  if (!operations.GetXAttr(snapshot, file_id, name, &stored)) return -ENODATA;
  // Both bounds must be exceeded. A value of 70000 bytes with a 65536-byte buffer is logged; one
  // of 200 bytes with a 100-byte buffer is not, as a probing caller would have brought enough
  // room. Both then get -ERANGE from CopyValue.
  if (kind == kKelvaneAttribute && stored.size() > size &&
      stored.size() > static_cast<size_t>(kKelvaneValueProbeSize)) {
    // The caller probed and got the usual bound, yet the value exceeds it: worth a line, but
    // the value itself may be large or private.
    KLOG_ERROR << "Cannot return system attribute " << name << " for file " << Label()
               << " as its value is too big: " << stored.size() << " bytes, beginning \""
               << std::string_view(stored).substr(0, kLoggedValuePrefix) << "\"";
  }
  return CopyValue(stored, value, size);
}

// Takes the vector by value because it renames and erases items as it goes. An error returned
// midway leaves earlier ACLs and keys applied, while the attributes held back for the final
// request are not sent.
int XAttrHandler::SetXAttrs(std::vector<XAttrSetItem> items) {
  // Items before index i are kept for the final request. For {user attribute, POSIX ACL, user
  // attribute}, i goes from 0 to 1, the ACL is applied and erased at 1, the last item slides into
  // its place, and i ends at 2 with two items left.
  size_t i = 0;
  while (i < items.size()) {
    XAttrSetItem& item = items[i];
    item.name = NormalizeXAttrName(item.name);
    XAttrKind kind;
    const int classified = Classify(item.name, &kind);
    if (classified < 0) return classified;
    // A missing value becomes an empty view with null data, which the two ACL setters answer with
    // -EINVAL and SetAccessKey turns into an empty text.
    const std::string_view data = item.value.value_or(std::string_view());
    int result = 0;
    switch (kind) {
      case kStatusPagePort:
        return -EOPNOTSUPP;
      case kAccessKey:
        result = SetAccessKey(data.data(), data.size());
        break;
      case kNfs4Acl:
        result = SetNfs4Acl(data.data(), data.size());
        break;
      case kPosixAcl:
        result = SetPosixAcl(item.name, data.data(), data.size());
        break;
      case kKelvaneAttribute:
      case kUserAttribute:
        // Kept in the list, and `continue` skips the erase below.
        ++i;
        continue;
    }
    // After this line `item` no longer refers to the item just handled, so nothing below may use
    // it or `data`. i stays put because the next item has moved into this slot.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    if (result != 0) return result;
  }
  // Skipped when nothing is left: registering an access key alone must work on a target without
  // inode operations, where RequireInodeOperations would throw.
  if (!items.empty()) {
    RequireInodeOperations().SetXAttrs(effective_volume_access_->snapshot_version,
                                       effective_volume_access_->file_or_directory_id, items);
  }
  return 0;
}

// Parsing comes first, so a malformed blob is refused with -EINVAL before the file's attributes
// are fetched or its ACL changed.
int XAttrHandler::SetNfs4Acl(const char* value, size_t size) {
  pbrpc::AccessControlList parsed;
  if (value == nullptr || !ParseNfs4AclXattr(value, size, &parsed)) return -EINVAL;
  pbrpc::AccessControlList stored;
  ConvertNfs4AclToAcl(parsed, &stored, IsDirectory());
  SetAcl(stored);
  return 0;
}

int XAttrHandler::SetPosixAcl(const std::string& name, const char* value, size_t size) {
  CredentialsCache* cache = RequireInodeOperations().GetSecurityConfiguration();
  // The parser is handed this cache, so without a security configuration the ACL is refused before
  // the current one is read.
  if (cache == nullptr || value == nullptr) return -EINVAL;
  pbrpc::AccessControlList current;
  // Synthesised so that setting a default ACL on a directory with mode bits alone still has access
  // entries to carry over.
  const int entries = GetAcl(&current, /*synthesize=*/true);
  if (entries < 0) return entries;
  const bool is_directory = IsDirectory();
  pbrpc::AccessControlList combined;
  // The name picks the half to be parsed. The value replaces that half, and the other is taken
  // from `current`, because SetAcl below receives one list holding both.
  const bool set_default = AclType(name) == kPosixAclDefaultType;
  const int parsed =
      set_default ? PosixAclParser::ParseDefaultAcl(&combined, value, size, is_directory, cache)
                  : PosixAclParser::ParseAccessAcl(&combined, value, size, is_directory, cache);
  if (parsed < 0) return parsed;
  // One half is set; the other stays as it is (or as the mode makes it).
  if (set_default) {
    PosixAclParser::TakeAccessEntries(&combined, current);
  } else {
    PosixAclParser::TakeDefaultEntries(&combined, current);
  }
  // This is a read, a merge and a write in separate calls; an ACL change made by someone else in
  // between can be overwritten.
  SetAcl(combined);
  return 0;
}

int XAttrHandler::RemoveXAttr(const std::string& name) {
  const std::string normalized = NormalizeXAttrName(name);
  XAttrKind kind;
  const int classified = Classify(normalized, &kind);
  if (classified < 0) return classified;
  switch (kind) {
    case kPosixAcl:
      // Gives 0 even when there was no ACL to remove, since RemovePosixAcl returns silently in
      // that case.
      RemovePosixAcl(normalized);
      return 0;
    case kKelvaneAttribute:
    case kUserAttribute:
      RequireInodeOperations().RemoveXAttr(effective_volume_access_->snapshot_version,
                                           effective_volume_access_->file_or_directory_id,
                                           normalized);
      return 0;
    case kStatusPagePort:
    case kAccessKey:
    case kNfs4Acl:
      // The NFSv4 view covers the whole ACL and cannot be removed through its name; the POSIX
      // names remove one half each.
      return -EOPNOTSUPP;
  }
  return -EOPNOTSUPP;
}

void XAttrHandler::RemovePosixAcl(const std::string& name) {
  pbrpc::AccessControlList current;
  // Without synthesis, an ACL that exists merely as mode bits counts as 0 entries and nothing is
  // written. Errors given as a negative count end here too, while exceptions still reach the
  // caller.
  if (GetAcl(&current, /*synthesize=*/false) <= 0) return;
  pbrpc::AccessControlList remaining;
  // Copies the half that was not named. If the ACL held just the named half, `remaining` may be
  // empty and is still written.
  if (AclType(name) == kPosixAclDefaultType) {
    PosixAclParser::TakeAccessEntries(&remaining, current);
  } else {
    PosixAclParser::TakeDefaultEntries(&remaining, current);
  }
  SetAcl(remaining);
}

int XAttrHandler::ListXAttr(char* list, size_t size) {
  if (effective_volume_access_->inode_operations == nullptr) return -ENODATA;
  if (list == nullptr && size != 0) {
    ThrowInvalidArgument("ListXAttr", "list != nullptr");
  }
  // Checked before fetching, so a size probe needs read permission just as a full listing does.
  RequireReadPermission();
  pbrpc::XAttrs xattrs;
  RequireInodeOperations().ListXattrs(effective_volume_access_->snapshot_version,
                                      effective_volume_access_->file_or_directory_id, &xattrs);
  const bool privileged = IsPrivilegedCaller();
  // Holds pointers into `xattrs`, which must stay alive and unmodified until the copy loop ends.
  std::vector<const std::string*> listed;
  size_t total = 0;
  for (const pbrpc::XAttr& xattr : xattrs.xattrs()) {
    const std::string& name = xattr.name();
    // The filters mirror Classify, so names it would refuse this caller are left out. "kelvane."
    // names pass whatever user_xattrs_ says.
    if (!IsKelvaneXAttrName(name)) {
      if (IsSystemXAttrName(name) || !options_->user_xattrs_) continue;
      if (IsPrivilegedNamespace(name) && !privileged) continue;
    }
    listed.push_back(&name);
    // The extra byte is the terminating NUL. "user.a" and "user.bc" need 7 + 8 = 15 bytes, so a
    // buffer of 15 is filled exactly and one of 14 gets -ERANGE.
    total += name.size() + 1;
  }
  if (total > static_cast<size_t>(INT_MAX)) return -E2BIG;
  if (size == 0) return static_cast<int>(total);
  // Checked before the first copy, so a short buffer is left untouched instead of holding part of
  // the list.
  if (total > size) return -ERANGE;
  char* next = list;
  for (const std::string* name : listed) {
    // Copying size() + 1 bytes from c_str() brings the terminating NUL along, matching the bytes
    // counted in `total`.
    std::memcpy(next, name->c_str(), name->size() + 1);
    next += name->size() + 1;
  }
  return static_cast<int>(total);
}

void XAttrHandler::SetAcl(const pbrpc::AccessControlList& acl) {
  RequireInodeOperations().SetAcl(effective_volume_access_->snapshot_version,
                                  effective_volume_access_->file_or_directory_id, acl);
}

int XAttrHandler::GetAcl(pbrpc::AccessControlList* acl, bool synthesize) {
  // Tested here so that callers get -ENODATA as a result instead of the exception
  // RequireInodeOperations would throw.
  if (effective_volume_access_->inode_operations == nullptr) return -ENODATA;
  InodeOperations& operations = RequireInodeOperations();
  const int64_t snapshot = effective_volume_access_->snapshot_version;
  const file_id_t file_id = effective_volume_access_->file_or_directory_id;
  operations.GetAcl(snapshot, file_id, acl);
  pbrpc::Stat stat;
  // The attributes serve just the synthesis below, so being denied them need not fail the read.
  // Errors other than EACCES still propagate.
  try {
    int32_t attribute_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    operations.GetAttr(snapshot, file_id, &stat, &attribute_timeout_s, &entry_timeout_s);
  } catch (const PosixErrorException& e) {
    // A caller who may read the ACL but not the attributes still gets the stored ACL.
    if (e.posix_errno() != EACCES) throw;
  }
  // Synthesis fills an empty list and never alters stored entries. Without a mode the list stays
  // empty and the result is 0, which callers must tell apart from an error.
  if (stat.has_posix_attrs() && stat.posix_attrs().has_mode() && acl->entries_size() == 0 &&
      synthesize) {
    ModeToAcl(static_cast<uint32_t>(stat.posix_attrs().mode()), acl);
  }
  return acl->entries_size();
}

int XAttrHandler::GetNfs4Acl(pbrpc::AccessControlList* acl) {
  pbrpc::AccessControlList stored;
  const int entries = GetAcl(&stored, /*synthesize=*/true);
  if (entries < 0) return entries;
  // IsDirectory fetches the attributes again and does not tolerate EACCES, so this can throw where
  // GetAcl alone succeeded.
  ConvertAclToNfs4Acl(stored, acl, IsDirectory());
  return 0;
}

uint32_t XAttrHandler::GetPosixMode() {
  pbrpc::Stat stat;
  int32_t attribute_timeout_s = 0;
  int32_t entry_timeout_s = 0;
  RequireInodeOperations().GetAttr(effective_volume_access_->snapshot_version,
                                   effective_volume_access_->file_or_directory_id, &stat,
                                   &attribute_timeout_s, &entry_timeout_s);
  // A missing mode must not pass as 0, since IsDirectory would then quietly call a directory
  // something else.
  if (!stat.has_posix_attrs() || !stat.posix_attrs().has_mode()) {
    ThrowUnusableAnswer("A stat without mode for " + Label() + ": " +
                        rpc::MessageToMaskedText(stat, /*single_line=*/true));
  }
  return static_cast<uint32_t>(stat.posix_attrs().mode());
}

// The mask keeps the file-type bits, of which 0x4000 is the directory type. Mode 0x41ED (octal
// 040755) gives 0x4000 and is a directory; 0x81A4 (octal 0100644) gives 0x8000 and is not.
bool XAttrHandler::IsDirectory() { return (GetPosixMode() & 0xF000) == 0x4000; }

int XAttrHandler::SetAccessKey(const char* value, size_t size) {
  KCHECK(credentials_cache_ != nullptr) << "access keys are set through a handler with a cache";
  KCHECK(client_ != nullptr) << "access keys are set through a handler with a client";
  OperationContext* context = GetCurrentOperationContext();
  if (context == nullptr) {
    throw PosixErrorException(EINVAL, "No operation context to register an access key for");
  }
  // Taken before registration, as the name the key must later authenticate as.
  const std::string user = context->GetUsername(credentials_cache_);
  const std::string text = value != nullptr ? std::string(value, size) : std::string();
  // Parsed here too for the scope and id: never log the text, it holds the secret. Who may
  // register which scope is the repository's rule.
  const rpc::AccessKey key = rpc::ParseAccessKey(text);
  rpc::AccessKeyRepository& repository = rpc::AccessKeyRepository::GetInstance();
  // From here the key is in the repository before its owner has been confirmed, so each failure
  // path of the identity check below has to deregister it.
  repository.RegisterAccessKeyFromXattr(kAccessKeyName, text, options_->default_permissions_);
  // Keys of another scope are done here: they are not tied to one user, so there is no name to
  // compare.
  if (key.scope != "user") return 0;

  // A user key must be the caller's own: whoever else it names would be impersonated.
  const uid_t uid = static_cast<uid_t>(context->GetUid());
  std::string authenticated;
  // Catches everything because an unanswered check proves nothing about the key: it is withdrawn
  // first, and then the original exception goes on to the caller.
  try {
    authenticated = client_->WhoAmI().username();
  } catch (...) {
    repository.DeregisterAccessKeyForUserFromXattr(uid, text);
    KLOG_ERROR << "Can't register access key " << key.key_id << " for user " << user
               << ": its identity could not be checked";
    throw;
  }
  // An exact comparison: if the context's user is "alice" and the service answers "bob", the key
  // is removed and the call fails.
  if (authenticated == user) return 0;
  repository.DeregisterAccessKeyForUserFromXattr(uid, text);
  // Changes the log text alone; under either setting the key has been removed and the exception
  // below follows.
  if (options_->default_permissions_) {
    KLOG_ERROR << "Can't register access key since default_permissions "
               << "are enabled. User " << user << " cannot impersonate user " << authenticated;
  } else {
    KLOG_ERROR << "Can't register access key " << key.key_id << ". User " << user
               << " cannot impersonate user " << authenticated;
  }
  throw PosixErrorException(EINVAL, "");
}

}  // namespace kelvane
