// Conversions between a file's NFSv4-style AccessControlList and the kernel's POSIX ACL blobs
// "system.posix_acl_access" (kind 0) and "system.posix_acl_default" (kind 11).
//
// Parsing turns one blob into the entries of one kind, with the POSIX mask kept apart in
// `posix_access_mask` / `posix_default_mask`; the Take operations carry the other kind over
// from the file's current ACL. Producing keeps the ALLOW entries of the kind, one POSIX entry
// per principal, resolves principals to ids and adds the mask entry.
//
// Stateless; thread-safe as far as the given credentials cache is. Errors of the credentials
// cache (unknown names or ids) pass through as its exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "metadata/GlobalTypes.pb.h"

namespace kelvane {

class CredentialsCache;

class PosixAclParser {
 public:
  // Appends the entries of a "system.posix_acl_access" blob (kind 0) to `acl`. 0 on success;
  // -22 for a malformed size, a missing owner, owning group or others entry, a named id that
  // maps to "-1" or a name longer than "check-acl-principal-max-length"; -95 for a version
  // other than 2. On failure `acl` may hold a mask field; callers discard it.
  static int ParseAccessAcl(pbrpc::AccessControlList* acl, const void* blob, size_t size,
                            bool is_directory, CredentialsCache* credentials_cache);
  // The same for "system.posix_acl_default" (kind 11).
  static int ParseDefaultAcl(pbrpc::AccessControlList* acl, const void* blob, size_t size,
                             bool is_directory, CredentialsCache* credentials_cache);

  // Appends copies of current's entries without FILE_INHERIT, DIR_INHERIT and INHERIT_ONLY,
  // and copies its `posix_access_mask` when present.
  static void TakeAccessEntries(pbrpc::AccessControlList* acl,
                                const pbrpc::AccessControlList& current);
  // Appends copies of current's entries with INHERIT_ONLY, and copies its
  // `posix_default_mask` when present.
  static void TakeDefaultEntries(pbrpc::AccessControlList* acl,
                                 const pbrpc::AccessControlList& current);
};

// The blob of `kind` of `acl`: its length, written to `buffer` when `size` is not 0.
// -61 when the kind has nothing to say (an access ACL that only repeats the mode included),
// -34 when `size` is smaller than the blob (logged, nothing written), -22 for an entry that is
// neither ALLOW nor DENY or a default entry with NO_PROPAGATE_INHERIT (logged). `description`
// names the file in log lines; `domain` is the volume's principal domain.
int ConvertAclToPosixXattr(const pbrpc::AccessControlList& acl, int32_t kind, void* buffer,
                           size_t size, bool is_directory, CredentialsCache* credentials_cache,
                           const std::string& description, const std::string& domain);
// ConvertAclToPosixXattr with no buffer, size 0, a directory and an empty description.
int GetPosixAclXattrSize(const pbrpc::AccessControlList& acl, int32_t kind,
                         CredentialsCache* credentials_cache, const std::string& domain);
// `acl` with inheritable copies of the special principals' access entries added where the
// ACL has inheritable entries but none for that principal.
pbrpc::AccessControlList CompleteDefaultAcl(const pbrpc::AccessControlList& acl);
// The uid of a user entry's principal; "name@domain" of the volume's domain resolves by name.
uint32_t PrincipalToUid(const pbrpc::AccessControlList::AccessControlEntry& entry,
                        CredentialsCache* credentials_cache, const std::string& domain);

}  // namespace kelvane
