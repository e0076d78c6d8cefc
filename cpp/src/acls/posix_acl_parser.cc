/*
 * Translates between the kernel's POSIX ACL blobs and the stored entry list. On the way in, Parse
 * collects a blob into a PosixAclSummary, turning ids into names through the credentials cache,
 * and the summary then produces the entries. On the way out, ConvertAclToPosixXattr picks the
 * entries of one kind, turns names into ids and lets PosixAcl lay out the bytes; for default ACLs,
 * CompleteDefaultAcl first fills in base entries. Errors detected here are returned as negative
 * errno values.
 */
#include "acls/posix_acl_parser.h"

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "acls/acl_checks.h"
#include "acls/acl_model.h"
#include "acls/credentials_cache.h"
#include "acls/posix_acl_blob.h"
#include "acls/posix_acl_summary.h"
#include "util/logging.h"

namespace kelvane {

namespace {

using Entry = pbrpc::AccessControlList::AccessControlEntry;

// kNoPropagateInherit is not part of this set: alone it does not make an entry inheritable, and
// the outgoing conversion rejects it on default entries.
constexpr int32_t kInheritanceFlags = kFileInherit | kDirInherit | kInheritOnly;

constexpr int kEinval = -22;
constexpr int kEnodata = -61;
constexpr int kErange = -34;
constexpr int kEopnotsupp = -95;

uint16_t ReadLittleEndian16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

uint32_t ReadLittleEndian32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

bool IsInheritable(const Entry& entry) { return (entry.flags() & kInheritanceFlags) != 0; }

// Resolves a named entry's id to the principal it is stored under; false when the blob is
// invalid for it (the "no id" name, or longer than principals may be).
template <typename Resolve>
bool AddNamed(std::map<std::string, uint16_t>* named, uint16_t* named_union, uint16_t perm,
              const Resolve& resolve) {
  std::string name = resolve();
  if (name == "-1" || !checks::IsValidAclPrincipal(name)) return false;
  (*named)[std::move(name)] = perm;
  *named_union |= perm;
  return true;
}

// Nothing is written to acl until the whole blob has been read, so a malformed entry, or an
// exception from the cache's name lookup, leaves it as it was. The cache may be null as long as
// the blob has no named entries.
int Parse(pbrpc::AccessControlList* acl, const void* blob, size_t size, bool is_directory,
          CredentialsCache* credentials_cache, int32_t kind) {
  if (size < kPosixAclHeaderSize) return kEinval;
  // A bare header is an empty ACL and succeeds without touching acl; the version is not looked at
  // in this case.
  if (size == kPosixAclHeaderSize) return 0;
  // For 44 bytes, 44 - 4 = 40 is five whole entries; 45 bytes leave a remainder of 1 and are
  // refused.
  if ((size - kPosixAclHeaderSize) % kPosixAclEntrySize != 0) return kEinval;
  const uint8_t* bytes = static_cast<const uint8_t*>(blob);
  if (ReadLittleEndian32(bytes) != kPosixAclVersion) return kEopnotsupp;

  PosixAclSummary summary;
  summary.is_directory = is_directory;
  summary.kind = kind;
  for (size_t offset = kPosixAclHeaderSize; offset + kPosixAclEntrySize <= size;
       offset += kPosixAclEntrySize) {
    const uint16_t tag = ReadLittleEndian16(bytes + offset);
    const uint16_t perm = ReadLittleEndian16(bytes + offset + 2);
    const uint32_t id = ReadLittleEndian32(bytes + offset + 4);
    switch (tag) {
      case kPosixAclMaskTag:
        summary.mask = PosixPermToMask(perm, is_directory);
        break;
      case kPosixAclUserTag:
        if (credentials_cache == nullptr ||
            !AddNamed(&summary.users, &summary.users_union, perm,
                      [&] { return credentials_cache->UIDToUsername(id); })) {
          return kEinval;
        }
        break;
      case kPosixAclGroupTag:
        if (credentials_cache == nullptr ||
            !AddNamed(&summary.groups, &summary.groups_union, perm,
                      [&] { return credentials_cache->GIDToGroupname(id); })) {
          return kEinval;
        }
        break;
      case kPosixAclOwnerTag:
        summary.owner_perm = perm;
        summary.present |= tag;
        break;
      case kPosixAclOwningGroupTag:
        summary.group_perm = perm;
        summary.present |= tag;
        break;
      case kPosixAclOtherTag:
        summary.other_perm = perm;
        summary.present |= tag;
        break;
      default:
        break;  // tags the kernel may add later say nothing we store
    }
  }

  if (summary.mask != 0) {
    if (kind == kDefaultAclKind) {
      acl->set_posix_default_mask(static_cast<int32_t>(summary.mask));
    } else {
      acl->set_posix_access_mask(static_cast<int32_t>(summary.mask));
    }
  }
  return summary.ToAcl(acl);
}

}  // namespace

int PosixAclParser::ParseAccessAcl(pbrpc::AccessControlList* acl, const void* blob,
                                   size_t size, bool is_directory,
                                   CredentialsCache* credentials_cache) {
  return Parse(acl, blob, size, is_directory, credentials_cache, kAccessAclKind);
}

int PosixAclParser::ParseDefaultAcl(pbrpc::AccessControlList* acl, const void* blob,
                                    size_t size, bool is_directory,
                                    CredentialsCache* credentials_cache) {
  return Parse(acl, blob, size, is_directory, credentials_cache, kDefaultAclKind);
}

// Appends to acl while walking current, so the two must be different lists. An entry with any of
// the inheritance flags is left behind, even one that lacks kInheritOnly.
void PosixAclParser::TakeAccessEntries(pbrpc::AccessControlList* acl,
                                       const pbrpc::AccessControlList& current) {
  for (const Entry& entry : current.entries()) {
    if (!IsInheritable(entry)) *acl->add_entries() = entry;
  }
  if (current.has_posix_access_mask()) acl->set_posix_access_mask(current.posix_access_mask());
}

void PosixAclParser::TakeDefaultEntries(pbrpc::AccessControlList* acl,
                                        const pbrpc::AccessControlList& current) {
  // Narrower than IsInheritable: an entry carrying just kFileInherit or kDirInherit is not taken.
  for (const Entry& entry : current.entries()) {
    if ((entry.flags() & kInheritOnly) != 0) *acl->add_entries() = entry;
  }
  if (current.has_posix_default_mask()) {
    acl->set_posix_default_mask(current.posix_default_mask());
  }
}

int ConvertAclToPosixXattr(const pbrpc::AccessControlList& acl, int32_t kind, void* buffer,
                           size_t size, bool is_directory, CredentialsCache* credentials_cache,
                           const std::string& description, const std::string& domain) {
  const bool access = kind == kAccessAclKind;
  pbrpc::AccessControlList completed;
  if (!access) completed = CompleteDefaultAcl(acl);
  const pbrpc::AccessControlList& work = access ? acl : completed;

  PosixAcl posix;
  uint16_t accumulator = 0;
  for (const Entry& entry : work.entries()) {
    // DENY has no counterpart in a POSIX ACL, so these entries are dropped, not treated as an
    // error.
    if (entry.type() == pbrpc::AccessControlList::DENY) continue;
    const std::string& principal = entry.principal();
    if (principal == "EVERYONE@ANONYMOUS") continue;
    // Nobody to name: the placeholder CompleteDefaultAcl adds for a special principal without
    // entries, whose base entry is then written with perm 0. Resolving "" would invent a
    // named user.
    if (principal.empty()) continue;
    if (entry.type() != pbrpc::AccessControlList::ALLOW) return kEinval;

    uint16_t tag;
    if (principal == "OWNER@") {
      tag = kPosixAclOwnerTag;
    } else if (principal == "GROUP@") {
      tag = kPosixAclOwningGroupTag;
    } else if (principal == "EVERYONE@") {
      tag = kPosixAclOtherTag;
    } else {
      tag = (entry.flags() & kGroupFlag) != 0 ? kPosixAclGroupTag : kPosixAclUserTag;
    }

    // An entry with kFileInherit but not kInheritOnly passes both filters, so it counts for the
    // access ACL as well as for the default ACL.
    if (access) {
      if ((entry.flags() & kInheritOnly) != 0) continue;
    } else {
      if (!IsInheritable(entry)) continue;
      if ((entry.flags() & kNoPropagateInherit) != 0) {
        KLOG_ERROR << "Cannot convert ACL of " << description << " to POSIX: "
                   << "ACL has non-convertable flags.";
        return kEinval;
      }
    }

    const uint16_t perm =
        MaskToPosixPerm(static_cast<uint32_t>(entry.permissions()), is_directory);
    // Collects the group class (named users, owning group, named groups), whose union becomes the
    // mask if none is stored. Owning group 4 and a named user 3 give 4 | 3 = 7, which hides no
    // granted bit.
    if (tag != kPosixAclOwnerTag && tag != kPosixAclOtherTag) accumulator |= perm;

    uint32_t id = kPosixAclNoId;
    if (tag == kPosixAclUserTag || tag == kPosixAclGroupTag) {
      if (credentials_cache == nullptr) return kEinval;
      // GroupnameToGID gets the principal as stored; only user names can lose a domain suffix.
      id = tag == kPosixAclUserTag ? PrincipalToUid(entry, credentials_cache, domain)
                                   : credentials_cache->GroupnameToGID(principal);
    }
    // Several ALLOW entries of one principal do not add up: the last one wins.
    posix.AddEntry(tag, perm, id);
  }

  const bool has_stored_mask =
      access ? acl.has_posix_access_mask() : acl.has_posix_default_mask();
  // A stored mask wins over the computed one, even when it is narrower or there are no named
  // entries. With it, three base entries are no longer minimal, so an access ACL is written out.
  if (has_stored_mask) {
    const int32_t stored = access ? acl.posix_access_mask() : acl.posix_default_mask();
    posix.AddEntry(kPosixAclMaskTag, MaskToPosixPerm(static_cast<uint32_t>(stored), is_directory),
                   kPosixAclNoId);
  } else if (posix.named_user_count() + posix.named_group_count() > 0) {
    // The kernel refuses named entries without a mask entry.
    posix.AddEntry(kPosixAclMaskTag, accumulator, kPosixAclNoId);
  }

  if (posix.present().IsEmpty()) return kEnodata;
  // An access ACL of the three base entries says no more than the mode.
  if (access && posix.present().IsMinimal()) return kEnodata;

  const size_t length = posix.SerializedSize();
  if (size == 0) return static_cast<int>(length);
  if (size < length) {
    KLOG_ERROR << "Cannot convert ACL of " << description
               << " to POSIX due to insufficient buffer size. This can happen"
               << " if the ACL was modified concurrently.";
    return kErange;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, length);
  posix.Serialize(out);
  return static_cast<int>(length);
}

// The fixed is_directory does not affect the result: it only changes permission bits, while the
// length depends on which entries are present. Errors such as kEnodata come through unchanged, so
// check for a negative value before using it as a size.
int GetPosixAclXattrSize(const pbrpc::AccessControlList& acl, int32_t kind,
                         CredentialsCache* credentials_cache, const std::string& domain) {
  return ConvertAclToPosixXattr(acl, kind, nullptr, 0, /*is_directory=*/true, credentials_cache,
                                "", domain);
}

// Works on a copy in which each special principal lacking an inheritable entry gets one built from
// its ordinary entries. If OWNER@ has one plain ALLOW entry and the list holds some other
// inheritable entry, the copy gains an inheritable OWNER@ entry with the same permissions.
pbrpc::AccessControlList CompleteDefaultAcl(const pbrpc::AccessControlList& acl) {
  pbrpc::AccessControlList result = acl;
  bool any_inheritable = false;
  for (const Entry& entry : acl.entries()) any_inheritable |= IsInheritable(entry);
  // Without this exit, plain OWNER@, GROUP@ and EVERYONE@ entries would be turned into a default
  // ACL for a file that has none.
  if (!any_inheritable) return result;

  for (const std::string_view principal : {"OWNER@", "GROUP@", "EVERYONE@"}) {
    bool has_inheritable = false;
    Entry merged;
    for (const Entry& entry : acl.entries()) {
      if (entry.principal() != principal) continue;
      if (IsInheritable(entry)) {
        has_inheritable = true;
        break;
      }
      merged.MergeFrom(entry);  // field by field: the last entry's fields win
    }
    if (has_inheritable) continue;
    merged.set_flags(merged.flags() | kInheritanceFlags);
    *result.add_entries() = std::move(merged);
  }
  return result;
}

uint32_t PrincipalToUid(const pbrpc::AccessControlList::AccessControlEntry& entry,
                        CredentialsCache* credentials_cache, const std::string& domain) {
  std::string name = entry.principal();
  const size_t at = name.find('@');
  // Only the first '@' counts, and all that follows it must equal domain: with domain d, u@d
  // becomes u, while u@x and u@y@d are looked up whole.
  if (at != std::string::npos && std::string_view(name).substr(at + 1) == domain) {
    name.resize(at);
  }
  return credentials_cache->UsernameToUID(name);
}

}  // namespace kelvane
