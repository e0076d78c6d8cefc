/*
 * Checks how an ACL is rewritten once the owner's name is known, in two forms made from the same
 * input. NormalizeAclWithOwner keeps the masks in their own fields, while ApplyAclMasksWithOwner
 * works them into the entries and sets neither field. A table drives both forms through chosen
 * ACLs, and a second test runs the ACL of every permission mode through the normalizing form. That
 * test compares entry lists and also evaluates the result with Granted, a small first-match
 * evaluator, so it would notice a list that looks canonical but grants the wrong bits.
 */
#include "acls/acl_owner_canonicalizer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acls/acl_model.h"
#include "acls/acl_test_support.h"

namespace kelvane {
namespace acl_owner_canonicalizer_test {

using Acl = pbrpc::AccessControlList;

using testing::Ace;
using testing::kAllow;
using testing::kDeny;

Acl MakeAcl(const std::vector<Ace>& entries, std::optional<uint32_t> access_mask = {},
            std::optional<uint32_t> default_mask = {}) {
  // Has to be qualified: an unqualified call would find this overload as well, whose mask
  // parameters have defaults.
  Acl acl = testing::MakeAcl(entries);
  // A mask that is not given leaves the field absent, which is not the same as storing a mask of
  // 0.
  if (access_mask) acl.set_posix_access_mask(static_cast<int32_t>(*access_mask));
  if (default_mask) acl.set_posix_default_mask(static_cast<int32_t>(*default_mask));
  return acl;
}

TEST(AclOwnerCanonicalizerTest, BothFormsWriteTheCanonicalShape) {
  const struct {
    const char* name;
    std::vector<Ace> in;
    std::optional<uint32_t> in_access_mask;
    std::optional<uint32_t> in_default_mask;
    // The owner's name decides how a named user is read: 0x1200bf for the user alice raises OWNER@
    // to 0x1e01bf if alice is the owner, and leads to a deny of 0x3f for OWNER@ if bob is.
    std::string owner;
    // Expected order within a kind: owner, named users, group allows, group denies, everyone, then
    // pseudo principals. The access kind comes before the default kind, whose entries carry 11, or
    // 75 with the group flag 64. An input entry of both kinds is split, so flags 3 on OWNER@ turn
    // into one entry with 0 and one with 11. A group's allow takes in what everyone may minus its
    // own denies: for beta 0x3f without 0x20 leaves 0x1f, written as 0x12009f.
    std::vector<Ace> normalized;
    // Worked out anew from the named users and the group allows, whatever mask came in: with
    // staff, 0x1200a9 | 0x1200bf gives 0x1200bf despite the incoming 0x9. Without a named entry of
    // the access kind there is none.
    std::optional<uint32_t> normalized_access_mask;
    // Unlike the access mask, a stored one wins: 0x9 stays although bob has 0x1200a9. With none
    // stored, bob's inheritable 0x1200a9 becomes the mask.
    std::optional<uint32_t> normalized_default_mask;
    // Named entries are cut down to the mask but keep the always-allowed bits, so staff's 0x1200bf
    // under 0x9 becomes 0x120089. A user entry for the owner's own name disappears here, as OWNER@
    // already reflects it.
    std::vector<Ace> masked;
  } kCases[] = {
      {"a user named like the owner raises the owner's allow; only the masked form folds it in",
       {{kAllow, "alice", 0, 0x1200bf}},
       {},
       {},
       "alice",
       {{kAllow, "OWNER@", 0, 0x1e01bf},
        {kAllow, "alice", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120080}},
       0x1200bf,
       {},
       {{kAllow, "OWNER@", 0, 0x1e01bf}}},
      {"the same user under another owner stays a named user in both forms",
       {{kAllow, "alice", 0, 0x1200bf}},
       {},
       {},
       "bob",
       {{kDeny, "OWNER@", 0, 0x3f},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "alice", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120080}},
       0x1200bf,
       {},
       {{kDeny, "OWNER@", 0, 0x3f},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "alice", 0, 0x1200bf}}},
      {"a group named like the owner counts for the owner too but is kept in both forms",
       {{kAllow, "alice", 64, 0x1200bf}},
       {},
       {},
       "alice",
       {{kAllow, "OWNER@", 0, 0x1e01bf},
        {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "alice", 64, 0x1200bf}},
       0x1200bf,
       {},
       {{kAllow, "OWNER@", 0, 0x1e01bf}, {kAllow, "alice", 64, 0x1200bf}}},
      {"a deny for the owner by name keeps from the owner what everyone may",
       {{kDeny, "alice", 0, 0x16},
        {kAllow, "OWNER@", 0, 0x1e0189},
        {kAllow, "EVERYONE@", 64, 0x12009f}},
       {},
       {},
       "alice",
       {{kDeny, "OWNER@", 0, 0x16},
        {kAllow, "OWNER@", 0, 0x1e0189},
        {kDeny, "alice", 0, 0x16},
        {kAllow, "alice", 0, 0x120089},
        {kAllow, "GROUP@", 64, 0x12009f},
        {kAllow, "EVERYONE@", 64, 0x12009f}},
       0x12009f,
       {},
       {{kDeny, "OWNER@", 0, 0x16},
        {kAllow, "OWNER@", 0, 0x1e0189},
        {kAllow, "EVERYONE@", 64, 0x12009f}}},
      {"the masked form writes no owning group in the access kind and limits named groups",
       {{kAllow, "GROUP@", 64, 0x1200a9}, {kAllow, "staff", 64, 0x1200bf}},
       0x9,
       {},
       "alice",
       {{kDeny, "OWNER@", 0, 0x3f},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "GROUP@", 64, 0x1200a9},
        {kAllow, "staff", 64, 0x1200bf}},
       0x1200bf,
       {},
       {{kAllow, "OWNER@", 0, 0x1e0189}, {kAllow, "staff", 64, 0x120089}}},
      {"an inheritable entry of a regular file is kept in the default kind",
       {{kAllow, "bob", 1, 0x1200a9}},
       {},
       {},
       "alice",
       {{kDeny, "OWNER@", 0, 0x29},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "bob", 0, 0x1200a9},
        {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "bob", 11, 0x1200a9}},
       0x1200a9,
       0x1200a9,
       {{kDeny, "OWNER@", 0, 0x29},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "bob", 0, 0x1200a9},
        {kAllow, "bob", 11, 0x1200a9}}},
      {"the stored default mask is kept, and limits default users once the owner is seen",
       {{kAllow, "OWNER@", 11, 0x1e01bf}, {kAllow, "bob", 11, 0x1200a9}},
       {},
       0x9,
       "alice",
       {{kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "OWNER@", 11, 0x1e01bf},
        {kAllow, "bob", 11, 0x1200a9}},
       {},
       0x9,
       {{kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "OWNER@", 11, 0x1e01bf},
        {kAllow, "bob", 11, 0x120089}}},
      {"everyone granted only the always-allowed bits is not written back",
       {{kAllow, "EVERYONE@", 64, 0x120080}},
       {},
       {},
       "alice",
       {{kAllow, "OWNER@", 0, 0x1e0180}, {kAllow, "GROUP@", 64, 0x120080}},
       {},
       {},
       {{kAllow, "OWNER@", 0, 0x1e0180}}},
      {"a later deny for everyone removes a bit allowed before",
       {{kAllow, "EVERYONE@", 64, 0x1200a9}, {kDeny, "EVERYONE@", 64, 0x20}},
       {},
       {},
       "alice",
       {{kAllow, "OWNER@", 0, 0x1e0189},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120089}},
       {},
       {},
       // The owner follows first match, everyone's entry does not grant the denied bit.
       {{kAllow, "OWNER@", 0, 0x1e01a9}, {kAllow, "EVERYONE@", 64, 0x120089}}},
      {"inheritance flags pick the kinds; pseudo principals pass through between them",
       {{kAllow, "EVERYONE@ANONYMOUS", 0, 0x1},
        {kAllow, "GROUP@", 64 | 8, 0x1200a9},  // inherit-only: default kind alone
        {kAllow, "EVERYONE@", 64 | 4, 0x1200a9},  // no-propagate alone: access kind alone
        {kAllow, "OWNER@", 3, 0x1e01bf}},  // both kinds
       {},
       {},
       "alice",
       {{kAllow, "OWNER@", 0, 0x1e01bf},
        {kAllow, "GROUP@", 64, 0x1200a9},
        {kAllow, "EVERYONE@", 64, 0x1200a9},
        {kAllow, "EVERYONE@ANONYMOUS", 0, 0x1},
        {kAllow, "OWNER@", 11, 0x1e01bf},
        {kAllow, "GROUP@", 75, 0x1200a9}},
       {},
       {},
       {{kAllow, "OWNER@", 0, 0x1e01bf},
        {kAllow, "EVERYONE@", 64, 0x1200a9},
        {kAllow, "EVERYONE@ANONYMOUS", 0, 0x1},
        {kAllow, "OWNER@", 11, 0x1e01bf},
        {kAllow, "GROUP@", 75, 0x1200a9}}},
      {"group allows come first, then the group denies in byte-wise name order",
       {{kDeny, "GROUP@", 64, 0x16},
        {kAllow, "GROUP@", 64, 0x120089},
        {kDeny, "zeta", 64, 0x9},
        {kDeny, "beta", 64, 0x20},
        {kAllow, "EVERYONE@", 64, 0x1200bf}},
       {},
       {},
       "alice",
       {{kAllow, "OWNER@", 0, 0x1e01bf},
        {kAllow, "GROUP@", 64, 0x1200a9},
        {kAllow, "beta", 64, 0x12009f},
        {kAllow, "zeta", 64, 0x1200b6},
        {kDeny, "GROUP@", 64, 0x16},
        {kDeny, "beta", 64, 0x20},
        {kDeny, "zeta", 64, 0x9},
        {kAllow, "EVERYONE@", 64, 0x1200bf}},
       0x1200bf,
       {},
       {{kDeny, "OWNER@", 0, 0x16},
        {kAllow, "OWNER@", 0, 0x1e01a9},
        {kAllow, "beta", 64, 0x12009f},
        {kAllow, "zeta", 64, 0x1200b6},
        {kDeny, "beta", 64, 0x20},
        {kDeny, "zeta", 64, 0x9},
        {kAllow, "EVERYONE@", 64, 0x1200bf}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Acl in = MakeAcl(c.in, c.in_access_mask, c.in_default_mask);

    Acl normalized;
    normalized.add_entries()->set_principal("kept");  // appended to, not cleared
    NormalizeAclWithOwner(&normalized, in, c.owner);
    ASSERT_GE(normalized.entries_size(), 1);
    EXPECT_EQ(normalized.entries(0).principal(), "kept");
    EXPECT_EQ(testing::AcesOf(normalized, 1), c.normalized);
    // Presence is compared apart from the value, because an absent field reads as its default and
    // could pass for a stored mask.
    EXPECT_EQ(normalized.has_posix_access_mask(), c.normalized_access_mask.has_value());
    if (c.normalized_access_mask) {
      EXPECT_EQ(static_cast<uint32_t>(normalized.posix_access_mask()),
                *c.normalized_access_mask);
    }
    EXPECT_EQ(normalized.has_posix_default_mask(), c.normalized_default_mask.has_value());
    if (c.normalized_default_mask) {
      EXPECT_EQ(static_cast<uint32_t>(normalized.posix_default_mask()),
                *c.normalized_default_mask);
    }

    Acl masked;
    ApplyAclMasksWithOwner(&masked, in, c.owner);
    EXPECT_EQ(testing::AcesOf(masked), c.masked);
    EXPECT_FALSE(masked.has_posix_access_mask());
    EXPECT_FALSE(masked.has_posix_default_mask());
  }
}

// What a class of users is granted by first match over the entries it matches; the
// always-allowed bits are granted whatever the entries say.
uint32_t Granted(const std::vector<Ace>& entries, const std::vector<std::string>& matches) {
  // Bits granted so far, and below them the bits that some matching entry has already settled
  // either way.
  uint32_t allowed = 0;
  uint32_t decided = 0;
  for (const Ace& e : entries) {
    if (e.flags != 0 && e.flags != 64) continue;  // inheritable only
    bool match = false;
    for (const std::string& m : matches) match = match || e.principal == m;
    if (!match) continue;
    // Must run before decided is updated, or an entry's own bits would count as settled and no
    // allow would grant anything. For mode 0604 the group first meets a deny of 0x9, so the 0x9 in
    // the EVERYONE@ entry comes too late.
    if (e.type == kAllow) allowed |= e.permissions & ~decided;
    decided |= e.permissions;
  }
  return (allowed | kAlwaysAllowedMask) & kAllPermissionsMask;
}

TEST(AclOwnerCanonicalizerTest, AclsOfModesKeepWhatEachClassIsGranted) {
  // Both types are run because write needs one more bit, 0x40, on a directory.
  for (uint32_t type : {0100000u, 040000u}) {
    const bool is_directory = type == 040000u;
    for (uint32_t perms = 0; perms <= 0777; ++perms) {
      const uint32_t mode = type | perms;
      SCOPED_TRACE(::testing::Message() << std::oct << mode);
      Acl in;
      ModeToAcl(mode, &in);
      Acl out;
      NormalizeAclWithOwner(&out, in, "alice");
      const std::vector<Ace> after = testing::AcesOf(out);
      // Already canonical: only an everyone entry granting nothing but the always-allowed
      // bits goes, and that one grants nothing the evaluation below does not add anyway.
      std::vector<Ace> expected;
      for (const Ace& e : testing::AcesOf(in)) {
        if (e.principal != "EVERYONE@" || e.permissions != kAlwaysAllowedMask) {
          expected.push_back(e);
        }
      }
      EXPECT_EQ(after, expected);
      // The owner is matched by EVERYONE@ too, which is why mode 0007 has to carry a deny for
      // OWNER@: without it the owner would get perm 7 instead of 0.
      const uint32_t owner = Granted(after, {"OWNER@", "EVERYONE@"});
      EXPECT_EQ(MaskToPosixPerm(owner, is_directory), (perms >> 6) & 7);
      // Even with perm 0 the owner keeps the owner-only bits, so they must not fall under a deny.
      EXPECT_EQ(owner & kOwnerOnlyMask, kOwnerOnlyMask);
      EXPECT_EQ(MaskToPosixPerm(Granted(after, {"GROUP@", "EVERYONE@"}), is_directory),
                (perms >> 3) & 7);
      EXPECT_EQ(MaskToPosixPerm(Granted(after, {"EVERYONE@"}), is_directory), perms & 7);
      // The ACL of a mode names no user or group, so there is nothing for a mask to limit.
      EXPECT_FALSE(out.has_posix_access_mask());
      EXPECT_FALSE(out.has_posix_default_mask());
    }
  }
}

}  // namespace acl_owner_canonicalizer_test
}  // namespace kelvane
