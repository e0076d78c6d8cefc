// `XAttrHandler`: the one interpreter of extended-attribute names of both adapters. Built on
// the stack for one attribute or ACL operation, bound to the object the operation resolved:
// it answers the status-page port and access-key registration itself, presents the ACL as
// POSIX and NFSv4 blobs, keeps the file system's own "kelvane." attributes and user
// attributes on the metadata service, and refuses the rest. Reads follow getxattr(2): size 0
// asks for the size, a short buffer is -ERANGE, an absent attribute -ENODATA, a refused name
// -EOPNOTSUPP. Failures of the inode operations leave as exceptions for the adapter's frame.
//
// Used by the one thread that built it; holds a reference to the client for its lifetime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace kelvane {

class ClientImplementation;
class CredentialsCache;
class EffectiveVolumeAccess;
class FuseOptions;

enum XAttrKind : int {
  kStatusPagePort = 0,
  kAccessKey = 1,
  kNfs4Acl = 2,
  kPosixAcl = 3,
  kKelvaneAttribute = 4,
  kUserAttribute = 5,
};

// Begins "system." or is "com.apple.system.Security".
bool IsSystemXAttrName(const std::string& name);
// Begins "kelvane." or "user.kelvane.".
bool IsKelvaneXAttrName(const std::string& name);
// Drops a leading "user."; other names come back unchanged.
std::string StripUserNamespace(const std::string& name);
// "user.kelvane.X" is "kelvane.X"; other names unchanged.
std::string NormalizeXAttrName(const std::string& name);

class XAttrHandler {
 public:
  // `access` must outlive the handler. The client's options must be `FuseOptions`.
  XAttrHandler(std::shared_ptr<ClientImplementation> client, const EffectiveVolumeAccess* access,
               CredentialsCache* credentials_cache);
  XAttrHandler(std::shared_ptr<ClientImplementation> client, const EffectiveVolumeAccess* access);

  // The value's length (size 0: the size needed) or a negative errno. `name` is normalised in
  // place.
  int GetXAttr(std::string* name, char* value, size_t size);
  // Applies the items in order (access keys and ACLs at once, the other attributes in one
  // request at the end); 0 or a negative errno. Nothing is rolled back.
  int SetXAttrs(std::vector<XAttrSetItem> items);
  int RemoveXAttr(const std::string& name);
  // The NUL-terminated names (size 0: the size needed) or a negative errno.
  int ListXAttr(char* list, size_t size);
  void SetAcl(const pbrpc::AccessControlList& acl);
  // The number of entries; with `synthesize`, an empty ACL is made from the mode.
  int GetAcl(pbrpc::AccessControlList* acl, bool synthesize);
  int GetNfs4Acl(pbrpc::AccessControlList* acl);
  bool IsDirectory();
  uint32_t GetPosixMode();
  int SetAccessKey(const char* value, size_t size);
  // 0 with *kind, or a negative errno.
  int Classify(const std::string& name, XAttrKind* kind);
  // 0 for "system.posix_acl_access", 11 for "system.posix_acl_default".
  static int AclType(const std::string& name);

 private:
  std::shared_ptr<ClientImplementation> client_;
  const FuseOptions* options_;
  const EffectiveVolumeAccess* effective_volume_access_;
  CredentialsCache* credentials_cache_;
};

}  // namespace kelvane
