// `AclCanonicalizer` rewrites an NFSv4 ACL, whose entries decide first-match in list order,
// into one fixed shape per kind (access, then default): owner, named users, owning group and
// named groups (allows before denies), everyone; pseudo-principal entries pass through after
// the access entries. While reading it keeps, per principal, the bits already allowed and
// denied, folding in what earlier entries of other principals decided; while writing it adds
// the deny entries those masks call for. A POSIX mask set on a kind limits what its named
// entries and owning group are shown to be allowed.
//
// Lives for one conversion; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "metadata/GlobalTypes.pb.h"

namespace kelvane {

// The state of one kind while canonicalising.
struct AclKindState {
  using DeniedAllowed = std::pair<uint32_t, uint32_t>;  // (denied, allowed)

  explicit AclKindState(int32_t inherit_flags) : inherit_flags(inherit_flags) {}

  uint32_t owner_allowed = 0x1e0180;     // OA
  uint32_t group_allowed = 0x120080;     // GA
  uint32_t everyone_allowed = 0x120080;  // EA
  uint32_t owner_denied = 0;             // OD
  uint32_t group_denied = 0;             // GD
  uint32_t everyone_denied = 0;          // ED
  uint32_t users_allowed = 0;            // UA
  uint32_t group_class_allowed = 0;      // GCA
  uint32_t group_class_denied = 0;       // GCD
  uint32_t mask_accumulator = 0;         // M
  bool owner_seen = false;
  bool group_seen = false;
  bool everyone_seen = false;
  bool has_mask = false;
  uint32_t mask = 0;
  int32_t inherit_flags;  // 0 access, 11 default; every written entry carries it
  // New principals start as (0, 0x120080); byte-wise order.
  std::map<std::string, DeniedAllowed> users;
  std::map<std::string, DeniedAllowed> groups;

  bool HasNamedEntries() const { return !users.empty() || !groups.empty(); }
  // Nothing but the initial owner, group and everyone masks and no named entries.
  bool IsUntouched() const;
};

class AclCanonicalizer {
 public:
  explicit AclCanonicalizer(bool is_directory);

  // Before the first Add: a POSIX mask to apply while writing the kind. `mask` is the stored
  // mask already or-ed with the always-allowed bits.
  void SetAccessMask(uint32_t mask);
  void SetDefaultMask(uint32_t mask);

  // Adds one entry; entries must come in list order.
  void Add(const pbrpc::AccessControlList::AccessControlEntry& entry);

  // Appends the canonical entries to `acl`: the access kind (always its three ALLOW entries),
  // the pass-through entries, then, for directories, the default kind unless untouched. With
  // `set_masks`, a kind with named entries sets `posix_access_mask` / `posix_default_mask` to
  // the OR of the allow masks written for its named entries and owning group. Call once.
  void AppendTo(pbrpc::AccessControlList* acl, bool set_masks);

  const AclKindState& access_state() const { return access_; }
  const AclKindState& default_state() const { return default_; }

 private:
  AclKindState access_;
  AclKindState default_;
  std::vector<pbrpc::AccessControlList::AccessControlEntry> passthrough_;
  bool is_directory_;
};

}  // namespace kelvane
