// "system.nfs4_acl": a file's ACL as an XDR counted array of NFSv4 ACEs (big-endian u32 type
// 0 allow / 1 deny, flag, access mask, who length, who bytes padded to 4). The codec, and the
// two conversions between the attribute's list and the stored ACL; both run the list through
// AclCanonicalizer. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "metadata/GlobalTypes.pb.h"

namespace kelvane {

// Appends the blob's ACEs to `acl`. False when `acl` is null or the blob is malformed: too
// short for what its count and lengths promise, an ACE type other than 0 or 1, or a who
// longer than "check-acl-principal-max-length". Bytes after the last ACE are ignored.
bool ParseNfs4AclXattr(const void* blob, size_t size, pbrpc::AccessControlList* acl);

// The blob size of `acl` (4 + per entry 16 + the principal up to its first NUL, padded to 4).
// False with *size 0 only when `acl` is null.
bool GetNfs4AclXattrSize(const pbrpc::AccessControlList* acl, size_t* size);

// The blob of `acl`, with entries of empty principal left out; *size receives its length.
// Null only when the written length disagrees with the computed one.
std::unique_ptr<uint8_t[]> ConvertAclToNfs4Xattr(const pbrpc::AccessControlList& acl,
                                                 size_t* size);

// Replaces acl's entries by the canonical form of `parsed`, with the POSIX mask fields set
// for kinds that have named entries: what setting the attribute stores.
void ConvertNfs4AclToAcl(const pbrpc::AccessControlList& parsed, pbrpc::AccessControlList* acl,
                         bool is_directory);
// Replaces acl's entries by the canonical form of `stored` with its POSIX masks applied (and
// copied to `acl`): what reading the attribute shows.
void ConvertAclToNfs4Acl(const pbrpc::AccessControlList& stored, pbrpc::AccessControlList* acl,
                         bool is_directory);

}  // namespace kelvane
