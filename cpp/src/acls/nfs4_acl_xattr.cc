#include "acls/nfs4_acl_xattr.h"

#include <cstdlib>

namespace kelvane {

bool ParseNfs4AclXattr(const void* /*blob*/, size_t /*size*/,
                       pbrpc::AccessControlList* /*acl*/) {
  std::abort();
}
bool GetNfs4AclXattrSize(const pbrpc::AccessControlList* /*acl*/, size_t* /*size*/) {
  std::abort();
}
std::unique_ptr<uint8_t[]> ConvertAclToNfs4Xattr(const pbrpc::AccessControlList& /*acl*/,
                                                 size_t* /*size*/) {
  std::abort();
}
void ConvertNfs4AclToAcl(const pbrpc::AccessControlList& /*parsed*/,
                         pbrpc::AccessControlList* /*acl*/, bool /*is_directory*/) {
  std::abort();
}
void ConvertAclToNfs4Acl(const pbrpc::AccessControlList& /*stored*/,
                         pbrpc::AccessControlList* /*acl*/, bool /*is_directory*/) {
  std::abort();
}

}  // namespace kelvane
