// Validity checks of ACLs, in namespace `checks`. Stateless apart from the option they read;
// thread-safe.
#pragma once

#include <string_view>

#include "base/global_constant.h"
#include "metadata/GlobalTypes.pb.h"

namespace kelvane {

// "check-acl-principal-max-length": the longest ACL principal allowed, in bytes; 0 is no
// limit.
extern GlobalConstant<unsigned long> kCheckAclPrincipalMaxLength;

namespace checks {

// True when the option is 0 or the principal's length is at most its value.
bool IsValidAclPrincipal(std::string_view principal);
// True when every entry's principal is valid (an ACL without entries is valid).
bool IsValid(const pbrpc::AccessControlList& acl);

}  // namespace checks
}  // namespace kelvane
