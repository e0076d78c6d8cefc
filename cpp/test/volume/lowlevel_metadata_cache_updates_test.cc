/*
 * Drives a metadata cache directly with hand-built stats and checks what each update leaves
 * behind. A test feeds one or more answers in, then reads the effect back through name lookups,
 * stat lookups, the entry-count metrics, thrown POSIX errors and captured log lines. Entry counts
 * are compared as differences, because the metric is read by its path and not from one cache
 * object. A directory's names and a file's stat sit in entries of their own, so one looked-up name
 * usually accounts for two. The clock is set up before the cache is built.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acls/acl_checks.h"
#include "base/kelvane_exception.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "time/clock.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/metadata_cache_test_time.h"

namespace kelvane {
namespace lowlevel_metadata_cache_updates_test {

constexpr char kSizePath[] = "/lowlevel/metadata_cache/size";
constexpr char kPinnedPath[] = "/lowlevel/metadata_cache/pinned_entries";
constexpr int64_t kStartMs = 1'700'000'000'000;
constexpr int64_t kTtlMs = 10'000;
const std::string kUser = "alice";

// Builds a stat that the cache accepts: both the POSIX and the system attributes are present, and
// tests clear one of them to get an unusable stat. The octal mode carries the file type as well as
// the permissions. Times are in seconds and lie 100 s before the start of the test clock, at
// 1,699,999,900.
pbrpc::Stat MakeStat(int64_t file_id, int32_t nlinks = 1, bool directory = false) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_mode(directory ? 040755 : 0100644);
  posix->set_nlinks(nlinks);
  posix->set_mtime_s(kStartMs / 1000 - 100);
  posix->set_ctime_s(kStartMs / 1000 - 100);
  posix->set_size(4096);
  // Setting the field, even to 0, is what creates the system attributes. The epoch 0 equals the
  // one the write response test sends, so that response applies to this stat.
  stat.mutable_system_attrs()->set_truncate_epoch(0);
  return stat;
}

// Sets a global constant for the lifetime of the object.
template <typename T>
class ScopedConstant {
 public:
  // The old value is read in the initializer list, before the body overwrites it; setting the
  // constant any earlier would lose the value to restore.
  ScopedConstant(GlobalConstant<T>& constant, T value) : constant_(constant), old_(constant.Get()) {
    constant_.Set(value);
  }
  ~ScopedConstant() { constant_.Set(old_); }

 private:
  // Held by reference, so the constant must outlive this object.
  GlobalConstant<T>& constant_;
  T old_;
};

// Members are built in the order of declaration and destroyed in reverse: the test time exists
// before the cache and outlasts it, and the size baseline is read once the cache is there.
class MetadataCacheUpdatesTest : public ::testing::Test {
 protected:
  testing::MetadataCacheTestTime time_{kStartMs};

  // Entries gained since the fixture was built. The metric also covers other caches in the
  // process, which is why the test with a second, switched-off cache can use it too.
  int64_t SizeDelta() const { return testing::MetricValue(kSizePath) - size_before_; }

  // A caller that only wants the yes or no leaves `out` null, and the stat lands in a local that
  // is thrown away.
  bool HasStat(int64_t file_id, pbrpc::Stat* out = nullptr) {
    pbrpc::Stat stat;
    return cache_->GetStat(kUser, "", 0, file_id_t(file_id), out ? out : &stat, false, true, true,
                           nullptr, nullptr);
  }

  // Note the argument order: child first, then parent, as in AddLookupResult.
  void AddLookup(int64_t child, int64_t parent, const std::string& name, const pbrpc::Stat& stat,
                 const std::string& ip = "") {
    cache_->AddLookupResult(kUser, ip, 0, file_id_t(child), file_id_t(parent), name, stat, false, 0,
                            false, true, true, 0);
  }

  // Resolves a name through the cache; 0 on a miss.
  int64_t LookupId(int64_t parent, const std::string& name) {
    // The id comes from the child's stat, so 0 can stand for a miss only because the tests give
    // cached files ids other than 0. A name known not to exist does not return at all: the cache
    // throws PosixErrorException, which callers expecting it must catch.
    pbrpc::Stat stat;
    if (!cache_->Lookup(kUser, "", 0, file_id_t(parent), name, &stat, false, true, true, nullptr)) {
      return 0;
    }
    return stat.file_id();
  }

  std::unique_ptr<LowlevelMetadataCache> cache_ =
      std::make_unique<LowlevelMetadataCache>("vol-1", 1000, kTtlMs);
  // Must stay below cache_, so that anything the cache's construction does to the metric is part
  // of the baseline.
  const int64_t size_before_ = testing::MetricValue(kSizePath);
};

// One answer makes two entries: directory 3 with the name "a", and file 5 with its stat. The link
// from 5 back to (3, "a") is recorded as well, which GetLinks shows.
TEST_F(MetadataCacheUpdatesTest, LookupResultEntersParentNameAndChildStat) {
  AddLookup(5, 3, "a", MakeStat(5));

  EXPECT_EQ(SizeDelta(), 2);
  EXPECT_EQ(LookupId(3, "a"), 5);
  EXPECT_EQ(cache_->GetLinks(0, file_id_t(5)), (CacheLinkSet{{file_id_t(3), std::string("a")}}));
  // A second answer for the same names creates nothing.
  AddLookup(5, 3, "a", MakeStat(5));
  EXPECT_EQ(SizeDelta(), 2);
}

// A name "." or ".." must not be entered in directory 3 nor become a link of the child; only the
// child's stat is kept, hence one new entry instead of two.
TEST_F(MetadataCacheUpdatesTest, DotNamesUpdateOnlyTheChild) {
  for (const std::string name : {".", ".."}) {
    SCOPED_TRACE(name);
    const int64_t child = name == "." ? 7 : 8;
    // The baseline is taken anew in each round because the entry of child 7 is still there when
    // child 8 is added. Different ids are needed for the same reason: a repeated one would add
    // nothing.
    const int64_t before = testing::MetricValue(kSizePath);
    AddLookup(child, 3, name, MakeStat(child, 2, true));

    EXPECT_EQ(testing::MetricValue(kSizePath) - before, 1);
    EXPECT_TRUE(HasStat(child));
    EXPECT_TRUE(cache_->GetLinks(0, file_id_t(child)).empty());
    EXPECT_EQ(LookupId(3, name), 0);
    // The directory is not known under "." or "..": its path stays empty, not "." or "..".
    const auto [components, complete] = cache_->ResolvePathname(0, file_id_t(child));
    EXPECT_TRUE(components.empty());
    EXPECT_TRUE(complete);
  }
}

// The open reports an existing file, not a created one, so the name was already entered by the
// lookup. The path is then "/a", with the root adding only the leading slash.
TEST_F(MetadataCacheUpdatesTest, ChildOfTheRootGetsAnAbsolutePath) {
  AddLookup(5, kRootDirectoryId, "a", MakeStat(5));

  std::string lookup_path;
  const std::string known =
      cache_->UpdateAfterFileOpen(kUser, 0, file_id_t(5), file_id_t(1), "a", MakeStat(5), false,
                                  128, &lookup_path, false, true, true);
  EXPECT_EQ(known, "a");
  EXPECT_EQ(lookup_path, "/a");
}

// Addresses a user was seen from are remembered apart from the files: the lookup concerns file 6,
// yet afterwards file 5 is answered for that address too. Another address still misses, though the
// stat itself is cached.
TEST_F(MetadataCacheUpdatesTest, CallerAddressBecomesKnownWithALookupResult) {
  cache_->AddStat(kUser, "", 0, file_id_t(5), MakeStat(5), false, 0, false, true, true);
  pbrpc::Stat stat;
  auto get = [&](const std::string& ip) {
    return cache_->GetStat(kUser, ip, 0, file_id_t(5), &stat, false, true, true, nullptr, nullptr);
  };
  EXPECT_TRUE(get(""));
  EXPECT_FALSE(get("10.0.0.7"));

  AddLookup(6, 3, "b", MakeStat(6), "10.0.0.7");

  EXPECT_TRUE(get("10.0.0.7"));
  EXPECT_FALSE(get("10.0.0.8"));
}

// A result with no id or with half its attributes must not leave traces, not even an entry for
// parent 3 with the name.
TEST_F(MetadataCacheUpdatesTest, UnusableLookupResultsChangeNothing) {
  pbrpc::Stat no_posix = MakeStat(5);
  no_posix.clear_posix_attrs();
  pbrpc::Stat no_system = MakeStat(5);
  no_system.clear_system_attrs();
  struct Case {
    const char* what;
    int64_t child;
    pbrpc::Stat stat;
    // Log lines expected from one call. Each round makes two calls, AddLookup and AddStat, so the
    // stat without system attributes gives 2 * 1 = 2 lines and the other cases give none.
    int logged;
  } cases[] = {
      {"child id 0", 0, MakeStat(5), 0},
      {"no POSIX attributes", 5, no_posix, 0},
      {"no system attributes", 5, no_system, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    AddLookup(c.child, 3, "a", c.stat);
    cache_->AddStat(kUser, "10.1.1.1", 0, file_id_t(c.child), c.stat, false, 0, false, true, true);

    EXPECT_EQ(SizeDelta(), 0);
    EXPECT_EQ(LookupId(3, "a"), 0);
    EXPECT_FALSE(HasStat(5));
    EXPECT_EQ(log.Count("Ignoring a stat without system attributes for file 5"), 2 * c.logged);
  }
}

// The first negative answer makes an entry for directory 3, and the lookup then throws ENOENT with
// the text "cached result". Once the negative TTL is 0, the same call for directory 4 stores
// nothing: the count stays at 1 and the lookup is a plain miss without an exception.
TEST_F(MetadataCacheUpdatesTest, NegativeAnswerIsKeptOnlyWithANegativeTtl) {
  cache_->AddNegativeDirEntry(kUser, 0, file_id_t(3), "gone");
  EXPECT_EQ(SizeDelta(), 1);
  try {
    LookupId(3, "gone");
    // Reached only if the lookup returned normally, as a miss or a hit; without this line the test
    // would pass although nothing was thrown.
    ADD_FAILURE() << "no ENOENT";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
    EXPECT_STREQ(e.what(), "cached result");
  }

  pbrpc::FileMetadataCacheConfiguration configuration;
  configuration.set_negative_cache_ttl_ms(0);
  cache_->UpdateVolumeConfiguration(configuration);
  cache_->AddNegativeDirEntry(kUser, 0, file_id_t(4), "gone");
  EXPECT_EQ(SizeDelta(), 1);
  EXPECT_EQ(LookupId(4, "gone"), 0);
}

// Changing one attribute of a file whose list is not cached cannot yield a complete list, so the
// three updates create no entry. Once the whole list is cached, they edit it.
TEST_F(MetadataCacheUpdatesTest, ExtendedAttributeChangesReachOnlyCachedLists) {
  std::vector<XAttrSetItem> items = {{"user.x", std::string_view("1"), 0}};
  cache_->UpdateAfterSetXAttr(0, file_id_t(5), "user.a", "v", 0);
  cache_->UpdateAfterSetXAttrs(0, file_id_t(5), items, 0);
  cache_->UpdateAfterRemoveXAttr(0, file_id_t(5), "user.a", 0);
  EXPECT_EQ(SizeDelta(), 0);

  google::protobuf::RepeatedPtrField<pbrpc::XAttr> list;
  pbrpc::XAttr* attr = list.Add();
  attr->set_name("user.a");
  attr->set_value("old");
  cache_->UpdateXattrList(kUser, 0, file_id_t(5), list);
  EXPECT_EQ(SizeDelta(), 1);

  cache_->UpdateAfterSetXAttr(0, file_id_t(5), "user.a", "new", 0);
  std::string value;
  bool cached = false;
  EXPECT_TRUE(cache_->GetXAttr(kUser, 0, file_id_t(5), "user.a", &value, &cached, nullptr));
  EXPECT_EQ(value, "new");

  cache_->UpdateAfterRemoveXAttr(0, file_id_t(5), "user.a", 0);
  // Emptied first because "new" is still in the string from the previous read. GetXAttr then
  // returns true with no value: the cached list is complete, so it can answer that the attribute
  // is absent.
  value.clear();
  EXPECT_TRUE(cache_->GetXAttr(kUser, 0, file_id_t(5), "user.a", &value, &cached, nullptr));
  EXPECT_EQ(value, "");
}

TEST_F(MetadataCacheUpdatesTest, InvalidAclIsLoggedAndNotStored) {
  // With the limit at 8, the 24-character principal is refused and "bob" passes.
  ScopedConstant<unsigned long> limit(kCheckAclPrincipalMaxLength, 8);
  pbrpc::AccessControlList acl;
  auto* ace = acl.add_entries();
  ace->set_principal("a-principal-far-too-long");
  ace->set_type(pbrpc::AccessControlList::ALLOW);
  pbrpc::AccessControlList out;

  testing::LogCapture log;
  cache_->UpdateAcl(kUser, 0, file_id_t(5), acl);
  EXPECT_EQ(SizeDelta(), 0);
  EXPECT_FALSE(cache_->GetAcl(kUser, 0, file_id_t(5), &out, nullptr));
  EXPECT_EQ(log.Count("Not caching the invalid ACL of file 5"), 1);

  // `ace` points into `acl`, so this changes the list that is passed again below.
  ace->set_principal("bob");
  cache_->UpdateAcl(kUser, 0, file_id_t(5), acl);
  EXPECT_EQ(SizeDelta(), 1);
  ASSERT_TRUE(cache_->GetAcl(kUser, 0, file_id_t(5), &out, nullptr));
  EXPECT_EQ(out.entries(0).principal(), "bob");
}

// The size counts only together with a truncate epoch. What matters is that the field is present:
// setting it to 0 is enough to have the second response stored.
TEST_F(MetadataCacheUpdatesTest, WriteResponseNeedsSizeAndEpoch) {
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(1 << 20);
  // Milliseconds times 1,000,000 give nanoseconds; 1.7e18 still fits a signed 64-bit integer.
  cache_->UpdateStatFromOSDWriteResponse(0, file_id_t(5), response, kStartMs * 1000000);
  EXPECT_EQ(SizeDelta(), 0);

  response.set_truncate_epoch(0);
  cache_->UpdateStatFromOSDWriteResponse(0, file_id_t(5), response, kStartMs * 1000000);
  EXPECT_EQ(SizeDelta(), 1);
  // The entry holds only the response: no stat to answer with.
  EXPECT_FALSE(HasStat(5));

  // A cached stat then shows the written size.
  cache_->AddStat(kUser, "", 0, file_id_t(5), MakeStat(5), false, 0, false, true, true);
  cache_->UpdateStatFromOSDWriteResponse(0, file_id_t(5), response, kStartMs * 1000000);
  pbrpc::Stat stat;
  ASSERT_TRUE(HasStat(5, &stat));
  // 1,048,576 from the response replaces the 4096 of MakeStat. Stat and response share the entry
  // of file 5, so the count stays at 1.
  EXPECT_EQ(stat.posix_attrs().size(), 1 << 20);
  EXPECT_EQ(SizeDelta(), 1);
}

// Without an entry for parent 3 the call stores nothing. With the parent's stat cached, directory
// 8 gets an entry of its own, giving two in all.
TEST_F(MetadataCacheUpdatesTest, NewDirectoryGetsAnEmptyListingOnlyBelowACachedParent) {
  cache_->UpdateAfterMakeDirectory(kUser, 0, file_id_t(3), file_id_t(8), MakeStat(8, 2, true),
                                   true);
  EXPECT_EQ(SizeDelta(), 0);

  cache_->AddStat(kUser, "", 0, file_id_t(3), MakeStat(3, 3, true), false, 0, false, true, true);
  cache_->UpdateAfterMakeDirectory(kUser, 0, file_id_t(3), file_id_t(8), MakeStat(8, 2, true),
                                   true);
  EXPECT_EQ(SizeDelta(), 2);
  // The listing is complete: any other name is known not to exist.
  try {
    LookupId(8, "xyz");
    ADD_FAILURE() << "no ENOENT";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
    // The text tells the two kinds of cached ENOENT apart: this one follows from a complete
    // listing, while a stored negative answer says "cached result".
    EXPECT_STREQ(e.what(), "No such file xyz in metadata cache");
  }
}

// The listing made for new directory 8 contains ".." with the id of its parent, so it is right
// only as long as the parent stays the same. Both parents need a cached stat first, or no listing
// would be made.
TEST_F(MetadataCacheUpdatesTest, MovedDirectoryStopsListingItsOldParent) {
  for (const int64_t parent : {3, 4}) {
    cache_->AddStat(kUser, "", 0, file_id_t(parent), MakeStat(parent, 3, true), false, 0, false,
                    true, true);
  }
  const pbrpc::Stat moved = MakeStat(8, 2, true);
  cache_->AddCreatedEntry(kUser, 0, file_id_t(3), "s", moved, 128);
  cache_->UpdateAfterMakeDirectory(kUser, 0, file_id_t(3), file_id_t(8), moved, true);
  EXPECT_EQ(LookupId(8, ".."), 3);

  // Renamed within its parent: the listing stays right and stays.
  cache_->AddCreatedEntry(kUser, 0, file_id_t(3), "t", moved, 128);
  EXPECT_EQ(LookupId(8, ".."), 3);

  cache_->AddCreatedEntry(kUser, 0, file_id_t(4), "s", moved, 128);
  // The result is a miss and not ENOENT: had the listing stayed complete and lost only "..", the
  // lookup would throw instead.
  EXPECT_EQ(LookupId(8, ".."), 0);
}

// Three opens: with no usable parent or name, the placeholder is returned and only the file's
// entry is made; a file created in a known directory gets that directory's path in front; directly
// below the root the result is "/c", not "//c".
TEST_F(MetadataCacheUpdatesTest, FileOpenReportsTheKnownNameAndPath) {
  std::string lookup_path;
  EXPECT_EQ(cache_->UpdateAfterFileOpen(kUser, 0, file_id_t(9), file_id_t(0), "", MakeStat(9),
                                        false, 128, &lookup_path, false, true, true),
            "<not cached>");
  EXPECT_EQ(SizeDelta(), 1);

  // Parent /a (id 2 below the root); the open creates b in it.
  AddLookup(2, kRootDirectoryId, "a", MakeStat(2, 2, true));
  lookup_path.clear();
  EXPECT_EQ(cache_->UpdateAfterFileOpen(kUser, 0, file_id_t(10), file_id_t(2), "b", MakeStat(10),
                                        true, 128, &lookup_path, false, true, true),
            "b");
  EXPECT_EQ(lookup_path, "/a/b");
  EXPECT_EQ(LookupId(2, "b"), 10);

  // Below the root the path has one separator.
  lookup_path.clear();
  cache_->AddStat(kUser, "", 0, file_id_t(1), MakeStat(1, 3, true), false, 0, false, true, true);
  cache_->UpdateAfterFileOpen(kUser, 0, file_id_t(11), file_id_t(1), "c", MakeStat(11), true, 128,
                              &lookup_path, false, true, true);
  EXPECT_EQ(lookup_path, "/c");
}

// The name passed in still comes back although the answer is dropped, so callers get a name in
// either case.
TEST_F(MetadataCacheUpdatesTest, FileOpenIgnoresAStatWithoutSystemAttributes) {
  pbrpc::Stat stat = MakeStat(9);
  stat.clear_system_attrs();
  std::string lookup_path;
  testing::LogCapture log;
  EXPECT_EQ(cache_->UpdateAfterFileOpen(kUser, 0, file_id_t(9), file_id_t(2), "f", stat, true, 128,
                                        &lookup_path, false, true, true),
            "f");
  EXPECT_EQ(SizeDelta(), 0);
  EXPECT_EQ(log.Count("Ignoring an open answer without system attributes for file 9"), 1);
}

// A maximum of 0 entries turns the cache off. Each kind of update is then tried once and must
// leave both this cache's own count and the shared metric unchanged.
TEST_F(MetadataCacheUpdatesTest, CacheOffReturnsTheNameAndStoresNothing) {
  LowlevelMetadataCache off("vol-off", 0, kTtlMs);
  std::string lookup_path;
  EXPECT_EQ(off.UpdateAfterFileOpen(kUser, 0, file_id_t(9), file_id_t(2), "f", MakeStat(9), true,
                                    128, &lookup_path, false, true, true),
            "f");
  off.AddLookupResult(kUser, "", 0, file_id_t(5), file_id_t(3), "a", MakeStat(5), false, 0, false,
                      true, true, 0);
  off.AddNegativeDirEntry(kUser, 0, file_id_t(3), "x");
  off.UpdateAccessResult(0, file_id_t(5), kUser, 4);
  off.UpdateXattrList(kUser, 0, file_id_t(5), {});
  off.UpdateAcl(kUser, 0, file_id_t(5), pbrpc::AccessControlList());
  EXPECT_EQ(off.size(), 0);
  EXPECT_EQ(SizeDelta(), 0);
}

// In the first case both entries go: the parent has no other name and the child's only link is
// removed. In the second the child had 2 links, so its entry stays with a count of 1. Baselines
// are per round because that entry remains.
TEST_F(MetadataCacheUpdatesTest, UnlinkRemovesAnEmptyParentAndAChildWithoutLinks) {
  struct Case {
    int64_t parent;
    int64_t child;
    int32_t nlinks;
    bool child_stays;
  } cases[] = {{3, 9, 1, false}, {4, 11, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nlinks);
    const int64_t entries_before = cache_->size();
    const int64_t size_before = testing::MetricValue(kSizePath);
    // The parent's entry holds nothing but the name.
    AddLookup(c.child, c.parent, "f", MakeStat(c.child, c.nlinks));
    ASSERT_EQ(cache_->size() - entries_before, 2);

    cache_->UpdateAfterUnlink(0, file_id_t(c.parent), "f");

    const int64_t left = c.child_stays ? 1 : 0;
    EXPECT_EQ(cache_->size() - entries_before, left);
    EXPECT_EQ(testing::MetricValue(kSizePath) - size_before, left);
    pbrpc::Stat stat;
    EXPECT_EQ(HasStat(c.child, &stat), c.child_stays);
    if (c.child_stays) {
      EXPECT_EQ(stat.posix_attrs().nlinks(), c.nlinks - 1);
    }
  }
}

// The parent's stat is a reason to keep its entry once the name is gone. File 9 keeps its entry
// here as well, so the count remains 2.
TEST_F(MetadataCacheUpdatesTest, UnlinkKeepsAParentThatHoldsItsStat) {
  cache_->AddStat(kUser, "", 0, file_id_t(3), MakeStat(3, 2, true), false, 0, false, true, true);
  AddLookup(9, 3, "f", MakeStat(9, 1));
  cache_->UpdateAfterUnlink(0, file_id_t(3), "f");
  EXPECT_EQ(SizeDelta(), 2);
  EXPECT_EQ(LookupId(3, "f"), 0);
  EXPECT_TRUE(HasStat(9));
}

// Directories 3 and 4 and files 9 and 10 make four entries. Deleting 9 removes both its names.
// Directory 3 goes, having held only "f"; 4 still lists "h", and the entry of 9 stays without its
// stat, which leaves three.
TEST_F(MetadataCacheUpdatesTest, DeleteInvalidatesTheFileAndDropsParentsWithoutNames) {
  AddLookup(9, 3, "f", MakeStat(9));
  AddLookup(9, 4, "g", MakeStat(9));
  AddLookup(10, 4, "h", MakeStat(10));
  ASSERT_EQ(SizeDelta(), 4);

  cache_->UpdateAfterDelete(0, file_id_t(9));

  EXPECT_EQ(SizeDelta(), 3);  // parent 3 had no other name
  EXPECT_FALSE(HasStat(9));
  EXPECT_EQ(LookupId(4, "g"), 0);
  EXPECT_EQ(LookupId(4, "h"), 10);
}

TEST_F(MetadataCacheUpdatesTest, RevalidateRepointsAName) {
  AddLookup(9, 3, "f", MakeStat(9));
  // LookupId reads the id out of the stat, so file 12 needs a cached one before the name can
  // resolve to it.
  cache_->AddStat(kUser, "", 0, file_id_t(12), MakeStat(12), false, 0, false, true, true);
  cache_->UpdateAfterRevalidate(0, file_id_t(3), "f", file_id_t(12));
  EXPECT_EQ(LookupId(3, "f"), 12);
}

// After the snapshot, the name and the latest known version both lead to 12, while the entry of 10
// is pinned to keep the way from old to new. ClearNextVersion ends that: the pin is released and
// 10 resolves to itself again.
TEST_F(MetadataCacheUpdatesTest, SnapshotPinsTheOldEntryUntilTheFileIsClosed) {
  AddLookup(10, 3, "f", MakeStat(10));
  cache_->AddStat(kUser, "", 0, file_id_t(12), MakeStat(12), false, 0, false, true, true);
  const int64_t pinned_before = testing::MetricValue(kPinnedPath);

  cache_->AbsorbNewSnapshot(0, file_id_t(10), MakeStat(12));

  EXPECT_EQ(testing::MetricValue(kPinnedPath), pinned_before + 1);
  EXPECT_EQ(LookupId(3, "f"), 12);
  EXPECT_EQ(cache_->ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(12));

  cache_->ClearNextVersion(file_id_t(10));
  EXPECT_EQ(testing::MetricValue(kPinnedPath), pinned_before);
  EXPECT_EQ(cache_->ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(10));
}

// A new version equal to the old one would make the file its own successor, and 0 names no file.
// Both are refused with one log line, and neither the pin count nor the name changes.
TEST_F(MetadataCacheUpdatesTest, SnapshotNamingNoNewFileChangesNothing) {
  AddLookup(10, 3, "f", MakeStat(10));
  const int64_t pinned_before = testing::MetricValue(kPinnedPath);
  for (const int64_t new_id : {10, 0}) {
    SCOPED_TRACE(new_id);
    testing::LogCapture log;
    cache_->AbsorbNewSnapshot(0, file_id_t(10), MakeStat(new_id));
    EXPECT_EQ(log.Count("Ignoring the new version " + std::to_string(new_id) + " of file 10"), 1);
    EXPECT_EQ(testing::MetricValue(kPinnedPath), pinned_before);
    EXPECT_TRUE(HasStat(10));
    EXPECT_EQ(LookupId(3, "f"), 10);
    EXPECT_EQ(cache_->ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(10));
  }
}

// The entries of 3 and 9 both remain, so the count stays at 2 although the stat is no longer
// answered.
TEST_F(MetadataCacheUpdatesTest, InvalidateDropsDataButKeepsTheEntry) {
  AddLookup(9, 3, "f", MakeStat(9));
  cache_->Invalidate(0, file_id_t(9));
  EXPECT_FALSE(HasStat(9));
  EXPECT_EQ(SizeDelta(), 2);
}

}  // namespace lowlevel_metadata_cache_updates_test
}  // namespace kelvane
