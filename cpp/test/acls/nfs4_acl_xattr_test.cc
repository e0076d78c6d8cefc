/*
 * Exercises the path between the binary NFSv4 ACL attribute and the stored ACL, in both
 * directions. Setting takes the bytes through ParseNfs4AclXattr and then ConvertNfs4AclToAcl;
 * reading goes through ConvertAclToNfs4Acl, after which GetNfs4AclXattrSize announces a size and
 * ConvertAclToNfs4Xattr builds the bytes. The parser appends to the list it is given, whereas both
 * list conversions replace what their output held. Expected bytes come from hex text or from
 * Encode, not from the code under test, so an error made alike in parser and writer cannot cancel
 * out.
 */
#include "acls/nfs4_acl_xattr.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "acls/acl_checks.h"
#include "acls/acl_model.h"
#include "acls/acl_test_support.h"
#include "testing/scoped_option.h"

namespace kelvane {
namespace nfs4_acl_xattr_test {

using pbrpc::AccessControlList;

using testing::Ace;
using testing::kAllow;
using testing::kDeny;
using testing::MakeAcl;

// Hex digits to bytes; blanks separate words for the reader and are skipped.
std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  // Two digits make a byte, and an odd digit at the end is dropped, so truncated blobs have to be
  // cut at whole bytes.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The wire form written independently of the code under test: count, then per ACE type
// (0 allow, 1 deny), flag, mask, who length and the who padded to 4.
std::vector<uint8_t> Encode(const std::vector<Ace>& entries) {
  std::vector<uint8_t> bytes;
  // Big-endian, highest byte first: 0x1e019f comes out as 00 1e 01 9f.
  auto word = [&bytes](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
  };
  word(static_cast<uint32_t>(entries.size()));
  for (const Ace& ace : entries) {
    word(ace.type == kAllow ? 0 : 1);
    word(static_cast<uint32_t>(ace.flags));
    word(ace.permissions);
    // The length leaves out the padding. Since all words take 4 bytes, padding the whole buffer to
    // a multiple of 4 pads the name too: alice has length 5 and takes 8 bytes.
    word(static_cast<uint32_t>(ace.principal.size()));
    bytes.insert(bytes.end(), ace.principal.begin(), ace.principal.end());
    while (bytes.size() % 4 != 0) bytes.push_back(0);
  }
  return bytes;
}

std::vector<Ace> ModeAcl(uint32_t mode) {
  AccessControlList acl;
  ModeToAcl(mode, &acl);
  return testing::AcesOf(acl);
}

// Copies the bytes out of the owned array, so the result outlives it. A null return becomes an
// empty vector, which no encoded list equals, as even an empty list has its count word.
std::vector<uint8_t> ToBlob(const AccessControlList& acl) {
  size_t size = 0;
  std::unique_ptr<uint8_t[]> blob = ConvertAclToNfs4Xattr(acl, &size);
  if (blob == nullptr) return {};
  return std::vector<uint8_t>(blob.get(), blob.get() + size);
}

// ALLOW "OWNER@" with the owner-implicit, read and write (file) bits: 28 bytes.
constexpr std::string_view kOwnerBlob =
    "00000001 00000000 00000000 001e019f 00000006 4f574e45 52400000";

// What a regular file of mode 644 without a stored ACL shows: three ACEs of 24, 24 and 28 bytes.
constexpr std::string_view kMode644Blob =
    "00000003"
    " 00000000 00000000 001e019f 00000006 4f574e45 52400000"             // OWNER@
    " 00000000 00000040 00120089 00000006 47524f55 50400000"             // GROUP@
    " 00000000 00000040 00120089 00000009 45564552 594f4e45 40000000";  // EVERYONE@

// The entries that kMode644Blob encodes, so the two must be changed together. The owner's mask is
// 0x1e0180 with read 0x9 and write 0x16 added.
const std::vector<Ace> kMode644Acl = {
    {kAllow, "OWNER@", 0, 0x1e019f},
    {kAllow, "GROUP@", 64, 0x120089},
    {kAllow, "EVERYONE@", 64, 0x120089},
};

TEST(Nfs4AclXattrTest, ParsesWellFormedBlobs) {
  struct Case {
    const char* name;
    std::string hex;
    std::vector<Ace> expected;
  };
  // In the flag case the group bit 0x40 follows the special principal and not the input: 0x41 on
  // OWNER@ becomes 1, and 3 on EVERYONE@ becomes 67. The name bob keeps the 0x40 that came with
  // it.
  const Case cases[] = {
      {"count 0", "00000000", {}},
      {"count 0 with trailing bytes", "00000000 deadbeef", {}},
      {"owner", std::string(kOwnerBlob), {{kAllow, "OWNER@", 0, 0x1e019f}}},
      {"bytes after the last ACE are ignored", std::string(kOwnerBlob) + " 00000001 ffffffff",
       {{kAllow, "OWNER@", 0, 0x1e019f}}},
      {"GROUP flag: cleared on OWNER@, set on GROUP@ and EVERYONE@, kept on names",
       "00000004"
       " 00000001 00000041 00000001 00000006 4f574e45 52400000"
       " 00000000 00000000 00000002 00000006 47524f55 50400000"
       " 00000000 00000003 00000004 00000009 45564552 594f4e45 40000000"
       " 00000001 00000040 00000008 00000003 626f6200",
       {{kDeny, "OWNER@", 1, 0x1},
        {kAllow, "GROUP@", 64, 0x2},
        {kAllow, "EVERYONE@", 67, 0x4},
        {kDeny, "bob", 64, 0x8}}},
      {"who ends at its first NUL",
       "00000001 00000000 00000000 00000020 00000008 626f6200 6a756e6b",
       {{kAllow, "bob", 0, 0x20}}},
      {"empty who before another ACE",
       "00000002 00000000 00000000 00000001 00000000"
       " 00000000 00000000 00000002 00000003 626f6200",
       {{kAllow, "", 0, 0x1}, {kAllow, "bob", 0, 0x2}}},
      {"unpadded who length", "00000001 00000000 00000000 00000001 00000005 616c6963 65000000",
       {{kAllow, "alice", 0, 0x1}}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> blob = Hex(c.hex);
    AccessControlList acl;
    ASSERT_TRUE(ParseNfs4AclXattr(blob.data(), blob.size(), &acl)) << c.name;
    EXPECT_EQ(testing::AcesOf(acl), c.expected) << c.name;
  }
}

TEST(Nfs4AclXattrTest, AppendsToTheGivenList) {
  AccessControlList acl = MakeAcl({{kDeny, "bob", 0, 0x2}});
  const std::vector<uint8_t> blob = Hex(kOwnerBlob);
  ASSERT_TRUE(ParseNfs4AclXattr(blob.data(), blob.size(), &acl));
  EXPECT_EQ(testing::AcesOf(acl), (std::vector<Ace>{{kDeny, "bob", 0, 0x2},
                                           {kAllow, "OWNER@", 0, 0x1e019f}}));
}

TEST(Nfs4AclXattrTest, RefusesMalformedBlobs) {
  struct Case {
    const char* name;
    std::string hex;
    // Set by the last case alone: 5 is one short of the 6 characters of OWNER@, in a blob that the
    // parsing test accepts, so the limit is what causes the refusal.
    unsigned long principal_limit = 0;
  };
  // Replacing the digit at index 7 turns the owner blob's count from 1 into 2. The three huge who
  // lengths all wrap when rounded up to a multiple of 4 in 32 bits: 0xfffffffe + 3 is 1, which
  // rounds down to 0. A bounds check on that result would let the blob through.
  const Case cases[] = {
      {"empty", ""},
      {"shorter than the count", "000000"},
      {"count 2, one ACE", std::string(kOwnerBlob).replace(7, 1, "2")},
      {"count 2^32-1, one ACE", std::string(kOwnerBlob).replace(0, 8, "ffffffff")},
      {"count 1, no ACE", "00000001"},
      {"header of 12 bytes", "00000001 00000000 00000000 00000001"},
      {"header of 13 bytes", "00000001 00000000 00000000 00000001 00"},
      {"header of 15 bytes", "00000001 00000000 00000000 00000001 000000"},
      {"second header of 13 bytes",
       std::string(kOwnerBlob).replace(7, 1, "2") + " 00000000 00000000 00000001 00"},
      {"who past the end", "00000001 00000000 00000000 00000001 00000009 626f6262 6f626200"},
      {"who without its padding", "00000001 00000000 00000000 00000001 00000005 616c6963 65"},
      {"empty who ends the blob", "00000001 00000000 00000000 00000001 00000000"},
      {"empty who ends the blob after another ACE",
       std::string(kOwnerBlob).replace(7, 1, "2") + " 00000000 00000000 00000001 00000000"},
      {"who length 2^32-2 (pads to 0 in 32 bits)",
       "00000001 00000000 00000000 00000001 fffffffe 626f6200"},
      {"who length 2^32-1", "00000001 00000000 00000000 00000001 ffffffff 626f6200"},
      {"who length 2^32-3", "00000001 00000000 00000000 00000001 fffffffd 626f6200"},
      {"type 2 (audit)", "00000001 00000002 00000000 00000001 00000003 626f6200"},
      {"type 3 (alarm)", "00000001 00000003 00000000 00000001 00000003 626f6200"},
      {"type 2 after a good ACE",
       std::string(kOwnerBlob).replace(7, 1, "2") +
           " 00000002 00000000 00000001 00000003 626f6200"},
      {"principal over the limit", std::string(kOwnerBlob), 5},
  };
  for (const Case& c : cases) {
    testing::ScopedOption<unsigned long> limit(&kCheckAclPrincipalMaxLength, c.principal_limit);
    const std::vector<uint8_t> blob = Hex(c.hex);
    // The entry put in first shows both kinds of damage: a count of 0 would mean the list was
    // cleared, 2 that something was added. Where a bad type follows a good ACE, the good one must
    // not be left behind either.
    AccessControlList acl = MakeAcl({{kAllow, "bob", 0, 0x1}});
    EXPECT_FALSE(ParseNfs4AclXattr(blob.data(), blob.size(), &acl)) << c.name;
    EXPECT_EQ(acl.entries_size(), 1) << c.name << ": a refused blob adds nothing";
  }
}

TEST(Nfs4AclXattrTest, PrincipalLimitCountsUpToTheNul) {
  // The limit is inclusive: the 6 characters of OWNER@ pass and the 7 of abcdefg do not.
  testing::ScopedOption<unsigned long> limit(&kCheckAclPrincipalMaxLength, 6);
  const std::vector<uint8_t> owner = Hex(kOwnerBlob);
  AccessControlList acl;
  EXPECT_TRUE(ParseNfs4AclXattr(owner.data(), owner.size(), &acl));
  // Declared 8 bytes, principal "bob".
  const std::vector<uint8_t> padded =
      Hex("00000001 00000000 00000000 00000020 00000008 626f6200 6a756e6b");
  // The declared length of 8 is over the limit, yet only the 3 characters before the NUL count.
  EXPECT_TRUE(ParseNfs4AclXattr(padded.data(), padded.size(), &acl));
  const std::vector<uint8_t> long_name = Encode({{kAllow, "abcdefg", 0, 0x1}});
  EXPECT_FALSE(ParseNfs4AclXattr(long_name.data(), long_name.size(), &acl));
}

TEST(Nfs4AclXattrTest, RefusesAMissingList) {
  const std::vector<uint8_t> blob = Hex(kOwnerBlob);
  EXPECT_FALSE(ParseNfs4AclXattr(blob.data(), blob.size(), nullptr));
  // Starts at a value other than 0 so that the check below proves that the failing call writes 0
  // itself.
  size_t size = 99;
  EXPECT_FALSE(GetNfs4AclXattrSize(nullptr, &size));
  EXPECT_EQ(size, 0u);
}

TEST(Nfs4AclXattrTest, ShowsTheModeOfAFileWithoutAcl) {
  AccessControlList synthesised;
  ModeToAcl(0100644, &synthesised);
  AccessControlList shown;
  ConvertAclToNfs4Acl(synthesised, &shown, /*is_directory=*/false);
  EXPECT_EQ(testing::AcesOf(shown), kMode644Acl);

  size_t announced = 0;
  ASSERT_TRUE(GetNfs4AclXattrSize(&shown, &announced));
  // The count takes 4 bytes, and each ACE 16 plus its padded name: 4 + 24 + 24 + 28, with
  // EVERYONE@ growing from 9 to 12.
  EXPECT_EQ(announced, 80u);
  size_t size = 0;
  std::unique_ptr<uint8_t[]> blob = ConvertAclToNfs4Xattr(shown, &size);
  ASSERT_NE(blob, nullptr);
  ASSERT_EQ(size, 80u);
  EXPECT_EQ(std::vector<uint8_t>(blob.get(), blob.get() + size), Hex(kMode644Blob));
}

TEST(Nfs4AclXattrTest, SettingTheEmptyListStoresTheCanonicalEmptyAcl) {
  const std::vector<uint8_t> blob = Hex("00000000");
  AccessControlList parsed;
  ASSERT_TRUE(ParseNfs4AclXattr(blob.data(), blob.size(), &parsed));
  EXPECT_EQ(parsed.entries_size(), 0);
  AccessControlList stored;
  // An empty list still turns into three entries. They grant the always-allowed 0x120080, and
  // OWNER@ gets 0xc0100 on top. Unlike NormalizeAclWithOwner, this conversion keeps an EVERYONE@
  // entry that grants nothing more.
  ConvertNfs4AclToAcl(parsed, &stored, /*is_directory=*/false);
  EXPECT_EQ(testing::AcesOf(stored), (std::vector<Ace>{{kAllow, "OWNER@", 0, 0x1e0180},
                                              {kAllow, "GROUP@", 64, 0x120080},
                                              {kAllow, "EVERYONE@", 64, 0x120080}}));
  EXPECT_FALSE(stored.has_posix_access_mask());
  EXPECT_FALSE(stored.has_posix_default_mask());
}

// Entries of empty principal: the size query counts their 16 header bytes, the blob leaves
// them out (and out of the count), so the read returns fewer bytes than announced.
TEST(Nfs4AclXattrTest, EntriesWithoutPrincipalAreLeftOutOfTheBlob) {
  // The explicit length of 2 keeps the NUL in the deny entry's string; as a principal ends at its
  // NUL, that entry counts as nameless too.
  AccessControlList acl = MakeAcl({{kAllow, "OWNER@", 0, 0x1e019f},
                                   {kAllow, "", 0, 0x120080},
                                   {kAllow, "GROUP@", 64, 0x120089},
                                   {kDeny, std::string("\0x", 2), 64, 0x1},
                                   {kAllow, "EVERYONE@", 64, 0x120089}});
  size_t announced = 0;
  ASSERT_TRUE(GetNfs4AclXattrSize(&acl, &announced));
  // Each nameless entry adds its bare header of 16, so 112 bytes are announced and 80 written. The
  // length of the blob has to be taken from the conversion, not from the size query.
  EXPECT_EQ(announced, 80u + 16 + 16);
  const std::vector<uint8_t> blob = ToBlob(acl);
  EXPECT_EQ(blob, Hex(kMode644Blob));
}

TEST(Nfs4AclXattrTest, BlobCarriesPrincipalsUpToTheirNul) {
  AccessControlList acl = MakeAcl({{kAllow, std::string("bob\0junk", 8), 0, 0x20},
                                   {kDeny, "alice", 0, 0}});
  size_t announced = 0;
  ASSERT_TRUE(GetNfs4AclXattrSize(&acl, &announced));
  // Here both sizes agree, because the query too stops at the NUL: bob takes 16 + 4 and alice 16 +
  // 8, with junk left out.
  EXPECT_EQ(announced, 4u + 20 + 24);
  EXPECT_EQ(ToBlob(acl), Hex("00000002"
                             " 00000000 00000000 00000020 00000003 626f6200"
                             " 00000001 00000000 00000000 00000005 616c6963 65000000"));
}

TEST(Nfs4AclXattrTest, ShowAppliesTheStoredAccessMask) {
  // What a POSIX blob with a named user of perm 7 and a mask of perm 4 is stored as.
  AccessControlList stored = MakeAcl({{kAllow, "OWNER@", 0, 0x1e019f},
                                      {kAllow, "alice", 0, 0x1200bf},
                                      {kAllow, "GROUP@", 64, 0x120089},
                                      {kAllow, "EVERYONE@", 64, 0x120089}});
  // Limits alice from perm 7 to perm 4: 0x1200bf & 0x120089 is 0x120089.
  stored.set_posix_access_mask(0x120089);
  AccessControlList shown;
  ConvertAclToNfs4Acl(stored, &shown, /*is_directory=*/false);
  // The owner's deny follows from the stored entries, not the limited ones: alice's stored
  // 0x1200bf has 0x20, which the owner's 0x1e019f lacks. Measured against the limited 0x120089
  // there would be nothing to deny.
  EXPECT_EQ(testing::AcesOf(shown), (std::vector<Ace>{{kDeny, "OWNER@", 0, 0x20},
                                             {kAllow, "OWNER@", 0, 0x1e019f},
                                             {kAllow, "alice", 0, 0x120089},
                                             {kAllow, "GROUP@", 64, 0x120089},
                                             {kAllow, "EVERYONE@", 64, 0x120089}}));
  ASSERT_TRUE(shown.has_posix_access_mask());
  EXPECT_EQ(shown.posix_access_mask(), 0x120089);
  EXPECT_FALSE(shown.has_posix_default_mask());

  const std::vector<uint8_t> blob = ToBlob(shown);
  AccessControlList reread;
  ASSERT_TRUE(ParseNfs4AclXattr(blob.data(), blob.size(), &reread));
  // The wire form has no place for a mask, so only the entries can come back equal; the limit
  // survives because it was applied before.
  EXPECT_EQ(testing::AcesOf(reread), testing::AcesOf(shown));
}

TEST(Nfs4AclXattrTest, InheritableEntriesAreStoredForDirectoriesOnly) {
  // Flags 11 mean inheritance alone, so none of these entries counts for the object itself. GROUP@
  // and EVERYONE@ come without the group flag, which the parser adds.
  const std::vector<uint8_t> blob = Encode({{kAllow, "OWNER@", 11, 0x1e01bf},
                                            {kAllow, "bob", 11, 0x1200bf},
                                            {kAllow, "GROUP@", 11, 0x1200a9},
                                            {kAllow, "EVERYONE@", 11, 0x1200a9}});
  AccessControlList parsed;
  ASSERT_TRUE(ParseNfs4AclXattr(blob.data(), blob.size(), &parsed));
  const std::vector<Ace> access = {{kAllow, "OWNER@", 0, 0x1e0180},
                                   {kAllow, "GROUP@", 64, 0x120080},
                                   {kAllow, "EVERYONE@", 64, 0x120080}};

  AccessControlList file;
  ConvertNfs4AclToAcl(parsed, &file, /*is_directory=*/false);
  // A file has nothing to pass on, so the four entries vanish and the result is the same as for an
  // empty list.
  EXPECT_EQ(testing::AcesOf(file), access);
  EXPECT_FALSE(file.has_posix_access_mask());
  EXPECT_FALSE(file.has_posix_default_mask());

  AccessControlList directory;
  ConvertNfs4AclToAcl(parsed, &directory, /*is_directory=*/true);
  std::vector<Ace> expected = access;
  expected.push_back({kAllow, "OWNER@", 11, 0x1e01bf});
  expected.push_back({kAllow, "bob", 11, 0x1200bf});
  expected.push_back({kAllow, "GROUP@", 75, 0x1200a9});
  expected.push_back({kAllow, "EVERYONE@", 75, 0x1200a9});
  EXPECT_EQ(testing::AcesOf(directory), expected);
  // The user bob stands in the default kind alone, so only the default mask is set: bob's 0x1200bf
  // joined with the 0x1200a9 of GROUP@.
  EXPECT_FALSE(directory.has_posix_access_mask());
  ASSERT_TRUE(directory.has_posix_default_mask());
  EXPECT_EQ(directory.posix_default_mask(), 0x1200bf);
}

TEST(Nfs4AclXattrTest, ConversionsReplaceEarlierEntries) {
  AccessControlList stored;
  ModeToAcl(0100644, &stored);
  AccessControlList shown = MakeAcl({{kDeny, "stale", 0, 0x1}});
  ConvertAclToNfs4Acl(stored, &shown, /*is_directory=*/false);
  EXPECT_EQ(testing::AcesOf(shown), kMode644Acl);
  // The same list may be both sides.
  ConvertNfs4AclToAcl(shown, &shown, /*is_directory=*/false);
  // Holds only if the input is read, or copied, before the output is cleared.
  EXPECT_EQ(testing::AcesOf(shown), kMode644Acl);
}

// Lists already in canonical form: setting the blob and showing what was stored gives a blob
// that parses to the list that was set.
TEST(Nfs4AclXattrTest, SetThenShowRoundTrips) {
  struct Case {
    const char* name;
    std::vector<Ace> entries;
    bool is_directory;
    // Set where a named entry makes the conversion compute a mask: 0x1200bf for bob, joined with
    // the 0x120080 of GROUP@. If unset, the field has to be absent.
    std::optional<int32_t> stored_access_mask;
  };
  const Case cases[] = {
      {"file 644", ModeAcl(0100644), false, {}},
      {"file 604", ModeAcl(0100604), false, {}},
      {"directory 755", ModeAcl(040755), true, {}},
      {"directory 007", ModeAcl(040007), true, {}},
      {"named user",
       {{kDeny, "OWNER@", 0, 0x3f},
        {kAllow, "OWNER@", 0, 0x1e0180},
        {kAllow, "bob", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120080},
        {kAllow, "EVERYONE@", 64, 0x120080}},
       false,
       0x1200bf},
      {"pseudo-principal passes through",
       {{kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120089},
        {kDeny, "EVERYONE@ANONYMOUS", 64, 0x2}},
       false,
       {}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> blob = Encode(c.entries);
    AccessControlList parsed;
    ASSERT_TRUE(ParseNfs4AclXattr(blob.data(), blob.size(), &parsed)) << c.name;
    ASSERT_EQ(testing::AcesOf(parsed), c.entries) << c.name;

    AccessControlList stored;
    ConvertNfs4AclToAcl(parsed, &stored, c.is_directory);
    EXPECT_EQ(stored.has_posix_access_mask(), c.stored_access_mask.has_value()) << c.name;
    if (c.stored_access_mask) {
      EXPECT_EQ(stored.posix_access_mask(), *c.stored_access_mask) << c.name;
    }

    AccessControlList shown;
    ConvertAclToNfs4Acl(stored, &shown, c.is_directory);
    const std::vector<uint8_t> shown_blob = ToBlob(shown);
    // Compared byte by byte, so the order, flags and padding have to return too, and not only what
    // the list grants.
    EXPECT_EQ(shown_blob, blob) << c.name;
    AccessControlList reread;
    ASSERT_TRUE(ParseNfs4AclXattr(shown_blob.data(), shown_blob.size(), &reread)) << c.name;
    EXPECT_EQ(testing::AcesOf(reread), c.entries) << c.name;
  }
}

}  // namespace nfs4_acl_xattr_test
}  // namespace kelvane
