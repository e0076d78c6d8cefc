#include "acls/posix_acl_summary.h"

#include <string_view>

#include "acls/acl_model.h"
#include "acls/posix_acl_blob.h"

namespace kelvane {

namespace {

// The permissions a class lacks (`perm`) but another class it precedes has (`others`).
uint16_t Missing(uint16_t perm, uint16_t others) {
  return static_cast<uint16_t>(~perm & others);
}

}  // namespace

int PosixAclSummary::ToAcl(pbrpc::AccessControlList* acl) const {
  PosixAclTagSet tags;
  tags.Add(present);
  if (!tags.IsComplete()) return -22;

  const int32_t eflag = kind == kDefaultAclKind ? kDefaultAclKind : 0;
  const int32_t group_eflag = eflag | kGroupFlag;
  const auto deny = [&](std::string_view principal, int32_t flags, uint16_t perm) {
    const uint32_t mask = PosixPermToDenyMask(perm, is_directory);
    if (mask != 0) AppendAce(acl, kDeny, principal, flags, mask);
  };
  const auto allow = [&](std::string_view principal, int32_t flags, uint16_t perm,
                         uint32_t extra) {
    AppendAce(acl, kAllow, principal, flags, PosixPermToMask(perm, is_directory) | extra);
  };

  // NFSv4 entries add up where POSIX classes exclude each other: every class is denied
  // first what a later class would grant it and it lacks.
  deny("OWNER@", eflag,
       Missing(owner_perm, group_perm | other_perm | groups_union | users_union));
  allow("OWNER@", eflag, owner_perm, kOwnerOnlyMask);
  for (const auto& [name, perm] : users) {
    deny(name, eflag, Missing(perm, group_perm | other_perm | groups_union));
    allow(name, eflag, perm, 0);
  }
  allow("GROUP@", group_eflag, group_perm, 0);
  // A member of several groups gets the union of their entries, so every group's allow
  // entry comes before any group's deny entry.
  for (const auto& [name, perm] : groups) allow(name, group_eflag, perm, 0);
  deny("GROUP@", group_eflag, Missing(group_perm, other_perm));
  for (const auto& [name, perm] : groups) deny(name, group_eflag, Missing(perm, other_perm));
  allow("EVERYONE@", group_eflag, other_perm, 0);
  return 0;
}

}  // namespace kelvane
