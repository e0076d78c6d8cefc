/*
 * Checks the byte form of POSIX ACLs at three levels: a set of tag bits, a single entry and a
 * whole ACL. An ACL gathers entries through AddEntry, then writes a 4-byte header and 8 bytes per
 * entry: tag, perm and id, little endian. SerializedSize has to be asked first, since Serialize
 * gets only a pointer and relies on the buffer being that large.
 */
#include "acls/posix_acl_blob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "acls/posix_acl_test_support.h"

namespace kelvane {
namespace posix_acl_blob_test {

using testing::MakeBlob;
using testing::ToHex;

// Complete means that owner (1), owning group (4) and others (32) are all present; minimal means
// that nothing else is. 1 | 4 | 16 | 32 is complete but not minimal, because of the mask bit.
TEST(PosixAclBlobTest, TagSetTellsCompleteFromMinimal) {
  const struct {
    uint16_t bits;
    bool complete;
    bool minimal;
  } kCases[] = {
      {0, false, false},
      {1 | 4, false, false},
      {1 | 4 | 32, true, true},
      {1 | 4 | 16 | 32, true, false},
      {1 | 2 | 4 | 32, true, false},
      {2 | 16, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bits);
    PosixAclTagSet tags;
    tags.Add(c.bits);
    EXPECT_EQ(tags.IsComplete(), c.complete);
    EXPECT_EQ(tags.IsMinimal(), c.minimal);
    EXPECT_EQ(tags.IsEmpty(), c.bits == 0);
  }
  PosixAclTagSet tags;
  tags.Add(kPosixAclMaskTag);
  EXPECT_TRUE(tags.HasMask());
  EXPECT_FALSE(tags.HasOwner());
  tags.Clear();
  EXPECT_TRUE(tags.IsEmpty());
}

// Entries are written in the kernel's order whatever the order they were added in: owner,
// named users by uid, owning group, named groups by gid, mask, others.
TEST(PosixAclBlobTest, SerializesInTheKernelsOrder) {
  PosixAcl acl;
  acl.AddEntry(kPosixAclOtherTag, 4, kPosixAclNoId);
  acl.AddEntry(kPosixAclGroupTag, 5, 30);
  acl.AddEntry(kPosixAclUserTag, 7, 1001);
  acl.AddEntry(kPosixAclMaskTag, 7, kPosixAclNoId);
  acl.AddEntry(kPosixAclGroupTag, 1, 20);
  acl.AddEntry(kPosixAclUserTag, 6, 1000);
  acl.AddEntry(kPosixAclOwningGroupTag, 4, kPosixAclNoId);
  acl.AddEntry(kPosixAclOwnerTag, 6, kPosixAclNoId);
  acl.AddEntry(kPosixAclUserTag, 2, 1001);  // overwrites
  acl.AddEntry(kPosixAclOwnerTag, 7, kPosixAclNoId);  // overwrites

  // Ten calls leave eight entries, as two of them replace an earlier one: 4 + 8 * 8 = 68 bytes.
  ASSERT_EQ(acl.SerializedSize(), 4u + 8 * 8);
  std::vector<uint8_t> blob(acl.SerializedSize());
  acl.Serialize(blob.data());
  EXPECT_EQ(blob, MakeBlob({{1, 7, kPosixAclNoId},
                            {2, 6, 1000},
                            {2, 2, 1001},
                            {4, 4, kPosixAclNoId},
                            {8, 1, 20},
                            {8, 5, 30},
                            {16, 7, kPosixAclNoId},
                            {32, 4, kPosixAclNoId}}));
}

TEST(PosixAclBlobTest, BaseEntriesAreAlwaysWrittenAndTheMaskOnlyWhenAdded) {
  PosixAcl empty;
  EXPECT_TRUE(empty.present().IsEmpty());
  // The header and three base entries with perm 0: 4 + 3 * 8 = 28.
  ASSERT_EQ(empty.SerializedSize(), 28u);
  std::vector<uint8_t> blob(28);
  empty.Serialize(blob.data());
  EXPECT_EQ(ToHex(blob),
            "02000000"
            "01000000ffffffff"
            "04000000ffffffff"
            "20000000ffffffff");

  PosixAcl unknown;
  unknown.AddEntry(64, 7, 5);  // joins present, writes nothing
  EXPECT_EQ(unknown.present().bits(), 64);
  EXPECT_EQ(unknown.SerializedSize(), 28u);
}

TEST(PosixAclBlobTest, EntryWritesItselfLittleEndianAtItsPosition) {
  // Base tags resolve no name.
  const PosixAclEntry entry(kPosixAclMaskTag, 0x0506, 0x01020304);
  EXPECT_EQ(entry.tag(), kPosixAclMaskTag);
  EXPECT_EQ(entry.perm(), 0x0506);
  EXPECT_EQ(entry.id(), 0x01020304u);
  EXPECT_TRUE(entry.name().empty());
  std::vector<uint8_t> buffer(12, 0xee);
  // The position is a byte offset: two filler bytes stay in front, the entry takes the next 8 and
  // two stay behind. Perm 0x0506 comes out as 06 05.
  entry.WriteTo(buffer.data(), 2);
  EXPECT_EQ(ToHex(buffer), "eeee1000060504030201eeee");
}

}  // namespace posix_acl_blob_test
}  // namespace kelvane
