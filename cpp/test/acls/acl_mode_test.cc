#include "acls/acl_mode.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acls/acl_model.h"
#include "acls/acl_test_support.h"

namespace kelvane {
namespace acl_mode_test {

using Acl = pbrpc::AccessControlList;

using testing::Ace;
using testing::kAllow;
using testing::kDeny;

Acl MakeAcl(const std::vector<Ace>& aces, std::optional<uint32_t> access_mask) {
  Acl acl = testing::MakeAcl(aces);
  if (access_mask) acl.set_posix_access_mask(static_cast<int32_t>(*access_mask));
  acl.set_posix_default_mask(0x120089);  // never touched by these operations
  return acl;
}

std::optional<uint32_t> AccessMaskOf(const Acl& acl) {
  if (!acl.has_posix_access_mask()) return std::nullopt;
  return static_cast<uint32_t>(acl.posix_access_mask());
}

TEST(AclModeTest, ApplyModeToAclRewritesTheSpecialEntriesAndKeepsTheOthers) {
  const struct {
    const char* name;
    uint32_t mode;
    std::vector<Ace> input;
    std::optional<uint32_t> input_mask;
    std::vector<Ace> expected;
    std::optional<uint32_t> expected_mask;
  } kCases[] = {
      {"owner loses execute, a named user widens the mask",
       0100640,
       {{kAllow, "OWNER@", 0, 0x1e01bf},
        {kAllow, "u", 0, 0x1200bf},
        {kAllow, "GROUP@", 0, 0x1200bf},
        {kAllow, "EVERYONE@", 0, 0x120089}},
       std::nullopt,
       {{kDeny, "OWNER@", 0, 0x20},
        {kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "u", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120080}},
       0x1200bf},
      // Access denials go, also of named and pseudo principals; the mask goes with the last
      // named entry; inherit-only entries, ALLOW or DENY, move behind everything.
      {"denials dropped, pseudo and inherit-only entries kept",
       0100644,
       {{kDeny, "OWNER@", 0, 0x20},
        {kAllow, "EVERYONE@ANONYMOUS", 64, 0x120089},
        {kDeny, "bob", 0, 0x6},
        {kAllow, "OWNER@", 0, 0x1e019f},
        {kDeny, "EVERYONE@ANONYMOUS", 64, 0x2},
        {kAllow, "OWNER@", 11, 0x1e01ff},
        {kAllow, "GROUP@", 64, 0x120089},
        {kDeny, "GROUP@", 75, 0x20},
        {kAllow, "EVERYONE@", 64, 0x120089}},
       0x1200bf,
       {{kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120089},
        {kAllow, "EVERYONE@ANONYMOUS", 64, 0x120089},
        {kAllow, "OWNER@", 11, 0x1e01ff},
        {kDeny, "GROUP@", 75, 0x20}},
       std::nullopt},
      // DELETE is not the mode's to govern and stays with the owner and everyone; named
      // entries are then denied what everyone gets beyond them, named groups after all of
      // the group class's ALLOW entries.
      {"directory with named entries and bits beyond the mode",
       040750,
       {{kAllow, "OWNER@", 0, 0x1f01ff},
        {kAllow, "staff", 64, 0x1200a9},
        {kAllow, "alice", 0, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x1300a9}},
       std::nullopt,
       {{kAllow, "OWNER@", 0, 0x1f01ff},
        {kDeny, "alice", 0, 0x10020},
        {kAllow, "alice", 0, 0x120089},
        {kAllow, "GROUP@", 64, 0x1200a9},
        {kAllow, "staff", 64, 0x1200a9},
        {kDeny, "GROUP@", 64, 0x10000},
        {kDeny, "staff", 64, 0x10000},
        {kAllow, "EVERYONE@", 64, 0x130080}},
       0x1200a9},
      // A regular file's mode does not govern DELETE_CHILD: a file keeps it, a directory not.
      {"file keeps delete-child",
       0100000,
       {{kAllow, "EVERYONE@", 64, 0x1200c0}},
       std::nullopt,
       {{kDeny, "OWNER@", 0, 0x40},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "GROUP@", 64, 0x120080},
        {kDeny, "GROUP@", 64, 0x40},
        {kAllow, "EVERYONE@", 64, 0x1200c0}},
       std::nullopt},
      {"directory drops delete-child",
       040000,
       {{kAllow, "EVERYONE@", 64, 0x1200c0}},
       std::nullopt,
       {{kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "EVERYONE@", 64, 0x120080}},
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Acl acl = MakeAcl(c.input, c.input_mask);
    ApplyModeToAcl(c.mode, &acl);
    EXPECT_EQ(testing::AcesOf(acl), c.expected);
    EXPECT_EQ(AccessMaskOf(acl), c.expected_mask);
    EXPECT_EQ(acl.posix_default_mask(), 0x120089);
  }
}

enum class Requester { kOwner, kGroupMember, kOther };

// What an ACL of special principals grants one requester (the owner outside the owning
// group, a member of it, anybody else): the first entry that matches decides each bit.
uint32_t Granted(const Acl& acl, Requester who) {
  uint32_t allowed = 0;
  uint32_t decided = 0;
  for (const auto& entry : acl.entries()) {
    if (entry.flags() & Acl::INHERIT_ONLY) continue;
    const std::string& principal = entry.principal();
    const bool matches = principal == "EVERYONE@" ||
                         (principal == "OWNER@" && who == Requester::kOwner) ||
                         (principal == "GROUP@" && who == Requester::kGroupMember);
    if (!matches) continue;
    const uint32_t bits = static_cast<uint32_t>(entry.permissions()) & ~decided;
    if (entry.type() == kAllow) allowed |= bits;
    decided |= bits;
  }
  return allowed;
}

TEST(AclModeTest, ApplyModeToAclOfAModesAclMeansThatMode) {
  const uint32_t kModes[] = {0100000, 0100644, 0100604, 0100640, 0100755, 0100070, 0100007,
                             0104751, 0100467, 040000,  040755,  040007,  040570,  041777};
  for (uint32_t mode : kModes) {
    SCOPED_TRACE(::testing::Message() << "mode " << std::oct << mode);
    Acl expected;
    ModeToAcl(mode, &expected);

    // Over the mode's own ACL nothing changes.
    Acl acl;
    ModeToAcl(mode, &acl);
    ApplyModeToAcl(mode, &acl);
    EXPECT_EQ(testing::AcesOf(acl), testing::AcesOf(expected));
    EXPECT_FALSE(acl.has_posix_access_mask());

    // Over another mode's ACL of the same file type, each class gets what the new mode gives.
    for (uint32_t previous : kModes) {
      if ((previous & 0xf000) != (mode & 0xf000)) continue;
      SCOPED_TRACE(::testing::Message() << "over the ACL of " << std::oct << previous);
      Acl changed;
      ModeToAcl(previous, &changed);
      ApplyModeToAcl(mode, &changed);
      for (Requester who : {Requester::kOwner, Requester::kGroupMember, Requester::kOther}) {
        EXPECT_EQ(Granted(changed, who), Granted(expected, who))
            << "requester " << static_cast<int>(who);
      }
    }
  }
}

TEST(AclModeTest, MaskNamedEntriesKeepsTheNamedEntriesUnderTheMask) {
  const struct {
    const char* name;
    std::vector<Ace> input;
    std::optional<uint32_t> mask;
    std::vector<Ace> expected;
  } kCases[] = {
      {"stored mask cuts a named user, special principals left out",
       {{kAllow, "OWNER@", 0, 0x1e01bf},
        {kAllow, "u", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120089},
        {kDeny, "GROUP@", 64, 0x36},
        {kAllow, "EVERYONE@", 64, 0x120089}},
       0x120089,
       {{kAllow, "u", 0, 0x120089}}},
      // Without a stored mask only bits outside the message's are cut. The owning group
      // counts as its POSIX triple (READ without READ_NAMED_ATTRS is no read), and a named
      // user is denied what the group class has beyond it.
      {"no stored mask",
       {{kAllow, "OWNER@", 0, 0x1e01ff},
        {kAllow, "u", 0, 0x120080},
        {kDeny, "w", 0, 0x2},
        {kAllow, "GROUP@", 64, 0x1200b7},
        {kAllow, "g", 64, 0x320080},
        {kAllow, "EVERYONE@", 64, 0x1200ff}},
       std::nullopt,
       {{kDeny, "u", 0, 0x36}, {kAllow, "u", 0, 0x120080}, {kAllow, "g", 64, 0x120080}}},
      // The stored mask gains the always-allowed bits. Access-and-inheritable entries split
      // into a masked access copy and an unmasked inherit-only copy; inherit-only entries of
      // the special principals and DENY entries go; NO_PROPAGATE_INHERIT alone goes.
      {"inheritance flags",
       {{kAllow, "OWNER@", 11, 0x1e01ff},
        {kAllow, "u1", 11, 0x1200a9},
        {kAllow, "EVERYONE@ANONYMOUS", 64, 0x120089},
        {kAllow, "u2", 3, 0x1200bf},
        {kAllow, "g", 65, 0x1200bf},
        {kAllow, "u3", 4, 0x1200bf},
        {kAllow, "g3", 68, 0x1200bf},
        {kDeny, "u4", 11, 0x2},
        {kAllow, "GROUP@", 75, 0x1200bf},
        {kAllow, "u5", 0, 0x120089}},
       0x9,
       {{kAllow, "u2", 0, 0x120089},
        {kAllow, "u5", 0, 0x120089},
        {kAllow, "g", 64, 0x120089},
        {kAllow, "EVERYONE@ANONYMOUS", 64, 0x120089},
        {kAllow, "u1", 11, 0x1200a9},
        {kAllow, "u2", 11, 0x1200bf},
        {kAllow, "g", 73, 0x1200bf}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Acl acl = MakeAcl(c.input, c.mask);
    MaskNamedEntries(&acl);
    EXPECT_EQ(testing::AcesOf(acl), c.expected);
    EXPECT_EQ(AccessMaskOf(acl), c.mask);
    EXPECT_EQ(acl.posix_default_mask(), 0x120089);
  }
}

TEST(AclModeTest, RemoveSpecialAllowEntriesKeepsEverythingElseInOrder) {
  Acl acl = MakeAcl({{kDeny, "OWNER@", 0, 0x20},
                     {kAllow, "OWNER@", 0, 0x1e019f},
                     {kAllow, "u", 0, 0x1200bf},
                     {kDeny, "GROUP@", 64, 0x16},
                     {kAllow, "GROUP@", 64, 0x120089},
                     {kAllow, "EVERYONE@ANONYMOUS", 64, 0x120089},
                     {kAllow, "EVERYONE@", 64, 0x120089},
                     {kAllow, "OWNER@", 11, 0x1e01ff},
                     {kDeny, "EVERYONE@", 11, 0x2}},
                    0x1200bf);
  RemoveSpecialAllowEntries(&acl);
  const std::vector<Ace> expected = {{kDeny, "OWNER@", 0, 0x20},
                                     {kAllow, "u", 0, 0x1200bf},
                                     {kDeny, "GROUP@", 64, 0x16},
                                     {kAllow, "EVERYONE@ANONYMOUS", 64, 0x120089},
                                     {kDeny, "EVERYONE@", 11, 0x2}};
  EXPECT_EQ(testing::AcesOf(acl), expected);
  EXPECT_EQ(AccessMaskOf(acl), 0x1200bfu);
  EXPECT_EQ(acl.posix_default_mask(), 0x120089);
}

TEST(AclModeTest, ApplyAclMaskToModeSetsTheGroupBitsFromTheStoredMask) {
  const struct {
    uint32_t mode;
    std::optional<uint32_t> mask;
    uint32_t expected;
  } kCases[] = {
      {0100600, 0x1200bf, 0100670},
      {0100600, std::nullopt, 0100600},
      {0100675, std::nullopt, 0100675},
      // A directory's write needs DELETE_CHILD too.
      {040600, 0x1200bf, 040650},
      {040600, 0x1200ff, 040670},
      // Bits the mask lacks are cleared; READ without READ_NAMED_ATTRS is no read; the other
      // bits of the mode stay.
      {0104775, 0x120080, 0104705},
      {0102640, 0x120021, 0102610},
      {0100000, 0xffffffff, 0100070},
  };
  for (const auto& c : kCases) {
    Acl acl = MakeAcl({{kAllow, "u", 0, 0x1200bf}}, c.mask);
    EXPECT_EQ(ApplyAclMaskToMode(c.mode, acl), c.expected)
        << std::oct << c.mode << " mask " << std::hex << c.mask.value_or(0);
  }
}

}  // namespace acl_mode_test
}  // namespace kelvane
