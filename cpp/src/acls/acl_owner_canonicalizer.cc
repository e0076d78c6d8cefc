/*
 * Rewrites an ACL into canonical shape for a file whose owner is known by name, so that access
 * entries carrying that name count for the owner too. Both entry points build one state for the
 * access kind and one for the default kind; Dispatch feeds them the input in list order through
 * Add, and a writer then turns the gathered masks into entries. DENY entries are worked out only
 * while writing, once the grants of all principals are known. NormalizeAclWithOwner derives POSIX
 * masks from what it writes, while ApplyAclMasksWithOwner works the stored masks into the entries.
 */
#include "acls/acl_owner_canonicalizer.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "acls/acl_model.h"

namespace kelvane {

namespace {

using Acl = pbrpc::AccessControlList;
using Ace = pbrpc::AccessControlList::AccessControlEntry;

// The state of one kind. Two sets of owner/group/everyone masks are kept: the primed ones
// follow plain first-match order, the others fold in what the canonical shape needs.
struct OwnerAwareKindState {
  // First-match result for one named principal: the first entry that mentions a bit settles it, so
  // the two masks stay disjoint.
  struct Node {
    uint32_t denied = 0;
    uint32_t allowed = kAlwaysAllowedMask;
  };

  OwnerAwareKindState(int32_t kind, const std::string& owner, bool owner_by_name)
      : inherit_flags(kind), owner_name(owner), owner_name_flag(owner_by_name) {}

  int32_t inherit_flags;  // 0 access, 11 default; every written entry carries it
  // Borrowed, not copied: the string given to the constructor must outlive this state.
  const std::string& owner_name;
  bool owner_name_flag;  // named entries with the owner's name count for the owner

  uint32_t owner_allowed = kOwnerImplicitMask;   // OA
  uint32_t owner_denied = 0;                     // OD
  uint32_t group_allowed = kAlwaysAllowedMask;   // GA
  uint32_t group_denied = 0;                     // GD
  uint32_t everyone_allowed = kAlwaysAllowedMask;  // EA
  uint32_t everyone_denied = 0;                  // ED
  uint32_t first_owner_allowed = kOwnerImplicitMask;  // OA'
  uint32_t first_owner_denied = 0;                    // OD'
  uint32_t first_group_allowed = kAlwaysAllowedMask;  // GA'
  uint32_t first_group_denied = 0;                    // GD'
  uint32_t first_everyone_allowed = kAlwaysAllowedMask;  // EA'
  uint32_t first_everyone_denied = 0;                 // ED'
  uint32_t users_allowed = 0;        // UA
  uint32_t group_class_allowed = 0;  // GCA
  uint32_t group_class_denied = 0;   // GCD
  uint32_t named_owner_allowed = kAlwaysAllowedMask;  // NA
  uint32_t named_owner_denied = 0;   // ND
  uint32_t named_other_allowed = kAlwaysAllowedMask;  // NU
  uint32_t mask_accumulator = 0;     // M
  bool owner_seen = false;
  bool group_seen = false;
  bool everyone_seen = false;
  bool no_mask = true;
  uint32_t access_mask = kAllPermissionsMask;
  uint32_t default_mask = kAllPermissionsMask;
  std::map<std::string, Node> users;   // byte-wise order
  std::map<std::string, Node> groups;  // byte-wise order

  bool HasNamedEntries() const { return !users.empty() || !groups.empty(); }
  // Denials are not looked at: when the special principals are allowed no more than their initial
  // masks and nobody is named, a DENY has no grant to take away, so the default kind can be left
  // out.
  bool IsUntouched() const {
    return owner_allowed == kOwnerImplicitMask && group_allowed == kAlwaysAllowedMask &&
           everyone_allowed == kAlwaysAllowedMask && !HasNamedEntries();
  }

  void Add(const Ace& entry);

 private:
  // Shared by OWNER@ entries and, in the access kind, entries with the owner's name, so the two
  // settle bits in list order. A DENY of 0x2 for the name followed by an OWNER@ ALLOW of 0x16 adds
  // only 0x14, giving 0x1e0194.
  void AddOwner(bool allow, uint32_t p) {
    owner_seen = true;
    if (allow) {
      owner_allowed |= p & ~owner_denied;
    } else {
      owner_denied = (owner_denied | (p & ~owner_allowed)) & ~kOwnerImplicitMask;
    }
  }
};

void OwnerAwareKindState::Add(const Ace& entry) {
  const bool allow = entry.type() == Acl::ALLOW;
  const uint32_t p = static_cast<uint32_t>(entry.permissions());
  const std::string& principal = entry.principal();
  if (principal == "OWNER@") {
    AddOwner(allow, p);
    if (allow) {
      first_owner_allowed |= p & ~first_owner_denied;
    } else {
      first_owner_denied |= p & ~first_owner_allowed;
    }
    return;
  }
  if (principal == "GROUP@") {
    group_seen = true;
    if (allow) {
      group_allowed |= p & ~group_denied;
      first_group_allowed |= p & ~first_group_denied;
    } else {
      first_group_denied |= p & ~first_group_allowed;
      group_denied = (group_denied | (p & ~group_allowed)) & ~kAlwaysAllowedMask;
    }
    return;
  }
  if (principal == "EVERYONE@") {
    everyone_seen = true;
    if (allow) {
      everyone_allowed |= p & ~everyone_denied;
      first_everyone_allowed |= p & ~first_everyone_denied;
    } else {
      // Every denied bit, also one allowed before: the written everyone entry must not grant it.
      everyone_denied = (everyone_denied | p) & ~kAlwaysAllowedMask;
      first_everyone_denied |= p & ~first_everyone_allowed;
    }
    return;
  }

  const bool is_group = (entry.flags() & kGroupFlag) != 0;
  // Repeated entries of one principal fold into one node, while a user and a group of the same
  // name stay apart. Even an entry with no permissions creates a node and so makes HasNamedEntries
  // true.
  Node& node = (is_group ? groups : users)[principal];
  if (allow) {
    node.allowed |= p & ~node.denied;
  } else {
    node.denied = (node.denied | (p & ~node.allowed)) & ~kAlwaysAllowedMask;
  }
  if (is_group) {
    group_class_allowed |= node.allowed;
    group_class_denied = (group_class_denied | node.denied) & ~kAlwaysAllowedMask;
  } else {
    users_allowed |= node.allowed;
  }

  // Named groups with the owner's name count for the owner too, like named users.
  if (owner_name_flag && principal == owner_name) {
    AddOwner(allow, p);
    if (allow) {
      // The stored mask is applied as the bits come in, so a bit it withholds does not count as
      // allowed and a later DENY can still enter ND.
      named_owner_allowed = (named_owner_allowed | (p & ~named_owner_denied)) & access_mask;
    } else {
      named_owner_denied |= p & ~named_owner_allowed;
    }
  } else if (allow) {
    named_other_allowed |= p;
  }
}

// Routes every entry of `in` to the kind(s) it belongs to; pseudo-principal entries are kept
// aside unchanged. Unlike the directory-aware canonicaliser, inheritable entries are kept for
// any file type.
void Dispatch(const Acl& in, OwnerAwareKindState* access, OwnerAwareKindState* dflt,
              std::vector<Ace>* passthrough) {
  for (const Ace& entry : in.entries()) {
    if (IsPseudoPrincipal(entry.principal())) {
      passthrough->push_back(entry);
      continue;
    }
    const int32_t flags = entry.flags();
    if ((flags & ~kGroupFlag) == 0) {
      access->Add(entry);
    } else if (flags & kInheritOnly) {
      dflt->Add(entry);
    } else {
      access->Add(entry);
      // NO_PROPAGATE_INHERIT by itself inherits nothing, so such an entry ends in the access kind.
      // For the rest, Add reads no flag but GROUP and the writers stamp the kind's own flags: an
      // entry with only DIR_INHERIT comes out with 11 in the default kind.
      if ((flags & ~(kNoPropagateInherit | kGroupFlag)) != 0) {
        Ace copy = entry;
        copy.set_flags(flags | kInheritOnly);
        dflt->Add(copy);
      }
    }
  }
}

// GA, EA, UA and GCA without the bits everyone is denied, as both writers see them.
struct WriteMasks {
  explicit WriteMasks(const OwnerAwareKindState& s)
      : ga(s.group_allowed & ~s.everyone_denied),
        ea(s.everyone_allowed & ~s.everyone_denied),
        ua(s.users_allowed & ~s.everyone_denied),
        gca(s.group_class_allowed & ~s.everyone_denied),
        ed(s.everyone_denied) {}
  uint32_t ga, ea, ua, gca, ed;
};

void WriteOwner(Acl* out, int32_t eflag, uint32_t deny, uint32_t allow) {
  if (deny != 0) AppendAce(out, Acl::DENY, "OWNER@", eflag, deny);
  AppendAce(out, Acl::ALLOW, "OWNER@", eflag, allow);
}

uint32_t OwnerAllow(const OwnerAwareKindState& s, const WriteMasks& w) {
  // The owner also gets what everyone gets, unless denied to it. With OA 0x1e0182, OD 0x1, EA
  // 0x120089 and nothing in ED the result is 0x1e018a. The owner-only bits survive even when ED
  // holds them.
  return (~w.ed | kOwnerOnlyMask) &
         ((~s.owner_denied & w.ea) | s.owner_allowed | kOwnerImplicitMask);
}

uint32_t GroupAllow(const OwnerAwareKindState& s, const WriteMasks& w) {
  return ~w.ed & ((~s.group_denied & w.ea) | w.ga | kAlwaysAllowedMask);
}

uint32_t GroupDeny(const OwnerAwareKindState& s, const WriteMasks& w, uint32_t allow) {
  // A denial is kept only where some entry grants the bit. With GD 0x6, EA 0x120082 and the other
  // masks initial, only 0x2 is denied; 0x4 is granted nowhere.
  return s.group_denied & (w.ga | w.ea | w.gca | allow) & ~kAlwaysAllowedMask;
}

void WriteEveryone(Acl* out, const OwnerAwareKindState& s, const WriteMasks& w) {
  // An everyone entry granting nothing beyond the always-allowed bits says nothing.
  if ((s.owner_name_flag || s.everyone_seen) && w.ea != 0 && w.ea != kAlwaysAllowedMask) {
    AppendAce(out, Acl::ALLOW, "EVERYONE@", s.inherit_flags | kGroupFlag, w.ea);
  }
}

// Writes one kind in canonical shape and collects in M what the group class is granted.
void WriteNormalized(Acl* out, OwnerAwareKindState& s) {
  const WriteMasks w(s);
  const int32_t eflag = s.inherit_flags;
  const int32_t gflag = eflag | kGroupFlag;

  if (s.owner_name_flag || s.owner_seen) {
    const uint32_t allow = OwnerAllow(s, w);
    // The owner may also match a named user or a group, so whatever those grant beyond its own
    // mask is denied first. A lone GROUP@ ALLOW of 0x9 gives the owner DENY 0x9, then ALLOW
    // 0x1e0180.
    const uint32_t deny = (s.owner_denied | ((w.ua | w.gca | w.ga) & ~allow)) &
                          (w.ua | w.ea | w.gca | w.ga | allow) & ~kAlwaysAllowedMask;
    WriteOwner(out, eflag, deny, allow);
  }

  const uint32_t b = w.gca | w.ga;
  for (const auto& [name, node] : s.users) {
    const uint32_t allow = ~w.ed & ((~node.denied & w.ea) | node.allowed | kAlwaysAllowedMask);
    // A named user may belong to any of the groups, so their surplus bits are denied as well;
    // other users' grants cannot reach it and are left out.
    const uint32_t deny = (node.denied | (b & ~allow)) & (b | w.ea | allow) & ~kAlwaysAllowedMask;
    if (deny != 0) AppendAce(out, Acl::DENY, name, eflag, deny);
    AppendAce(out, Acl::ALLOW, name, eflag, allow);
    s.mask_accumulator |= allow;
  }

  const uint32_t group_allow = GroupAllow(s, w);
  const uint32_t group_deny = GroupDeny(s, w, group_allow);
  if (s.owner_name_flag || s.group_seen) {
    AppendAce(out, Acl::ALLOW, "GROUP@", gflag, group_allow);
  }
  // Counted whether written or not: the group class's mask covers the owning group.
  s.mask_accumulator |= group_allow;

  // Denials wait until all group ALLOW entries are out; written at once, one group's DENY would
  // stop a member of two groups from getting what the second allows. The pointers stay valid
  // because the map is not changed meanwhile.
  std::vector<std::pair<const std::string*, uint32_t>> group_denies;
  for (const auto& [name, node] : s.groups) {
    const uint32_t allow = ~w.ed & ((w.ea & ~node.denied) | node.allowed | kAlwaysAllowedMask);
    const uint32_t deny = node.denied & (w.ea | w.ga | w.gca | allow) & ~kAlwaysAllowedMask;
    AppendAce(out, Acl::ALLOW, name, gflag, allow);
    s.mask_accumulator |= allow;
    if (deny != 0) group_denies.emplace_back(&name, deny);
  }
  if (group_deny != 0) AppendAce(out, Acl::DENY, "GROUP@", gflag, group_deny);
  for (const auto& [name, deny] : group_denies) AppendAce(out, Acl::DENY, *name, gflag, deny);

  WriteEveryone(out, s, w);
}

// Writes one kind in canonical shape, limiting the group class by the stored masks. In the
// access kind the owning group's entries fold into the owner's and named users with the
// owner's name are not written on their own.
void WriteMasked(Acl* out, OwnerAwareKindState& s) {
  // Taken before the owner's node is erased from `users` below, so UA still includes that node's
  // grants.
  const WriteMasks w(s);
  const int32_t eflag = s.inherit_flags;
  const int32_t gflag = eflag | kGroupFlag;

  uint32_t u = kAllPermissionsMask;
  if (s.owner_name_flag) {
    const uint32_t m = s.access_mask;
    const uint32_t oa1 = s.first_owner_allowed;
    const uint32_t od1 = s.first_owner_denied;
    const uint32_t ga1 = s.first_group_allowed;
    const uint32_t gd1 = s.first_group_denied;
    const uint32_t ea1 = s.first_everyone_allowed;
    const uint32_t ed1 = s.first_everyone_denied;
    const uint32_t na = s.named_owner_allowed;
    const uint32_t nd = s.named_owner_denied;
    const uint32_t nu = s.named_other_allowed;
    // Precedence here is OWNER@, the owner's name, GROUP@, then EVERYONE@, whatever their list
    // order. The mask cuts the middle two only. With m 0x120089, OA' 0x1e0180, OD' 0x2, NA
    // 0x120080, GA' 0x12009f, EA' 0x1200a0 and no other denials, `granted` is 0x1e0189 and `allow`
    // 0x1e01a9: 0x20 comes from everyone, past the mask.
    const uint32_t granted = s.no_mask
                                 ? oa1 | (na & ~od1) | (ga1 & ~(od1 | nd))
                                 : oa1 | (na & ~od1 & m) | (ga1 & ~(od1 | nd) & m);
    const uint32_t allow = (granted | (ea1 & ~(od1 | nd | gd1))) & ~ed1;
    // Bits that other named entries or everyone would grant but a class of the owner denies,
    // unless a class of higher precedence allowed them. With OD' 0x1, EA' 0x120081 and the rest
    // initial this is 0x1, written as a DENY ahead of ALLOW 0x1e0180.
    const uint32_t base_deny =
        ((m & nu) | ea1) & ~ed1 &
        ((nd & ~oa1) | od1 | (gd1 & ~oa1 & ~(s.no_mask ? na : na & m)));
    const uint32_t deny = (w.gca | w.ga | w.ea | w.ua | allow) & (base_deny | (m & nu & ~allow)) &
                          ~kAlwaysAllowedMask;
    WriteOwner(out, eflag, deny, allow);
    s.users.erase(s.owner_name);
    u = s.access_mask;
  } else if (s.owner_seen) {
    u = s.default_mask;
    const uint32_t allow = OwnerAllow(s, w);
    const uint32_t deny = (s.owner_denied | (((u & (w.ua | w.gca)) | w.ga) & ~allow)) &
                          (w.ua | w.ea | w.gca | w.ga | allow) & ~kAlwaysAllowedMask;
    WriteOwner(out, eflag, deny, allow);
  }

  for (const auto& [name, node] : s.users) {
    const uint32_t allow = u & ~w.ed & ((~node.denied & w.ea) | node.allowed | kAlwaysAllowedMask);
    // A bit the mask withholds must be denied outright where everyone has it, or the EVERYONE@
    // entry would hand it back. With u 0x120089 and both the user and everyone allowed 0x12009f,
    // the user gets DENY 0x16 and ALLOW 0x120089.
    const uint32_t deny = (~u & w.ea) | ((node.denied | (((u & w.gca) | w.ga) & ~allow)) &
                                         (w.gca | w.ea | w.ga | allow) & ~kAlwaysAllowedMask);
    if (deny != 0) AppendAce(out, Acl::DENY, name, eflag, deny);
    AppendAce(out, Acl::ALLOW, name, eflag, allow);
  }

  uint32_t g = kAllPermissionsMask;
  uint32_t group_deny = 0;
  if (s.owner_name_flag) {
    g = s.access_mask;
  } else if (s.group_seen) {
    g = s.default_mask;
    const uint32_t group_allow = GroupAllow(s, w);
    group_deny = GroupDeny(s, w, group_allow);
    AppendAce(out, Acl::ALLOW, "GROUP@", gflag, group_allow);
  }

  std::vector<std::pair<const std::string*, uint32_t>> group_denies;
  for (const auto& [name, node] : s.groups) {
    const uint32_t allow = ~w.ed & g & ((w.ea & ~node.denied) | node.allowed | kAlwaysAllowedMask);
    // As for named users, bits cut by the mask are denied if everyone has them.
    const uint32_t deny =
        (w.ea & ~g) | (node.denied & (w.ea | w.ga | w.gca | allow) & ~kAlwaysAllowedMask);
    AppendAce(out, Acl::ALLOW, name, gflag, allow);
    if (deny != 0) group_denies.emplace_back(&name, deny);
  }
  if (group_deny != 0) AppendAce(out, Acl::DENY, "GROUP@", gflag, group_deny);
  for (const auto& [name, deny] : group_denies) AppendAce(out, Acl::DENY, *name, gflag, deny);

  WriteEveryone(out, s, w);
}

void AppendPassthrough(Acl* out, const std::vector<Ace>& passthrough) {
  for (const Ace& entry : passthrough) *out->add_entries() = entry;
}

}  // namespace

void NormalizeAclWithOwner(pbrpc::AccessControlList* out, const pbrpc::AccessControlList& in,
                           const std::string& owner_name) {
  OwnerAwareKindState access(kAccessAclKind, owner_name, /*owner_name_flag=*/true);
  OwnerAwareKindState dflt(kDefaultAclKind, owner_name, /*owner_name_flag=*/false);
  std::vector<Ace> passthrough;
  Dispatch(in, &access, &dflt, &passthrough);

  WriteNormalized(out, access);
  // The accumulator is filled by WriteNormalized, so it can be read only after that call.
  if (access.HasNamedEntries()) {
    out->set_posix_access_mask(static_cast<int32_t>(access.mask_accumulator));
  }
  AppendPassthrough(out, passthrough);
  if (!dflt.IsUntouched()) {
    WriteNormalized(out, dflt);
    if (dflt.HasNamedEntries()) {
      out->set_posix_default_mask(static_cast<int32_t>(dflt.mask_accumulator));
    }
  }
  // Comes last so that a default mask stored in the input replaces the computed one; it is carried
  // over even when no default kind was written.
  if (in.has_posix_default_mask()) out->set_posix_default_mask(in.posix_default_mask());
}

void ApplyAclMasksWithOwner(pbrpc::AccessControlList* out, const pbrpc::AccessControlList& in,
                            const std::string& owner_name) {
  OwnerAwareKindState access(kAccessAclKind, owner_name, /*owner_name_flag=*/true);
  OwnerAwareKindState dflt(kDefaultAclKind, owner_name, /*owner_name_flag=*/false);
  // The masks must be in place before Dispatch, because Add already cuts NA by the access mask.
  // Or-ing in the always-allowed bits keeps a narrow stored mask from removing them from an entry
  // or causing their denial.
  for (OwnerAwareKindState* s : {&access, &dflt}) {
    if (in.has_posix_access_mask()) {
      s->no_mask = false;
      s->access_mask = static_cast<uint32_t>(in.posix_access_mask()) | kAlwaysAllowedMask;
    }
    if (in.has_posix_default_mask()) {
      s->default_mask = static_cast<uint32_t>(in.posix_default_mask()) | kAlwaysAllowedMask;
    }
  }
  std::vector<Ace> passthrough;
  Dispatch(in, &access, &dflt, &passthrough);

  WriteMasked(out, access);
  AppendPassthrough(out, passthrough);
  if (!dflt.IsUntouched()) WriteMasked(out, dflt);
}

}  // namespace kelvane
