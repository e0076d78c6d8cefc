/*
 * Folds an ordered list of ACL entries into one state for access and one for inheritance, then
 * writes each state back as entries in a fixed order. Add picks the state or states by the
 * inheritance flags, and AddToState merges the entry's bits there; whichever entry settles a bit
 * first wins, so entries must be added in list order. Masks take no part in the merging:
 * WriteState applies them, so they only have to be set before AppendTo. WriteState also collects
 * the union of allowed bits that AppendTo can store as the POSIX mask.
 */
#include "acls/acl_canonicalizer.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acls/acl_model.h"

namespace kelvane {

namespace {

using Ace = pbrpc::AccessControlList::AccessControlEntry;

// A named user or group: the bits it was denied and allowed so far. Bits an earlier entry
// denied to everyone or the group class stay denied to it unless it was already allowed them.
void AddNamed(AclKindState::DeniedAllowed& named, bool allow, uint32_t p, uint32_t x,
              uint32_t everyone_allowed) {
  uint32_t& denied = named.first;
  uint32_t& allowed = named.second;
  if (allow) {
    // Earlier denials are taken over first, so that the next line cannot allow them. With x = 0x2,
    // nothing allowed yet and p = 0x3, denied becomes 0x2 and allowed gains 0x1 (neither bit
    // always allowed).
    denied |= x & ~(allowed | kAlwaysAllowedMask);
    allowed |= p & ~denied;
  } else {
    // A deny cannot take back what an earlier EVERYONE@ entry allowed, so those bits are recorded
    // as allowed before p is filtered. With 0x1 allowed to everyone, a later deny of 0x1 changes
    // nothing.
    allowed |= everyone_allowed & ~(denied | (x & ~kAlwaysAllowedMask));
    denied = (denied | (p & ~allowed)) & ~kAlwaysAllowedMask;
  }
}

// The special names are matched before the group flag is looked at; any other principal without
// that flag counts as a user. Every type but kDeny is treated as an allow.
void AddToState(AclKindState& s, const Ace& entry) {
  const std::string_view principal = entry.principal();
  const bool allow = entry.type() != kDeny;
  const uint32_t p = static_cast<uint32_t>(entry.permissions());
  // What everyone or the group class was denied before this entry.
  const uint32_t x = s.everyone_denied | s.group_class_denied;

  if (principal == "OWNER@") {
    s.owner_seen = true;
    if (allow) {
      s.owner_denied =
          (s.owner_denied | (x & ~(s.owner_allowed | kAlwaysAllowedMask))) & ~kOwnerOnlyMask;
      s.owner_allowed |= p & ~s.owner_denied;
    } else {
      s.owner_allowed |= s.everyone_allowed & ~(s.owner_denied | (x & ~kAlwaysAllowedMask));
      s.owner_denied = (s.owner_denied | (p & ~s.owner_allowed)) & ~kOwnerImplicitMask;
    }
  } else if (principal == "GROUP@") {
    s.group_seen = true;
    if (allow) {
      s.group_denied =
          (s.group_denied | (x & ~(s.group_allowed | kAlwaysAllowedMask))) & ~kOwnerOnlyMask;
      s.group_allowed |= p & ~s.group_denied;
      s.group_class_allowed |= s.group_allowed;
    } else {
      s.group_allowed |= s.everyone_allowed & ~(s.group_denied | (x & ~kAlwaysAllowedMask));
      s.group_denied = (s.group_denied | (p & ~s.group_allowed)) & ~kAlwaysAllowedMask;
      // Feeds x for later entries: what is denied to the owning group here also binds users and
      // groups named further down, unless they were allowed it before.
      s.group_class_denied |= s.group_denied;
    }
  } else if (principal == "EVERYONE@") {
    s.everyone_seen = true;
    if (allow) {
      s.everyone_allowed |= p & ~s.everyone_denied;
    } else {
      s.everyone_denied = (s.everyone_denied | (p & ~s.everyone_allowed)) & ~kAlwaysAllowedMask;
    }
  } else if (entry.flags() & kGroupFlag) {
    // Only the first entry of a principal inserts the starting pair; later ones find it and merge,
    // so each name is written from a single pair.
    auto [it, inserted] = s.groups.try_emplace(std::string(principal), 0u, kAlwaysAllowedMask);
    AddNamed(it->second, allow, p, x, s.everyone_allowed);
    s.group_class_allowed |= it->second.second & ~s.everyone_denied;
    s.group_class_denied |= it->second.first & ~s.everyone_allowed;
  } else {
    auto [it, inserted] = s.users.try_emplace(std::string(principal), 0u, kAlwaysAllowedMask);
    AddNamed(it->second, allow, p, x, s.everyone_allowed);
    // Users are kept out of the group class, so denying a user does not affect later entries of
    // others.
    s.users_allowed |= it->second.second;
  }
}

// Writes the canonical entries of one kind and accumulates the allow masks of its named
// entries and owning group in the state's mask accumulator.
void WriteState(AclKindState& s, pbrpc::AccessControlList* acl) {
  const int32_t eflag = s.inherit_flags;
  const bool is_default = eflag == kDefaultAclKind;
  const uint32_t oa = s.owner_allowed;
  const uint32_t ga = s.group_allowed;
  const uint32_t ea = s.everyone_allowed;
  const uint32_t od = s.owner_denied;
  const uint32_t gd = s.group_denied;
  const uint32_t ed = s.everyone_denied;
  const uint32_t ua = s.users_allowed;
  const uint32_t gca = s.group_class_allowed;
  const uint32_t gcd = s.group_class_denied;
  const uint32_t y = (gcd | ed) & ~kAlwaysAllowedMask;

  // Named entries and the owning group are shown no more than the mask lets through.
  auto apply_mask = [&s, ea](uint32_t& deny, uint32_t& allow) {
    // With mask 0x5, everyone 0x3 and allow 0x7, the entry shows allow 0x5 and denies 0x2, which
    // EVERYONE@ would otherwise still grant.
    if (!s.has_mask) return;
    deny |= ea & ~s.mask;
    allow &= s.mask;
  };

  if (!is_default || s.owner_seen) {
    // Denies the owner only bits that a later entry could grant. If the owner is allowed 0x1 and
    // the group 0x2, with nothing else set, the result is 0x2, written ahead of the owner's allow.
    const uint32_t owner_deny =
        (ga | ea | gca | ua) &
        (((oa | ga | ea | gca) &
          (((gcd | ed) & ~oa & ~kAlwaysAllowedMask) | (gca & ~ea & ~oa) | od) &
          ~kAlwaysAllowedMask) |
         (ua & ~ea & ~oa));
    if (owner_deny != 0) AppendAce(acl, kDeny, "OWNER@", eflag, owner_deny);
    AppendAce(acl, kAllow, "OWNER@", eflag, oa | (ea & ~(((ed | gcd) & ~kAlwaysAllowedMask) | od)));
  }

  for (const auto& [name, denied_allowed] : s.users) {
    const auto [denied, allowed] = denied_allowed;
    // Includes group class bits that neither this user nor everyone has, since the group entries
    // that follow could otherwise grant them to a user who is also a member.
    uint32_t deny = (ea | gca | ga | allowed) & ((~allowed & y) | denied | (gca & ~allowed & ~ea)) &
                    ~kAlwaysAllowedMask;
    uint32_t allow = allowed | (ea & ~denied & ~y);
    apply_mask(deny, allow);
    // Taken after the mask is applied, so no bit outside a set mask is added.
    s.mask_accumulator |= allow;
    if (deny != 0) AppendAce(acl, kDeny, name, eflag, deny);
    AppendAce(acl, kAllow, name, eflag, allow);
  }

  if (!is_default || s.group_seen) {
    // The owning group's deny is written further down, where the masked bits are added to it.
    uint32_t unused_deny = 0;
    uint32_t allow = ga | (ea & ~(((ed | gcd) & ~kAlwaysAllowedMask) | gd));
    apply_mask(unused_deny, allow);
    s.mask_accumulator |= allow;
    AppendAce(acl, kAllow, "GROUP@", eflag | kGroupFlag, allow);
  }

  // Group denies follow all group allows, so that a member of several groups gets the union.
  std::vector<std::pair<const std::string*, uint32_t>> group_denies;
  for (const auto& [name, denied_allowed] : s.groups) {
    const auto [denied, allowed] = denied_allowed;
    uint32_t allow = allowed | (ea & ~(denied | y));
    uint32_t deny = (ga | ea | gca | allowed) & ((y & ~allowed) | denied) & ~kAlwaysAllowedMask;
    apply_mask(deny, allow);
    s.mask_accumulator |= allow;
    AppendAce(acl, kAllow, name, eflag | kGroupFlag, allow);
    // Keeps a pointer to the map's key, valid because the map is not changed before the loop
    // below.
    if (deny != 0) group_denies.emplace_back(&name, deny);
  }

  // If the group was denied 0x2 and everyone is allowed 0x3, this yields 0x2, which keeps the
  // closing EVERYONE@ entry from granting it.
  uint32_t group_deny =
      (ga | gca | ea) & ((((ed | gcd) & ~ga) & ~kAlwaysAllowedMask) | gd) & ~kAlwaysAllowedMask;
  if (s.has_mask) group_deny |= ea & ~s.mask;
  if (group_deny != 0) AppendAce(acl, kDeny, "GROUP@", eflag | kGroupFlag, group_deny);

  for (const auto& [name, deny] : group_denies) {
    AppendAce(acl, kDeny, *name, eflag | kGroupFlag, deny);
  }

  if (!is_default || s.everyone_seen) {
    AppendAce(acl, kAllow, "EVERYONE@", eflag | kGroupFlag, ea);
  }
}

}  // namespace

// Looks at allowed bits and named entries only; denied bits, seen flags and a set mask do not
// count as a change.
bool AclKindState::IsUntouched() const {
  return owner_allowed == kOwnerImplicitMask && group_allowed == kAlwaysAllowedMask &&
         everyone_allowed == kAlwaysAllowedMask && !HasNamedEntries();
}

AclCanonicalizer::AclCanonicalizer(bool is_directory)
    : access_(kAccessAclKind), default_(kDefaultAclKind), is_directory_(is_directory) {}

// Or-ing the always-allowed bits again is harmless and keeps them out of any masked deny.
void AclCanonicalizer::SetAccessMask(uint32_t mask) {
  access_.has_mask = true;
  access_.mask = mask | kAlwaysAllowedMask;
}

void AclCanonicalizer::SetDefaultMask(uint32_t mask) {
  default_.has_mask = true;
  default_.mask = mask | kAlwaysAllowedMask;
}

void AclCanonicalizer::Add(const Ace& entry) {
  // Pseudo principals skip the merging and are copied out unchanged, in their order, between the
  // access and the default entries.
  if (IsPseudoPrincipal(entry.principal())) {
    passthrough_.push_back(entry);
    return;
  }
  const int32_t flags = entry.flags();
  // These two flags do not affect which state is chosen. AddToState still reads the group flag
  // from the entry itself.
  const int32_t kind = flags & ~(kNoPropagateInherit | kGroupFlag);
  const bool file_inherit = (flags & kFileInherit) != 0;
  const bool dir_inherit = (flags & kDirInherit) != 0;
  if (kind == kAccessAclKind) {
    AddToState(access_, entry);
  } else if (kind == kDefaultAclKind) {
    AddToState(default_, entry);
  } else if (file_inherit && dir_inherit) {
    AddToState(access_, entry);
    AddToState(default_, entry);
  } else {
    // Unknown bits without inheritance count as access; INHERIT_ONLY alone drops the entry.
    if ((flags & kInheritOnly) == 0) AddToState(access_, entry);
    // A single inheritance flag is enough for the default state, which writes its entries with its
    // own inherit_flags, not the flags of the entry.
    if (file_inherit || dir_inherit) AddToState(default_, entry);
  }
}

// Appends to whatever acl already holds, so a second call would add the same entries again.
void AclCanonicalizer::AppendTo(pbrpc::AccessControlList* acl, bool set_masks) {
  WriteState(access_, acl);
  if (set_masks && access_.HasNamedEntries()) {
    // Has to follow WriteState, which fills the accumulator.
    acl->set_posix_access_mask(static_cast<int32_t>(access_.mask_accumulator));
  }
  for (const Ace& entry : passthrough_) *acl->add_entries() = entry;
  // Files never inherit anything to children, so they get no default entries.
  if (is_directory_ && !default_.IsUntouched()) {
    WriteState(default_, acl);
    if (set_masks && default_.HasNamedEntries()) {
      acl->set_posix_default_mask(static_cast<int32_t>(default_.mask_accumulator));
    }
  }
}

}  // namespace kelvane
