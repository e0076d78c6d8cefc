// The POSIX ACL blob conversions of named users and groups, resolved by the host user mapping
// over the fixture database (users root 0, alice 1000, bob 1001; groups root 0, adm 4, cdrom
// 24, sudo 27, users 1000, big 4242).
#include <pwd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "acls/acl_checks.h"
#include "acls/acl_model.h"
#include "acls/acl_test_support.h"
#include "acls/posix_acl_blob.h"
#include "acls/posix_acl_parser.h"
#include "acls/posix_acl_test_support.h"
#include "acls/system_user_mapping_unix.h"
#include "base/kelvane_exception.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"
#include "testing/test_operation_context.h"

namespace kelvane {
namespace posix_acl_parser_nss_test {

using testing::Ace;
using testing::BlobEntry;
using testing::BlobFromHex;
using testing::ExpectAces;
using testing::kAllow;
using testing::kDeny;
using testing::MakeAcl;
using testing::MakeBlob;
using testing::ToHex;

// Appears in the blobs as ffffffff, the id field of entries that name nobody: owner, owning group,
// mask and others.
constexpr uint32_t kNoId = kPosixAclNoId;
const std::string kDomain = "example.org";

// Makes the calling thread a caller with explicit names while it lives.
class ScopedExplicitCaller {
 public:
  // The names are set before the context is installed, so the thread does not run with a context
  // that lacks them.
  ScopedExplicitCaller(uint32_t uid, uint32_t gid, const std::string& username,
                       const std::string& groupname) {
    context_.Update(static_cast<int32_t>(uid), static_cast<int32_t>(gid), 1, "test", 022);
    context_.SetNames(username, groupname);
    SetCurrentOperationContext(&context_);
  }
  // Clears the context rather than putting an earlier one back, so these scopes must not be
  // nested. The body runs before context_ is destroyed, so the thread gives the context up while
  // it still exists.
  ~ScopedExplicitCaller() { ClearCurrentOperationContext(); }

 private:
  testing::TestOperationContext context_;
};

// Feeds blobs to the parser and ACLs to the producer with one shared credentials object, so that
// both directions resolve names in the same way.
class PosixAclParserNssTest : public ::testing::Test {
 protected:
  // The expected blobs and names hold only for the fixture database. A fatal failure here keeps
  // gtest from running the test body, which would otherwise compare against the accounts of the
  // machine.
  void SetUp() override {
    const struct passwd* alice = getpwnam("alice");
    ASSERT_TRUE(alice != nullptr && alice->pw_uid == 1000)
        << "the NSS wrapper did not serve the fixture files";
  }

  // Returns 0 or a negative errno value such as -22. An id without a name does not come back this
  // way: it leaves as a PosixErrorException.
  int Parse(const std::vector<uint8_t>& bytes, int32_t kind, bool is_directory,
            pbrpc::AccessControlList* acl) {
    return testing::ParseBlob(bytes, kind, is_directory, &credentials_, acl);
  }

  // The blob of `kind` (empty on an error) and the conversion's result.
  int Produce(const pbrpc::AccessControlList& acl, int32_t kind, bool is_directory,
              std::vector<uint8_t>* blob) {
    // "vol:7" is the description that shows up in log messages; kDomain is the suffix that user
    // principals may carry.
    return testing::ProduceBlob(acl, kind, is_directory, &credentials_, "vol:7", kDomain, blob);
  }

  CredentialsCacheUnix credentials_{false};
};

TEST_F(PosixAclParserNssTest, NamedUserKeepsItsPermissionsBesideTheMask) {
  pbrpc::AccessControlList acl;
  ASSERT_EQ(Parse(MakeBlob({{1, 6, kNoId}, {2, 7, 1000}, {4, 4, kNoId}, {16, 4, kNoId},
                            {32, 4, kNoId}}),
                  kAccessAclKind, false, &acl),
            0);
  // In these access masks read is 0x9, write 0x16 and execute 0x20, on top of 0x120080. The owner
  // has rw (6) and alice rwx (7), so the owner first gets a deny entry for 0x20; without it, an
  // owner who is also alice would gain execute from her entry. The deny comes from alice's full 7,
  // not from the 4 that the mask would leave her.
  ExpectAces(acl, {{kDeny, "OWNER@", 0, 0x20},
                   {kAllow, "OWNER@", 0, 0x1e019f},
                   {kAllow, "alice", 0, 0x1200bf},
                   {kAllow, "GROUP@", 64, 0x120089},
                   {kAllow, "EVERYONE@", 64, 0x120089}});
  // The mask entry becomes a field of the ACL instead of an entry: perm 4 gives 0x120080 | 0x9 =
  // 0x120089.
  EXPECT_EQ(acl.posix_access_mask(), 0x120089);
  EXPECT_FALSE(acl.has_posix_default_mask());
}

// Named entries come out in byte-wise name order whatever their ids or blob order; every
// group's allow entry precedes the groups' deny entries. The blob produced back is in the
// kernel's order of ids.
TEST_F(PosixAclParserNssTest, NamedEntriesInNameOrderAndBackInIdOrder) {
  pbrpc::AccessControlList acl;
  ASSERT_EQ(Parse(MakeBlob({{8, 1, 4242},
                            {2, 4, 1001},
                            {32, 4, kNoId},
                            {2, 5, 1000},
                            {1, 7, kNoId},
                            {8, 2, 24},
                            {16, 7, kNoId},
                            {2, 6, 0},
                            {4, 0, kNoId},
                            {8, 4, 4}}),
                  kAccessAclKind, false, &acl),
            0);
  // A user is denied what later entries grant and their own entry lacks: alice has 5 and cdrom
  // grants write, so she is denied 0x16; bob has 4 and is denied write and execute, 0x16 | 0x20 =
  // 0x36. Groups are handled differently, since a member of several groups may use the rights of
  // each. Their deny entries only hold back what EVERYONE@ would add, here read (0x9), and adm
  // needs none because it has read itself.
  ExpectAces(acl, {{kAllow, "OWNER@", 0, 0x1e01bf},
                   {kDeny, "alice", 0, 0x16},
                   {kAllow, "alice", 0, 0x1200a9},
                   {kDeny, "bob", 0, 0x36},
                   {kAllow, "bob", 0, 0x120089},
                   {kDeny, "root", 0, 0x20},
                   {kAllow, "root", 0, 0x12009f},
                   {kAllow, "GROUP@", 64, 0x120080},
                   {kAllow, "adm", 64, 0x120089},
                   {kAllow, "big", 64, 0x1200a0},
                   {kAllow, "cdrom", 64, 0x120096},
                   {kDeny, "GROUP@", 64, 0x9},
                   {kDeny, "big", 64, 0x9},
                   {kDeny, "cdrom", 64, 0x9},
                   {kAllow, "EVERYONE@", 64, 0x120089}});
  EXPECT_EQ(acl.posix_access_mask(), 0x1200bf);

  std::vector<uint8_t> blob;
  // Ten entries make 4 + 10 * 8 = 84 bytes. The deny entries leave no trace in the blob: each perm
  // comes back from the allow entry, such as 0x1200a9 to 5 for alice.
  ASSERT_EQ(Produce(acl, kAccessAclKind, false, &blob), 84);
  EXPECT_EQ(ToHex(blob), ToHex(MakeBlob({{1, 7, kNoId},
                                         {2, 6, 0},
                                         {2, 5, 1000},
                                         {2, 4, 1001},
                                         {4, 0, kNoId},
                                         {8, 4, 4},
                                         {8, 2, 24},
                                         {8, 1, 4242},
                                         {16, 7, kNoId},
                                         {32, 4, kNoId}})));
}

TEST_F(PosixAclParserNssTest, DefaultKindNamedEntriesCarryTheInheritanceFlags) {
  pbrpc::AccessControlList acl;
  ASSERT_EQ(Parse(MakeBlob({{1, 7, kNoId}, {2, 5, 1001}, {4, 5, kNoId}, {8, 7, 27},
                            {16, 7, kNoId}, {32, 0, kNoId}}),
                  kDefaultAclKind, true, &acl),
            0);
  // The flags are 11 for users and 75 = 11 + 64 for groups and EVERYONE@, which carry 64 in an
  // access ACL too. On a directory write also includes 0x40, so bob, who has 5 while sudo grants
  // 7, is denied 0x16 | 0x40 = 0x56.
  ExpectAces(acl, {{kAllow, "OWNER@", 11, 0x1e01ff},
                   {kDeny, "bob", 11, 0x56},
                   {kAllow, "bob", 11, 0x1200a9},
                   {kAllow, "GROUP@", 75, 0x1200a9},
                   {kAllow, "sudo", 75, 0x1200ff},
                   {kAllow, "EVERYONE@", 75, 0x120080}});
  // Each kind fills only its own mask field, so an access ACL and a default ACL can share one
  // message without overwriting each other's mask.
  EXPECT_EQ(acl.posix_default_mask(), 0x1200ff);
  EXPECT_FALSE(acl.has_posix_access_mask());
}

TEST_F(PosixAclParserNssTest, ExplicitCallerNamesDoNotLeakIntoOtherIds) {
  {
    // Another uid keeps its own name while the caller's context names the caller.
    ScopedExplicitCaller caller(1000, 1000, "alice", "users");
    pbrpc::AccessControlList acl;
    ASSERT_EQ(Parse(MakeBlob({{1, 6, kNoId}, {2, 7, 1001}, {2, 4, 1000}, {4, 4, kNoId},
                              {16, 7, kNoId}, {32, 0, kNoId}}),
                    kAccessAclKind, false, &acl),
              0);
    // Flags of 0 leave out the group entries and EVERYONE@, which carry 64. With OWNER@ skipped as
    // well, only the named users remain, in name order although uid 1001 came first in the blob.
    std::vector<std::string> named;
    for (const auto& entry : acl.entries()) {
      if (entry.type() == kAllow && entry.flags() == 0 && entry.principal() != "OWNER@") {
        named.push_back(entry.principal());
      }
    }
    EXPECT_EQ(named, (std::vector<std::string>{"alice", "bob"}));
  }
  {
    // Two ids of one name: one named user with the later perm; the union keeps both, so the
    // owner is denied write and execute.
    ScopedExplicitCaller caller(1000, 1000, "bob", "users");
    // The caller's context calls uid 1000 "bob", and the database gives the same name to uid 1001,
    // so both entries land on one principal.
    pbrpc::AccessControlList acl;
    ASSERT_EQ(Parse(MakeBlob({{1, 4, kNoId}, {2, 1, 1000}, {2, 2, 1001}, {4, 0, kNoId},
                              {16, 3, kNoId}, {32, 0, kNoId}}),
                    kAccessAclKind, false, &acl),
              0);
    // The perms 1 and 2 add up to 3. The owner has 4 and lacks both, hence the deny of 0x20 | 0x16
    // = 0x36. Bob's own entry holds only the later perm 2, which is 0x120096.
    ExpectAces(acl, {{kDeny, "OWNER@", 0, 0x36},
                     {kAllow, "OWNER@", 0, 0x1e0189},
                     {kAllow, "bob", 0, 0x120096},
                     {kAllow, "GROUP@", 64, 0x120080},
                     {kAllow, "EVERYONE@", 64, 0x120080}});
  }
}

TEST_F(PosixAclParserNssTest, OverlongNamesAreRefused) {
  // With a limit of 4, the three letters of bob and big pass, while the five of alice and cdrom
  // give -22 (EINVAL). Users and groups are both tried because each has its own tag in the blob.
  testing::ScopedOption<unsigned long> limit(&kCheckAclPrincipalMaxLength, 4);
  const struct {
    BlobEntry named;
    int result;
  } kCases[] = {
      {{2, 7, 1001}, 0},    // bob
      {{2, 7, 1000}, -22},  // alice
      {{8, 7, 4242}, 0},    // big
      {{8, 7, 24}, -22},    // cdrom
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.named.id);
    // The check has to hold for both kinds. The target is a directory throughout, since only
    // directories can have a default ACL.
    for (const int32_t kind : {kAccessAclKind, kDefaultAclKind}) {
      pbrpc::AccessControlList acl;
      EXPECT_EQ(Parse(MakeBlob({{1, 6, kNoId}, c.named, {4, 4, kNoId}, {16, 7, kNoId},
                                {32, 4, kNoId}}),
                      kind, true, &acl),
                c.result);
    }
  }
}

TEST_F(PosixAclParserNssTest, UnknownIdsFailAsTheMappingDoes) {
  for (const BlobEntry named : {BlobEntry{2, 7, 5000}, BlobEntry{8, 7, 5000}}) {
    SCOPED_TRACE(named.tag);
    pbrpc::AccessControlList acl;
    try {
      // The result is not looked at: the test passes only if the call throws, and a normal return
      // reaches ADD_FAILURE.
      Parse(MakeBlob({{1, 6, kNoId}, named, {4, 4, kNoId}, {32, 4, kNoId}}), kAccessAclKind,
            false, &acl);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EPERM);
    }
  }
}

TEST_F(PosixAclParserNssTest, NamedUserBlobCarriesTheMask) {
  const pbrpc::AccessControlList acl = MakeAcl({{kAllow, "OWNER@", 0, 0x1e019f},
                                                {kAllow, "GROUP@", 64, 0x120089},
                                                {kAllow, "alice", 0, 0x1200bf},
                                                {kAllow, "EVERYONE@", 64, 0x120080}});
  const std::string blob44 =
      "02000000" "01000600ffffffff" "02000700e8030000" "04000400ffffffff" "10000700ffffffff"
      "20000000ffffffff";
  std::vector<uint8_t> blob;
  // Five entries make 4 + 5 * 8 = 44 bytes. The ACL has no mask of its own, so the producer joins
  // the perms of the named user and the owning group: 7 | 4 = 7.
  EXPECT_EQ(Produce(acl, kAccessAclKind, false, &blob), 44);
  EXPECT_EQ(ToHex(blob), blob44);
  // There are two ways to learn the size before allocating, and both must agree with what is then
  // written: the size function, and a conversion with a null buffer of length 0.
  EXPECT_EQ(GetPosixAclXattrSize(acl, kAccessAclKind, &credentials_, kDomain), 44);
  EXPECT_EQ(ConvertAclToPosixXattr(acl, kAccessAclKind, nullptr, 0, false, &credentials_,
                                   "vol:7", kDomain),
            44);

  {
    testing::LogCapture log;
    // One byte less than needed gives -34 (ERANGE). The 0xee filler must survive whole, which
    // shows that the size is checked before anything is written and that no partial blob is left
    // behind.
    std::vector<uint8_t> short_buffer(43, 0xee);
    EXPECT_EQ(ConvertAclToPosixXattr(acl, kAccessAclKind, short_buffer.data(), 43, false,
                                     &credentials_, "vol:7", kDomain),
              -34);
    EXPECT_EQ(short_buffer, std::vector<uint8_t>(43, 0xee));
    EXPECT_EQ(log.Count("Cannot convert ACL of vol:7 to POSIX due to insufficient buffer size."
                        " This can happen if the ACL was modified concurrently."),
              1);
  }

  // A stored mask wins over the accumulated one.
  pbrpc::AccessControlList masked = acl;
  // 0x120089 stands for read, so the mask entry becomes 4 while alice's entry keeps its 7. The
  // producer does not cut the named entries down to the mask.
  masked.set_posix_access_mask(0x120089);
  EXPECT_EQ(Produce(masked, kAccessAclKind, false, &blob), 44);
  EXPECT_EQ(ToHex(blob), "02000000" "01000600ffffffff" "02000700e8030000" "04000400ffffffff"
                         "10000400ffffffff" "20000000ffffffff");

  // Without base entries the kernel still needs the mask beside a named user.
  const pbrpc::AccessControlList lone = MakeAcl({{kAllow, "alice", 0, 0x1200bf}});
  // The three base entries are still written, with perm 0, so the size stays 44. The mask is 7,
  // from alice alone.
  EXPECT_EQ(Produce(lone, kAccessAclKind, false, &blob), 44);
  EXPECT_EQ(ToHex(blob), "02000000" "01000000ffffffff" "02000700e8030000" "04000000ffffffff"
                         "10000700ffffffff" "20000000ffffffff");
  EXPECT_EQ(GetPosixAclXattrSize(lone, kAccessAclKind, &credentials_, kDomain), 44);
}

TEST_F(PosixAclParserNssTest, UserPrincipalsLoseOnlyTheVolumesDomain) {
  const struct {
    std::string principal;
    uint32_t uid;
  } kCases[] = {
      {"alice", 1000},
      {"alice@example.org", 1000},
      {"alice@other.org", kUnknownId},
      {"alice@example.org.evil", kUnknownId},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.principal);
    pbrpc::AccessControlList::AccessControlEntry entry;
    entry.set_principal(c.principal);
    EXPECT_EQ(PrincipalToUid(entry, &credentials_, kDomain), c.uid);
  }

  // Group principals are resolved whole, the domain included.
  const pbrpc::AccessControlList acl = MakeAcl({{kAllow, "OWNER@", 0, 0x1e019f},
                                                {kAllow, "GROUP@", 64, 0x120089},
                                                {kAllow, "users", 64, 0x1200bf},
                                                {kAllow, "big@example.org", 64, 0x120089},
                                                {kAllow, "bob@example.org", 0, 0x120089},
                                                {kAllow, "EVERYONE@", 64, 0x120080}});
  std::vector<uint8_t> blob;
  EXPECT_EQ(Produce(acl, kAccessAclKind, false, &blob), 60);
  EXPECT_EQ(ToHex(blob), "02000000" "01000600ffffffff" "02000400e9030000" "04000400ffffffff"
                         "08000700e8030000" "08000400feff0000" "10000700ffffffff"
                         "20000000ffffffff");
}

TEST_F(PosixAclParserNssTest, DefaultBlobCompletesTheBaseEntriesFromTheAccessOnes) {
  pbrpc::AccessControlList acl;
  // The mode includes the directory type bit (040000) and gives base entries of 7, 5 and 0 for the
  // access ACL only.
  ModeToAcl(040750, &acl);
  *acl.add_entries() = MakeAcl({{kAllow, "alice", 11, 0x1200ff}}).entries(0);
  std::vector<uint8_t> blob;
  // The only default entry is alice's, so owner 7, group 5 and others 0 are taken from the access
  // entries. The mask is 7 | 5 = 7.
  EXPECT_EQ(Produce(acl, kDefaultAclKind, true, &blob), 44);
  EXPECT_EQ(ToHex(blob), "02000000" "01000700ffffffff" "02000700e8030000" "04000500ffffffff"
                         "10000700ffffffff" "20000000ffffffff");
  // The access kind ignores the inherit-only entry and says no more than the mode.
  EXPECT_EQ(Produce(acl, kAccessAclKind, true, &blob), -61);
}

// The blobs list their named entries by id, because the producer writes them that way and any
// other order would not come back byte for byte. The second blob has root (0) before bob (1001),
// while the parsed ACL puts bob first, so the sorting by id is exercised too.
TEST_F(PosixAclParserNssTest, NamedBlobsSurviveARoundTrip) {
  const struct {
    std::string hex;
    int32_t kind;
    bool is_directory;
  } kBlobs[] = {
      // What the kernel stores for "setfacl -m u:1000:rwx" on a file with mode 644.
      {"0200000001000600ffffffff02000700e803000004000400ffffffff10000700ffffffff20000400ffffffff",
       kAccessAclKind, false},
      {ToHex(MakeBlob({{1, 7, kNoId}, {2, 5, 0}, {2, 6, 1001}, {4, 5, kNoId}, {8, 7, 24},
                       {8, 4, 4242}, {16, 7, kNoId}, {32, 0, kNoId}})),
       kDefaultAclKind, true},
      {ToHex(MakeBlob({{1, 6, kNoId}, {4, 4, kNoId}, {8, 6, 27}, {16, 6, kNoId},
                       {32, 4, kNoId}})),
       kAccessAclKind, false},
      // A mask narrower than the named entry.
      {ToHex(MakeBlob({{1, 6, kNoId}, {2, 7, 1000}, {4, 4, kNoId}, {16, 4, kNoId},
                       {32, 4, kNoId}})),
       kAccessAclKind, true},
  };
  for (const auto& c : kBlobs) {
    SCOPED_TRACE(c.hex);
    pbrpc::AccessControlList parsed;
    ASSERT_EQ(Parse(BlobFromHex(c.hex), c.kind, c.is_directory, &parsed), 0);
    std::vector<uint8_t> produced;
    // Two hexadecimal digits make one byte, so the 88 digits of the first blob stand for 44 bytes.
    ASSERT_EQ(Produce(parsed, c.kind, c.is_directory, &produced), int(c.hex.size() / 2));
    EXPECT_EQ(ToHex(produced), c.hex);
  }
}

// Only user and group tags with a real id are looked up. An owner entry with id 1000 has an empty
// name although that uid exists, and so does a user entry with kNoId.
TEST_F(PosixAclParserNssTest, EntryResolvesNamedIdsThroughTheHostMapping) {
  const struct {
    uint16_t tag;
    uint32_t id;
    std::string name;
  } kCases[] = {
      {kPosixAclUserTag, 1001, "bob"},     {kPosixAclGroupTag, 24, "cdrom"},
      {kPosixAclUserTag, kNoId, ""},       {kPosixAclGroupTag, kNoId, ""},
      {kPosixAclOwnerTag, 1000, ""},       {kPosixAclOtherTag, 24, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.tag << " " << c.id);
    EXPECT_EQ(PosixAclEntry(c.tag, 7, c.id).name(), c.name);
  }
  try {
    // Building the entry is enough to throw, which shows that the name is resolved in the
    // constructor and not on the first call of name().
    PosixAclEntry(kPosixAclUserTag, 7, 5000);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EPERM);
  }
}

}  // namespace posix_acl_parser_nss_test
}  // namespace kelvane
