/*
 * Checks ACL principals against the configured length limit: the walk over an ACL stops at the
 * first principal with too many bytes, and a limit of 0 accepts even the longest.
 */
#include "acls/acl_checks.h"

namespace kelvane {

GlobalConstant<unsigned long> kCheckAclPrincipalMaxLength(
    "check-acl-principal-max-length", 0, "Maximum ACL principal length that is allowed");

namespace checks {

bool IsValidAclPrincipal(std::string_view principal) {
  const unsigned long max_length = kCheckAclPrincipalMaxLength.Get();
  return max_length == 0 || principal.size() <= max_length;
}

bool IsValid(const pbrpc::AccessControlList& acl) {
  for (const auto& entry : acl.entries()) {
    if (!IsValidAclPrincipal(entry.principal())) return false;
  }
  return true;
}

}  // namespace checks
}  // namespace kelvane
