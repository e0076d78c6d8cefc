// `XAttrHandler`: the one interpreter of extended-attribute names of both adapters. Built on
// the stack for one attribute or ACL operation, bound to the object the operation resolved:
// it answers the status-page port and access-key registration itself, presents the ACL as
// POSIX and NFSv4 blobs, keeps the file system's own "kelvane." attributes and user
// attributes on the metadata service, and refuses the rest. Reads follow getxattr(2): size 0
// asks for the size, a short buffer is -ERANGE, an absent attribute -ENODATA, a refused name
// -EOPNOTSUPP. Failures of the inode operations leave as exceptions for the adapter's frame.
//
// Callers are checked as the metadata service would check them, whatever default_permissions
// says: reading attribute values and listing need read permission (Access mask 4) under the
// caller's credentials. A privileged caller (the thread's operation context has uid 0, the
// access-key repository's rule) alone may read the status-page port (-EACCES otherwise) and use
// "trusted." and "security." names (-EPERM otherwise; listing skips them); the repository
// itself admits access keys of scope "client" or "context" from root only (-EPERM). Without inode
// operations (the multi-volume root, a volume root not opened) every name but the port and the
// access key is -ENODATA.
//
// Used by the one thread that built it; holds a reference to the client for its lifetime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/lowlevel_metadata_cache_entry.h"
#include "volume/xattr_names.h"

namespace kelvane {

class ClientImplementation;
class CredentialsCache;
class EffectiveVolumeAccess;
class FuseOptions;
class InodeOperations;

enum XAttrKind : int {
  kStatusPagePort = 0,
  kAccessKey = 1,
  kNfs4Acl = 2,
  kPosixAcl = 3,
  kKelvaneAttribute = 4,
  kUserAttribute = 5,
};

class XAttrHandler {
 public:
  // `access` must outlive the handler. The client's options must be `FuseOptions`.
  XAttrHandler(std::shared_ptr<ClientImplementation> client, const EffectiveVolumeAccess* access,
               CredentialsCache* credentials_cache);
  XAttrHandler(std::shared_ptr<ClientImplementation> client, const EffectiveVolumeAccess* access);
  // Without a client, for the parts that need none (name checks, classification): the
  // status-page port then reads as 0 and access keys cannot be registered. `options` must
  // outlive the handler.
  XAttrHandler(const FuseOptions* options, const EffectiveVolumeAccess* access);

  // The value's length (size 0: the size needed) or a negative errno; never writes beyond
  // `size` bytes. A value longer than the buffer is -ERANGE (a "kelvane." value above 64 KiB
  // is logged by its length and first bytes). `name` is normalised in place.
  int GetXAttr(std::string* name, char* value, size_t size);
  // Applies the items in order (access keys and ACLs at once, the other attributes in one
  // request at the end); 0 or a negative errno. Nothing is rolled back.
  int SetXAttrs(std::vector<XAttrSetItem> items);
  int RemoveXAttr(const std::string& name);
  // The NUL-terminated names (size 0: the size needed) or a negative errno (-ENODATA
  // without inode operations, -EINVAL for a null list with a size).
  int ListXAttr(char* list, size_t size);
  // PosixErrorException(ENODATA) without inode operations.
  void SetAcl(const pbrpc::AccessControlList& acl);
  // The number of entries (-ENODATA without inode operations); with `synthesize`, an empty
  // ACL is made from the mode.
  int GetAcl(pbrpc::AccessControlList* acl, bool synthesize);
  // The ACL as "system.nfs4_acl" presents it; 0 or a negative errno.
  int GetNfs4Acl(pbrpc::AccessControlList* acl);
  // From a fresh GetAttr; a stat without mode is KelvaneException (-5 in the frame).
  bool IsDirectory();
  uint32_t GetPosixMode();
  // Registers the access key the JSON text describes; 0. PosixErrorException(EINVAL) for a
  // refused key; a "user" key must authenticate as the caller (WhoAmI), else it is removed
  // again. Logs the key id, never the secret.
  int SetAccessKey(const char* value, size_t size);
  // 0 with *kind, or a negative errno. `name` must be normalised.
  int Classify(const std::string& name, XAttrKind* kind);
  // 0 for "system.posix_acl_access", 11 for "system.posix_acl_default", -EINVAL otherwise.
  static int AclType(const std::string& name);
  // Whether the thread's caller is privileged (see above).
  static bool IsPrivilegedCaller();

 private:
  // The target's inode operations; PosixErrorException(ENODATA) when it has none.
  InodeOperations& RequireInodeOperations() const;
  // Access mask 4 on the target under the caller's credentials; throws when refused.
  void RequireReadPermission() const;
  // The volume UUID, ':' and the file id, for log lines.
  std::string Label() const;
  int GetPosixAclXAttr(const std::string& name, char* value, size_t size);
  int GetNfs4AclXAttr(char* value, size_t size);
  int GetStoredXAttr(const std::string& name, XAttrKind kind, char* value, size_t size);
  int SetNfs4Acl(const char* value, size_t size);
  int SetPosixAcl(const std::string& name, const char* value, size_t size);
  void RemovePosixAcl(const std::string& name);

  std::shared_ptr<ClientImplementation> client_;
  const FuseOptions* options_;
  const EffectiveVolumeAccess* effective_volume_access_;
  CredentialsCache* credentials_cache_;
};

}  // namespace kelvane
