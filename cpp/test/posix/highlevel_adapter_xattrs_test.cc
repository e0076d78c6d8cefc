// Extended attributes and ACLs by path on the stand-in cluster: the virtual attributes, access
// keys, user and own attributes, POSIX and NFSv4 ACL views, and who may read what.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acls/nfs4_acl_xattr.h"
#include "acls/posix_acl_blob.h"
#include "posix/adapter_fixture.h"
#include "rpc/access_key_repository.h"
#include "standin/metadata_service.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace highlevel_adapter_xattrs_test {

using standin::MetadataService;

constexpr char kKeyId[] = "AKIDXATTRTEST0000001";
constexpr char kSecret[] = "SecretXattrTest0123456789abcdefghijklmno";

// Builds the JSON value of an access key attribute. The scope is inserted without escaping, so it
// has to be a plain word.
std::string AccessKeyText(const std::string& scope) {
  return std::string(R"({"access_key_id":")") + kKeyId + R"(","access_key_secret":")" +
         kSecret + R"(","access_key_scope":")" + scope + R"("})";
}

// `value` must outlive the item: literals or named strings.
XAttrSetItem Item(const std::string& name, std::string_view value) {
  return XAttrSetItem{name, value, 0};
}

// A blob as the kernel writes it: owner, the caller as named user (with explicit names only
// the caller's own id maps both ways), owning group, mask and others, all but the owner r.
std::string PosixAclBlob(uint16_t owner_perm) {
  PosixAcl acl;
  acl.AddEntry(kPosixAclOwnerTag, owner_perm, kPosixAclNoId);
  // Id 1000 is the uid of the ordinary caller in these tests, and 4 is read permission.
  acl.AddEntry(kPosixAclUserTag, 4, 1000);
  acl.AddEntry(kPosixAclOwningGroupTag, 4, kPosixAclNoId);
  // POSIX requires a mask once an ACL has a named user. The value 4 lets that user's read
  // permission through.
  acl.AddEntry(kPosixAclMaskTag, 4, kPosixAclNoId);
  acl.AddEntry(kPosixAclOtherTag, 4, kPosixAclNoId);
  // Serialize writes straight into this memory, so the string has to have its full size
  // beforehand.
  std::string blob(acl.SerializedSize(), '\0');
  acl.Serialize(reinterpret_cast<uint8_t*>(blob.data()));
  return blob;
}

class HighlevelAdapterXattrsTest : public testing::AdapterFixture {
 protected:
  // Base class members are constructed first, so cluster_ can already be asked here.
  HighlevelAdapterXattrsTest() : metadata_(cluster_.metadata(alpha_uuid_)) {}
  // Removes what a test may have registered for uid 1000, for uid 0 and for the whole client. A
  // key left behind would reach the next test, and some of them expect to find none.
  ~HighlevelAdapterXattrsTest() override {
    rpc::AccessKeyRepository& repository = rpc::AccessKeyRepository::GetInstance();
    repository.DeregisterAccessKeyForUser(1000, kKeyId);
    repository.DeregisterAccessKeyForUser(0, kKeyId);
    repository.SetClientAccessKeyId("");
  }

  // The attribute's value read through the adapter, or the error as text.
  std::string Read(HighlevelAdapter* adapter, const char* path, const char* name,
                   size_t size = 1024) {
    // The string is the buffer, so `size` is both the memory available and the limit told to the
    // adapter.
    std::string value(size, '\0');
    const int result = adapter->getxattr(path, name, value.data(), size);
    // Errors become text so that one string comparison covers value and failure; -ENODATA, for
    // example, reads "error -61" on Linux.
    if (result < 0) return "error " + std::to_string(result);
    return value.substr(0, static_cast<size_t>(result));
  }

  MetadataService* metadata_;
};

TEST_F(HighlevelAdapterXattrsTest, StatusPagePortForPrivilegedCallersOnly) {
  HighlevelAdapter* adapter = StartAdapter();
  SetCaller(0, "root", "root");
  // The probe uses the name with the "user." prefix and the reads below do without it; both must
  // reach the same attribute.
  const int length = adapter->getxattr("/", "user.kelvane.statuspage_port", nullptr, 0);
  ASSERT_GT(length, 0);
  // One byte more than needed, filled with '#'. If it is still there after the read, nothing was
  // written past the given size, not even a closing NUL.
  std::string port(static_cast<size_t>(length) + 1, '#');
  EXPECT_EQ(adapter->getxattr("/", "kelvane.statuspage_port", port.data(), length), length);
  EXPECT_EQ(port.back(), '#');
  port.pop_back();
  EXPECT_GT(std::stoi(port), 0);
  // stoi stops quietly at the first character that is no digit, so the text is searched for such
  // characters as well.
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos);
  // A buffer one byte too short gives -ERANGE and not a shortened port.
  EXPECT_EQ(adapter->getxattr("/", "kelvane.statuspage_port", port.data(), length - 1), -ERANGE);

  SetCaller(1000, kCaller, kCallerGroup);
  // An ordinary caller is refused even the length.
  EXPECT_EQ(adapter->getxattr("/", "kelvane.statuspage_port", nullptr, 0), -EACCES);
}

TEST_F(HighlevelAdapterXattrsTest, VirtualNamesOnTheRootOfAllVolumes) {
  HighlevelAdapter* adapter = StartAdapter();
  char buffer[16];
  // The access key cannot be read back: asking for its length fails just as reading it into a
  // buffer does.
  EXPECT_EQ(adapter->getxattr("/", "kelvane.access_key", nullptr, 0), -EOPNOTSUPP);
  EXPECT_EQ(adapter->getxattr("/", "kelvane.access_key", buffer, sizeof(buffer)), -EOPNOTSUPP);
  EXPECT_EQ(adapter->getxattr("/", "user.note", buffer, sizeof(buffer)), -ENODATA);
  pbrpc::AccessControlList acl;
  EXPECT_EQ(adapter->getacl("/", &acl), -ENOSYS);
  EXPECT_EQ(adapter->setxattr("/", {Item("user.note", "v")}), -EIO);
  // With a prefix the adapter's root is a volume directory, which has an ACL.
  HighlevelAdapter* below = StartAdapter("", "/alpha");
  EXPECT_GT(below->getacl("/", &acl), 0);
}

TEST_F(HighlevelAdapterXattrsTest, OwnNamesProbeAsTheBoundAndTooBigValuesAreRangeErrors) {
  const int64_t file = metadata_->CreateFile(MetadataService::kRootId, "f");
  // 70000 bytes exceed the bound of 65536 that a length probe reports, so the value is too big for
  // a caller who trusts the probe.
  const std::string big(70000, 'v');
  metadata_->SetXattr(file, "kelvane.big", big);
  HighlevelAdapter* adapter = StartAdapter("alpha");

  // A length probe of an own name answers with the bound even though the attribute is missing. A
  // probe therefore proves nothing about existence; the read after it does.
  EXPECT_EQ(adapter->getxattr("/f", "kelvane.missing", nullptr, 0), 65536);
  EXPECT_EQ(Read(adapter, "/f", "kelvane.missing"), "error " + std::to_string(-ENODATA));
  testing::LogCapture log;
  // The name with "user." in front finds the attribute stored as kelvane.big. Its 70000 bytes do
  // not fit into 65536, hence the range error.
  EXPECT_EQ(Read(adapter, "/f", "user.kelvane.big", 65536), "error " + std::to_string(-ERANGE));
  EXPECT_EQ(log.Count("as its value is too big: 70000 bytes"), 1);
  // The log line may quote the beginning of the value, but no run of 65 of its bytes.
  EXPECT_EQ(log.Count(std::string(65, 'v')), 0);
  // The bound limits the probe's answer and not the read: a buffer of 100000 bytes gets the whole
  // value.
  EXPECT_EQ(Read(adapter, "/f", "kelvane.big", 100000), big);
}

TEST_F(HighlevelAdapterXattrsTest, SetStopsAtTheStatusPortAndStoresNothing) {
  metadata_->CreateFile(MetadataService::kRootId, "f");
  HighlevelAdapter* adapter = StartAdapter("alpha");
  // user.a stands before the refused name and would be acceptable alone. It must not be stored
  // either, so the list has to be checked before anything is sent.
  EXPECT_EQ(adapter->setxattr("/f", {Item("user.a", "1"), Item("kelvane.statuspage_port", "1"),
                                     Item("user.b", "2")}),
            -EOPNOTSUPP);
  EXPECT_EQ(metadata_->calls(MetadataService::kSetXattrsProcId), 0u);
  EXPECT_EQ(Read(adapter, "/f", "user.a"), "error " + std::to_string(-ENODATA));
}

TEST_F(HighlevelAdapterXattrsTest, AccessKeyIsRegisteredAndTheRestStoredInOneRequest) {
  metadata_->CreateFile(MetadataService::kRootId, "f");
  dir::WhoAmIResponse alice;
  alice.set_username(kCaller);
  cluster_.users().SetIdentity(kKeyId, alice);
  HighlevelAdapter* adapter = StartAdapter("alpha");
  testing::LogCapture log;

  const std::string key = AccessKeyText("user");
  const std::vector<XAttrSetItem> items = {Item("kelvane.access_key", key), Item("user.a", "1"),
                                           Item("user.b", "2")};
  EXPECT_EQ(adapter->setxattr("/f", items), 0);
  EXPECT_EQ(rpc::AccessKeyRepository::GetInstance().GetAccessKeyIdForUser(1000), kKeyId);
  ASSERT_EQ(metadata_->calls(MetadataService::kSetXattrsProcId), 1u);
  const auto request =
      metadata_->last_request<pbrpc::SetXattrsRequest>(MetadataService::kSetXattrsProcId);
  // Three items went in and two are sent: the key goes to the repository and is left out of the
  // request.
  ASSERT_EQ(request.key_value_size(), 2);
  EXPECT_EQ(request.key_value(0).name(), "user.a");
  EXPECT_EQ(request.key_value(1).name(), "user.b");
  // The adapter leaves the key out of what it sends, but the caller's own list must keep its three
  // items.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "kelvane.access_key");
  EXPECT_EQ(log.Count(kSecret), 0);
}

TEST_F(HighlevelAdapterXattrsTest, RefusedAccessKeysAreNotKeptNorLogged) {
  metadata_->CreateFile(MetadataService::kRootId, "f");
  dir::WhoAmIResponse bob;
  bob.set_username("bob");
  // The key now belongs to bob, so alice cannot register it as her own.
  cluster_.users().SetIdentity(kKeyId, bob);
  testing::LogCapture log;
  rpc::AccessKeyRepository& repository = rpc::AccessKeyRepository::GetInstance();

  struct Case {
    bool default_permissions;
    const char* scope;
    uint32_t uid;
    int result;
    const char* logged;
  };
  const Case cases[] = {
      // A user key that names someone else, with and without default_permissions.
      {true, "user", 1000, -EINVAL, "User alice cannot impersonate user bob"},
      {false, "user", 1000, -EINVAL, "User alice cannot impersonate user bob"},
      // Keys for everybody only from root, whatever the mount says.
      {false, "client", 1000, -EPERM, "only root may register client and context keys"},
      {false, "context", 1000, -EPERM, "only root may register client and context keys"},
      {true, "client", 0, -EINVAL, "Mount with --no-default-permissions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + (c.default_permissions ? "" : " without") +
                 " default_permissions, uid " + std::to_string(c.uid));
    // The permission option is set while an adapter starts, so each case starts its own.
    HighlevelAdapter* adapter = StartAdapter(
        "alpha", "", [&](FuseOptions* options) { options->default_permissions_ = c.default_permissions; });
    if (c.uid == 0) {
      SetCaller(0, "root", "root");
    } else {
      SetCaller(1000, kCaller, kCallerGroup);
    }
    std::string key = AccessKeyText(c.scope);
    // Inserts the extra member before the closing brace, the last character of the JSON text.
    if (std::string(c.scope) == "context") key.insert(key.size() - 1, R"(,"access_context":"job")");
    // One log capture spans the loop and some cases expect the same message, so a case is judged
    // by the increase of one and not by the total.
    const int before = log.Count(c.logged);
    EXPECT_EQ(adapter->setxattr("/f", {Item("kelvane.access_key", key)}), c.result);
    EXPECT_EQ(log.Count(c.logged), before + 1);
    // A refused key must not stay registered for the caller.
    EXPECT_EQ(repository.GetAccessKeyIdForUser(c.uid), "");
  }
  EXPECT_EQ(log.Count(kSecret), 0);

  // A privileged caller may register a client key when the mount allows it.
  HighlevelAdapter* adapter = StartAdapter(
      "alpha", "", [](FuseOptions* options) { options->default_permissions_ = false; });
  SetCaller(0, "root", "root");
  // The same caller and scope were refused in the last case above; the changed mount option alone
  // makes the difference.
  EXPECT_EQ(adapter->setxattr("/f", {Item("kelvane.access_key", AccessKeyText("client"))}), 0);
  EXPECT_EQ(repository.GetClientAccessKeyId(), kKeyId);
  EXPECT_EQ(log.Count(kSecret), 0);
}

TEST_F(HighlevelAdapterXattrsTest, NoUserXattrHidesUserAttributesButNotOwnOnes) {
  const int64_t file = metadata_->CreateFile(MetadataService::kRootId, "f");
  metadata_->SetXattr(file, "user.a", "1");
  metadata_->SetXattr(file, "kelvane.own", "2");
  HighlevelAdapter* adapter =
      StartAdapter("alpha", "", [](FuseOptions* options) { options->user_xattrs_ = false; });
  // The attribute exists, so the error comes from the mount option and not from a missing name.
  EXPECT_EQ(Read(adapter, "/f", "user.a"), "error " + std::to_string(-EOPNOTSUPP));
  EXPECT_EQ(adapter->setxattr("/f", {Item("user.b", "3")}), -EOPNOTSUPP);
  EXPECT_EQ(adapter->removexattr("/f", "user.a"), -EOPNOTSUPP);
  char list[64];
  const int length = adapter->listxattr("/f", list, sizeof(list));
  // A list holds names that each end in NUL: "kelvane.own" has 11 characters and takes 12 bytes.
  // The explicit length keeps that NUL in the expected string, and max() keeps a negative errno
  // from becoming a huge size.
  EXPECT_EQ(std::string(list, std::max(length, 0)), std::string("kelvane.own\0", 12));
}

TEST_F(HighlevelAdapterXattrsTest, TrustedNamesBelongToPrivilegedCallers) {
  const int64_t file = metadata_->CreateFile(MetadataService::kRootId, "f");
  metadata_->SetXattr(file, "user.a", "1");
  HighlevelAdapter* adapter = StartAdapter("alpha");
  EXPECT_EQ(adapter->setxattr("/f", {Item("trusted.t", "x")}), -EPERM);
  SetCaller(0, "root", "root");
  // Root's success matters for the rest: the attribute exists from here on, so the refusals below
  // are about the caller.
  EXPECT_EQ(adapter->setxattr("/f", {Item("trusted.t", "x")}), 0);
  EXPECT_EQ(Read(adapter, "/f", "trusted.t"), "x");

  SetCaller(1000, kCaller, kCallerGroup);
  EXPECT_EQ(Read(adapter, "/f", "trusted.t"), "error " + std::to_string(-EPERM));
  EXPECT_EQ(adapter->removexattr("/f", "trusted.t"), -EPERM);
  char list[64];
  const int length = adapter->listxattr("/f", list, sizeof(list));
  // The trusted name is left out of the list without an error. What remains is "user.a" and its
  // NUL, 7 bytes.
  EXPECT_EQ(std::string(list, std::max(length, 0)), std::string("user.a\0", 7));
}

TEST_F(HighlevelAdapterXattrsTest, EveryCallerIsCheckedBeforeReadingAttributes) {
  // Only its owner, alice, may read it.
  const int64_t file = metadata_->CreateFile(MetadataService::kRootId, "f", 0600);
  metadata_->SetXattr(file, "user.a", "1");
  HighlevelAdapter* adapter = StartAdapter("alpha");
  // Alice's reads fill the cache; Bob must not be answered from it.
  EXPECT_EQ(Read(adapter, "/f", "user.a"), "1");
  EXPECT_EQ(adapter->listxattr("/f", nullptr, 0), 7);

  // Bob shares the group, but mode 0600 gives the group nothing.
  SetCaller(1001, "bob", kCallerGroup);
  EXPECT_EQ(Read(adapter, "/f", "user.a"), "error " + std::to_string(-EACCES));
  EXPECT_EQ(adapter->getxattr("/f", "user.a", nullptr, 0), -EACCES);
  EXPECT_EQ(adapter->listxattr("/f", nullptr, 0), -EACCES);
  // This attribute was not set on the file. The answer is still -EACCES and not -ENODATA, so
  // access is checked before the name is looked for.
  EXPECT_EQ(Read(adapter, "/f", "kelvane.own"), "error " + std::to_string(-EACCES));

  SetCaller(1000, kCaller, kCallerGroup);
  // Bob's refusals must not stick to the file: its owner can still read it.
  EXPECT_EQ(Read(adapter, "/f", "user.a"), "1");
}

TEST_F(HighlevelAdapterXattrsTest, PosixAclBlobsReadBackAsWritten) {
  metadata_->CreateFile(MetadataService::kRootId, "f");
  metadata_->MakeDirectory(MetadataService::kRootId, "d");
  HighlevelAdapter* adapter = StartAdapter("alpha");
  // The two blobs differ in the owner's permissions, 6 for rw and 7 for rwx, so a mix-up of the
  // two halves would show.
  const std::string access = PosixAclBlob(6);
  const std::string inherited = PosixAclBlob(7);

  EXPECT_EQ(Read(adapter, "/f", "system.posix_acl_access"), "error " + std::to_string(-ENODATA));
  ASSERT_EQ(adapter->setxattr("/f", {Item("system.posix_acl_access", access)}), 0);
  EXPECT_EQ(adapter->getxattr("/f", "system.posix_acl_access", nullptr, 0),
            static_cast<int>(access.size()));
  EXPECT_EQ(Read(adapter, "/f", "system.posix_acl_access"), access);

  // The two halves of a directory's ACL are set and removed apart.
  ASSERT_EQ(adapter->setxattr("/d", {Item("system.posix_acl_access", access)}), 0);
  ASSERT_EQ(adapter->setxattr("/d", {Item("system.posix_acl_default", inherited)}), 0);
  // Reads the access half again after the default half was written, since setting one must not
  // replace the other.
  EXPECT_EQ(Read(adapter, "/d", "system.posix_acl_access"), access);
  EXPECT_EQ(Read(adapter, "/d", "system.posix_acl_default"), inherited);
  EXPECT_EQ(adapter->removexattr("/d", "system.posix_acl_default"), 0);
  EXPECT_EQ(Read(adapter, "/d", "system.posix_acl_access"), access);
  EXPECT_EQ(Read(adapter, "/d", "system.posix_acl_default"),
            "error " + std::to_string(-ENODATA));
}

TEST_F(HighlevelAdapterXattrsTest, Nfs4AclIsMadeFromTheModeWithoutStoredAcl) {
  metadata_->CreateFile(MetadataService::kRootId, "f", 0640);
  HighlevelAdapter* adapter = StartAdapter("alpha");
  // The POSIX view reports that no ACL is stored, while the NFSv4 view of the same file is derived
  // from its mode 0640.
  EXPECT_EQ(Read(adapter, "/f", "system.posix_acl_access"), "error " + std::to_string(-ENODATA));
  const std::string blob = Read(adapter, "/f", "system.nfs4_acl");
  pbrpc::AccessControlList parsed;
  ASSERT_TRUE(ParseNfs4AclXattr(blob.data(), blob.size(), &parsed)) << blob;
  std::vector<std::string> principals;
  for (const auto& entry : parsed.entries()) principals.push_back(entry.principal());
  // OWNER@ is the NFSv4 name for the file's owner, so an ACL made from a mode has to contain it.
  EXPECT_NE(std::find(principals.begin(), principals.end(), "OWNER@"), principals.end());
  // Here the length probe gives the real size, unlike the bound reported for own names.
  EXPECT_EQ(adapter->getxattr("/f", "system.nfs4_acl", nullptr, 0),
            static_cast<int>(blob.size()));
  pbrpc::AccessControlList acl;
  EXPECT_GT(adapter->getacl("/f", &acl), 0);

  // Setting the blob back stores it as the file's ACL.
  EXPECT_EQ(adapter->setxattr("/f", {Item("system.nfs4_acl", blob)}), 0);
  EXPECT_EQ(metadata_->calls(MetadataService::kSetAclProcId), 1u);
  EXPECT_EQ(adapter->setxattr("/f", {Item("system.nfs4_acl", "garbage")}), -EINVAL);
}

TEST_F(HighlevelAdapterXattrsTest, DisabledXattrsLeaveAclsWorking) {
  metadata_->CreateFile(MetadataService::kRootId, "f");
  HighlevelAdapter* adapter =
      StartAdapter("alpha", "", [](FuseOptions* options) { options->disable_xattrs_ = true; });
  char buffer[16];
  EXPECT_EQ(adapter->getxattr("/f", "user.a", buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(adapter->setxattr("/f", {Item("user.a", "1")}), -ENOSYS);
  EXPECT_EQ(adapter->listxattr("/f", buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(adapter->removexattr("/f", "user.a"), -ENOSYS);
  pbrpc::AccessControlList acl;
  const int entries = adapter->getacl("/f", &acl);
  EXPECT_GT(entries, 0);
  // getacl answers with the number of entries, setacl with 0. The ACL just read can be written
  // back although attributes are disabled.
  EXPECT_EQ(adapter->setacl("/f", acl), 0);
  EXPECT_EQ(metadata_->calls(MetadataService::kSetXattrsProcId), 0u);
}

TEST_F(HighlevelAdapterXattrsTest, CallerInputThatCannotBeTakenIsInvalid) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  char buffer[4];
  EXPECT_EQ(adapter->getxattr(nullptr, "user.a", buffer, sizeof(buffer)), -EINVAL);
  EXPECT_EQ(adapter->getxattr("/", nullptr, buffer, sizeof(buffer)), -EINVAL);
  // A null buffer is allowed with size 0, as a question for the length. With a size of 4 there is
  // nowhere to write, so the call is refused.
  EXPECT_EQ(adapter->getxattr("/", "user.a", nullptr, sizeof(buffer)), -EINVAL);
  EXPECT_EQ(adapter->listxattr("/", nullptr, sizeof(buffer)), -EINVAL);
  EXPECT_EQ(adapter->removexattr("/", nullptr), -EINVAL);
  EXPECT_EQ(adapter->getacl("/", nullptr), -EINVAL);
  // The path leaves the adapter's root, which is an invalid argument even when the adapter serves
  // a single volume.
  EXPECT_EQ(adapter->getxattr("/..", "user.a", buffer, sizeof(buffer)), -EINVAL);
}

}  // namespace highlevel_adapter_xattrs_test
}  // namespace kelvane
