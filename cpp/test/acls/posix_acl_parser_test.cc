// The POSIX ACL blob conversions on blobs and ACLs without named users or groups, which need no
// user database (those with names are in posix_acl_parser_nss_test.cc).
#include "acls/posix_acl_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "acls/acl_model.h"
#include "acls/acl_test_support.h"
#include "acls/posix_acl_blob.h"
#include "acls/posix_acl_test_support.h"
#include "acls/system_user_mapping_unix.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace posix_acl_parser_test {

using testing::Ace;
using testing::BlobEntry;
using testing::ExactBlob;
using testing::ExpectAces;
using testing::kAllow;
using testing::kDeny;
using testing::MakeAcl;
using testing::MakeBlob;
using testing::ToHex;

// Checks the conversion between binary xattr blobs and AccessControlList messages in both
// directions, with errors expected as negated errno values. Blobs are built entry by entry, parsed
// through the fixture, and the resulting entries compared by type, principal, flags and
// permissions; the producing tests go the other way and compare hex text. An ACL holds two kinds
// side by side, access entries and inherit-only default entries, each with its own optional mask,
// and the Take functions move one kind between messages. CompleteDefaultAcl fills in missing
// inheritable base entries before a default blob is produced, and the last tests chain these steps
// into whole updates and round trips.
constexpr uint32_t kNoId = kPosixAclNoId;

// Binds the credentials cache, description and domain that the tests would otherwise repeat.
// GoogleTest builds a new fixture for each test, so nothing cached in one test carries over to the
// next.
class PosixAclParserTest : public ::testing::Test {
 protected:
  // The helper picks ParseDefaultAcl or ParseAccessAcl from `kind` and hands over a heap copy of
  // exactly the blob's length, so a read past the end shows up under AddressSanitizer.
  int Parse(const std::vector<uint8_t>& bytes, int32_t kind, bool is_directory,
            pbrpc::AccessControlList* acl) {
    return testing::ParseBlob(bytes, kind, is_directory, &credentials_, acl);
  }

  // The blob of `kind` (empty on an error) and the conversion's result.
  int Produce(const pbrpc::AccessControlList& acl, int32_t kind, bool is_directory,
              std::vector<uint8_t>* blob) {
    // The helper converts into 256 bytes, room for 31 entries ((256 - 4) / 8), then cuts the
    // vector to the returned length. The description "vol:42" is what the logged failures are
    // expected to name.
    return testing::ProduceBlob(acl, kind, is_directory, &credentials_, "vol:42", "dom", blob);
  }

  CredentialsCacheUnix credentials_{false};
};

// A blob is a 4-byte version followed by 8-byte entries (tag, perm, id), so a valid length is 4 +
// 8n. Both the framing and the set of entries are checked: owner (1), owning group (4) and others
// (32) must all be present once there is any entry.
TEST_F(PosixAclParserTest, MalformedBlobsAreRefused) {
  const std::vector<BlobEntry> base = {{1, 6, kNoId}, {4, 4, kNoId}, {32, 4, kNoId}};
  // 4 + 3 * 8 + 1 = 29 bytes: three complete entries and one byte that belongs to none.
  std::vector<uint8_t> trailing = MakeBlob(base);
  trailing.push_back(0);
  // -22 is EINVAL and -95 is EOPNOTSUPP on Linux, so an unsupported version can be told apart from
  // a damaged blob. The "entry cut short" blob has 11 bytes where one entry needs 12. The "no
  // others" blob does have three entries, but its third is a mask (16), which cannot stand in for
  // a base entry.
  const struct {
    const char* what;
    std::vector<uint8_t> blob;
    int result;
  } kCases[] = {
      {"empty", {}, -22},
      {"short header", {2, 0, 0}, -22},
      {"header and part of an entry", {2, 0, 0, 0, 1}, -22},
      {"entry cut short", {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff}, -22},
      {"trailing byte", trailing, -22},
      {"version 1", MakeBlob(base, 1), -95},
      {"owner only", MakeBlob({{1, 6, kNoId}}), -22},
      {"no others", MakeBlob({{1, 6, kNoId}, {4, 4, kNoId}, {16, 7, kNoId}}), -22},
      {"no owning group", MakeBlob({{1, 6, kNoId}, {32, 4, kNoId}}), -22},
      {"no owner", MakeBlob({{4, 4, kNoId}, {32, 4, kNoId}}), -22},
      {"named user without id", MakeBlob({{1, 6, kNoId}, {2, 7, kNoId}, {4, 4, kNoId},
                                          {32, 4, kNoId}}), -22},
      {"named group without id", MakeBlob({{1, 6, kNoId}, {4, 4, kNoId}, {8, 7, kNoId},
                                           {32, 4, kNoId}}), -22},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const int32_t kind : {kAccessAclKind, kDefaultAclKind}) {
      pbrpc::AccessControlList acl;
      EXPECT_EQ(Parse(c.blob, kind, false, &acl), c.result);
      // A refused blob must leave no partial result, even where the fault comes after entries that
      // are valid by themselves, as with the missing others entry.
      EXPECT_EQ(acl.entries_size(), 0);
    }
  }
  // Named entries cannot be resolved without a user mapping.
  const ExactBlob named(MakeBlob({{1, 6, kNoId}, {2, 7, 1000}, {4, 4, kNoId}, {32, 4, kNoId}}));
  pbrpc::AccessControlList acl;
  // Calls the parser directly because the fixture's Parse always passes its own cache. The id 1000
  // is valid here, so the missing mapping is what makes the call fail.
  EXPECT_EQ(PosixAclParser::ParseAccessAcl(&acl, named.data(), named.size(), false, nullptr),
            -22);
}

// With no entries the result is 0 even for version 7, while version 1 with entries gives -95 in
// the test above. A version check placed before the test for an empty entry list would break this.
TEST_F(PosixAclParserTest, HeaderOnlyBlobSaysNothingWhateverItsVersion) {
  for (const uint32_t version : {2u, 7u}) {
    pbrpc::AccessControlList acl;
    EXPECT_EQ(Parse(MakeBlob({}, version), kAccessAclKind, false, &acl), 0);
    // A serialized size of zero is stricter than an empty entry list: it also shows that neither
    // mask was set.
    EXPECT_EQ(acl.ByteSizeLong(), 0u);
  }
}

// Permissions are a fixed base plus bits for each rwx letter. For a file, read adds 0x9, write
// 0x16 and execute 0x20, on a base of 0x120080, or 0x1e0180 for the owner. So owner perm 6 gives
// 0x1e0180 | 0x9 | 0x16 = 0x1e019f, and write on a directory adds DELETE_CHILD (0x40) as well.
TEST_F(PosixAclParserTest, BaseEntriesBecomeAllowAndDenyEntries) {
  const std::vector<BlobEntry> file644 = {{1, 6, kNoId}, {4, 4, kNoId}, {32, 4, kNoId}};
  // Flag 64 marks a group-class entry, and the default kind adds 11 (file inherit 1, directory
  // inherit 2, inherit-only 8), hence 75. In "file 461" the owner has only read, while later
  // classes grant write and execute, so it is denied 0x16 | 0x20 = 0x36. The owner's deny comes
  // before its allow, the group's after it. Masks are stored beside the entries and do not narrow
  // them: with a default mask of perm 0 the group still keeps 0x1200a9.
  const struct {
    const char* what;
    std::vector<BlobEntry> blob;
    bool is_directory;
    int32_t kind;
    std::vector<Ace> entries;
    std::optional<uint32_t> access_mask;
    std::optional<uint32_t> default_mask;
  } kCases[] = {
      {"file 644",
       file644,
       false,
       kAccessAclKind,
       {{kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120089}},
       std::nullopt,
       std::nullopt},
      {"default kind carries the inheritance flags",
       file644,
       false,
       kDefaultAclKind,
       {{kAllow, "OWNER@", 11, 0x1e019f},
        {kAllow, "GROUP@", 75, 0x120089},
        {kAllow, "EVERYONE@", 75, 0x120089}},
       std::nullopt,
       std::nullopt},
      // The owner and the group are denied what a later class grants and they lack.
      {"file 461",
       {{1, 4, kNoId}, {4, 6, kNoId}, {32, 1, kNoId}},
       false,
       kAccessAclKind,
       {{kDeny, "OWNER@", 0, 0x36},
        {kAllow, "OWNER@", 0, 0x1e0189},
        {kAllow, "GROUP@", 64, 0x12009f},
        {kDeny, "GROUP@", 64, 0x20},
        {kAllow, "EVERYONE@", 64, 0x1200a0}},
       std::nullopt,
       std::nullopt},
      {"directory 705 writes with DELETE_CHILD",
       {{1, 7, kNoId}, {4, 0, kNoId}, {32, 5, kNoId}},
       true,
       kAccessAclKind,
       {{kAllow, "OWNER@", 0, 0x1e01ff},
        {kAllow, "GROUP@", 64, 0x120080},
        {kDeny, "GROUP@", 64, 0x29},
        {kAllow, "EVERYONE@", 64, 0x1200a9}},
       std::nullopt,
       std::nullopt},
      // Unknown tags are skipped; later base and mask entries replace earlier ones.
      {"unknown tags, repeated entries and masks",
       {{3, 7, 5}, {1, 0, kNoId}, {16, 4, kNoId}, {64, 7, 9}, {4, 4, kNoId}, {0, 7, 0},
        {1, 6, kNoId}, {32, 4, kNoId}, {16, 5, kNoId}},
       false,
       kAccessAclKind,
       {{kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120089}},
       0x1200a9,
       std::nullopt},
      {"default mask",
       {{1, 7, kNoId}, {4, 5, kNoId}, {16, 0, kNoId}, {32, 0, kNoId}},
       true,
       kDefaultAclKind,
       {{kAllow, "OWNER@", 11, 0x1e01ff},
        {kAllow, "GROUP@", 75, 0x1200a9},
        {kAllow, "EVERYONE@", 75, 0x120080}},
       std::nullopt,
       0x120080},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    pbrpc::AccessControlList acl;
    ASSERT_EQ(Parse(MakeBlob(c.blob), c.kind, c.is_directory, &acl), 0);
    ExpectAces(acl, c.entries);
    // Presence is compared apart from the value, because a blob without a mask entry must leave
    // the field unset rather than set to some default.
    EXPECT_EQ(acl.has_posix_access_mask(), c.access_mask.has_value());
    if (c.access_mask) {
      EXPECT_EQ(static_cast<uint32_t>(acl.posix_access_mask()), *c.access_mask);
    }
    EXPECT_EQ(acl.has_posix_default_mask(), c.default_mask.has_value());
    if (c.default_mask) {
      EXPECT_EQ(static_cast<uint32_t>(acl.posix_default_mask()), *c.default_mask);
    }
  }
}

// Inherit-only (8) selects default entries, so flags 11 and 72 go there. Access entries carry none
// of the inheritance bits 1, 2 and 8, so 0, 64 and 4 qualify. An entry with flags 3 is effective
// and inheritable at once and is dropped by both calls.
TEST_F(PosixAclParserTest, TakeCopiesTheEntriesAndMaskOfOneKind) {
  pbrpc::AccessControlList current = MakeAcl({
      {kAllow, "OWNER@", 0, 0x1e019f},
      {kAllow, "alice", 11, 0x1200bf},
      {kAllow, "GROUP@", 64, 0x120089},
      {kAllow, "bob", 3, 0x120089},  // inheritable but not inherit-only: neither kind
      {kDeny, "EVERYONE@", 72, 0x9},
      {kAllow, "carol", 4, 0x120080},  // NO_PROPAGATE_INHERIT alone: an access entry
  });
  current.set_posix_access_mask(0x1200bf);
  current.set_posix_default_mask(0x120089);

  // Starting with an entry already in place shows that the call appends to its target instead of
  // replacing it. Callers rely on this to join a freshly parsed kind with the kept one.
  pbrpc::AccessControlList access = MakeAcl({{kAllow, "kept", 0, 1}});
  PosixAclParser::TakeAccessEntries(&access, current);
  ExpectAces(access, {{kAllow, "kept", 0, 1},
                      {kAllow, "OWNER@", 0, 0x1e019f},
                      {kAllow, "GROUP@", 64, 0x120089},
                      {kAllow, "carol", 4, 0x120080}});
  EXPECT_EQ(access.posix_access_mask(), 0x1200bf);
  EXPECT_FALSE(access.has_posix_default_mask());

  pbrpc::AccessControlList defaults;
  PosixAclParser::TakeDefaultEntries(&defaults, current);
  ExpectAces(defaults,
             {{kAllow, "alice", 11, 0x1200bf}, {kDeny, "EVERYONE@", 72, 0x9}});
  EXPECT_EQ(defaults.posix_default_mask(), 0x120089);
  EXPECT_FALSE(defaults.has_posix_access_mask());

  // No mask is invented where the current ACL has none.
  pbrpc::AccessControlList without_masks = MakeAcl({{kAllow, "bob", 3, 0x120089}});
  // Both calls write to the same message, so a single size check covers entries and masks of the
  // two kinds.
  pbrpc::AccessControlList taken;
  PosixAclParser::TakeAccessEntries(&taken, without_masks);
  PosixAclParser::TakeDefaultEntries(&taken, without_masks);
  EXPECT_EQ(taken.ByteSizeLong(), 0u);
}

TEST_F(PosixAclParserTest, CompleteDefaultAclAddsInheritableBaseEntries) {
  // Without inheritable entries nothing is added.
  pbrpc::AccessControlList access_only;
  // The mode is octal and includes the file type: 0100000 marks a regular file and 640 holds the
  // permission bits.
  ModeToAcl(0100640, &access_only);
  access_only.set_posix_access_mask(0x120089);
  // Comparing the serialized bytes also covers the access mask, which must pass through unchanged.
  EXPECT_EQ(CompleteDefaultAcl(access_only).SerializeAsString(),
            access_only.SerializeAsString());

  pbrpc::AccessControlList acl = MakeAcl({
      {kDeny, "OWNER@", 0, 0x20},
      {kAllow, "OWNER@", 0, 0x1e019f},
      {kAllow, "alice", 11, 0x1200bf},
      {kAllow, "GROUP@", 64, 0x120089},
      {kAllow, "GROUP@", 75, 0x120080},  // the group has its own inheritable entry
      {kAllow, "EVERYONE@", 64, 0x120080},
  });
  acl.add_entries()->set_principal("EVERYONE@");  // merged field by field
  // Index 6 is the entry just added after the six above. It has a principal and permissions but
  // neither type nor flags, so the completed entry has to take those from the earlier EVERYONE@
  // entry.
  acl.mutable_entries(6)->set_permissions(0x1200a9);
  acl.set_posix_default_mask(0x1200bf);
  const pbrpc::AccessControlList completed = CompleteDefaultAcl(acl);
  // Seven original entries plus one each for OWNER@ and EVERYONE@. GROUP@ gets none because its
  // entry with flags 75 is already inheritable; alice's inheritable entry does not count for any
  // base principal.
  ASSERT_EQ(completed.entries_size(), 9);
  EXPECT_EQ(completed.posix_default_mask(), 0x1200bf);
  EXPECT_FALSE(completed.has_posix_access_mask());
  pbrpc::AccessControlList appended;
  // The additions start at index 7, after the originals. Merging lets the later entry's fields
  // win: OWNER@ ends as allow 0x1e019f although its deny comes first. EVERYONE@ keeps type and
  // flag 64 from its first entry, takes 0x1200a9 from its second, and its flags become 64 | 11 =
  // 75.
  for (int i = 7; i < completed.entries_size(); ++i) {
    *appended.add_entries() = completed.entries(i);
  }
  ExpectAces(appended,
             {{kAllow, "OWNER@", 11, 0x1e019f}, {kAllow, "EVERYONE@", 75, 0x1200a9}});

  // A special principal without any entry gets an entry of the flags alone.
  const pbrpc::AccessControlList lone =
      CompleteDefaultAcl(MakeAcl({{kAllow, "OWNER@", 11, 0x1e019f},
                                  {kAllow, "GROUP@", 75, 0x120089}}));
  ASSERT_EQ(lone.entries_size(), 3);
  // The flags are 11 and not 75, since no access entry exists from which the group flag could be
  // merged. Code reading completed ACLs must cope with the absent principal, type and permissions.
  EXPECT_EQ(lone.entries(2).flags(), 11);
  EXPECT_FALSE(lone.entries(2).has_principal());
  EXPECT_FALSE(lone.entries(2).has_type());
  EXPECT_FALSE(lone.entries(2).has_permissions());
}

TEST_F(PosixAclParserTest, DefaultBlobOfAPrincipalWithoutEntriesHasItsBaseEntryEmpty) {
  // Only everyone has entries: the placeholders completed for the owner and the owning group
  // must become base entries of perm 0, not a named user of the empty name (no credentials
  // cache is given, so resolving one would fail).
  const pbrpc::AccessControlList acl = MakeAcl({{kAllow, "EVERYONE@", 75, 0x120089}});
  // 28 bytes is the exact need, 4 + 3 * 8, so the conversion must also accept a buffer with no
  // room to spare.
  uint8_t blob[28] = {};
  ASSERT_EQ(ConvertAclToPosixXattr(acl, kDefaultAclKind, blob, sizeof(blob), true, nullptr,
                                   "volume:1", ""),
            28);
  // Version 2, then tags 1, 4 and 32 in that order with perms 0, 0 and 4. All numbers are
  // little-endian, and the id of a base entry is all ones.
  const uint8_t expected[28] = {2, 0, 0, 0,  1,  0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                                4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,  32, 0, 4, 0,
                                0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(0, std::memcmp(blob, expected, sizeof(blob)));
}

// Write is recognized only when all its bits are allowed. 0x1e0196 holds 0x16, which is enough for
// perm 2 on a file, but on a directory 0x40 is needed too and the perm falls to 0.
TEST_F(PosixAclParserTest, ProducesBlobsOfTheBaseEntries) {
  pbrpc::AccessControlList mode640;
  ModeToAcl(0100640, &mode640);
  pbrpc::AccessControlList mode640_masked = mode640;
  mode640_masked.set_posix_access_mask(0x120089);
  pbrpc::AccessControlList mode640_inheritable = mode640;
  *mode640_inheritable.add_entries() = MakeAcl({{kAllow, "OWNER@", 11, 0x1e01bf}}).entries(0);
  // Write without DELETE_CHILD: write on a file, nothing on a directory.
  const pbrpc::AccessControlList write_no_delete_child =
      MakeAcl({{kAllow, "OWNER@", 11, 0x1e0196},
               {kAllow, "GROUP@", 75, 0x120080},
               {kAllow, "EVERYONE@", 75, 0x120080}});
  // Only plain allow entries of the base principals shape the result. The deny of 0x16 does not
  // reduce the group's 7, the anonymous entry does not change the others' 0, and the second OWNER@
  // allow (0x1e0189) replaces the first and gives perm 4.
  pbrpc::AccessControlList deny_and_repeats =
      MakeAcl({{kAllow, "OWNER@", 0, 0x1e01bf},
               {kAllow, "GROUP@", 64, 0x1200bf},
               {kDeny, "GROUP@", 64, 0x16},
               {kAllow, "EVERYONE@ANONYMOUS", 64, 0x1200bf},
               {kAllow, "OWNER@", 0, 0x1e0189},  // the last one wins
               {kAllow, "EVERYONE@", 64, 0x120080}});
  deny_and_repeats.set_posix_access_mask(0x1200bf);
  pbrpc::AccessControlList no_propagate = MakeAcl({{kAllow, "OWNER@", 5, 0x1e019f},
                                                   {kAllow, "GROUP@", 64, 0x120089},
                                                   {kAllow, "EVERYONE@", 64, 0x120080}});
  no_propagate.set_posix_access_mask(0x120089);

  // -61 is ENODATA on Linux: a plain mode has no access blob to report, but adding a mask makes it
  // worth 4 + 4 * 8 = 36 bytes. A default blob is produced even without a mask, as the 28-byte
  // results show. In "inherit-only owner, default" the owner's 7 comes from its own inheritable
  // entry, while the group's 4 and the others' 0 are completed from the access entries.
  const struct {
    const char* what;
    const pbrpc::AccessControlList* acl;
    int32_t kind;
    bool is_directory;
    int result;
    std::string blob;
  } kCases[] = {
      // The mode says it all; there is nothing inheritable.
      {"mode 640", &mode640, kAccessAclKind, false, -61, ""},
      {"mode 640 default", &mode640, kDefaultAclKind, false, -61, ""},
      {"mode 640 with a mask", &mode640_masked, kAccessAclKind, false, 36,
       "02000000" "01000600ffffffff" "04000400ffffffff" "10000400ffffffff" "20000000ffffffff"},
      // Access entries skip inherit-only ones; the default kind completes the base entries
      // from the access ones.
      {"inherit-only owner, access", &mode640_inheritable, kAccessAclKind, false, -61, ""},
      {"inherit-only owner, default", &mode640_inheritable, kDefaultAclKind, false, 28,
       "02000000" "01000700ffffffff" "04000400ffffffff" "20000000ffffffff"},
      {"write without DELETE_CHILD, file", &write_no_delete_child, kDefaultAclKind, false, 28,
       "02000000" "01000200ffffffff" "04000000ffffffff" "20000000ffffffff"},
      {"write without DELETE_CHILD, directory", &write_no_delete_child, kDefaultAclKind, true,
       28, "02000000" "01000000ffffffff" "04000000ffffffff" "20000000ffffffff"},
      {"deny, anonymous and repeated entries", &deny_and_repeats, kAccessAclKind, false, 36,
       "02000000" "01000400ffffffff" "04000700ffffffff" "10000700ffffffff" "20000000ffffffff"},
      {"no-propagate, access", &no_propagate, kAccessAclKind, false, 36,
       "02000000" "01000600ffffffff" "04000400ffffffff" "10000400ffffffff" "20000000ffffffff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> blob;
    EXPECT_EQ(Produce(*c.acl, c.kind, c.is_directory, &blob), c.result);
    EXPECT_EQ(ToHex(blob), c.blob);
    // The size query must agree with the real conversion, errors included, because a caller may
    // size its buffer from it. It takes no directory flag: that flag alters perms, not the number
    // of entries.
    EXPECT_EQ(GetPosixAclXattrSize(*c.acl, c.kind, &credentials_, "dom"), c.result);
  }
}

// Both failures must log exactly one error line naming the object. Only the start and end of the
// line are compared, which leaves whatever stands between the level and the message free to vary.
TEST_F(PosixAclParserTest, ProducingFailuresAreLogged) {
  const std::string prefix = "Cannot convert ACL of vol:42 to POSIX";
  pbrpc::AccessControlList no_propagate = MakeAcl({{kAllow, "OWNER@", 5, 0x1e019f},
                                                   {kAllow, "GROUP@", 64, 0x120089},
                                                   {kAllow, "EVERYONE@", 64, 0x120080}});
  {
    testing::LogCapture log;
    std::vector<uint8_t> blob;
    // Flags 5 are file inherit plus no-propagate, which a default blob cannot express, so the
    // default conversion fails with EINVAL. The same entries with a mask convert without error as
    // the access kind in the test above.
    EXPECT_EQ(Produce(no_propagate, kDefaultAclKind, false, &blob), -22);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[ E |")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(prefix + ": ACL has non-convertable flags.")) << lines[0];
  }

  pbrpc::AccessControlList masked;
  ModeToAcl(0100640, &masked);
  masked.set_posix_access_mask(0x120089);
  // The blob needs 36 bytes, so 35 is the closest size that is too small, and 1 cannot hold even
  // the version.
  for (const size_t size : {size_t{1}, size_t{35}}) {
    SCOPED_TRACE(size);
    testing::LogCapture log;
    std::vector<uint8_t> buffer(size, 0xee);
    EXPECT_EQ(ConvertAclToPosixXattr(masked, kAccessAclKind, buffer.data(), size, false,
                                     &credentials_, "vol:42", "dom"),
              -34);
    // The filler 0xee must survive: on -34 (ERANGE) nothing may be written, not even the entries
    // that would still have fitted.
    EXPECT_EQ(buffer, std::vector<uint8_t>(size, 0xee));
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[ E |")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(prefix +
                                   " due to insufficient buffer size. This can happen if the "
                                   "ACL was modified concurrently."))
        << lines[0];
  }
  // A larger buffer gets the blob and nothing past it.
  std::vector<uint8_t> buffer(40, 0xee);
  EXPECT_EQ(ConvertAclToPosixXattr(masked, kAccessAclKind, buffer.data(), buffer.size(), false,
                                   &credentials_, "vol:42", "dom"),
            36);
  EXPECT_EQ(ToHex(buffer), "02000000" "01000600ffffffff" "04000400ffffffff" "10000400ffffffff"
                           "20000000ffffffff" "eeeeeeee");
}

// What the file system's POSIX adapter does when a tool sets or removes one kind: the other
// kind survives untouched.
TEST_F(PosixAclParserTest, SettingOrRemovingOneKindKeepsTheOther) {
  // The access blobs carry a mask (16) because an access ACL of base entries alone converts to
  // -61, leaving no blob to compare. The new default blob can do without one.
  const std::vector<uint8_t> access_blob =
      MakeBlob({{1, 6, kNoId}, {4, 4, kNoId}, {16, 5, kNoId}, {32, 0, kNoId}});
  const std::vector<uint8_t> new_access_blob =
      MakeBlob({{1, 7, kNoId}, {4, 0, kNoId}, {16, 1, kNoId}, {32, 4, kNoId}});
  const std::vector<uint8_t> default_blob =
      MakeBlob({{1, 7, kNoId}, {4, 5, kNoId}, {16, 5, kNoId}, {32, 0, kNoId}});
  const std::vector<uint8_t> new_default_blob =
      MakeBlob({{1, 6, kNoId}, {4, 6, kNoId}, {32, 6, kNoId}});

  pbrpc::AccessControlList current;
  ASSERT_EQ(Parse(access_blob, kAccessAclKind, true, &current), 0);
  pbrpc::AccessControlList parsed_default;
  ASSERT_EQ(Parse(default_blob, kDefaultAclKind, true, &parsed_default), 0);
  // Two parsed messages are joined into one ACL holding both kinds, the state that each scenario
  // below starts from.
  PosixAclParser::TakeDefaultEntries(&current, parsed_default);

  // A null pointer means that this kind must be absent, reported as -61. The kinds are produced
  // separately from the same ACL, so an entry that slipped into the wrong kind would change one of
  // the two blobs.
  const auto expect_blobs = [&](const pbrpc::AccessControlList& acl,
                                const std::vector<uint8_t>* access,
                                const std::vector<uint8_t>* defaults) {
    std::vector<uint8_t> blob;
    EXPECT_EQ(Produce(acl, kAccessAclKind, true, &blob), access ? int(access->size()) : -61);
    if (access) {
      EXPECT_EQ(ToHex(blob), ToHex(*access));
    }
    EXPECT_EQ(Produce(acl, kDefaultAclKind, true, &blob),
              defaults ? int(defaults->size()) : -61);
    if (defaults) {
      EXPECT_EQ(ToHex(blob), ToHex(*defaults));
    }
  };
  expect_blobs(current, &access_blob, &default_blob);

  {
    SCOPED_TRACE("set access");
    pbrpc::AccessControlList updated;
    ASSERT_EQ(Parse(new_access_blob, kAccessAclKind, true, &updated), 0);
    // The order matters: the new access entries are parsed into an empty message first, and only
    // then are the default entries taken over from the old ACL. The old access entries are left
    // behind, which is what replaces them.
    PosixAclParser::TakeDefaultEntries(&updated, current);
    expect_blobs(updated, &new_access_blob, &default_blob);
  }
  {
    SCOPED_TRACE("set default");
    pbrpc::AccessControlList updated;
    ASSERT_EQ(Parse(new_default_blob, kDefaultAclKind, true, &updated), 0);
    PosixAclParser::TakeAccessEntries(&updated, current);
    expect_blobs(updated, &access_blob, &new_default_blob);
  }
  {
    SCOPED_TRACE("set an empty access ACL");
    pbrpc::AccessControlList updated;
    // A header-only blob parses successfully to an empty message, so setting it ends in the same
    // state as removing the access kind in the last scenario.
    ASSERT_EQ(Parse(MakeBlob({}), kAccessAclKind, true, &updated), 0);
    PosixAclParser::TakeDefaultEntries(&updated, current);
    expect_blobs(updated, nullptr, &default_blob);
  }
  {
    SCOPED_TRACE("remove default");
    pbrpc::AccessControlList updated;
    // Removing a kind means building a new message that takes over only the other one; `current`
    // itself stays unchanged for the scenarios that follow.
    PosixAclParser::TakeAccessEntries(&updated, current);
    expect_blobs(updated, &access_blob, nullptr);
  }
  {
    SCOPED_TRACE("remove access");
    pbrpc::AccessControlList updated;
    PosixAclParser::TakeDefaultEntries(&updated, current);
    expect_blobs(updated, nullptr, &default_blob);
  }
}

// The access blobs all include a mask, since without one nothing would be produced. Some perms
// give the owner less than later classes, such as 0, 6 and 5, so parsing adds deny entries;
// producing ignores these, and the original bytes come back.
TEST_F(PosixAclParserTest, BlobsAndAclsSurviveARoundTrip) {
  const struct {
    std::vector<BlobEntry> blob;
    int32_t kind;
    bool is_directory;
  } kBlobs[] = {
      {{{1, 6, kNoId}, {4, 4, kNoId}, {16, 4, kNoId}, {32, 0, kNoId}}, kAccessAclKind, false},
      {{{1, 7, kNoId}, {4, 7, kNoId}, {16, 7, kNoId}, {32, 7, kNoId}}, kAccessAclKind, true},
      {{{1, 0, kNoId}, {4, 6, kNoId}, {16, 2, kNoId}, {32, 5, kNoId}}, kAccessAclKind, true},
      {{{1, 7, kNoId}, {4, 5, kNoId}, {32, 0, kNoId}}, kDefaultAclKind, true},
      {{{1, 0, kNoId}, {4, 0, kNoId}, {32, 0, kNoId}}, kDefaultAclKind, true},
      {{{1, 4, kNoId}, {4, 2, kNoId}, {16, 3, kNoId}, {32, 1, kNoId}}, kDefaultAclKind, false},
  };
  for (const auto& c : kBlobs) {
    const std::vector<uint8_t> blob = MakeBlob(c.blob);
    SCOPED_TRACE(ToHex(blob));
    pbrpc::AccessControlList parsed;
    ASSERT_EQ(Parse(blob, c.kind, c.is_directory, &parsed), 0);
    std::vector<uint8_t> produced;
    ASSERT_EQ(Produce(parsed, c.kind, c.is_directory, &produced), int(blob.size()));
    EXPECT_EQ(ToHex(produced), ToHex(blob));
  }

  // ACLs of a mode with the owning group's mask come back as they were.
  for (const uint32_t mode : {0100640u, 0100604u, 040007u, 040755u}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    // 0xf000 selects the file type bits and 0x4000 is the directory type, so 040755 counts as a
    // directory and 0100640 does not.
    const bool is_directory = (mode & 0xf000) == 0x4000;
    pbrpc::AccessControlList acl;
    ModeToAcl(mode, &acl);
    // Takes the group's octal digit as the mask: 0640 >> 3 is 064, and & 7 leaves 4, which is
    // 0x120089 for a file. Setting the mask also keeps the conversion from returning -61.
    acl.set_posix_access_mask(
        static_cast<int32_t>(PosixPermToMask((mode >> 3) & 7, is_directory)));
    std::vector<uint8_t> produced;
    ASSERT_GT(Produce(acl, kAccessAclKind, is_directory, &produced), 0);
    pbrpc::AccessControlList parsed;
    ASSERT_EQ(Parse(produced, kAccessAclKind, is_directory, &parsed), 0);
    // The text form covers every set field and the order of entries, so ModeToAcl and the parser
    // must build the same allow and deny entries in the same sequence. A change to only one of
    // them fails here.
    EXPECT_EQ(parsed.DebugString(), acl.DebugString());
  }
}

}  // namespace posix_acl_parser_test
}  // namespace kelvane
