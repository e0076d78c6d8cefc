/*
 * Pins down how file modes and permission triples turn into ACL entries and masks, and which
 * extended attribute names count as ACLs. The first test compares the complete entry list for
 * chosen modes, the second takes the masks of all eight triples there and back, for files and for
 * directories. The entry lists depend on the masks: read is 0x9, execute 0x20 and write 0x16, or
 * 0x56 on a directory, each on top of the always-allowed 0x120080.
 */
#include "acls/acl_model.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acls/acl_test_support.h"

namespace kelvane {
namespace acl_model_test {

using testing::Ace;
using testing::kAllow;
using testing::kDeny;

TEST(AclModelTest, ModeToAclGivesTheEntriesOfTheMode) {
  const struct {
    uint32_t mode;
    std::vector<Ace> entries;
  } kCases[] = {
      {0100644,
       {{kAllow, "OWNER@", 0, 0x1e019f}, {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120089}}},
      // The group is denied what everyone may: POSIX classes exclude, NFSv4 entries add up.
      {0100604,
       {{kAllow, "OWNER@", 0, 0x1e019f}, {kAllow, "GROUP@", 64, 0x120080},
        {kDeny, "GROUP@", 64, 0x9}, {kAllow, "EVERYONE@", 64, 0x120089}}},
      {040007,
       {{kDeny, "OWNER@", 0, 0x7f}, {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "GROUP@", 64, 0x120080}, {kDeny, "GROUP@", 64, 0x7f},
        {kAllow, "EVERYONE@", 64, 0x1200ff}}},
      // DELETE_CHILD only with write on a directory.
      {040755,
       {{kAllow, "OWNER@", 0, 0x1e01ff}, {kAllow, "GROUP@", 64, 0x1200a9},
        {kAllow, "EVERYONE@", 64, 0x1200a9}}},
      // The always-allowed bits survive a mode without permissions.
      {0100000,
       {{kAllow, "OWNER@", 0, 0x1e0180}, {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "EVERYONE@", 64, 0x120080}}},
  };
  for (const auto& c : kCases) {
    // The leading :: is needed, as plain testing means kelvane::testing in here.
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode);
    pbrpc::AccessControlList acl;
    acl.add_entries()->set_principal("kept");  // appended to, not cleared
    ModeToAcl(c.mode, &acl);
    ASSERT_GE(acl.entries_size(), 1);
    EXPECT_EQ(acl.entries(0).principal(), "kept");
    // Starts at index 1 because the first entry has a principal alone, and AcesOf fails the test
    // for an entry that lacks a field.
    EXPECT_EQ(testing::AcesOf(acl, 1), c.entries);
  }
}

TEST(AclModelTest, PermissionTriplesAndMasksTranslateBothWays) {
  for (bool is_directory : {false, true}) {
    for (uint16_t perm = 0; perm < 8; ++perm) {
      const uint32_t mask = PosixPermToMask(perm, is_directory);
      EXPECT_EQ(mask & kAlwaysAllowedMask, kAlwaysAllowedMask);
      EXPECT_EQ(PosixPermToDenyMask(perm, is_directory), mask & ~kAlwaysAllowedMask);
      // A file's perm 6 gives 0x12009f, denies 0x1f and has to come back as 6.
      EXPECT_EQ(MaskToPosixPerm(mask, is_directory), perm) << perm << " " << is_directory;
    }
  }
  // Partial groups grant nothing.
  EXPECT_EQ(MaskToPosixPerm(0x1, false), 0);                 // READ without READ_NAMED_ATTRS
  EXPECT_EQ(MaskToPosixPerm(0x16, true), 0);                 // write without DELETE_CHILD
  EXPECT_EQ(MaskToPosixPerm(0x16, false), 2);
}

// The false cases include a shortened, an extended and a prefixed form of a real name, so neither
// a prefix nor a substring comparison would pass.
TEST(AclModelTest, AclAttributeNamesMatchExactly) {
  const struct {
    const char* name;
    bool is_acl;
  } kCases[] = {{"system.nfs4_acl", true},           {"system.posix_acl_access", true},
                {"system.posix_acl_default", true},  {"system.posix_acl", false},
                {"system.nfs4_acl.x", false},        {"user.system.nfs4_acl", false},
                {"", false}};
  for (const auto& c : kCases) EXPECT_EQ(IsAclXattrName(c.name), c.is_acl) << c.name;
}

}  // namespace acl_model_test
}  // namespace kelvane
