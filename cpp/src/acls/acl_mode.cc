#include "acls/acl_mode.h"

#include <cstdlib>

namespace kelvane {

void ApplyModeToAcl(uint32_t /*mode*/, pbrpc::AccessControlList* /*acl*/) { std::abort(); }
void MaskNamedEntries(pbrpc::AccessControlList* /*acl*/) { std::abort(); }
void RemoveSpecialAllowEntries(pbrpc::AccessControlList* /*acl*/) { std::abort(); }
uint32_t ApplyAclMaskToMode(uint32_t /*mode*/, const pbrpc::AccessControlList& /*acl*/) {
  std::abort();
}

}  // namespace kelvane
