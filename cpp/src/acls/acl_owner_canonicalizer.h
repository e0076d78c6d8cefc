// The owner-aware canonicaliser: like AclCanonicalizer it rewrites an ACL into one fixed shape
// per kind, but it knows the principal name of the file's owner, so that named entries with
// that name count for the owner too, and it keeps default entries for files as well as
// directories. Not used by the client's own paths. Stateless; thread-safe.
#pragma once

#include <string>

#include "metadata/GlobalTypes.pb.h"

namespace kelvane {

// Canonicalises `in` into `out` (appending) and sets out's POSIX mask fields from what the
// named entries and owning group are granted.
void NormalizeAclWithOwner(pbrpc::AccessControlList* out, const pbrpc::AccessControlList& in,
                           const std::string& owner_name);
// Canonicalises `in` into `out` (appending) applying the POSIX masks `in` carries; sets no
// mask field on `out`.
void ApplyAclMasksWithOwner(pbrpc::AccessControlList* out, const pbrpc::AccessControlList& in,
                            const std::string& owner_name);

}  // namespace kelvane
