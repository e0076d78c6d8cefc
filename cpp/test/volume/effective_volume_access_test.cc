#include "volume/effective_volume_access_factory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "testing/metric_values.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/client_fixture.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_fixture.h"

namespace kelvane {
namespace effective_volume_access_test {

// The volume is the text between the leading slash and the next one, and the rest loses just that
// one slash: "/vol//a" gives "vol" and "/a", while "//a" gives an empty volume and "a".
TEST(VolumePathSplitTest, SplitsVolumeNameFromRest) {
  struct Case {
    std::string path;
    std::string volume;
    std::string rest;
  };
  const Case cases[] = {
      {"/", "", ""},
      {"/vol", "vol", ""},
      {"/vol/", "vol", ""},
      {"/vol/a/b", "vol", "a/b"},
      {"/vol//a", "vol", "/a"},  // empty components are left to the walk
      {"//a", "", "a"},
      {"/ctx@vol/a", "ctx@vol", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The outputs start non-empty, so a split that leaves one unwritten fails even where the
    // expected part is empty.
    std::string volume = "stale", rest = "stale";
    SplitVolumeNamePath(c.path, &volume, &rest);
    EXPECT_EQ(volume, c.volume);
    EXPECT_EQ(rest, c.rest);
  }
}

// The second name ends at the next slash, even when that follows at once: "/t//x" gives "t", an
// empty second name and "x". With an empty first name there is no second one either, so "//x/y"
// keeps "x/y" together.
TEST(VolumePathSplitTest, SplitsTenantVolumeAndRest) {
  struct Case {
    std::string path;
    std::string first;
    std::string second;
    std::string rest;
  };
  const Case cases[] = {
      {"/", "", "", ""},
      {"/t", "t", "", ""},
      {"/t/", "t", "", ""},
      {"/t/v", "t", "v", ""},
      {"/t/v/x/y", "t", "v", "x/y"},
      {"/t//x", "t", "", "x"},
      {"//x/y", "", "", "x/y"},  // without a first name the rest stays whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string first = "stale", second = "stale", rest = "stale";
    SplitTenantVolumePath(c.path, &first, &second, &rest);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(rest, c.rest);
  }
}

// The path is cut at its last slash, after one trailing slash has been set aside. For "/a/b//"
// that leaves "/a/b/", whose last slash gives the parent "/a/b" and an empty name. The parent
// comes without the slash at the cut, so a file directly below the root has an empty parent, not
// "/".
TEST(VolumePathSplitTest, SplitsParentFromFileName) {
  struct Case {
    std::string path;
    std::string parent;
    std::string name;
  };
  const Case cases[] = {
      {"/", "", ""},
      {"/a", "", "a"},
      {"/a/", "", "a"},
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a", "b"},  // one trailing slash is ignored
      {"/a/b//", "/a/b", ""},
      {"//", "", ""},
      {"/a//b", "/a/", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string parent = "stale", name = "stale";
    SplitPathFileName(c.path, &parent, &name);
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(name, c.name);
  }
}

// Without tenants just "/" is a root; with tenants a lone first name counts as well. The trailing
// slash matters here, unlike in the splits: "/t" is a root and "/t/" is not.
TEST(VolumePathSplitTest, KnowsVolumeRootPaths) {
  struct Case {
    std::string path;
    bool multi_tenant;
    bool root;
  };
  const Case cases[] = {
      {"/", false, true},     {"/", true, true},      {"/t", false, false},
      {"/t", true, true},     {"/t/", true, false},   {"/t/v", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.multi_tenant ? " multi-tenant" : ""));
    EXPECT_EQ(IsVolumeRootPath(c.path, c.multi_tenant), c.root);
  }
}

// The Java caller hands in the paths: a relative or empty one is an error, never the end of
// the process.
TEST(VolumePathSplitTest, RejectsPathsThatAreNotAbsolute) {
  // The empty string exercises the length half of the check, which has to come before path[0] is
  // looked at; the others fail on the first character.
  for (const std::string path : {"", "a", "ab", "a/b", "vol/"}) {
    SCOPED_TRACE(path);
    std::string a, b, c;
    EXPECT_THROW(SplitVolumeNamePath(path, &a, &b), KelvaneException);
    EXPECT_THROW(SplitTenantVolumePath(path, &a, &b, &c), KelvaneException);
    EXPECT_THROW(SplitPathFileName(path, &a, &b), KelvaneException);
    EXPECT_THROW(IsVolumeRootPath(path, true), KelvaneException);
  }
  std::string a, b;
  // The message quotes the failed condition and the offending path, and the whole text is pinned
  // so that the path stays in it.
  try {
    SplitPathFileName("x", &a, &b);
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_EQ(std::string(e.what()),
              "path.length() > 0 && path[0] == '/' has failed: not an absolute path: \"x\"");
  }
}

// Inode operations answering lookups and getattrs from a table, as the multi-volume root (which
// hands over to volumes) or a volume with snapshots would; records each lookup.
class TableInodeOperations : public InodeOperations {
 public:
  // One recorded question, with the parent id as a plain number so that expected calls can be
  // written as brace lists.
  struct LookupCall {
    int64_t snapshot_version;
    int64_t parent_id;
    std::string name;
    bool operator==(const LookupCall&) const = default;
  };

  // The base class gets null for its collaborators, so a base function that is not overridden here
  // can be used in a test only if it manages without them.
  explicit TableInodeOperations(Options* options, const std::string& uuid)
      : InodeOperations(nullptr, nullptr, nullptr, nullptr, uuid, uuid, options, "", nullptr) {}

  // The answer is keyed by parent id and name alone; the version goes into the returned stat, not
  // into the key. Answering (50, "s1") with version 7 is thus what moves a walk into snapshot 7.
  // Adding the same key again replaces the earlier answer.
  void AddEntry(int64_t parent_id, const std::string& name, int64_t file_id,
                int64_t snapshot_version = 0) {
    LookupResult result;
    result.stat_entry.emplace();
    result.stat_entry->stat.set_file_id(file_id);
    result.stat_entry->stat.set_snapshot_version(snapshot_version);
    entries_[{parent_id, name}] = result;
  }
  // Builds an answer that tells the walk to go on in another volume: it has the uuid of that
  // volume and the id of its root, and no stat is filled in.
  void AddVolume(int64_t parent_id, const std::string& name, const std::string& volume_uuid,
                 int64_t root_id) {
    LookupResult result;
    result.type = LookupResult::VOLUME;
    result.volume_entry.emplace(volume_uuid, root_id);
    entries_[{parent_id, name}] = result;
  }
  // Stores the result untouched, so a test can plant incomplete answers that the two helpers above
  // do not build.
  void AddRaw(int64_t parent_id, const std::string& name, LookupResult result) {
    entries_[{parent_id, name}] = std::move(result);
  }

  // The version is recorded but plays no part in the search, so a walk that passes the wrong one
  // still finds its entry; comparing calls() is what reveals it. The call is recorded before the
  // search, so a lookup that ends in ENOENT shows up too.
  LookupResult Lookup(int64_t snapshot_version, file_id_t parent_id,
                      const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({snapshot_version, parent_id.get(), name});
    const auto it = entries_.find({parent_id.get(), name});
    if (it == entries_.end()) throw PosixErrorException(ENOENT, "No such entry: " + name);
    return it->second;
  }
  // The table has no cache to miss, so both entry points answer and record alike, and calls()
  // shows a step whichever of the two the walk used.
  LookupResult LookupAfterCachedIdsMiss(int64_t snapshot_version, file_id_t parent_id,
                                        const std::string& name) override {
    return Lookup(snapshot_version, parent_id, name);
  }
  // Answers for any id, with or without an entry in the table, by echoing it back. These calls are
  // not recorded.
  void GetAttr(int64_t /*snapshot_version*/, file_id_t file_id, pbrpc::Stat* stat,
               int32_t* attribute_timeout_s, int32_t* entry_timeout_s, bool* flag) override {
    stat->Clear();
    stat->set_file_id(file_id.get());
    *attribute_timeout_s = 0;
    *entry_timeout_s = 0;
    // The flag is an optional output: a caller that does not want it passes null.
    if (flag != nullptr) *flag = true;
  }

  // Returns a copy made under the lock, so the caller can compare it while other lookups go on.
  std::vector<LookupCall> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  // The Add functions write here without taking mutex_, so entries have to be added while no other
  // thread is looking up.
  std::map<std::pair<int64_t, std::string>, LookupResult> entries_;
  std::mutex mutex_;
  std::vector<LookupCall> calls_;  // guarded by mutex_
};

// A client whose volume lookups answer from a table: a volume counts as open once a lookup
// was allowed to open it. Records every volume lookup.
class TableClient : public ClientImplementation {
 public:
  struct VolumeCall {
    std::string name;
    bool may_open;
    bool operator==(const VolumeCall&) const = default;
  };

  TableClient(RpcChannelFactory* channel_factory, Options* options)
      : ClientImplementation(channel_factory, options, kServiceTypeClient, nullptr, nullptr) {}

  // A null pointer is a legal entry: the name is then known, but a lookup gives null even when it
  // may open the volume.
  void AddVolume(const std::string& name, std::shared_ptr<InodeOperations> operations) {
    volumes_[name] = std::move(operations);
  }
  void SetRoot(std::shared_ptr<InodeOperations> root) { root_ = std::move(root); }

  std::shared_ptr<InodeOperations> GetInodeOperations(const std::string& name,
                                                      bool /*refresh_list*/, bool may_open,
                                                      int64_t /*snapshot_version*/,
                                                      std::string* tenant,
                                                      bool* opened) override {
    // The lookup is recorded before it can fail, so requests for unknown names also appear in
    // volume_calls().
    std::lock_guard<std::mutex> lock(mutex_);
    volume_calls_.push_back({name, may_open});
    const auto it = volumes_.find(name);
    if (it == volumes_.end()) throw PosixErrorException(ENOENT, "Unknown volume " + name);
    // Known but not open, and not allowed to open: null without an exception. The outputs are not
    // written on this way out, so the caller's values for opened and tenant stay as they were.
    if (!may_open && open_.count(name) == 0) return nullptr;
    *opened = open_.insert(name).second;
    *tenant = "tenant-1";
    // Inserting into the set reports whether the name was new, so opened is true for the first
    // lookup that opens a name and false afterwards.
    return it->second;
  }
  // Hands out the multi-volume root for global inode 1, the one number the factory is expected to
  // ask for. With a root the id is 1; without one the operations are null and the id is 0. The
  // return value is false in both cases, so a missing root shows only in the access.
  bool GetVolumeAccessForInode(uint64_t global_inode, bool /*refresh_list*/,
                               bool /*may_open*/, EffectiveVolumeAccess* access) override {
    EXPECT_EQ(global_inode, 1u);
    access->inode_operations = root_;
    access->snapshot_version = 0;
    access->file_or_directory_id = file_id_t(root_ ? 1 : 0);
    return false;
  }

  std::vector<VolumeCall> volume_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return volume_calls_;
  }

 private:
  // Two names may share the same operations, as the fixture's "vol" and its uuid do. Like root_,
  // this is set without the lock, before the client is used.
  std::map<std::string, std::shared_ptr<InodeOperations>> volumes_;
  std::shared_ptr<InodeOperations> root_;
  std::mutex mutex_;
  // Keeps the names asked for, not the volumes behind them: opening "vol" does not mark its uuid
  // as open.
  std::set<std::string> open_;                // guarded by mutex_
  std::vector<VolumeCall> volume_calls_;      // guarded by mutex_
};

// Switches a feature flag for one test and back.
class ScopedFeature {
 public:
  ScopedFeature(const std::string& name, bool enabled) : name_(name) {
    Switch(enabled);
  }
  // Turns the flag off whatever it was before, so an inner scope for the same feature would also
  // end the effect of an outer one.
  ~ScopedFeature() { Switch(false); }

 private:
  // One string carries both name and direction: the bare name turns the feature on, and the name
  // behind kDisableFeaturePrefix turns it off. A refused name fails the test instead of leaving it
  // to run with the wrong setting.
  void Switch(bool enabled) {
    EXPECT_TRUE(SetFeatureByName(enabled ? name_ : kDisableFeaturePrefix + name_));
  }
  std::string name_;
};

// The real volume "vol" over the stand-ins, a table volume "snap" with a snapshot directory,
// and a table root that hands "vol" and "snap" over to those volumes.
class EffectiveVolumeAccessTest : public testing::VolumeHandleFixture {
 protected:
  // Different from 0, the version used outside snapshots, so a version lost during a walk shows
  // up.
  static constexpr int64_t kSnapshotVersion = 7;

  // StartVolume has to come first, because the client is given the started volume's operations.
  // Volumes are registered under name and uuid: a path calls them by name, while a VOLUME answer
  // carries the uuid.
  EffectiveVolumeAccessTest() {
    StartVolume();
    client_ = std::make_shared<TableClient>(channel_factory_.get(), &options_);
    client_->AddVolume(kVolumeName, volume()->GetInodeOperations());
    client_->AddVolume(kVolumeUuid, volume()->GetInodeOperations());
    snap_ = std::make_shared<TableInodeOperations>(&options_, "snap-uuid");
    // The tree is .snapshots (50), s1 (51), dir (60) and file (61), with live (70) beside it. The
    // answers for dir and file carry version 0, so a walk has to hold on to the 7 it received at
    // s1.
    snap_->AddEntry(1, ".snapshots", 50);
    snap_->AddEntry(50, "s1", 51, kSnapshotVersion);
    snap_->AddEntry(51, "dir", 60);
    snap_->AddEntry(60, "file", 61);
    snap_->AddEntry(1, "live", 70);
    client_->AddVolume("snap", snap_);
    client_->AddVolume("snap-uuid", snap_);
    root_ = std::make_shared<TableInodeOperations>(&options_, "");
    // Both volumes have root id 1, the same as the multi-volume root itself, so an id means
    // something only together with the inode operations it came with.
    root_->AddVolume(1, kVolumeName, kVolumeUuid, 1);
    root_->AddVolume(1, "snap", "snap-uuid", 1);
    client_->SetRoot(root_);
  }
  // The client was built on the fixture's options and channel factory, so it is shut down and
  // released here, while the base class that holds them still exists.
  ~EffectiveVolumeAccessTest() override {
    client_->Shutdown();
    client_.reset();
  }

  std::shared_ptr<TableClient> client_;
  std::shared_ptr<TableInodeOperations> snap_;
  std::shared_ptr<TableInodeOperations> root_;
};

// After the volume is found, each non-empty component is looked up below the id the previous one
// gave. "/vol//dir///sub/file/" thus comes down to dir, sub and file. With no component left, as
// in "/vol/", the id stays at the volume's root, 1.
TEST_F(EffectiveVolumeAccessTest, WalksThePathInTheNamedVolume) {
  const int64_t dir = metadata_.MakeDirectory(kRoot, "dir");
  const int64_t sub = metadata_.MakeDirectory(dir, "sub");
  const int64_t file = metadata_.CreateFile(sub, "file");
  EffectiveVolumeAccessFactory factory(client_, /*multi_volume=*/true, /*multi_tenant=*/false);
  struct Case {
    std::string path;
    int64_t id;
  };
  const Case cases[] = {
      {"/vol/dir/sub/file", file},
      {"/vol//dir///sub/file/", file},  // empty components are skipped
      {"/vol/dir", dir},
      {"/vol/", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const EffectiveVolumeAccess access = factory.Create(c.path, false, /*force=*/true);
    EXPECT_EQ(access.inode_operations, volume()->GetInodeOperations());
    EXPECT_EQ(access.file_or_directory_id, file_id_t(c.id));
    EXPECT_EQ(access.snapshot_version, 0);
    EXPECT_EQ(access.tenant, "tenant-1");
  }
  // A missing component surfaces as the ENOENT of its lookup; it is not turned into an access
  // without operations.
  try {
    factory.Create("/vol/dir/missing", false, false);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
  }
}

// A walk again over names the metadata cache holds asks the service nothing and ends where
// the first walk did; a name the cache does not hold is still asked for.
TEST_F(EffectiveVolumeAccessTest, WalksCachedNamesWithoutAskingTheService) {
  const int64_t dir = metadata_.MakeDirectory(kRoot, "dir");
  const int64_t sub = metadata_.MakeDirectory(dir, "sub");
  const int64_t file = metadata_.CreateFile(sub, "file");
  // Exists from the start but is not named by the first walk, so the service knows it while the
  // cache does not.
  const int64_t other = metadata_.CreateFile(sub, "other");
  EffectiveVolumeAccessFactory factory(client_, /*multi_volume=*/true, /*multi_tenant=*/false);
  EXPECT_EQ(factory.Create("/vol/dir/sub/file", false, true).file_or_directory_id,
            file_id_t(file));

  // The baselines are taken after the first walk, which fills the cache, so its own lookups are
  // not counted.
  const int64_t asked = testing::MetricValue("/metadata/lowlevel/lookups");
  const int64_t cached = testing::MetricValue("/metadata/lowlevel/cached_lookups");
  const EffectiveVolumeAccess again = factory.Create("/vol/dir/sub/file", false, true);
  EXPECT_EQ(again.inode_operations, volume()->GetInodeOperations());
  EXPECT_EQ(again.file_or_directory_id, file_id_t(file));
  EXPECT_EQ(again.snapshot_version, 0);
  EXPECT_EQ(testing::MetricValue("/metadata/lowlevel/lookups") - asked, 0);
  // One cached lookup for each of dir, sub and file; finding the volume itself does not count
  // here.
  EXPECT_EQ(testing::MetricValue("/metadata/lowlevel/cached_lookups") - cached, 3);

  EXPECT_EQ(factory.Create("/vol/dir/sub/other", false, true).file_or_directory_id,
            file_id_t(other));
  // dir and sub come from the cache and "other" from the service, so the cached count goes from 3
  // to 5 and the asked count from 0 to 1.
  EXPECT_EQ(testing::MetricValue("/metadata/lowlevel/lookups") - asked, 1);
  EXPECT_EQ(testing::MetricValue("/metadata/lowlevel/cached_lookups") - cached, 5);
}

// A multi-volume path that names only a volume opens it only when forced; a path below the
// volume always opens it.
TEST_F(EffectiveVolumeAccessTest, OpensAVolumeNamedAloneOnlyWhenForced) {
  EffectiveVolumeAccessFactory factory(client_, /*multi_volume=*/true, /*multi_tenant=*/false);
  // No exception for a volume that is merely closed: the caller has to check for null operations,
  // which come with id 0.
  EffectiveVolumeAccess access = factory.Create("/vol", false, /*force=*/false);
  EXPECT_EQ(access.inode_operations, nullptr);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(0));

  access = factory.Create("/vol", false, /*force=*/true);
  EXPECT_EQ(access.inode_operations, volume()->GetInodeOperations());
  EXPECT_EQ(access.file_or_directory_id, file_id_t(1));

  access = factory.Create("/snap/live", false, /*force=*/false);
  EXPECT_EQ(access.inode_operations, snap_);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(70));
  // The second field is may_open as the client received it. It is false for the unforced "/vol",
  // true for the forced one, and true for "/snap/live" although force was false, because a
  // component follows the volume.
  const std::vector<TableClient::VolumeCall> expected = {
      {"vol", false}, {"vol", true}, {"snap", true}};
  EXPECT_EQ(client_->volume_calls(), expected);
}

// What "/" gives hangs on two switches. Without allow_multi_volume_root it throws. With it, the
// hierarchical_volumes feature decides between an access without operations and the root's
// operations with id 1.
TEST_F(EffectiveVolumeAccessTest, RefusesOrLeavesTheMultiVolumeRoot) {
  EffectiveVolumeAccessFactory factory(client_, /*multi_volume=*/true, /*multi_tenant=*/false);
  try {
    factory.Create("/", /*allow_multi_volume_root=*/false, false);
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_EQ(std::string(e.what()), "Operation on multi-volume root not allowed");
  }
  {
    ScopedFeature hierarchical("hierarchical_volumes", false);
    // Force is set here and still no root comes back, while below it is unset and the root does,
    // so it is the feature that brings the root and not force.
    const EffectiveVolumeAccess access = factory.Create("/", true, true);
    EXPECT_EQ(access.inode_operations, nullptr);
    EXPECT_EQ(access.file_or_directory_id, file_id_t(0));
  }
  {
    ScopedFeature hierarchical("hierarchical_volumes", true);
    const EffectiveVolumeAccess access = factory.Create("/", true, false);
    EXPECT_EQ(access.inode_operations, root_);
    EXPECT_EQ(access.file_or_directory_id, file_id_t(1));
  }
}

// The feature flag may change under a running client (options, registry): a missing
// multi-volume root is an error.
TEST_F(EffectiveVolumeAccessTest, AMissingMultiVolumeRootIsAnError) {
  // Both factories are built while the feature is off and used again after it is switched on, with
  // a different outcome, so the flag has to be read in Create and not kept from construction.
  EffectiveVolumeAccessFactory tenants(client_, /*multi_volume=*/true, /*multi_tenant=*/true);
  EffectiveVolumeAccessFactory volumes(client_, /*multi_volume=*/true, /*multi_tenant=*/false);
  // Turns the outcome into text, so a call that does not throw fails the comparison with a
  // readable message.
  const auto error_of = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const KelvaneException& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  // A multi-tenant walk starts at the multi-volume root for "/vol/dir" too, so it needs the
  // feature although the path names something below a volume.
  EXPECT_EQ(error_of([&] { tenants.Create("/vol/dir", false, false); }),
            "ClientImplementation::AreHierarchicalVolumesEnabled() has failed: no multi-volume "
            "root");
  ScopedFeature hierarchical("hierarchical_volumes", true);
  // Without a root the client hands back null operations and id 0. The multi-tenant walk reports
  // the missing operations, while the "/" case reports the id.
  client_->SetRoot(nullptr);
  EXPECT_EQ(error_of([&] { tenants.Create("/vol/dir", false, false); }),
            "effective_volume_access.inode_operations has failed: no multi-volume root");
  EXPECT_EQ(error_of([&] { volumes.Create("/", true, false); }),
            "effective_volume_access.file_or_directory_id != file_id_t(0) has failed: no "
            "multi-volume root");
}

// "gone" is known to the client but cannot be opened; "nosuch" is unknown.
TEST_F(EffectiveVolumeAccessTest, VolumesThatCannotBeOpenedFailOrGiveNoAccess) {
  client_->AddVolume("gone", nullptr);
  struct Case {
    bool multi_volume;
    std::string path;
    bool force;
    std::string error;  // empty: an access without inode operations
  };
  // Unforced, a multi-volume path into "gone" ends in an access without operations; forced, the
  // same path throws with the path in the message. A single-volume factory throws even without
  // force. An unknown name throws with or without force, because that exception comes from the
  // client.
  const Case cases[] = {
      {true, "/gone", false, ""},
      {true, "/gone/a", false, ""},
      {true, "/gone", true, "Open/gone has failed"},
      {true, "/gone/a", true, "Open/gone/a has failed"},
      {false, "/gone", false, "Failed opening the volume: gone"},
      {true, "/nosuch/a", false, "Unknown volume nosuch"},
      {false, "/nosuch", true, "Unknown volume nosuch"},
      {true, "vol/a", false,
       "path.length() > 0 && path[0] == '/' has failed: not an absolute path: \"vol/a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.multi_volume ? " multi-volume" : " single") +
                 (c.force ? " forced" : ""));
    // A new factory for each case: a single-volume factory keeps the root it has found, and state
    // from one case must not reach the next.
    EffectiveVolumeAccessFactory factory(client_, c.multi_volume, /*multi_tenant=*/false);
    try {
      const EffectiveVolumeAccess access = factory.Create(c.path, false, c.force);
      // Reached when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(access.inode_operations, nullptr);
      EXPECT_EQ(access.file_or_directory_id, file_id_t(0));
    } catch (const KelvaneException& e) {
      // Unknown names arrive here as PosixErrorException, which this handler takes through the
      // common base class.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The version starts at 0 and changes when an answer carries one: s1 is still asked for with 0,
// its answer brings 7, and dir and file are then asked for with 7.
TEST_F(EffectiveVolumeAccessTest, EntersSnapshotsThroughTheSnapshotDirectory) {
  EffectiveVolumeAccessFactory factory(client_, /*multi_volume=*/true, /*multi_tenant=*/false);
  const EffectiveVolumeAccess access =
      factory.Create("/snap/.snapshots/s1/dir/file", false, false);
  EXPECT_EQ(access.inode_operations, snap_);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(61));
  EXPECT_EQ(access.snapshot_version, kSnapshotVersion);
  // The snapshot directory's id must be known without another lookup, since the calls compared
  // below contain ".snapshots" once.
  EXPECT_EQ(snap_->GetSnapshotDirectoryId(), file_id_t(50));
  // Below the snapshot every lookup names its version.
  const std::vector<TableInodeOperations::LookupCall> expected = {
      {0, 1, ".snapshots"}, {0, 50, "s1"}, {kSnapshotVersion, 51, "dir"},
      {kSnapshotVersion, 60, "file"}};
  EXPECT_EQ(snap_->calls(), expected);
}

// Multi-tenant clients resolve from the multi-volume root, which hands over to the volume:
// ids restart at the volume's root and the walk goes on in the volume's metadata.
TEST_F(EffectiveVolumeAccessTest, HandsOverFromTheRootToANestedVolume) {
  const int64_t dir = metadata_.MakeDirectory(kRoot, "dir");
  const int64_t file = metadata_.CreateFile(dir, "file");
  ScopedFeature hierarchical("hierarchical_volumes", true);
  EffectiveVolumeAccessFactory factory(client_, /*multi_volume=*/true, /*multi_tenant=*/true);
  // The multi-volume root answers "vol" with the volume's uuid and root id 1; dir is then looked
  // up below 1 in that volume, and file below dir.
  EffectiveVolumeAccess access = factory.Create("/vol/dir/file", false, false);
  EXPECT_EQ(access.inode_operations, volume()->GetInodeOperations());
  EXPECT_EQ(access.file_or_directory_id, file_id_t(file));
  EXPECT_EQ(access.snapshot_version, 0);

  // A volume nested in a snapshot: its walk starts at its root, outside any snapshot.
  snap_->AddVolume(51, "nested", kVolumeUuid, 1);
  // This path changes volume twice, from the multi-volume root to snap and at id 51 to the real
  // one. The version becomes 7 at s1 and has to fall back to 0 at the second change, or dir would
  // be asked for with a version that belongs to snap.
  access = factory.Create("/snap/.snapshots/s1/nested/dir", false, false);
  EXPECT_EQ(access.inode_operations, volume()->GetInodeOperations());
  EXPECT_EQ(access.file_or_directory_id, file_id_t(dir));
  EXPECT_EQ(access.snapshot_version, 0);
}

// The same path gives two answers. The first "/vol" names the volume and yields its root, id 1;
// the second is walked from the root the factory kept and finds the directory. The first path
// given to a single-volume factory therefore has to name the volume.
TEST_F(EffectiveVolumeAccessTest, CachesTheSingleVolumeRootOnce) {
  const int64_t dir = metadata_.MakeDirectory(kRoot, "vol");  // a directory named as the volume
  EffectiveVolumeAccessFactory factory(client_, /*multi_volume=*/false, /*multi_tenant=*/false);
  EffectiveVolumeAccess access = factory.Create("/vol", false, false);
  EXPECT_EQ(access.inode_operations, volume()->GetInodeOperations());
  EXPECT_EQ(access.file_or_directory_id, file_id_t(1));
  // From now on paths lie inside the volume: "/vol" is the directory, not the volume.
  access = factory.Create("/vol", false, false);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(dir));
  // No second volume lookup takes place, so the tenant has to be kept together with the root.
  EXPECT_EQ(access.tenant, "tenant-1");
  // One request for two Creates, and it may open the volume although force was false: a
  // single-volume client has no use for a closed one.
  const std::vector<TableClient::VolumeCall> expected = {{"vol", true}};
  EXPECT_EQ(client_->volume_calls(), expected);
}

// The lookup answers come from a peer: an answer without a file id is an error.
TEST_F(EffectiveVolumeAccessTest, RejectsLookupAnswersWithoutAFile) {
  // Three ways to be incomplete: a stat whose file id was not set, no stat at all, and a VOLUME
  // answer without its volume entry.
  LookupResult no_id;
  no_id.stat_entry.emplace();
  snap_->AddRaw(1, "no-id", no_id);
  LookupResult no_stat;
  snap_->AddRaw(1, "no-stat", no_stat);
  LookupResult no_volume;
  no_volume.type = LookupResult::VOLUME;
  snap_->AddRaw(1, "no-volume", no_volume);
  EffectiveVolumeAccessFactory factory(client_, /*multi_volume=*/true, /*multi_tenant=*/false);
  for (const std::string name : {"no-id", "no-stat", "no-volume"}) {
    SCOPED_TRACE(name);
    // The trailing "/x" puts the bad answer in the middle of the walk, where its id would be
    // needed as the next parent.
    EXPECT_THROW(factory.Create("/snap/" + name + "/x", false, false), KelvaneException);
  }
}

// The same walks through a real client: volumes listed by the registry stand-in and served by
// the metadata stand-in.
class EffectiveVolumeAccessClientTest : public testing::ClientFixture {
 protected:
  // The fixture owns its clients; the factory only shares the pointer.
  static std::shared_ptr<ClientImplementation> Share(ClientImplementation* client) {
    // The deleter does nothing, so sharing does not extend the client's life: the pointer must
    // stay valid for as long as a factory made from it is used.
    return std::shared_ptr<ClientImplementation>(client, [](ClientImplementation*) {});
  }
};

TEST_F(EffectiveVolumeAccessClientTest, ResolvesPathsOfAMultiVolumeClient) {
  const std::string uuid = volume_registry_.CreateVolume("vol", "");
  ServeVolume(uuid);
  const int64_t dir = metadata_.MakeDirectory(standin::MetadataService::kRootId, "dir");
  const int64_t file = metadata_.CreateFile(dir, "file");
  ClientImplementation* client = MakeClient();
  EffectiveVolumeAccessFactory factory(Share(client), /*multi_volume=*/true,
                                       /*multi_tenant=*/false);

  // The real client keeps the rule shown with the table: a listed but unopened volume gives null
  // operations without an exception.
  EffectiveVolumeAccess access = factory.Create("/vol", false, /*force=*/false);
  EXPECT_EQ(access.inode_operations, nullptr);
  access = factory.Create("/vol", false, /*force=*/true);
  ASSERT_NE(access.inode_operations, nullptr);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(1));
  access = factory.Create("/vol//dir/file", false, false);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(file));
  EXPECT_EQ(access.snapshot_version, 0);
  try {
    factory.Create("/missing/dir", false, false);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
  }
}

TEST_F(EffectiveVolumeAccessClientTest, ResolvesPathsOfASingleVolumeClientInsideItsVolume) {
  const std::string uuid = volume_registry_.CreateVolume("vol", "");
  ServeVolume(uuid);
  const int64_t dir = metadata_.MakeDirectory(standin::MetadataService::kRootId, "dir");
  ClientImplementation* client = MakeClient(kServiceTypeClient, [](Options* o) {
    o->volume_ = "vol";
    o->volume_name_ = "vol";
  });
  EffectiveVolumeAccessFactory factory(Share(client), /*multi_volume=*/false,
                                       /*multi_tenant=*/false);
  // The first path has to name the volume; it fixes the root from which later paths such as "/dir"
  // are walked, now without the volume's name.
  const EffectiveVolumeAccess root = factory.Create("/vol", false, false);
  ASSERT_NE(root.inode_operations, nullptr);
  EXPECT_EQ(root.file_or_directory_id, file_id_t(1));
  const EffectiveVolumeAccess access = factory.Create("/dir", false, false);
  // Compared with the root's operations to show that the second path stayed in the same volume.
  EXPECT_EQ(access.inode_operations, root.inode_operations);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(dir));
}

}  // namespace effective_volume_access_test
}  // namespace kelvane
