// The vocabulary every ACL conversion shares: the groups of NFSv4 permission bits the
// conversions treat alike, the two ACL kinds, the translation between POSIX permission triples
// (read 4, write 2, execute 1) and NFSv4 masks, and the ACL synthesised from a Unix mode.
// Stateless pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "metadata/GlobalTypes.pb.h"

namespace kelvane {

// READ_ATTRIBUTES, READ_ACL and SYNCHRONIZE_FILE: never denied, in every produced ALLOW mask.
inline constexpr uint32_t kAlwaysAllowedMask = 0x120080;
// WRITE_ATTRIBUTES, WRITE_ACL and CHOWN: the owner's alone.
inline constexpr uint32_t kOwnerOnlyMask = 0xc0100;
inline constexpr uint32_t kOwnerImplicitMask = kAlwaysAllowedMask | kOwnerOnlyMask;
inline constexpr uint32_t kReadMask = 0x9;            // READ, READ_NAMED_ATTRS
inline constexpr uint32_t kWriteFileMask = 0x16;      // WRITE, APPEND, WRITE_NAMED_ATTRS
inline constexpr uint32_t kWriteDirectoryMask = 0x56;  // the file form and DELETE_CHILD
inline constexpr uint32_t kExecuteMask = 0x20;        // EXECUTE
// What a DENY entry may deny, and what the owner's accumulated deny set may hold.
inline constexpr uint32_t kDenyableMask = 0xffedff7f;
inline constexpr uint32_t kOwnerDenyableMask = 0xffe1fe7f;

// Every permission bit of the message.
inline constexpr uint32_t kAllPermissionsMask = 0x1f01ff;

// The ACL kinds, also the inheritance flags their entries carry.
inline constexpr int32_t kAccessAclKind = 0;
inline constexpr int32_t kDefaultAclKind = 11;  // FILE_INHERIT | DIR_INHERIT | INHERIT_ONLY

// The entry types and flags of the message, named once for every conversion.
inline constexpr auto kAllow = pbrpc::AccessControlList::ALLOW;
inline constexpr auto kDeny = pbrpc::AccessControlList::DENY;
inline constexpr int32_t kGroupFlag = pbrpc::AccessControlList::GROUP;
inline constexpr int32_t kFileInherit = pbrpc::AccessControlList::FILE_INHERIT;
inline constexpr int32_t kDirInherit = pbrpc::AccessControlList::DIR_INHERIT;
inline constexpr int32_t kInheritOnly = pbrpc::AccessControlList::INHERIT_ONLY;
inline constexpr int32_t kNoPropagateInherit = pbrpc::AccessControlList::NO_PROPAGATE_INHERIT;
// The special who of the entry for everybody.
inline constexpr std::string_view kEveryone = "EVERYONE@";

// The always-allowed bits, plus read, write (directory or file form) and execute as the
// triple `perm` grants them.
uint32_t PosixPermToMask(uint16_t perm, bool is_directory);
// The same without the always-allowed bits.
uint32_t PosixPermToDenyMask(uint16_t perm, bool is_directory);
// 4 when both read bits are set, 2 when the whole write group is, 1 for EXECUTE; or-ed.
uint16_t MaskToPosixPerm(uint32_t mask, bool is_directory);

// Appends to `acl` (without clearing it) the entries equivalent to `mode`; its file-type bits
// only tell whether it is a directory.
void ModeToAcl(uint32_t mode, pbrpc::AccessControlList* acl);

// A principal that begins with "EVERYONE@" and goes on (such as "EVERYONE@ANONYMOUS"): not one
// of the three special principals; conversions pass its entries through.
bool IsPseudoPrincipal(std::string_view principal);

// Appends one entry with all four fields set.
void AppendAce(pbrpc::AccessControlList* acl, pbrpc::AccessControlList::AceType type,
               std::string_view principal, int32_t flags, uint32_t permissions);

// Exactly "system.nfs4_acl", "system.posix_acl_access" and "system.posix_acl_default".
bool IsAclXattrName(std::string_view name);

}  // namespace kelvane
