#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acls/acl_checks.h"
#include "base/kelvane_exception.h"
#include "standin/scripted_reply.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_test_fixture.h"

namespace kelvane::testing {
namespace inode_operations_xattr_test {

using standin::MetadataService;
using standin::ScriptedReply;

// When the open or the query behind a client-side name fails, GetXAttr does not throw: it reports
// success and returns this prefix plus the error text as the value.
constexpr char kFailurePrefix[] = "Failed to retrieve xattr from open file: ";

// Sets the principal length limit for the scope and puts back the old one.
class ScopedPrincipalLimit {
 public:
  // The initializer reads the old limit before the body overwrites it; in the other order the new
  // limit would be restored.
  explicit ScopedPrincipalLimit(unsigned long limit) : old_(kCheckAclPrincipalMaxLength.Get()) {
    kCheckAclPrincipalMaxLength.Set(limit);
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT or an
  // exception, so the limit does not leak into the next test.
  ~ScopedPrincipalLimit() { kCheckAclPrincipalMaxLength.Set(old_); }

 private:
  const unsigned long old_;
};

// Builds an ACL with a single ALLOW entry. The tests vary only the principal and the permissions,
// and mostly compare the serialized bytes.
pbrpc::AccessControlList AclOf(const std::string& principal, int32_t permissions) {
  pbrpc::AccessControlList acl;
  auto* ace = acl.add_entries();
  ace->set_principal(principal);
  ace->set_type(pbrpc::AccessControlList::ALLOW);
  ace->set_flags(0);
  ace->set_permissions(permissions);
  return acl;
}

class InodeXattrTest : public InodeOperationsTest {
 protected:
  size_t Calls(uint32_t proc_id) const { return service_.calls(proc_id); }
  size_t ListCalls() const { return Calls(MetadataService::kListXattrProcId); }
  size_t GetCalls() const { return Calls(MetadataService::kGetXattrProcId); }
  size_t OpenCalls() const { return Calls(MetadataService::kCreateOrOpenProcId); }

  // GetXAttr's answer: the value when it says the attribute exists.
  std::optional<std::string> Get(int64_t file_id, const std::string& name,
                                 int64_t snapshot_version = 0) {
    // The preset exposes a call that reports success without writing the value: that would show as
    // "untouched" and not pass for an empty attribute.
    std::string value = "untouched";
    // Absent becomes nullopt and an empty attribute stays "", so the tests can tell the two apart.
    // Exceptions pass through to the test.
    if (!ops_->GetXAttr(snapshot_version, file_id_t(file_id), name, &value)) return std::nullopt;
    return value;
  }
  std::vector<pbrpc::SetXattrRequest> SetXattrRequests() const {
    std::vector<pbrpc::SetXattrRequest> parsed;
    for (const auto& received : service_.requests(MetadataService::kSetXattrProcId)) {
      parsed.emplace_back().ParseFromString(received.message);
    }
    return parsed;
  }
};

TEST_F(InodeXattrTest, PlainNamesComeFromOneListingAndNeverFromGetXattr) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  service_.SetXattr(id, "user.a", "1");
  service_.SetXattr(id, "user.empty", "");
  service_.SetXattr(id, "kelvane.hidden", "h");
  // The metrics are shared by the whole process, so the values before the call serve as the
  // baseline.
  const int64_t lookups = MetricValue("/metadata/lowlevel/lookups");
  const int64_t writes = HistogramCount("/lowlevel/metadata/write/latency");

  EXPECT_EQ(Get(id, "user.a"), "1");
  ASSERT_EQ(ListCalls(), 1u);
  const auto request = service_.last_request<pbrpc::ListXattrRequest>(
      MetadataService::kListXattrProcId);
  EXPECT_EQ(request.volume_uuid(), kVolumeUuid);
  EXPECT_EQ(request.file_or_directory_id(), id);
  // The snapshot version is sent explicitly even when it is 0, while names_only is left out, as
  // the values are wanted too.
  EXPECT_TRUE(request.has_snapshot_version());
  EXPECT_FALSE(request.has_names_only());
  // The user name comes from the operation context that the fixture set for this thread.
  EXPECT_EQ(service_.requests(MetadataService::kListXattrProcId)
                .back()
                .header.request_header()
                .delegation_credentials()
                .username(),
            "alice");
  // The listing is timed as a write and counted nowhere.
  EXPECT_EQ(HistogramCount("/lowlevel/metadata/write/latency"), writes + 1);
  EXPECT_EQ(MetricValue("/metadata/lowlevel/lookups"), lookups);

  // From the cached list now: byte-exact names, an empty value is a value, a missing name is
  // absent, and an own name in the list is no plain name.
  EXPECT_EQ(Get(id, "user.empty"), "");
  EXPECT_EQ(Get(id, "user.missing"), std::nullopt);
  EXPECT_EQ(Get(id, "user.A"), std::nullopt);
  EXPECT_EQ(Get(id, "user.a "), std::nullopt);
  EXPECT_EQ(ListCalls(), 1u);
  EXPECT_EQ(GetCalls(), 0u);

  pbrpc::XAttrs listed;
  ops_->ListXattrs(0, file_id_t(id), &listed);
  // The list holds user.a, user.empty and kelvane.hidden: ListXattrs does not filter out the own
  // name that a plain lookup would not look for in the list.
  EXPECT_EQ(listed.xattrs_size(), 3);
  EXPECT_EQ(ListCalls(), 1u);
}

TEST_F(InodeXattrTest, MissingPlainNameOfAnUncachedFileCostsOneListing) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  EXPECT_EQ(Get(id, "security.selinux"), std::nullopt);
  // The listing alone settles that the name is missing; no GetXattr is sent to confirm it.
  EXPECT_EQ(ListCalls(), 1u);
  EXPECT_EQ(GetCalls(), 0u);
  // An empty list is cached like any other.
  EXPECT_EQ(Get(id, "user.x"), std::nullopt);
  EXPECT_EQ(ListCalls(), 1u);
}

TEST_F(InodeXattrTest, OwnNamesThatAreNotClientSideAskTheServiceEveryTime) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  // Exact match only: the name with a suffix is no client-side name.
  for (const char* text : {"kelvane.ec_convert_encryption", "user.kelvane.tag",
                           "kelvane.ec_check_consistency_x", "kelvane.ec_stat"}) {
    // The name user.kelvane.tag takes this path although it starts with "user.", so the start of a
    // name does not decide alone.
    const std::string name = text;
    SCOPED_TRACE(name);
    service_.SetXattr(id, name, "value of " + name);
    // The counters run on through the loop, so each name needs its own baseline.
    const size_t gets = GetCalls();
    const int64_t lookups = MetricValue("/metadata/lowlevel/lookups");
    EXPECT_EQ(Get(id, name, /*snapshot_version=*/0), "value of " + name);
    EXPECT_EQ(Get(id, name, /*snapshot_version=*/0), "value of " + name);  // not cached
    // Two reads cost two requests, and the metric rises by two as well: nothing is kept between
    // them.
    EXPECT_EQ(GetCalls(), gets + 2);
    EXPECT_EQ(MetricValue("/metadata/lowlevel/lookups"), lookups + 2);
    const auto request =
        service_.last_request<pbrpc::GetXattrRequest>(MetadataService::kGetXattrProcId);
    EXPECT_EQ(request.volume_uuid(), kVolumeUuid);
    EXPECT_EQ(request.file_or_directory_id(), id);
    EXPECT_EQ(request.name(), name);
  }
  // These names touch neither the cached list nor a file handle.
  EXPECT_EQ(ListCalls(), 0u);
  EXPECT_EQ(OpenCalls(), 0u);

  // An answer without value: the attribute does not exist.
  service_.Reply(ScriptedReply::Answer(pbrpc::GetXattrResponse().SerializeAsString()));
  EXPECT_EQ(Get(id, "kelvane.ec_convert_encryption"), std::nullopt);
  // A service error reaches the caller.
  try {
    // A name the service refuses ends in an exception and not in nullopt, unlike the answer
    // without a value just above.
    Get(id, "kelvane.absent");
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENODATA);
  }
}

TEST_F(InodeXattrTest, ClientSideNamesAreAnsweredThroughAnOwnHandle) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  // The recording volume finds a file by volume uuid and file id joined with a colon, for example
  // "volume-uuid-1:7" for id 7.
  const std::string global_id = std::string(kVolumeUuid) + ":" + std::to_string(id);
  // The flags are expected twice: in the open request to the service and on the handle made from
  // it.
  struct Case {
    std::string name;
    uint32_t flags;
  };
  const Case cases[] = {
      {"kelvane.ec_state", 0},
      {"kelvane.health", 0},
      {"kelvane.locks", 0},
      {"kelvane.ec_catchup", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR},
      {"kelvane.ec_check_consistency", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR},
      {"kelvane.ec_get_rebuild_state", 0},
      {"kelvane.ec_get_rebuild_state:3", 0},
      {"kelvane.changed_objects7", 0},
  };
  // The last two names carry something after the known part, ":3" and "7", and still count as
  // client-side. That differs from kelvane.ec_check_consistency_x in the test above, which goes to
  // the service.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volume_.SetClientXattr(c.name, "answer of " + c.name);
    // One file and one volume serve the whole loop, so new opens and handles are counted from
    // here.
    const size_t opens = OpenCalls();
    const size_t handles = volume_.handles().size();

    // The snapshot version is not used: the live file is opened.
    EXPECT_EQ(Get(id, c.name, /*snapshot_version=*/7), "answer of " + c.name);

    ASSERT_EQ(OpenCalls(), opens + 1);
    const auto request =
        service_.last_request<pbrpc::CreateOrOpenRequest>(MetadataService::kCreateOrOpenProcId);
    EXPECT_EQ(request.open_file_id(), id);
    EXPECT_EQ(request.flags(), c.flags);
    // The snapshot version 7 passed in must not reach the request.
    EXPECT_EQ(request.snapshot_version(), 0);
    EXPECT_TRUE(request.no_atime_update());
    const auto info = volume_.file_info(global_id);
    ASSERT_TRUE(info.has_value());
    // The file's record gains an entry with each pass, so the last one belongs to the current
    // name.
    EXPECT_EQ(info->handle_flags.back(), c.flags);
    const pbrpc::IoPolicy& policy = info->handle_io_policies.back();
    // The query's handle takes no implicit locks and uses the interactive retry mode, whatever the
    // name.
    EXPECT_EQ(policy.implicit_locking_mode(), pbrpc::NO_LOCKING);
    EXPECT_EQ(policy.rpc_retry_mode(), pbrpc::RETRY_INTERACTIVE);
    const auto made = volume_.handles();
    ASSERT_EQ(made.size(), handles + 1);
    // Each query owns its handle: closed exactly once and destroyed before GetXAttr returns, so
    // repeated queries do not pile up open files.
    EXPECT_EQ(made.back()->closes, 1);
    EXPECT_TRUE(made.back()->destroyed);
    EXPECT_EQ(volume_.client_xattr_names().back(), c.name);
  }
  EXPECT_EQ(GetCalls(), 0u);
  EXPECT_EQ(ListCalls(), 0u);

  // A name the file layer does not know: false, and the handle is closed all the same.
  EXPECT_EQ(Get(id, "kelvane.changed_objects"), std::nullopt);
  // The name did reach the file layer, so it was the volume's answer that made it absent, not the
  // check of the name.
  EXPECT_EQ(volume_.client_xattr_names().back(), "kelvane.changed_objects");
  EXPECT_EQ(volume_.handles().back()->closes, 1);
}

TEST_F(InodeXattrTest, FailingOpenOrQueryBecomesTheValue) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  // The test creates a single file, so an id 100 higher belongs to none and the open is refused.
  const int64_t absent = id + 100;

  // The open fails: no handle to close.
  std::optional<std::string> value = Get(absent, "kelvane.ec_state");
  // An ASSERT, because the lines below dereference the value.
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->starts_with(kFailurePrefix)) << *value;
  // The open error may carry more text around the service's message, so only the prefix and the
  // part with the id are checked.
  EXPECT_NE(value->find("No such file id " + std::to_string(absent)), std::string::npos) << *value;
  EXPECT_TRUE(volume_.handles().empty());

  // The query fails: the handle is closed once.
  volume_.FailClientXattr("kelvane.locks", "lock table unavailable");
  EXPECT_EQ(Get(id, "kelvane.locks"), std::string(kFailurePrefix) + "lock table unavailable");
  const auto made = volume_.handles();
  // Exactly one handle in total, since the failed open above made none.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->closes, 1);
}

TEST_F(InodeXattrTest, GetXAttrSizeIsTheValueLength) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  service_.SetXattr(id, "user.a", "hello");
  service_.SetXattr(id, "user.empty", "");
  volume_.SetClientXattr("kelvane.locks", "[]");
  struct Case {
    std::string name;
    bool found;
    int32_t size;
  };
  for (const Case& c : {Case{"user.a", true, 5}, Case{"user.empty", true, 0},
                        Case{"user.none", false, -1}, Case{"kelvane.locks", true, 2}}) {
    SCOPED_TRACE(c.name);
    // Starting at -1 shows that a missing name leaves the size unwritten, while an empty attribute
    // sets it to 0 and reports true.
    int32_t size = -1;
    // The size is the length in bytes of the value found, by either path: "hello" gives 5 from the
    // list, "[]" gives 2 from the file layer.
    EXPECT_EQ(ops_->GetXAttrSize(0, file_id_t(id), c.name, &size), c.found);
    EXPECT_EQ(size, c.size);
  }
}

TEST_F(InodeXattrTest, SetXAttrsSendsOneRequestAndUpdatesTheCachedList) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  service_.SetXattr(id, "user.gone", "x");
  service_.SetXattr(id, "user.kept", "k");
  pbrpc::XAttrs listed;
  // Fills the cache with the old list. Without it the reads at the end would fetch a fresh listing
  // and could not show that SetXAttrs patched the cached one.
  ops_->ListXattrs(0, file_id_t(id), &listed);
  const int64_t updates = MetricValue("/metadata/lowlevel/updates");

  // An item without a value asks for removal, so one call both adds and removes.
  const std::vector<XAttrSetItem> items = {
      {"user.new", std::string_view("n"), pbrpc::XATTR_FLAGS_CREATE},
      {"user.gone", std::nullopt, 0},
  };
  ops_->SetXAttrs(0, file_id_t(id), items);

  ASSERT_EQ(Calls(MetadataService::kSetXattrsProcId), 1u);
  EXPECT_EQ(Calls(MetadataService::kSetXattrProcId), 0u);
  // The metric counts requests, not items: two items, one update.
  EXPECT_EQ(MetricValue("/metadata/lowlevel/updates"), updates + 1);
  const auto request =
      service_.last_request<pbrpc::SetXattrsRequest>(MetadataService::kSetXattrsProcId);
  EXPECT_EQ(request.volume_uuid(), kVolumeUuid);
  EXPECT_EQ(request.file_or_directory_id(), id);
  ASSERT_EQ(request.key_value_size(), 2);
  EXPECT_EQ(request.key_value(0).name(), "user.new");
  EXPECT_EQ(request.key_value(0).value(), "n");
  EXPECT_EQ(request.key_value(0).flags(), pbrpc::XATTR_FLAGS_CREATE);
  EXPECT_EQ(request.key_value(1).name(), "user.gone");
  // The removal travels as a name with no value field, which is how it differs from setting a
  // value.
  EXPECT_FALSE(request.key_value(1).has_value());

  // The cached list follows without another listing.
  EXPECT_EQ(Get(id, "user.new"), "n");
  EXPECT_EQ(Get(id, "user.gone"), std::nullopt);
  EXPECT_EQ(Get(id, "user.kept"), "k");
  EXPECT_EQ(ListCalls(), 1u);
}

TEST_F(InodeXattrTest, SetXAttrsFallsBackToOneSetXattrPerItemWithoutTheProcedure) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  service_.SetOffersSetXattrs(false);
  const int64_t updates = MetricValue("/metadata/lowlevel/updates");

  const std::vector<XAttrSetItem> items = {
      {"user.a", std::string_view("1"), pbrpc::XATTR_FLAGS_CREATE},
      {"user.b", std::nullopt, 0},
      {"user.c", std::string_view("3"), 0},
  };
  ops_->SetXAttrs(0, file_id_t(id), items);

  // The batch request is tried once before the single requests go out.
  EXPECT_EQ(Calls(MetadataService::kSetXattrsProcId), 1u);
  const auto sent = SetXattrRequests();
  ASSERT_EQ(sent.size(), 3u);
  const char* names[] = {"user.a", "user.b", "user.c"};
  // The single requests keep the order of the items, and each carries the flags of its own item.
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].name(), names[i]);
    EXPECT_EQ(sent[i].file_or_directory_id(), id);
    EXPECT_EQ(sent[i].flags(), static_cast<uint32_t>(items[i].flags));
  }
  EXPECT_EQ(sent[0].value(), "1");
  EXPECT_FALSE(sent[1].has_value());  // absent is sent as empty, which leaves it out
  EXPECT_EQ(sent[2].value(), "3");
  // The refused batch counts as an update too: 1 attempt plus 3 single requests make 4.
  EXPECT_EQ(MetricValue("/metadata/lowlevel/updates"), updates + 4);
  const auto stat = service_.GetStat(id);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->xattrs().xattrs_size(), 3);
}

TEST_F(InodeXattrTest, SetXAttrsPassesOtherFailuresOn) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(pbrpc::ERRNO);
  error.set_posix_errno(pbrpc::POSIX_ERROR_EACCES);
  // This is an errno failure, not a missing procedure, so it must reach the caller instead of
  // starting the fallback.
  service_.Reply(ScriptedReply::Error(error));
  try {
    ops_->SetXAttrs(0, file_id_t(id), {{"user.a", std::string_view("1"), 0}});
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EACCES);
  }
  // An error that is no errno arrives as ErrorResponseException instead of PosixErrorException.
  service_.Fail(pbrpc::INVALID_ARGUMENTS, "bad");
  EXPECT_THROW(ops_->SetXAttrs(0, file_id_t(id), {{"user.a", std::string_view("1"), 0}}),
               ErrorResponseException);
  // Neither failure led to a request per item.
  EXPECT_EQ(Calls(MetadataService::kSetXattrProcId), 0u);
}

TEST_F(InodeXattrTest, SingleSetAndRemoveKeepTheCachedListCurrent) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  EXPECT_EQ(Get(id, "user.n"), std::nullopt);  // caches the empty list
  const int64_t updates = MetricValue("/metadata/lowlevel/updates");

  ops_->SetXAttrSingleItem(0, file_id_t(id), "user.n", "v", pbrpc::XATTR_FLAGS_CREATE);
  auto request = service_.last_request<pbrpc::SetXattrRequest>(MetadataService::kSetXattrProcId);
  EXPECT_EQ(request.volume_uuid(), kVolumeUuid);
  EXPECT_EQ(request.name(), "user.n");
  EXPECT_EQ(request.value(), "v");
  EXPECT_EQ(request.flags(), static_cast<uint32_t>(pbrpc::XATTR_FLAGS_CREATE));
  // Served from the patched list; the listing count checked further down stays at 1.
  EXPECT_EQ(Get(id, "user.n"), "v");

  ops_->SetXAttrSingleItem(0, file_id_t(id), "user.e", "", 0);
  request = service_.last_request<pbrpc::SetXattrRequest>(MetadataService::kSetXattrProcId);
  // The empty value is left out of the request, yet the cache must still hold the attribute as
  // present and empty.
  EXPECT_FALSE(request.has_value());
  EXPECT_EQ(Get(id, "user.e"), "");

  ops_->RemoveXAttr(0, file_id_t(id), "user.n");
  const auto removal =
      service_.last_request<pbrpc::RemoveXattrRequest>(MetadataService::kRemoveXattrProcId);
  EXPECT_EQ(removal.file_or_directory_id(), id);
  EXPECT_EQ(removal.name(), "user.n");
  EXPECT_EQ(Get(id, "user.n"), std::nullopt);

  EXPECT_EQ(ListCalls(), 1u);
  // Two sets and one removal make three updates. The refused removal comes after this check and is
  // not part of the sum.
  EXPECT_EQ(MetricValue("/metadata/lowlevel/updates"), updates + 3);

  // A refused removal leaves the cached list as it was.
  EXPECT_THROW(ops_->RemoveXAttr(0, file_id_t(id), "user.never"), PosixErrorException);
  EXPECT_EQ(Get(id, "user.e"), "");
}

TEST_F(InodeXattrTest, GetAclTwiceCountsOneMissAndOneHit) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  const pbrpc::AccessControlList stored = AclOf("bob", 0x1f01ff);
  service_.SetAcl(id, stored);
  const int64_t hits = MetricValue("/lowlevel/metadata/getacl/cache_hit");
  const int64_t misses = MetricValue("/lowlevel/metadata/getacl/cache_miss");
  const int64_t lookups = MetricValue("/metadata/lowlevel/lookups");

  for (int i = 0; i < 2; ++i) {
    // A fresh ACL for each round, so the second cannot pass on what the first left behind.
    pbrpc::AccessControlList acl;
    ops_->GetAcl(0, file_id_t(id), &acl);
    EXPECT_EQ(acl.SerializeAsString(), stored.SerializeAsString());
  }
  EXPECT_EQ(Calls(MetadataService::kGetAclProcId), 1u);
  EXPECT_EQ(MetricValue("/lowlevel/metadata/getacl/cache_miss"), misses + 1);
  EXPECT_EQ(MetricValue("/lowlevel/metadata/getacl/cache_hit"), hits + 1);
  // Only the miss counts as a lookup; the answer from the cache does not.
  EXPECT_EQ(MetricValue("/metadata/lowlevel/lookups"), lookups + 1);
  const auto request = service_.last_request<pbrpc::GetAclRequest>(MetadataService::kGetAclProcId);
  EXPECT_EQ(request.volume_uuid(), kVolumeUuid);
  EXPECT_EQ(request.file_or_directory_id(), id);

  // A file without ACL answers an empty one.
  const int64_t plain = service_.CreateFile(kRoot, "plain");
  // The output starts with an entry in it, so an empty result proves that GetAcl replaces old
  // content instead of adding to it.
  pbrpc::AccessControlList acl = AclOf("stale", 1);
  ops_->GetAcl(0, file_id_t(plain), &acl);
  EXPECT_EQ(acl.entries_size(), 0);
}

TEST_F(InodeXattrTest, SetAclStoresACopyAndTheNextGetAclAsksAgain) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  pbrpc::AccessControlList acl;
  // Caches the empty ACL first, so that there is an entry which SetAcl has to make unusable.
  ops_->GetAcl(0, file_id_t(id), &acl);
  const int64_t updates = MetricValue("/metadata/lowlevel/updates");

  const pbrpc::AccessControlList wanted = AclOf("alice", 0x120089);
  ops_->SetAcl(0, file_id_t(id), wanted);
  EXPECT_EQ(MetricValue("/metadata/lowlevel/updates"), updates + 1);
  const auto request = service_.last_request<pbrpc::SetAclRequest>(MetadataService::kSetAclProcId);
  EXPECT_EQ(request.file_or_directory_id(), id);
  EXPECT_EQ(request.acl().SerializeAsString(), wanted.SerializeAsString());

  ops_->GetAcl(0, file_id_t(id), &acl);
  // The second request shows that SetAcl drops the cached ACL and does not put the new one in its
  // place.
  EXPECT_EQ(Calls(MetadataService::kGetAclProcId), 2u);
  EXPECT_EQ(acl.SerializeAsString(), wanted.SerializeAsString());
}

TEST_F(InodeXattrTest, SetAclMakesTheOpenFileForgetItsAccessModesOnlyWhenItSucceeds) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  service_.Fail(pbrpc::ERRNO, "refused");
  EXPECT_THROW(ops_->SetAcl(0, file_id_t(id), AclOf("alice", 0x120089)), KelvaneException);
  // Since the service kept the old ACL, access modes already known for the open file still hold
  // and must not be dropped.
  EXPECT_EQ(volume_.count("ForgetAccessModes"), 0);

  ops_->SetAcl(0, file_id_t(id), AclOf("alice", 0x120089));
  const std::vector<std::string> calls = volume_.calls();
  // Comparing the whole call text also checks that the right file was told, not just that some
  // file was.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ForgetAccessModes " + std::to_string(id)),
            1);
}

TEST_F(InodeXattrTest, ListEntryWithoutValueIsAnIoErrorNotACrash) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  pbrpc::ListXattrResponse answer;
  // Only the name is set here. The complete second entry shows later that one bad entry does not
  // spoil the rest of the list.
  answer.add_xattrs()->set_name("user.bare");
  auto* fine = answer.add_xattrs();
  fine->set_name("user.fine");
  fine->set_value("ok");
  service_.Reply(ScriptedReply::Answer(answer.SerializeAsString()));

  LogCapture log;
  for (int i = 0; i < 2; ++i) {  // from the answer, then from the cache
    try {
      Get(id, "user.bare");
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
    }
  }
  // One message per attempt: the check runs on each read, not just when the listing arrives.
  EXPECT_EQ(log.Count("has attribute user.bare without a value"), 2);
  EXPECT_EQ(Get(id, "user.fine"), "ok");
  // The list with the bad entry was cached all the same, so three reads cost one listing.
  EXPECT_EQ(ListCalls(), 1u);
}

TEST_F(InodeXattrTest, AclWithOverlongPrincipalIsRefusedAndNotCached) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  service_.SetAcl(id, AclOf("a-principal-far-too-long", 1));
  ScopedPrincipalLimit limit(8);

  LogCapture log;
  // Counting from 1 lets i double as the number of GetAcl requests expected after each round.
  for (size_t i = 1; i <= 2; ++i) {
    pbrpc::AccessControlList acl;
    try {
      ops_->GetAcl(0, file_id_t(id), &acl);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
    }
    // The refused ACL must not leak to the caller through the output parameter.
    EXPECT_EQ(acl.entries_size(), 0);
    EXPECT_EQ(Calls(MetadataService::kGetAclProcId), i);  // never served from the cache
  }
  EXPECT_EQ(log.Count("of volume volume-uuid-1 is invalid"), 2);

  // Within the limit again, the same ACL is served and cached.
  kCheckAclPrincipalMaxLength.Set(0);
  pbrpc::AccessControlList acl;
  ops_->GetAcl(0, file_id_t(id), &acl);
  ops_->GetAcl(0, file_id_t(id), &acl);
  EXPECT_EQ(acl.entries(0).principal(), "a-principal-far-too-long");
  // Two refused requests and one accepted make three; the last read came from the cache.
  EXPECT_EQ(Calls(MetadataService::kGetAclProcId), 3u);
}

// Callers on several threads share the cache entry of one file.
TEST_F(InodeXattrTest, ConcurrentCallersSeeConsistentAnswers) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  service_.SetXattr(id, "user.a", "1");
  const pbrpc::AccessControlList stored = AclOf("bob", 0x1f01ff);
  service_.SetAcl(id, stored);
  volume_.SetClientXattr("kelvane.health", "OK");

  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the main thread reads them
  // after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The index is copied because the loop goes on changing it. The rest may be captured by
    // reference, since the threads are joined before those variables end.
    threads.emplace_back([&, t] {
      // Each thread runs under its own copy of the context, which keeps the names "alice" and
      // "users" that the requests need.
      InodeTestContext context(context_);
      SetCurrentOperationContext(&context);
      for (int i = 0; i < 10; ++i) {
        std::string value;
        // Attribute user.a is never written by the threads, so any other answer means that a
        // concurrent update disturbed the shared list.
        if (!ops_->GetXAttr(0, file_id_t(id), "user.a", &value) || value != "1") ++failures[t];
        if (!ops_->GetXAttr(0, file_id_t(id), "kelvane.health", &value) || value != "OK") {
          ++failures[t];
        }
        pbrpc::AccessControlList acl;
        ops_->GetAcl(0, file_id_t(id), &acl);
        if (acl.SerializeAsString() != stored.SerializeAsString()) ++failures[t];
        // Changes the shared cached list while the others read it.
        ops_->SetXAttrSingleItem(0, file_id_t(id), "user.t" + std::to_string(t),
                                 std::to_string(i), 0);
      }
      // The context lives on this thread's stack, so the pointer to it has to be cleared before
      // the function returns.
      ClearCurrentOperationContext();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // The 4 threads ask for kelvane.health 10 times each; under concurrency too, no handle may be
  // left open or closed twice.
  for (const auto& handle : volume_.handles()) EXPECT_EQ(handle->closes, 1);
}

}  // namespace inode_operations_xattr_test
}  // namespace kelvane::testing
