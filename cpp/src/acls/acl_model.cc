/*
 * Translates between POSIX permission triples and NFSv4 permission masks, and builds on that to
 * turn a Unix mode into ACL entries. ModeToAcl widens each triple to a mask, compares the three,
 * and writes a DENY only where a later entry would grant a class more than the mode does.
 */
#include "acls/acl_model.h"

namespace kelvane {

namespace {


}  // namespace

void AppendAce(pbrpc::AccessControlList* acl, pbrpc::AccessControlList::AceType type,
               std::string_view principal, int32_t flags, uint32_t permissions) {
  pbrpc::AccessControlList::AccessControlEntry* entry = acl->add_entries();
  entry->set_type(type);
  entry->set_principal(principal.data(), principal.size());
  entry->set_flags(flags);
  entry->set_permissions(static_cast<int32_t>(permissions));
}

bool IsPseudoPrincipal(std::string_view principal) {
  return principal.size() > kEveryone.size() && principal.starts_with(kEveryone);
}

uint32_t PosixPermToDenyMask(uint16_t perm, bool is_directory) {
  uint32_t mask = 0;
  if (perm & 4) mask |= kReadMask;
  if (perm & 2) mask |= is_directory ? kWriteDirectoryMask : kWriteFileMask;
  if (perm & 1) mask |= kExecuteMask;
  return mask;
}

uint32_t PosixPermToMask(uint16_t perm, bool is_directory) {
  return kAlwaysAllowedMask | PosixPermToDenyMask(perm, is_directory);
}

// Read and write need their whole group, so a partly granted one is dropped: 0x16 gives 2 for a
// file but 0 for a directory, where DELETE_CHILD (0x40) is missing.
uint16_t MaskToPosixPerm(uint32_t mask, bool is_directory) {
  const uint32_t write = is_directory ? kWriteDirectoryMask : kWriteFileMask;
  uint16_t perm = 0;
  if ((mask & kReadMask) == kReadMask) perm |= 4;
  if ((mask & write) == write) perm |= 2;
  if (mask & kExecuteMask) perm |= 1;
  return perm;
}

void ModeToAcl(uint32_t mode, pbrpc::AccessControlList* acl) {
  const bool is_directory = (mode & 0xf000) == 0x4000;
  const uint32_t owner = PosixPermToMask((mode >> 6) & 7, is_directory);
  const uint32_t group = PosixPermToMask((mode >> 3) & 7, is_directory);
  const uint32_t everyone = PosixPermToMask(mode & 7, is_directory);
  // The owner is denied what the others get and it does not, and the group likewise what
  // everyone gets: NFSv4 entries add up where POSIX classes do not.
  if (owner != (owner | group | everyone)) {
    // File mode 0460 denies 0x16 here, before the GROUP@ entry that grants it.
    AppendAce(acl, pbrpc::AccessControlList::DENY, "OWNER@", 0, (group | everyone) & ~owner);
  }
  AppendAce(acl, pbrpc::AccessControlList::ALLOW, "OWNER@", 0, owner | kOwnerOnlyMask);
  AppendAce(acl, pbrpc::AccessControlList::ALLOW, "GROUP@", kGroupFlag, group);
  if (group != (group | everyone)) {
    // Must precede the EVERYONE@ entry: file mode 0604 denies the group 0x9, which that entry
    // would otherwise grant.
    AppendAce(acl, pbrpc::AccessControlList::DENY, "GROUP@", kGroupFlag, everyone & ~group);
  }
  AppendAce(acl, pbrpc::AccessControlList::ALLOW, "EVERYONE@", kGroupFlag, everyone);
}

bool IsAclXattrName(std::string_view name) {
  return name == "system.nfs4_acl" || name == "system.posix_acl_access" ||
         name == "system.posix_acl_default";
}

}  // namespace kelvane
