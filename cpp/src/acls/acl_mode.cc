#include "acls/acl_mode.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acls/acl_model.h"

namespace kelvane {

namespace {

using Acl = pbrpc::AccessControlList;
using Entry = pbrpc::AccessControlList::AccessControlEntry;
using Entries = google::protobuf::RepeatedPtrField<Entry>;

// What the special principals' entries may hold beyond the mode: everything but the bits
// the mode's triples govern and the always-allowed ones. DELETE_CHILD means nothing to a
// regular file's mode, so a file keeps it.
constexpr uint32_t kDirectoryKeepMask = 0xffedff00;
constexpr uint32_t kFileKeepMask = 0xffedff40;

constexpr std::string_view kOwner = "OWNER@";
constexpr std::string_view kGroup = "GROUP@";

uint32_t Permissions(const Entry& entry) { return static_cast<uint32_t>(entry.permissions()); }

bool IsSpecialPrincipal(std::string_view principal) {
  return principal == kOwner || principal == kGroup || principal == kEveryone;
}

// The ALLOW masks of the special principals, gathered from a mode and an ACL's entries, and
// the entries that survive a rewrite, then written back in the order NFSv4 evaluation needs:
// each class is denied what the classes after it would otherwise grant it.
class ModeMergeState {
 public:
  explicit ModeMergeState(uint32_t keep) : keep_(keep) {}

  void OrIntoOwner(uint32_t mask) { owner_ |= mask; }
  void OrIntoGroup(uint32_t mask) { group_ |= mask; }
  void OrIntoOther(uint32_t mask) { other_ |= mask; }
  void OrIntoGroupClass(uint32_t mask) { group_class_union_ |= mask; }

  bool no_named() const { return no_named_; }
  // What a POSIX mask entry would have to grant for every named and group-class entry.
  uint32_t AccessMask() const { return group_ | users_union_ | group_class_union_; }

  // Inherit-only entries are set aside whole; of the rest only ALLOW entries count: the
  // special principals' bits beyond the mode are merged, named and pseudo entries kept.
  void Add(Entry entry) {
    if (entry.flags() & kInheritOnly) {
      default_entries_.push_back(std::move(entry));
      return;
    }
    if (entry.type() != Acl::ALLOW) return;
    const uint32_t permissions = Permissions(entry);
    const std::string& principal = entry.principal();
    if (principal == kOwner) {
      owner_ |= permissions & keep_;
    } else if (principal == kGroup) {
      group_class_union_ |= permissions;
      group_ |= permissions & keep_;
    } else if (principal == kEveryone) {
      other_ |= permissions & keep_;
    } else if (IsPseudoPrincipal(principal)) {
      passthrough_.push_back(std::move(entry));
    } else {
      no_named_ = false;
      if (entry.flags() & kGroupFlag) {
        group_class_union_ |= permissions;
        groups_.push_back(std::move(entry));
      } else {
        users_union_ |= permissions;
        users_.push_back(std::move(entry));
      }
    }
  }

  // Appends the owner (when `with_special`), the named users, the owning group (when
  // `with_special`) and the named groups, each preceded or followed by the DENY that keeps
  // later, wider entries from granting it more.
  void Write(bool with_special, Acl* acl) const {
    if (with_special) {
      const uint32_t owner_deny = (group_class_union_ | users_union_ | group_ | other_) &
                                  ~owner_ & ~kAlwaysAllowedMask;
      if (owner_deny != 0) AppendAce(acl, Acl::DENY, kOwner, 0, owner_deny);
      AppendAce(acl, Acl::ALLOW, kOwner, 0, owner_);
    }
    for (const Entry& user : users_) {
      const uint32_t deny =
          (group_class_union_ | group_ | other_) & ~Permissions(user) & ~kAlwaysAllowedMask;
      if (deny != 0) AppendAce(acl, Acl::DENY, user.principal(), 0, deny);
      *acl->add_entries() = user;
    }
    // The group class's denials follow all of its ALLOW entries: a member of several groups
    // gets the union of what they allow.
    std::vector<std::pair<std::string_view, uint32_t>> group_denies;
    auto keep_deny = [&group_denies](std::string_view principal, uint32_t mask) {
      if (mask != 0) group_denies.emplace_back(principal, mask);
    };
    if (with_special) {
      AppendAce(acl, Acl::ALLOW, kGroup, kGroupFlag, group_);
      keep_deny(kGroup, ~group_ & other_ & ~kAlwaysAllowedMask);
    }
    for (const Entry& group : groups_) {
      *acl->add_entries() = group;
      keep_deny(group.principal(), ~Permissions(group) & other_ & ~kAlwaysAllowedMask);
    }
    for (const auto& [principal, mask] : group_denies) {
      AppendAce(acl, Acl::DENY, principal, kGroupFlag, mask);
    }
  }

  uint32_t other() const { return other_; }

  void AppendPassthroughAndDefaults(Acl* acl) const {
    for (const Entry& entry : passthrough_) *acl->add_entries() = entry;
    for (const Entry& entry : default_entries_) *acl->add_entries() = entry;
  }

 private:
  const uint32_t keep_;
  uint32_t owner_ = kOwnerImplicitMask;
  uint32_t group_ = kAlwaysAllowedMask;
  uint32_t other_ = kAlwaysAllowedMask;
  uint32_t users_union_ = 0;
  uint32_t group_class_union_ = 0;
  bool no_named_ = true;
  std::vector<Entry> users_;
  std::vector<Entry> groups_;
  std::vector<Entry> passthrough_;
  std::vector<Entry> default_entries_;
};

// Moves acl's entries out, leaving it without entries.
Entries TakeEntries(Acl* acl) {
  Entries entries;
  entries.Swap(acl->mutable_entries());
  return entries;
}

// The mask a POSIX triple would give for these permissions: partial groups count for nothing.
uint32_t RebuildFromTriple(uint32_t permissions) {
  uint32_t mask = kAlwaysAllowedMask;
  if ((permissions & kReadMask) == kReadMask) mask |= kReadMask;
  if ((permissions & kWriteFileMask) == kWriteFileMask) mask |= kWriteFileMask;
  return mask | (permissions & kExecuteMask);
}

}  // namespace

void ApplyModeToAcl(uint32_t mode, pbrpc::AccessControlList* acl) {
  const bool is_directory = (mode & 0xf000) == 0x4000;
  ModeMergeState state(is_directory ? kDirectoryKeepMask : kFileKeepMask);
  if (const uint16_t perm = (mode >> 6) & 7; perm != 0) {
    state.OrIntoOwner(PosixPermToMask(perm, is_directory));
  }
  if (const uint16_t perm = (mode >> 3) & 7; perm != 0) {
    state.OrIntoGroup(PosixPermToMask(perm, is_directory));
  }
  if (const uint16_t perm = mode & 7; perm != 0) {
    state.OrIntoOther(PosixPermToMask(perm, is_directory));
  }
  // The mode replaces every denial of the access part (Add drops them); inherit-only
  // entries stay as they are.
  for (Entry& entry : TakeEntries(acl)) state.Add(std::move(entry));
  acl->clear_posix_access_mask();
  if (!state.no_named()) acl->set_posix_access_mask(static_cast<int32_t>(state.AccessMask()));
  state.Write(/*with_special=*/true, acl);
  AppendAce(acl, Acl::ALLOW, kEveryone, kGroupFlag, state.other());
  state.AppendPassthroughAndDefaults(acl);
}

void MaskNamedEntries(pbrpc::AccessControlList* acl) {
  const uint32_t mask = acl->has_posix_access_mask()
                            ? static_cast<uint32_t>(acl->posix_access_mask()) | kAlwaysAllowedMask
                            : kAllPermissionsMask;
  ModeMergeState state(kDirectoryKeepMask);
  for (Entry& entry : TakeEntries(acl)) {
    if (entry.type() != Acl::ALLOW) continue;
    const std::string& principal = entry.principal();
    const int32_t flags = entry.flags();
    const uint32_t permissions = Permissions(entry);
    if (principal == kOwner || principal == kEveryone) continue;
    if (principal == kGroup) {
      // The owning group is a member of the group class the mask bounds, as its triple says.
      if (!(flags & kInheritOnly)) state.OrIntoGroupClass(RebuildFromTriple(permissions));
      continue;
    }
    if (IsPseudoPrincipal(principal) || (flags & kInheritOnly)) {
      state.Add(std::move(entry));
    } else if ((flags & ~kGroupFlag) == 0) {
      if (permissions & ~mask) entry.set_permissions(static_cast<int32_t>(permissions & mask));
      state.Add(std::move(entry));
    } else if ((flags & ~(kGroupFlag | kNoPropagateInherit)) == 0) {
      // Neither inherited nor plain access: nothing left to carry.
      continue;
    } else {
      // An entry that is both access and inheritable splits: the access copy is masked, the
      // inheritable copy keeps its permissions.
      Entry access = entry;
      access.set_flags(flags & kGroupFlag);
      access.set_permissions(static_cast<int32_t>(permissions & mask));
      state.Add(std::move(access));
      entry.set_flags(flags | kInheritOnly);
      state.Add(std::move(entry));
    }
  }
  state.Write(/*with_special=*/false, acl);
  state.AppendPassthroughAndDefaults(acl);
}

void RemoveSpecialAllowEntries(pbrpc::AccessControlList* acl) {
  for (Entry& entry : TakeEntries(acl)) {
    if (entry.type() == Acl::ALLOW && IsSpecialPrincipal(entry.principal())) continue;
    acl->mutable_entries()->Add(std::move(entry));
  }
}

uint32_t ApplyAclMaskToMode(uint32_t mode, const pbrpc::AccessControlList& acl) {
  if (!acl.has_posix_access_mask()) return mode;
  const bool is_directory = (mode & 0xf000) == 0x4000;
  const uint16_t perm =
      MaskToPosixPerm(static_cast<uint32_t>(acl.posix_access_mask()), is_directory);
  return (mode & ~uint32_t{070}) | (uint32_t{perm} << 3);
}

}  // namespace kelvane
