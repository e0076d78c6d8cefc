#include "acls/acl_owner_canonicalizer.h"

#include <cstdlib>

namespace kelvane {

void NormalizeAclWithOwner(pbrpc::AccessControlList* /*out*/,
                           const pbrpc::AccessControlList& /*in*/,
                           const std::string& /*owner_name*/) {
  std::abort();
}
void ApplyAclMasksWithOwner(pbrpc::AccessControlList* /*out*/,
                            const pbrpc::AccessControlList& /*in*/,
                            const std::string& /*owner_name*/) {
  std::abort();
}

}  // namespace kelvane
