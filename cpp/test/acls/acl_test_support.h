// What the ACL tests share: an entry as a comparable, printable value, and ACLs built from and
// compared with lists of them. Header-only so that both
// the plain and the NSS-wrapped test programs can use it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "acls/acl_model.h"
#include "metadata/GlobalTypes.pb.h"

namespace kelvane::testing {

inline constexpr auto kAllow = pbrpc::AccessControlList::ALLOW;
inline constexpr auto kDeny = pbrpc::AccessControlList::DENY;

struct Ace {
  pbrpc::AccessControlList::AceType type;
  std::string principal;
  int32_t flags;
  uint32_t permissions;

  bool operator==(const Ace&) const = default;
};

inline void PrintTo(const Ace& ace, std::ostream* out) {
  *out << (ace.type == kAllow ? "ALLOW" : ace.type == kDeny ? "DENY" : "?") << " \""
       << ace.principal << "\" " << ace.flags << " 0x" << std::hex << ace.permissions
       << std::dec;
}

inline std::ostream& operator<<(std::ostream& out, const Ace& ace) {
  PrintTo(ace, &out);
  return out;
}

// The entries of `acl` from index `skip` on; every entry must have all four fields set.
inline std::vector<Ace> AcesOf(const pbrpc::AccessControlList& acl, int skip = 0) {
  std::vector<Ace> aces;
  for (int i = skip; i < acl.entries_size(); ++i) {
    const auto& entry = acl.entries(i);
    EXPECT_TRUE(entry.has_type() && entry.has_principal() && entry.has_flags() &&
                entry.has_permissions())
        << "entry " << i << " lacks a field: " << entry.ShortDebugString();
    aces.push_back({entry.type(), entry.principal(), entry.flags(),
                    static_cast<uint32_t>(entry.permissions())});
  }
  return aces;
}

inline pbrpc::AccessControlList MakeAcl(const std::vector<Ace>& aces) {
  pbrpc::AccessControlList acl;
  for (const Ace& ace : aces) AppendAce(&acl, ace.type, ace.principal, ace.flags, ace.permissions);
  return acl;
}

inline void ExpectAces(const pbrpc::AccessControlList& acl, const std::vector<Ace>& expected) {
  EXPECT_EQ(AcesOf(acl), expected);
}

}  // namespace kelvane::testing
