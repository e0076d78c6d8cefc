#include "acls/posix_acl_summary.h"

#include <cstdlib>

namespace kelvane {

int PosixAclSummary::ToAcl(pbrpc::AccessControlList* /*acl*/) const { std::abort(); }

}  // namespace kelvane
