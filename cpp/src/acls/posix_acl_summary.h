// `PosixAclSummary`: what one POSIX ACL blob says, collected while parsing it, and the
// NFSv4-style entries it stands for. Lives for one parse; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "metadata/GlobalTypes.pb.h"

namespace kelvane {

struct PosixAclSummary {
  uint16_t owner_perm = 0;
  uint16_t group_perm = 0;
  uint16_t other_perm = 0;
  // Named users and groups by the name the user mapping gives their id; byte-wise order.
  std::map<std::string, uint16_t> users;
  std::map<std::string, uint16_t> groups;
  uint16_t groups_union = 0;  // OR of the named groups' perms
  uint16_t users_union = 0;   // OR of the named users' perms
  bool is_directory = false;
  int32_t kind = 0;      // kAccessAclKind or kDefaultAclKind
  uint16_t present = 0;  // OR of the tags 1, 4 and 32 seen
  uint32_t mask = 0;     // PosixPermToMask of the mask entry's perm; 0 while none was seen

  // -22 unless owner, owning group and others were seen; otherwise appends to `acl` the
  // entries equivalent to the summary (deny and allow entries of the owner, the named users,
  // the owning group, the named groups and everyone, all carrying the kind's flags) and
  // returns 0. Does not touch the mask fields.
  int ToAcl(pbrpc::AccessControlList* acl) const;
};

}  // namespace kelvane
