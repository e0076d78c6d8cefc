// Whole-ACL operations around the file mode and the stored POSIX masks. Not used by the
// client's own paths. Stateless; thread-safe.
#pragma once

#include <cstdint>

#include "metadata/GlobalTypes.pb.h"

namespace kelvane {

// Rewrites acl's access part to agree with `mode` (permission and file-type bits): the
// special principals get the mode's triples, named, pseudo-principal and inherit-only
// entries stay; `posix_access_mask` is set when named entries exist.
void ApplyModeToAcl(uint32_t mode, pbrpc::AccessControlList* acl);
// Replaces acl's entries by its named entries with the stored access mask applied, plus its
// pseudo-principal and inherit-only entries.
void MaskNamedEntries(pbrpc::AccessControlList* acl);
// Removes the ALLOW entries of "OWNER@", "GROUP@" and "EVERYONE@"; keeps all others in order.
void RemoveSpecialAllowEntries(pbrpc::AccessControlList* acl);
// `mode` with its group bits taken from acl's `posix_access_mask`, when it has one.
uint32_t ApplyAclMaskToMode(uint32_t mode, const pbrpc::AccessControlList& acl);

}  // namespace kelvane
