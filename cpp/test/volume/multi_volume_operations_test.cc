/*
 * Exercises the virtual directory tree that shows many volumes under one root: how a volume list
 * turns into directories, how lookups, listings and attribute calls answer, and how space totals
 * are worked out. Most tests push a table through OnVolumeList and then read the tree back with
 * Lookup, ReadDirFullDirectory and GetAttr. One fixture builds the tree alone, with null in place
 * of its other collaborators; a second takes it from a started client whose volumes are really
 * served; a third extends the first and scripts the registry's answers to statVolume. Scripted
 * answers are used up in the order they were queued, so a test queues them before the StatFS call
 * that needs them.
 */
#include "volume/multi_volume_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "net/scoped_global_buffer_pool.h"
#include "options/options.h"
#include "pbrpc/RPC.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/volume_registry_client.h"
#include "standin/volume_registry_service.h"
#include "testing/log_capture.h"
#include "testing/scoped_feature_flags.h"
#include "testing/scoped_option.h"
#include "volume/client_implementation.h"
#include "volume/client_fixture.h"
#include "volume/client_settings.h"

namespace kelvane {
namespace multi_volume_operations_test {

using standin::VolumeRegistryService;
using testing::LogCapture;
using testing::ScopedFeatureFlags;
using testing::ScopedOption;

// The text that each operation in ChangesAreRefused must carry, whether its errno is EPERM or
// ENODATA.
constexpr char kNotAvailable[] = "Operation is not available in multi-volume root";

dir::VolumeNameMapping Mapping(const std::string& uuid, const std::string& name,
                               const std::string& tenant = "") {
  dir::VolumeNameMapping mapping;
  mapping.set_uuid(uuid);
  mapping.set_name(name);
  // Without a tenant the field stays unset, which is how a registry that sends no tenant names is
  // imitated.
  if (!tenant.empty()) mapping.set_tenant_name(tenant);
  return mapping;
}

// Keyed by UUID, so of two mappings with the same UUID the later one would win; tests give each
// volume its own.
VolumeListSubscription::VolumeTable Table(const std::vector<dir::VolumeNameMapping>& mappings) {
  VolumeListSubscription::VolumeTable table;
  for (const dir::VolumeNameMapping& mapping : mappings) table[mapping.uuid()] = mapping;
  return table;
}

// Runs `operation` and returns the errno of the PosixErrorException it throws (0: none),
// storing the exception's text in *text.
int ErrnoOf(const std::function<void()>& operation, std::string* text = nullptr) {
  // Other exception types pass through. On the test's own thread that fails the test; on a reader
  // thread, as in ListChangesRaceWithReaders, it would end the process.
  try {
    operation();
  } catch (const PosixErrorException& e) {
    // Written only when something was thrown, so after a call without an error the string still
    // holds its former contents.
    if (text != nullptr) *text = e.what();
    return e.posix_errno();
  }
  return 0;
}

// The tree without a client or subscription: lists are fed through OnVolumeList, volumes are
// not opened for their attributes.
class MultiVolumeOperationsTest : public ::testing::Test {
 protected:
  // The options and the registry client are members declared before ops_, so they are still alive
  // while ops_ is being destroyed.
  MultiVolumeOperationsTest() {
    options_.metadata_cache_size_ = 100;
    ops_ = std::make_unique<MultiVolumeOperations>(&options_, registry_client_.service(),
                                                   nullptr, nullptr, kMultiVolumeName,
                                                   nullptr);
  }

  // The children of a directory: name → "volume <uuid>" or "directory <id>"; "." and ".."
  // must come first and name the directory and its parent.
  std::map<std::string, std::string> Children(int64_t directory_id, int64_t parent_id) {
    // Every listed name is also passed to Lookup, so a listing that disagrees with the lookup path
    // fails here, in whichever test called this.
    std::vector<pbrpc::DirectoryEntry> entries;
    int64_t validity_ms = 0;
    ops_->ReadDirFullDirectory(file_id_t(directory_id), &entries, &validity_ms, nullptr);
    // 10,000 ms is the same span as the 10 s attribute and entry timeouts that Lookup and GetAttr
    // report.
    EXPECT_EQ(validity_ms, 10000);
    std::map<std::string, std::string> children;
    // The fatal ASSERT macros need a function returning void, so the failure is recorded by hand;
    // going on would index entries that do not exist.
    if (entries.size() < 2) {
      ADD_FAILURE() << "no . and .. in directory " << directory_id;
      return children;
    }
    EXPECT_EQ(entries[0].name(), ".");
    EXPECT_EQ(entries[0].stbuf().file_id(), directory_id);
    EXPECT_EQ(entries[1].name(), "..");
    EXPECT_EQ(entries[1].stbuf().file_id(), parent_id);
    for (size_t i = 2; i < entries.size(); ++i) {
      const pbrpc::DirectoryEntry& entry = entries[i];
      LookupResult lookup = ops_->Lookup(0, file_id_t(directory_id), entry.name());
      if (lookup.type == LookupResult::VOLUME) {
        // Volume entries arrive with a name but no attributes, because filling them in would mean
        // opening the volume.
        EXPECT_FALSE(entry.has_stbuf()) << entry.name();
        // The pair holds the UUID and a file id inside that volume. The id is 1, the same number
        // the client tests see as the file id of an opened volume's root.
        EXPECT_EQ(lookup.volume_entry->second, 1);
        children[entry.name()] = "volume " + lookup.volume_entry->first;
      } else {
        // Reached for anything that is not a volume, so it relies on Lookup having filled
        // stat_entry; the id found by name must equal the id in the listing.
        EXPECT_EQ(lookup.stat_entry->stat.file_id(), entry.stbuf().file_id()) << entry.name();
        children[entry.name()] = "directory " + std::to_string(entry.stbuf().file_id());
      }
    }
    return children;
  }

  // Gives 0 for a directory that exists, so a test can tell a live id from a swept one without
  // looking at the attributes.
  int GetAttrErrno(int64_t id) {
    pbrpc::Stat stat;
    int32_t attribute_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    return ErrnoOf(
        [&] { ops_->GetAttr(0, file_id_t(id), &stat, &attribute_timeout_s, &entry_timeout_s); });
  }

  // The order of these members matters: the registry service needs the server, the client needs
  // the server's port, and ops_ stands last so that it is destroyed before everything it was built
  // from.
  ScopedGlobalBufferPool pool_;
  standin::RpcServer server_;
  VolumeRegistryService registry_{&server_};
  standin::VolumeRegistryClient registry_client_{server_.port()};
  ScopedFeatureFlags flags_;
  // With the option on, a listing opens volumes to read their root attributes, as
  // MultiVolumeRootClientTest shows; this fixture has no client that could do so.
  ScopedOption<bool> keep_volumes_open_{&kKeepVolumesOpen, false};
  Options options_;
  std::unique_ptr<MultiVolumeOperations> ops_;
};

TEST_F(MultiVolumeOperationsTest, NamesWithSlashesBecomeDirectories) {
  // The root is directory 1, so "b", the first directory that has to be made, becomes 2. Volume
  // "a" uses up no directory id.
  ops_->OnVolumeList(Table({Mapping("u-a", "a"), Mapping("u-bc", "b/c")}));
  EXPECT_EQ(Children(1, 1), (std::map<std::string, std::string>{{"a", "volume u-a"},
                                                                 {"b", "directory 2"}}));
  EXPECT_EQ(Children(2, 1), (std::map<std::string, std::string>{{"c", "volume u-bc"}}));
}

TEST_F(MultiVolumeOperationsTest, TenantHierarchyPutsVolumesBelowTheirTenant) {
  // ops_ was already built by the fixture's constructor, so the tree has to look at this flag
  // later than that.
  ASSERT_TRUE(SetFeatureByName("tenant_hierarchy"));
  ops_->OnVolumeList(Table({Mapping("u-x", "x", "t"), Mapping("u-y", "y", "t")}));
  EXPECT_EQ(Children(1, 1), (std::map<std::string, std::string>{{"t", "directory 2"}}));
  EXPECT_EQ(Children(2, 1), (std::map<std::string, std::string>{{"x", "volume u-x"},
                                                                 {"y", "volume u-y"}}));

  // A list from a registry without tenant names removes nothing, even what it lacks.
  LogCapture log;
  ops_->OnVolumeList(Table({Mapping("u-z", "z")}));
  // One warning for the list as a whole. The capture starts after the first, well-formed list, so
  // it counts only what the second one logs.
  EXPECT_EQ(log.Count("VolumeList received from registry does not contain a proper tenant "
                      "name. Please update the registry to the latest 2.0 release!"),
            1);
  EXPECT_EQ(Children(2, 1), (std::map<std::string, std::string>{{"x", "volume u-x"},
                                                                 {"y", "volume u-y"}}));
}

TEST_F(MultiVolumeOperationsTest, VanishedVolumesAndEmptyDirectoriesAreSwept) {
  ops_->OnVolumeList(Table({Mapping("u-a", "a"), Mapping("u-bc", "b/c"), Mapping("u-bd", "b/d")}));
  ops_->OnVolumeList(Table({Mapping("u-a", "a"), Mapping("u-bc", "b/c")}));
  // Only "d" is gone. Directory "b" still holds "c", so it stays and keeps its id 2 across the
  // lists.
  EXPECT_EQ(Children(2, 1), (std::map<std::string, std::string>{{"c", "volume u-bc"}}));

  // Losing "c" leaves "b" empty, and an empty directory must go as well: from the root's listing,
  // by id in GetAttr and by name in Lookup.
  ops_->OnVolumeList(Table({Mapping("u-a", "a")}));
  EXPECT_EQ(Children(1, 1), (std::map<std::string, std::string>{{"a", "volume u-a"}}));
  EXPECT_EQ(GetAttrErrno(2), ENOENT);
  EXPECT_EQ(ErrnoOf([&] { ops_->Lookup(0, file_id_t(1), "b"); }), ENOENT);
}

TEST_F(MultiVolumeOperationsTest, DirectoryIdsAreNeverReused) {
  ops_->OnVolumeList(Table({Mapping("u-bc", "b/c")}));
  EXPECT_EQ(Children(1, 1), (std::map<std::string, std::string>{{"b", "directory 2"}}));
  // The directory goes and comes back.
  ops_->OnVolumeList(Table({Mapping("u-a", "a")}));
  // Although 2 is free again, the new "b" gets 3. If it got 2, a caller still holding the old id
  // would silently read a different directory.
  ops_->OnVolumeList(Table({Mapping("u-bc", "b/c")}));
  EXPECT_EQ(Children(1, 1), (std::map<std::string, std::string>{{"b", "directory 3"}}));
  EXPECT_EQ(GetAttrErrno(2), ENOENT);

  // A directory's name turns into a volume and back into a directory.
  ops_->OnVolumeList(Table({Mapping("u-b", "b")}));
  // One list both removes directory 3 with its child "c" and puts a volume in its place under the
  // same name.
  EXPECT_EQ(Children(1, 1), (std::map<std::string, std::string>{{"b", "volume u-b"}}));
  EXPECT_EQ(GetAttrErrno(3), ENOENT);
  // The change back makes yet another directory, so after 2 and 3 the id is 4.
  ops_->OnVolumeList(Table({Mapping("u-bc", "b/c")}));
  EXPECT_EQ(Children(1, 1), (std::map<std::string, std::string>{{"b", "directory 4"}}));
  EXPECT_EQ(Children(4, 1), (std::map<std::string, std::string>{{"c", "volume u-bc"}}));
}

TEST_F(MultiVolumeOperationsTest, MappingsWithoutAPlaceInTheTreeAreSkipped) {
  struct Case {
    const char* uuid;
    const char* name;
  };
  // One bad component spoils the whole mapping. "x//y" splits into "x", an empty part and "y"; a
  // leading or trailing slash yields an empty part too, and "." and ".." would clash with the
  // entries each listing starts with. The last case has a good name but no UUID.
  for (const Case& bad : {Case{"u-bad", ""}, Case{"u-bad", "/x"}, Case{"u-bad", "x/"},
                          Case{"u-bad", "x//y"}, Case{"u-bad", "./x"}, Case{"u-bad", "x/.."},
                          Case{"u-bad", ".."}, Case{"", "x"}}) {
    SCOPED_TRACE(std::string(bad.uuid) + " '" + bad.name + "'");
    // Made anew in each round, so the count of 1 belongs to this case alone.
    LogCapture log;
    ops_->OnVolumeList(Table({Mapping("u-a", "a"), Mapping(bad.uuid, bad.name)}));
    EXPECT_EQ(log.Count("Skipped volume"), 1);
    // Comparing the whole root also shows that no half-built path was left behind, such as a
    // directory "x" from "x/..", and that the good mapping in the same list was still applied.
    EXPECT_EQ(Children(1, 1), (std::map<std::string, std::string>{{"a", "volume u-a"}}));
  }
}

TEST_F(MultiVolumeOperationsTest, LookupHandsVolumesOverAndStatsDirectories) {
  ops_->OnVolumeList(Table({Mapping("u-a", "a"), Mapping("u-bc", "b/c")}));

  // For a volume the answer is not a stat but the UUID and the file id to go on with inside that
  // volume.
  LookupResult volume = ops_->Lookup(0, file_id_t(1), "a");
  EXPECT_EQ(volume.type, LookupResult::VOLUME);
  // Dereferencing an empty optional is undefined, so a missing value has to end the test here.
  ASSERT_TRUE(volume.volume_entry.has_value());
  EXPECT_EQ(*volume.volume_entry, (std::pair<std::string, int64_t>("u-a", 1)));

  LookupResult directory = ops_->Lookup(0, file_id_t(1), "b");
  EXPECT_EQ(directory.type, LookupResult::STAT);
  ASSERT_TRUE(directory.stat_entry.has_value());
  EXPECT_EQ(directory.stat_entry->stat.file_id(), 2);
  // In octal, 040000 is the directory type and 0777 the full set of permission bits.
  EXPECT_EQ(directory.stat_entry->stat.posix_attrs().mode(), 040777);
  EXPECT_EQ(directory.stat_entry->attribute_timeout_s, 10);
  EXPECT_EQ(directory.stat_entry->entry_timeout_s, 10);

  std::string text;
  // A missing name in a known directory and any name in an unknown directory fail alike; the text
  // tells them apart by giving the directory id before the colon.
  EXPECT_EQ(ErrnoOf([&] { ops_->Lookup(0, file_id_t(1), "c"); }, &text), ENOENT);
  EXPECT_EQ(text, "No such volume path 1:c");
  EXPECT_EQ(ErrnoOf([&] { ops_->Lookup(0, file_id_t(7), "a"); }, &text), ENOENT);
  EXPECT_EQ(text, "No such volume path 7:a");
}

TEST_F(MultiVolumeOperationsTest, GetAttrDescribesTheVirtualDirectories) {
  ops_->OnVolumeList(Table({Mapping("u-bc", "b/c")}));
  for (int64_t id : {int64_t{1}, int64_t{2}}) {
    SCOPED_TRACE(id);
    pbrpc::Stat stat;
    // Foreign values go in first, so that the checks below show GetAttr replacing the id and
    // bringing the size back to 0 rather than merging into the old message.
    stat.set_file_id(99);
    stat.mutable_posix_attrs()->set_size(5);
    int32_t attribute_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    // Starts as true so that the later check for false proves the call writes it.
    bool flag = true;
    ops_->GetAttr(0, file_id_t(id), &stat, &attribute_timeout_s, &entry_timeout_s, &flag);
    EXPECT_EQ(stat.file_id(), id);
    EXPECT_EQ(stat.posix_attrs().mode(), 040777);
    EXPECT_EQ(stat.posix_attrs().nlinks(), 1);
    EXPECT_EQ(stat.posix_attrs().owner(), "kelvane");
    EXPECT_EQ(stat.posix_attrs().group(), "nobody");
    EXPECT_EQ(stat.posix_attrs().size(), 0);
    // Only the root carries times.
    EXPECT_EQ(stat.posix_attrs().mtime_s() > 0, id == 1);
    // Both sides are booleans: for id 1 the time must be set, for id 2 it must not be.
    EXPECT_EQ(stat.posix_attrs().ctime_s() > 0, id == 1);
    EXPECT_EQ(attribute_timeout_s, 10);
    EXPECT_EQ(entry_timeout_s, 10);
    EXPECT_FALSE(flag);

    pbrpc::Stat via_get_attrs;
    ops_->GetAttrs(0, file_id_t(id), &via_get_attrs, true, true, true);
    EXPECT_EQ(via_get_attrs.file_id(), id);
  }
  std::string text;
  int32_t timeout = 0;
  pbrpc::Stat stat;
  // The root is 1 and "b" is 2, so 3 is the first id that was not given out. One variable can take
  // both timeouts because neither is looked at.
  EXPECT_EQ(ErrnoOf([&] { ops_->GetAttr(0, file_id_t(3), &stat, &timeout, &timeout); }, &text),
            ENOENT);
  EXPECT_EQ(text, "No such multi-volume directory 3");
}

TEST_F(MultiVolumeOperationsTest, ReadDirOfUnknownDirectoryIsEmptyAndNamesVolumeUuids) {
  ops_->OnVolumeList(Table({Mapping("u-a", "a"), Mapping("u-bc", "b/c")}));
  // Three stale entries go in, so an empty result shows that the vector is cleared. An unknown
  // directory is no error here, whereas Lookup and GetAttr answer it with ENOENT.
  std::vector<pbrpc::DirectoryEntry> entries(3);
  int64_t validity_ms = 0;
  ops_->ReadDirFullDirectory(file_id_t(9), &entries, &validity_ms, nullptr);
  EXPECT_TRUE(entries.empty());

  std::map<std::string, std::string> uuids;
  ops_->ReadDirFullDirectory(file_id_t(1), &entries, &validity_ms, &uuids);
  // The four are ".", "..", volume "a" and directory "b".
  EXPECT_EQ(entries.size(), 4u);
  // Directory "b" has no UUID, so it is missing from this map although it is in the entries.
  EXPECT_EQ(uuids, (std::map<std::string, std::string>{{"a", "u-a"}}));
}

TEST_F(MultiVolumeOperationsTest, MakeDirectoryNeverSucceeds) {
  ops_->OnVolumeList(Table({Mapping("u-a", "a"), Mapping("u-bc", "b/c")}));
  struct Case {
    int64_t parent;
    const char* name;
    int expected_errno;
    const char* expected_text;
  };
  // An existing name answers EEXIST, with the same text for a volume and for a directory.
  // Everything else is EPERM, even below parent 5, which does not exist; no ENOENT is given for
  // the parent.
  for (const Case& c : {Case{1, "a", EEXIST, "Volume exists"},
                        Case{1, "b", EEXIST, "Volume exists"},
                        Case{2, "c", EEXIST, "Volume exists"},
                        Case{1, "new", EPERM, "mkdir not allowed on multi-volume root"},
                        Case{5, "a", EPERM, "mkdir not allowed on multi-volume root"}}) {
    SCOPED_TRACE(std::to_string(c.parent) + ":" + c.name);
    std::string text;
    pbrpc::Stat stat;
    EXPECT_EQ(ErrnoOf([&] { ops_->MakeDirectory(0, file_id_t(c.parent), c.name, 0755, 0, &stat); },
                      &text),
              c.expected_errno);
    EXPECT_EQ(text, c.expected_text);
  }
}

TEST_F(MultiVolumeOperationsTest, ChangesAreRefused) {
  const file_id_t root(1);
  pbrpc::Stat stat;
  int32_t value = 0;
  std::string text_value;
  struct Case {
    const char* operation;
    std::function<void()> call;
    int expected_errno;
  };
  // No volume list was fed in, so the refusals do not depend on what the tree holds. The two
  // attribute getters answer ENODATA, which tells a reader that the attribute is absent, while the
  // other calls answer EPERM.
  const std::vector<Case> cases = {
      {"ReadLink", [&] { ops_->ReadLink(0, root, &text_value); }, EPERM},
      {"Symlink", [&] { ops_->Symlink(0, root, "l", "t", &stat); }, EPERM},
      {"CreateSpecialFile", [&] { ops_->CreateSpecialFile(0, root, "n", 0, 0, 0, &stat); }, EPERM},
      {"Link", [&] { ops_->Link(0, root, "l", root, &stat); }, EPERM},
      {"Open", [&] { ops_->Open(0, root, 0, false, 0, &value, false, nullptr, false); }, EPERM},
      {"OpenWithAttributes",
       [&] {
         ops_->OpenWithAttributes(0, root, 0, false, 0, &stat, &value, &value, nullptr, false,
                                  false);
       },
       EPERM},
      {"Create", [&] { ops_->Create(0, root, "f", 0, false, 0644, 0, {}, &stat, &value); }, EPERM},
      {"Truncate", [&] { ops_->Truncate(root, 0, false); }, EPERM},
      {"Truncate with callback", [&] { ops_->Truncate(root, 0, false, {}); }, EPERM},
      {"SetAttr", [&] { ops_->SetAttr(0, root, &stat, 1, false, &value); }, EPERM},
      {"Unlink", [&] { ops_->Unlink(0, root, "a", 0, 0, false); }, EPERM},
      {"Rename",
       [&] {
         ops_->Rename(0, root, "a", root, "b", false, 0, 0, false, false, false, false);
       },
       EPERM},
      {"DeleteDirectory", [&] { ops_->DeleteDirectory(0, root, "a"); }, EPERM},
      {"SetXAttrs", [&] { ops_->SetXAttrs(0, root, {}); }, EPERM},
      {"GetXAttr", [&] { ops_->GetXAttr(0, root, "user.a", &text_value); }, ENODATA},
      {"GetXAttrSize", [&] { ops_->GetXAttrSize(0, root, "user.a", &value); }, ENODATA},
      {"RemoveXAttr", [&] { ops_->RemoveXAttr(0, root, "user.a"); }, EPERM},
      {"SetAcl", [&] { ops_->SetAcl(0, root, pbrpc::AccessControlList()); }, EPERM},
  };
  // The lambdas hold references to the locals above, so they must run inside this test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    std::string text;
    EXPECT_EQ(ErrnoOf(c.call, &text), c.expected_errno);
    EXPECT_EQ(text, kNotAvailable);
  }
}

TEST_F(MultiVolumeOperationsTest, ReadingOperationsAnswerWithoutAService) {
  const file_id_t root(1);
  EXPECT_NO_THROW(ops_->Access(0, root, 7));
  pbrpc::XAttrs xattrs;
  EXPECT_NO_THROW(ops_->ListXattrs(0, root, &xattrs));
  EXPECT_EQ(xattrs.xattrs_size(), 0);
  pbrpc::AccessControlList acl;
  // An entry is put in beforehand so that the zero below shows GetAcl emptying the list.
  acl.add_entries();
  ops_->GetAcl(0, root, &acl);
  EXPECT_EQ(acl.entries_size(), 0);
  // These two belong together: a caller that asks first is told to use the full listing, and one
  // that does not ask gets an exception.
  EXPECT_FALSE(ops_->uses_incremental_readdir());
  EXPECT_THROW(ops_->ReadDirIncremental(0, root, false, false, false, false, "", 0, {}),
               KelvaneException);
  EXPECT_EQ(ops_->GetVolumeName(), kMultiVolumeName);
}

TEST_F(MultiVolumeOperationsTest, ListChangesRaceWithReaders) {
  const auto with_b = Table({Mapping("u-a", "a"), Mapping("u-bc", "b/c")});
  const auto without_b = Table({Mapping("u-a", "a")});
  // Fed before the first reader starts, since the readers expect to find "a" from their very first
  // lookup.
  ops_->OnVolumeList(with_b);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Volume "a" is in every list; "b" comes and goes.
        EXPECT_EQ(ops_->Lookup(0, file_id_t(1), "a").type, LookupResult::VOLUME);
        // Both results are right, depending on which list is in force at that moment; any other
        // errno is a failure.
        const int lookup_errno = ErrnoOf([&] { ops_->Lookup(0, file_id_t(1), "b"); });
        EXPECT_TRUE(lookup_errno == 0 || lookup_errno == ENOENT) << lookup_errno;
        std::vector<pbrpc::DirectoryEntry> entries;
        int64_t validity_ms = 0;
        ops_->ReadDirFullDirectory(file_id_t(1), &entries, &validity_ms, nullptr);
        // Three entries are certain: ".", ".." and "a". "b" may be the fourth.
        EXPECT_GE(entries.size(), 3u);
        pbrpc::Stat stat;
        int32_t timeout = 0;
        // The result is dropped on purpose. Id 2 is gone after the first list without "b", and
        // later directories get higher ids, so the call serves to run GetAttr alongside the
        // changing tree.
        ErrnoOf([&] { ops_->GetAttr(0, file_id_t(2), &stat, &timeout, &timeout); });
      }
    });
  }
  // Round 0 takes "b" away because the starting list had it; from then on each round undoes the
  // one before.
  for (int round = 0; round < 300; ++round) {
    ops_->OnVolumeList(round % 2 == 0 ? without_b : with_b);
  }
  // The readers loop until they see this, so it must come before the joins or those would wait
  // forever.
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
}

// ---- With a client: the registry's list, volumes opened for their root attributes ----

class MultiVolumeRootClientTest : public testing::ClientFixture {
 protected:
  // A started client with hierarchical volumes, showing volumes "a" and "b/c".
  void SetUp() override {
    ASSERT_TRUE(SetFeatureByName("hierarchical_volumes"));
    volume_a_ = volume_registry_.CreateVolume("a", "");
    volume_c_ = volume_registry_.CreateVolume("b/c", "");
    // Both volumes are registered and served before the client starts, so its first list can
    // already hold them.
    ServeVolume(volume_a_);
    ServeVolume(volume_c_);
    client_ = MakeClient();
    client_->Start();
    ops_ = client_->GetMultiVolumeOperations();
    // A fatal failure in SetUp keeps the test body from running, so the tests use ops_ without
    // checking it again.
    ASSERT_NE(ops_, nullptr);
  }

  // Name → stat file id of the entries of a directory, "." and ".." included.
  std::map<std::string, int64_t> Listing(int64_t directory_id) {
    std::vector<pbrpc::DirectoryEntry> entries;
    int64_t validity_ms = 0;
    ops_->ReadDirFullDirectory(file_id_t(directory_id), &entries, &validity_ms, nullptr);
    std::map<std::string, int64_t> listing;
    for (const pbrpc::DirectoryEntry& entry : entries) {
      // Stricter than Children in the other fixture: volumes must have a stat as well, so this
      // helper suits only tests where listings open them.
      EXPECT_TRUE(entry.has_stbuf()) << entry.name();
      listing[entry.name()] = entry.stbuf().file_id();
    }
    return listing;
  }

  ScopedFeatureFlags flags_;
  std::string volume_a_;
  std::string volume_c_;
  // A plain pointer that this fixture does not delete.
  ClientImplementation* client_ = nullptr;
  std::shared_ptr<MultiVolumeOperations> ops_;
};

TEST_F(MultiVolumeRootClientTest, ListingOpensVolumesForTheirRootAttributes) {
  // The first lookup waits for the registry's list.
  EXPECT_EQ(ops_->Lookup(0, file_id_t(1), "a").type, LookupResult::VOLUME);
  ClientImplementationTestPeer peer(client_);
  // Looking a name up hands over the UUID without opening the volume; only the listings below do
  // that.
  EXPECT_EQ(peer.open_volume_count(), 0u);

  // "a" shows 1 because that is the root's id within its own volume. It equals the id of the
  // multi-volume root but means a different directory.
  EXPECT_EQ(Listing(1),
            (std::map<std::string, int64_t>{{".", 1}, {"..", 1}, {"a", 1}, {"b", 2}}));
  EXPECT_EQ(Listing(2), (std::map<std::string, int64_t>{{".", 2}, {"..", 1}, {"c", 1}}));
  // One volume was opened by each of the two listings.
  EXPECT_EQ(peer.open_volume_count(), 2u);
}

TEST_F(MultiVolumeRootClientTest, ListingWithoutKeepingVolumesOpenOpensNothing) {
  // Overrides the option for this test alone and puts it back at the end of the scope.
  ScopedOption<bool> keep(&kKeepVolumesOpen, false);
  std::vector<pbrpc::DirectoryEntry> entries;
  int64_t validity_ms = 0;
  ops_->ReadDirFullDirectory(file_id_t(1), &entries, &validity_ms, nullptr);
  // The names are complete even though no volume was opened. No lookup went first, so the listing
  // itself must see the registry's list.
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(ClientImplementationTestPeer(client_).open_volume_count(), 0u);
}

// ---- StatFS ----

class MultiVolumeStatFsTest : public MultiVolumeOperationsTest {
 protected:
  static dir::StatVolumeResponse::StatRecord Record(int64_t blocks, int64_t bavail,
                                                    int32_t bsize = 4096) {
    dir::StatVolumeResponse::StatRecord record = VolumeRegistryService::DefaultStatRecord();
    record.set_bsize(bsize);
    record.set_blocks(blocks);
    record.set_bavail(bavail);
    return record;
  }
  // The answer to the next statVolume; later calls get the stand-in's default record.
  void AnswerNext(const std::vector<dir::StatVolumeResponse::StatRecord>& records,
                  int64_t logical_available_bytes) {
    dir::StatVolumeResponse response;
    for (const auto& record : records) *response.add_stat_record() = record;
    response.set_logical_available_bytes(logical_available_bytes);
    registry_.Reply(standin::ScriptedReply::Answer(response.SerializeAsString()));
  }
  // Counts the requests that reached the registry, so an answer from the cache leaves it
  // unchanged.
  size_t Calls() const { return registry_.calls(VolumeRegistryService::kStatVolumeProcId); }
  std::vector<std::string> SentUuids(size_t call) {
    dir::StatVolumeRequest request;
    EXPECT_TRUE(request.ParseFromString(
        registry_.requests(VolumeRegistryService::kStatVolumeProcId).at(call).message));
    std::vector<std::string> uuids(request.volume_uuid().begin(), request.volume_uuid().end());
    // Sorted because the tests care which volumes were asked for, not in what order they were
    // sent.
    std::sort(uuids.begin(), uuids.end());
    return uuids;
  }

  // Long enough that a cached answer cannot expire during a test; tests that need a fresh call set
  // it to 0 on top of this.
  ScopedOption<int> ttl_{&kMountStatfsTtlS, 3600};
};

TEST_F(MultiVolumeStatFsTest, SumsTheRecordsAndCachesTheAnswer) {
  ops_->OnVolumeList(Table({Mapping("u-a", "a"), Mapping("u-bc", "b/c")}));
  AnswerNext({Record(100, 10), Record(200, 20)}, 40960);
  const dir::StatVolumeResponse::StatRecord first = ops_->StatFS();
  EXPECT_EQ(first.bsize(), 4096);
  // The free space comes from the response's logical byte count, not from the records, whose
  // bavail values would add up to 30. The records supply the used blocks, 100 − 10 and 200 − 20,
  // which are added to the 10 free ones.
  EXPECT_EQ(first.bavail(), 10);   // 40,960 / 4096
  EXPECT_EQ(first.blocks(), 280);  // (40,960 + (90 + 180) * 4096) / 4096
  EXPECT_EQ(ops_->StatFS().SerializeAsString(), first.SerializeAsString());
  ASSERT_EQ(Calls(), 1u);
  EXPECT_EQ(SentUuids(0), (std::vector<std::string>{"u-a", "u-bc"}));
  EXPECT_EQ(registry_.requests(VolumeRegistryService::kStatVolumeProcId)[0]
                .header.request_header()
                .priority(),
            kVolumeRpcPriority.Get());
}

TEST_F(MultiVolumeStatFsTest, AsksOnlyForTheVolumesNowInTheTree) {
  // Without this the fixture's long lifetime would serve the second StatFS from the cache and no
  // second request would be sent.
  ScopedOption<int> no_cache(&kMountStatfsTtlS, 0);
  ops_->OnVolumeList(Table({Mapping("u-a", "a"), Mapping("u-bc", "b/c")}));
  ops_->StatFS();
  ops_->OnVolumeList(Table({Mapping("u-bc", "b/c")}));
  ops_->StatFS();
  ASSERT_EQ(Calls(), 2u);
  // Index 1 is the second request. "u-a" left the tree with the second list and must not be asked
  // for again.
  EXPECT_EQ(SentUuids(1), (std::vector<std::string>{"u-bc"}));
}

TEST_F(MultiVolumeStatFsTest, FailedCallsCacheNothing) {
  ops_->OnVolumeList(Table({Mapping("u-a", "a")}));
  registry_.Fail(pbrpc::ERRNO, "refused");
  AnswerNext({Record(100, 10)}, 40960);
  // This error is not retried: a retry inside the call would have met the queued answer and not
  // thrown.
  EXPECT_ANY_THROW(ops_->StatFS());
  // The failure was not stored, so this call goes to the registry and gets 40,960 / 4096 = 10.
  EXPECT_EQ(ops_->StatFS().bavail(), 10);
  EXPECT_EQ(Calls(), 2u);
}

TEST_F(MultiVolumeStatFsTest, UnknownVolumeRetriesOnce) {
  ops_->OnVolumeList(Table({Mapping("u-a", "a")}));
  registry_.Fail(pbrpc::ENTITY_NOT_FOUND, "no such volume");
  AnswerNext({Record(100, 10)}, 40960);
  // One StatFS call makes both requests: the first meets the error, the retry gets the queued
  // answer.
  EXPECT_EQ(ops_->StatFS().bavail(), 10);
  EXPECT_EQ(Calls(), 2u);

  // The success above is now cached for an hour; with the cache off the next StatFS has to ask
  // again.
  ScopedOption<int> no_cache(&kMountStatfsTtlS, 0);
  registry_.Fail(pbrpc::ENTITY_NOT_FOUND, "no such volume");
  // Two failures cover the first attempt and its one retry. A third attempt would receive the
  // default record, and no exception would come out.
  registry_.Fail(pbrpc::ENTITY_NOT_FOUND, "no such volume");
  try {
    ops_->StatFS();
    ADD_FAILURE() << "no exception";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::ENTITY_NOT_FOUND);
  }
  // Two requests from the first part and two from this one.
  EXPECT_EQ(Calls(), 4u);
}

TEST_F(MultiVolumeStatFsTest, RecordsWithoutBlockSizeAreNotDividedBy) {
  ops_->OnVolumeList(Table({Mapping("u-a", "a")}));
  AnswerNext({Record(100, 10, /*bsize=*/0)}, 40960);
  // The byte totals are divided by the block size, and dividing an integer by zero is undefined; a
  // size of 0 must give 0 blocks instead.
  EXPECT_EQ(ops_->StatFS().blocks(), 0);
}

}  // namespace multi_volume_operations_test
}  // namespace kelvane
