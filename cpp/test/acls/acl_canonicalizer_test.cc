/*
 * Feeds access lists through AclCanonicalizer and checks the entries and mask fields that come
 * out. Each test goes through Canonicalize, which uses a new canonicalizer and a new output list
 * per call, so no state passes between cases. The expected lists hold the access entries first,
 * then the pseudo-principals, then the default entries, and comparing vectors of Ace makes a
 * change of order fail as well. The inputs are lists made from modes, hand-written rows, single
 * entries with varied inheritance flags, and the canonicalizer's own output.
 */
#include "acls/acl_canonicalizer.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acls/acl_model.h"
#include "acls/acl_test_support.h"

namespace kelvane {
namespace acl_canonicalizer_test {

using testing::Ace;
using testing::kAllow;
using testing::kDeny;
using testing::MakeAcl;

// An empty field means different things by use: as input, no mask is handed to the canonicalizer;
// as expectation, the output must not have that mask field at all.
struct Masks {
  std::optional<uint32_t> access;
  std::optional<uint32_t> default_kind;
};

pbrpc::AccessControlList Canonicalize(const pbrpc::AccessControlList& in, bool is_directory,
                                      bool set_masks = true, Masks masks = {}) {
  // Masks are set before the first entry is added, and entries go in list order. Only the entries
  // are read from the input: mask fields stored in it are ignored, so a caller who wants a mask
  // applied must pass it in masks.
  AclCanonicalizer canonicalizer(is_directory);
  if (masks.access) canonicalizer.SetAccessMask(*masks.access);
  if (masks.default_kind) canonicalizer.SetDefaultMask(*masks.default_kind);
  for (const auto& entry : in.entries()) canonicalizer.Add(entry);
  pbrpc::AccessControlList out;
  canonicalizer.AppendTo(&out, set_masks);
  return out;
}

TEST(AclCanonicalizerTest, AclsOfModesComeOutUnchanged) {
  for (uint32_t mode : {0100644u, 0100640u, 0100600u, 0100000u, 0100777u, 0100604u, 0100070u,
                        0100007u, 0100461u, 040755u, 040700u, 040007u, 040000u, 040777u,
                        040570u, 040123u}) {
    SCOPED_TRACE(::testing::Message() << "mode " << std::oct << mode);
    pbrpc::AccessControlList in;
    ModeToAcl(mode, &in);
    // The file type sits in the top four bits of the 16-bit mode: 040755 is 0x41ed, which gives
    // 0x4000, a directory; 0100644 is 0x81a4, which gives 0x8000, a regular file.
    const pbrpc::AccessControlList out = Canonicalize(in, (mode & 0xf000) == 0x4000);
    EXPECT_EQ(testing::AcesOf(out), testing::AcesOf(in));
    EXPECT_FALSE(out.has_posix_access_mask());
    EXPECT_FALSE(out.has_posix_default_mask());
  }
}

struct Case {
  const char* name;
  bool is_directory;
  std::vector<Ace> in;
  Masks set_up;
  std::vector<Ace> out;
  Masks expected_masks;
  // Last and with a default so that rows can leave it out; one row passes false and expects the
  // same entries without the mask field.
  bool set_masks = true;
};

// The result when nothing is granted: the three special entries still appear, with the bits that
// remain without read, write or execute. Grants come on top: 0x29 turns 0x120080 into 0x1200a9 and
// the owner's 0x1e0180 into 0x1e01a9.
const std::vector<Ace> kBaseAccess = {{kAllow, "OWNER@", 0, 0x1e0180},
                                      {kAllow, "GROUP@", 64, 0x120080},
                                      {kAllow, "EVERYONE@", 64, 0x120080}};

std::vector<Ace> BaseAccessAnd(std::vector<Ace> more) {
  std::vector<Ace> all = kBaseAccess;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Denies make up for entries further down that grant more. In the lone named user row, bob's
// 0x1200bf has 0x3f beyond the owner's 0x1e0180, so the owner is denied 0x3f first. With mask
// 0x120089 and everyone at 0x1200bf, the group class is denied the difference, 0x36. In the named
// groups row the input denies add up to 0x16 | 0x9 | 0x20 = 0x3f; the owner, GROUP@ and both named
// groups lose all of it, and the access mask is the 0x120080 left to the group class.
std::vector<Case> Cases() {
  // Flags add up from 1 (files inherit), 2 (directories inherit), 8 (inherit only) and 64 (group).
  // So 11 is 1 + 2 + 8, and EVERYONE@ comes out with 75, which is 11 + 64, while the user bob
  // keeps 11.
  return {
      {"empty file", false, {}, {}, kBaseAccess, {}},
      {"empty directory: no default entries", true, {}, {}, kBaseAccess, {}},
      {"lone named user: owner denied what bob has beyond it",
       false,
       {{kAllow, "bob", 0, 0x1200bf}},
       {},
       {{kDeny, "OWNER@", 0, 0x3f},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "bob", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "EVERYONE@", 64, 0x120080}},
       {0x1200bf, {}}},
      {"lone named user without set_masks leaves the mask fields alone",
       false,
       {{kAllow, "bob", 0, 0x1200bf}},
       {},
       {{kDeny, "OWNER@", 0, 0x3f},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "bob", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "EVERYONE@", 64, 0x120080}},
       {},
       false},
      {"mask limits the shown named user",
       false,
       {{kDeny, "OWNER@", 0, 0x20},
        {kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "u", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120089}},
       {0x120089, {}},
       {{kDeny, "OWNER@", 0, 0x20},
        {kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "u", 0, 0x120089},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120089}},
       {0x120089, {}}},
      {"mask denies the group class what everyone has beyond it",
       false,
       {{kAllow, "bob", 0, 0x1200bf}, {kAllow, "EVERYONE@", 64, 0x1200bf}},
       {0x120089, {}},
       {{kAllow, "OWNER@", 0, 0x1e01bf},
        {kDeny, "bob", 0, 0x36},
        {kAllow, "bob", 0, 0x120089},
        {kAllow, "GROUP@", 64, 0x120089},
        {kDeny, "GROUP@", 64, 0x36},
        {kAllow, "EVERYONE@", 64, 0x1200bf}},
       {0x120089, {}}},
      {"inheritable everyone on a directory goes to the default kind",
       true,
       {{kAllow, "EVERYONE@", 11, 0x1200a9}},
       {},
       BaseAccessAnd({{kAllow, "EVERYONE@", 75, 0x1200a9}}),
       {}},
      {"inheritable everyone on a file disappears",
       false,
       {{kAllow, "EVERYONE@", 11, 0x1200a9}},
       {},
       kBaseAccess,
       {}},
      {"INHERIT_ONLY alone is dropped", true, {{kAllow, "EVERYONE@", 8, 0x1200a9}}, {},
       kBaseAccess, {}},
      {"FILE_INHERIT alone on a directory lands in both kinds",
       true,
       {{kAllow, "EVERYONE@", 1, 0x1200a9}},
       {},
       {{kAllow, "OWNER@", 0, 0x1e01a9},
        {kAllow, "GROUP@", 64, 0x1200a9},
        {kAllow, "EVERYONE@", 64, 0x1200a9},
        {kAllow, "EVERYONE@", 75, 0x1200a9}},
       {}},
      {"FILE_INHERIT alone on a file keeps the access part",
       false,
       {{kAllow, "EVERYONE@", 1, 0x1200a9}},
       {},
       {{kAllow, "OWNER@", 0, 0x1e01a9},
        {kAllow, "GROUP@", 64, 0x1200a9},
        {kAllow, "EVERYONE@", 64, 0x1200a9}},
       {}},
      {"pseudo-principals pass through after the access entries, in input order",
       true,
       {{kAllow, "EVERYONE@ANONYMOUS", 11, 0x1},
        {kAllow, "EVERYONE@", 11, 0x1200a9},
        {kDeny, "EVERYONE@ANONYMOUS", 0, 0x100},
        {kAllow, "OWNER@", 0, 0x1e01ff}},
       {},
       {{kAllow, "OWNER@", 0, 0x1e01ff},
        {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "EVERYONE@", 64, 0x120080},
        {kAllow, "EVERYONE@ANONYMOUS", 11, 0x1},
        {kDeny, "EVERYONE@ANONYMOUS", 0, 0x100},
        {kAllow, "EVERYONE@", 75, 0x1200a9}},
       {}},
      {"pseudo-principals pass through on a file too",
       false,
       {{kAllow, "EVERYONE@ANONYMOUS", 11, 0x1}},
       {},
       BaseAccessAnd({{kAllow, "EVERYONE@ANONYMOUS", 11, 0x1}}),
       {}},
      // Byte-wise order puts "Zeta" before "alpha"; all group allows come before any group
      // deny.
      {"named groups: allows, then the owning group's deny, then theirs in name order",
       false,
       {{kDeny, "alpha", 64, 0x16},
        {kDeny, "Zeta", 64, 0x9},
        {kDeny, "GROUP@", 64, 0x20},
        {kAllow, "EVERYONE@", 64, 0x1200bf}},
       {},
       {{kDeny, "OWNER@", 0, 0x3f},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "Zeta", 64, 0x120080},
        {kAllow, "alpha", 64, 0x120080},
        {kDeny, "GROUP@", 64, 0x3f},
        {kDeny, "Zeta", 64, 0x3f},
        {kDeny, "alpha", 64, 0x3f},
        {kAllow, "EVERYONE@", 64, 0x1200bf}},
       {0x120080, {}}},
      {"a default named user sets only the default mask",
       true,
       {{kAllow, "bob", 11, 0x1200bf}},
       {},
       BaseAccessAnd({{kAllow, "bob", 11, 0x1200bf}}),
       {{}, 0x1200bf}},
      {"the default mask limits only default entries",
       true,
       {{kAllow, "bob", 11, 0x1200bf}, {kAllow, "alice", 0, 0x1200bf}},
       {{}, 0x120089},
       {{kDeny, "OWNER@", 0, 0x3f},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "alice", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "EVERYONE@", 64, 0x120080},
        {kAllow, "bob", 11, 0x120089}},
       {0x1200bf, 0x120089}},
  };
}

TEST(AclCanonicalizerTest, WritesTheCanonicalShape) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const pbrpc::AccessControlList out =
        Canonicalize(MakeAcl(c.in), c.is_directory, c.set_masks, c.set_up);
    EXPECT_EQ(testing::AcesOf(out), c.out);
    // Presence is checked apart from the value, so a mask the row does not expect fails too, and
    // the expected value is read only when the optional holds one.
    EXPECT_EQ(out.has_posix_access_mask(), c.expected_masks.access.has_value());
    if (c.expected_masks.access) {
      EXPECT_EQ(static_cast<uint32_t>(out.posix_access_mask()), *c.expected_masks.access);
    }
    EXPECT_EQ(out.has_posix_default_mask(), c.expected_masks.default_kind.has_value());
    if (c.expected_masks.default_kind) {
      EXPECT_EQ(static_cast<uint32_t>(out.posix_default_mask()),
                *c.expected_masks.default_kind);
    }
  }
}

// Where one ALLOW "EVERYONE@" entry with the given flags lands on a directory.
TEST(AclCanonicalizerTest, InheritanceFlagsChooseTheKinds) {
  // Without 8 the entry counts for access: 0, 4, 16 and 64 give access alone, and 1, 2 or 3 give
  // both kinds. With 8 it needs 1 or 2 to land anywhere: 9, 10 and 11 give the default kind alone,
  // 8 and 12 give nothing. Bit 16 makes a difference in one row: 27, which is 11 + 16, is expected
  // in both kinds, while 24 still gives nothing.
  const struct {
    int32_t flags;
    bool access;
    bool default_kind;
  } kCases[] = {
      {0, true, false},   {64, true, false},  {4, true, false},   {16, true, false},
      {11, false, true},  {15, false, true},  {75, false, true},  {9, false, true},
      {10, false, true},  {3, true, true},    {1, true, true},    {2, true, true},
      {27, true, true},   {8, false, false},  {24, false, false}, {12, false, false},
  };
  constexpr uint32_t kPerm = 0x1200a9;
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags);
    const std::vector<Ace> out =
        testing::AcesOf(Canonicalize(MakeAcl({{kAllow, "EVERYONE@", c.flags, kPerm}}), true));
    // The asserts end the test before out[2] or out[3] could read past the end. Index 2 is
    // EVERYONE@, after OWNER@ and GROUP@; when the entry does not count for access it holds the
    // base value 0x120080.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[2], (Ace{kAllow, "EVERYONE@", 64, c.access ? kPerm : 0x120080}));
    if (c.default_kind) {
      ASSERT_EQ(out.size(), 4u);
      EXPECT_EQ(out[3], (Ace{kAllow, "EVERYONE@", 75, kPerm}));
    } else {
      EXPECT_EQ(out.size(), 3u);
    }
  }
}

// A deny for everyone alone leaves the default kind untouched, so it is not written.
TEST(AclCanonicalizerTest, DefaultKindWithOnlyDeniesIsNotWritten) {
  const pbrpc::AccessControlList out =
      Canonicalize(MakeAcl({{kDeny, "EVERYONE@", 11, 0x2}}), true);
  EXPECT_EQ(testing::AcesOf(out), kBaseAccess);
}

TEST(AclCanonicalizerTest, CanonicalAclsStayAsTheyAre) {
  const struct {
    const char* name;
    bool is_directory;
    std::vector<Ace> in;
  } kCases[] = {
      {"users out of order, mixed denies",
       false,
       {{kAllow, "zed", 0, 0x1200a9},
        {kDeny, "EVERYONE@", 64, 0x2},
        {kAllow, "bob", 0, 0x1200bf},
        {kDeny, "GROUP@", 64, 0x20},
        {kAllow, "EVERYONE@", 64, 0x1200bf},
        {kAllow, "OWNER@", 0, 0x9}}},
      {"groups and users in both kinds",
       true,
       {{kAllow, "staff", 64 | 3, 0x1200ff},
        {kDeny, "alice", 0, 0x56},
        {kAllow, "OWNER@", 11, 0x1e01ff},
        {kAllow, "GROUP@", 64, 0x1200a9},
        {kDeny, "wheel", 64, 0x20},
        {kAllow, "EVERYONE@", 64 | 11, 0x120089},
        {kAllow, "EVERYONE@ANONYMOUS", 0, 0x1}}},
      {"owner denied after everyone",
       false,
       {{kAllow, "EVERYONE@", 64, 0x1200bf},
        {kDeny, "OWNER@", 0, 0x16},
        {kAllow, "big", 64, 0x120089},
        {kDeny, "users", 64, 0x9}}},
      {"lone named user", false, {{kAllow, "bob", 0, 0x1200bf}}},
      {"two denied named groups",
       false,
       {{kDeny, "alpha", 64, 0x16},
        {kDeny, "Zeta", 64, 0x9},
        {kDeny, "GROUP@", 64, 0x20},
        {kAllow, "EVERYONE@", 64, 0x1200bf}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const pbrpc::AccessControlList once = Canonicalize(MakeAcl(c.in), c.is_directory);
    // The inputs need not be canonical; the first pass makes them so and the second must change
    // nothing. Canonicalize does not hand on the first result's mask fields, so the second pass
    // has to arrive at the same masks from the entries alone.
    const pbrpc::AccessControlList twice = Canonicalize(once, c.is_directory);
    EXPECT_EQ(testing::AcesOf(twice), testing::AcesOf(once));
    // An unset field reads as its default value, so presence has to be compared as well as the
    // value.
    EXPECT_EQ(twice.has_posix_access_mask(), once.has_posix_access_mask());
    EXPECT_EQ(twice.posix_access_mask(), once.posix_access_mask());
    EXPECT_EQ(twice.has_posix_default_mask(), once.has_posix_default_mask());
    EXPECT_EQ(twice.posix_default_mask(), once.posix_default_mask());
  }
}

}  // namespace acl_canonicalizer_test
}  // namespace kelvane
