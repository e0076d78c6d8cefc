/*
 * Tests the read operations of LowlevelMetadataCache: stats, name lookups, links to newer
 * versions, paths, xattrs, ACLs, access results and hard links. A test enters state through the
 * update operations, or through the peer class where those cannot produce it, then often moves the
 * fake clock or sets a global constant and reads back. StatOf() and LookupOf() turn a hit into the
 * id of the stat that answered and a miss into 0, so an answer from the wrong entry shows up too.
 * A cached ENOENT is a third outcome and arrives as an exception.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "acls/acl_checks.h"
#include "base/kelvane_exception.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_timer_executor.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/metadata_cache_test_time.h"
#include "volume/metadata_cache_options.h"

namespace kelvane {

// Builds states that no answer of the service can produce through the update operations.
class LowlevelMetadataCacheTestPeer {
 public:
  // Links the entry to next_id directly in the table. The 0 in the key is the value the fixture's
  // helpers pass ahead of the file id; with another one the peer would reach a different entry.
  static void Pin(LowlevelMetadataCache* cache, int64_t file_id, int64_t next_id) {
    cache->table_.Update(
        LowlevelMetadataCache::Key(0, file_id_t(file_id)),
        [&](LowlevelStatCacheEntry* entry) { entry->InvalidateAndPin(file_id_t(next_id)); });
  }
  static bool Erase(LowlevelMetadataCache* cache, int64_t file_id) {
    return cache->table_.Erase(LowlevelMetadataCache::Key(0, file_id_t(file_id)));
  }
};

namespace lowlevel_metadata_cache_reads_test {

using testing::MetricValue;

constexpr int64_t kStart = 1000000;  // fake wall clock at the start of each test, ms
constexpr const char* kUser = "alice";
constexpr const char* kEnoentDentries = "/lowlevel/metadata_cache/enoent_dentries";
constexpr const char* kEnoentCached = "/lowlevel/metadata_cache/enoent_cached_response";

// Sets a global constant for a scope and puts the previous value back.
template <typename T>
class ScopedConstant {
 public:
  ScopedConstant(GlobalConstant<T>* constant, T value)
      : constant_(constant), previous_(constant->Get()) {
    constant_->Set(value);
  }
  ~ScopedConstant() { constant_->Set(previous_); }

 private:
  GlobalConstant<T>* const constant_;
  const T previous_;
};

pbrpc::Stat MakeStat(int64_t file_id, int32_t mode = 0100644) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  stat.mutable_posix_attrs()->set_mode(mode);
  stat.mutable_posix_attrs()->set_ctime_s(100);
  stat.mutable_posix_attrs()->set_mtime_s(100);
  // The size depends on the id, which tells stats apart in a check: file 5 gets 1005.
  stat.mutable_posix_attrs()->set_size(1000 + file_id);
  stat.mutable_posix_attrs()->set_nlinks(1);
  stat.mutable_system_attrs()->set_truncate_epoch(0);
  auto* xattr = stat.mutable_xattrs()->add_xattrs();
  xattr->set_name("user.color");
  xattr->set_value("blue");
  return stat;
}

pbrpc::Stat MakeDirStat(int64_t file_id) { return MakeStat(file_id, 040755); }

class LowlevelMetadataCacheReadsTest : public ::testing::Test {
 protected:
  LowlevelMetadataCacheReadsTest() { FakeClock::SetMillis(kStart); }

  // No part is excluded on entry, which StatOf() relies on: it excludes none either, and a part
  // the cache was never shown turns a read into a miss.
  void AddStat(int64_t file_id, const std::string& user = kUser,
               const std::string& caller_ip = "") {
    cache_.AddStat(user, caller_ip, 0, file_id_t(file_id), MakeStat(file_id), false, 0, false,
                   false, false);
  }
  void AddLookup(int64_t parent_id, const std::string& name, int64_t child_id,
                 const std::string& caller_ip = "") {
    cache_.AddLookupResult(kUser, caller_ip, 0, file_id_t(child_id), file_id_t(parent_id), name,
                           MakeStat(child_id), false, 0, false, false, false, 0);
  }
  // Hit: the stat's file id; miss: 0.
  int64_t StatOf(int64_t file_id, const std::string& user = kUser,
                 const std::string& caller_ip = "", file_id_t* latest_id = nullptr) {
    pbrpc::Stat stat;
    if (!cache_.GetStat(user, caller_ip, 0, file_id_t(file_id), &stat, false, false, false, nullptr,
                        latest_id)) {
      return 0;
    }
    return stat.file_id();
  }
  // Hit: the child's file id; miss: 0. ENOENT propagates.
  int64_t LookupOf(int64_t parent_id, const std::string& name, const std::string& caller_ip = "",
                   const std::string& user = kUser) {
    pbrpc::Stat stat;
    if (!cache_.Lookup(user, caller_ip, 0, file_id_t(parent_id), name, &stat, false, true, true,
                       nullptr)) {
      return 0;
    }
    return stat.file_id();
  }
  // The errno text of an ENOENT from Lookup; "" when it answered without one.
  std::string LookupEnoent(int64_t parent_id, const std::string& name) {
    try {
      LookupOf(parent_id, name);
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), ENOENT);
      return e.what();
    }
    return "";
  }
  // Directory 7 below the root, with the complete listing of a new, empty directory.
  void MakeEmptyDirectory() {
    cache_.AddStat(kUser, "", 0, file_id_t(1), MakeDirStat(1), false, 0, false, true, true);
    // A directory the client has just made is known to have no entries, so its listing is complete
    // without a readdir.
    cache_.UpdateAfterMakeDirectory(kUser, 0, file_id_t(1), file_id_t(7), MakeDirStat(7), false);
  }

  testing::MetadataCacheTestTime time_{kStart};
  // Entries live for 10 s, so kStart + 10000 is the last millisecond at which a test still gets a
  // hit and kStart + 10001 the first at which it misses.
  LowlevelMetadataCache cache_{"vol", 1000, 10000};
};

TEST_F(LowlevelMetadataCacheReadsTest, GetStatHitsForTheUserWithinTheTtl) {
  EXPECT_EQ(StatOf(5), 0);
  AddStat(5);
  FakeClock::SetMillis(kStart + 2500);
  pbrpc::Stat stat;
  int32_t remaining_s = -1;
  ASSERT_TRUE(
      cache_.GetStat(kUser, "", 0, file_id_t(5), &stat, false, true, true, &remaining_s, nullptr));
  EXPECT_EQ(stat.posix_attrs().size(), 1005);
  EXPECT_FALSE(stat.has_xattrs());  // excluded
  // After 2500 ms of the 10 s there are 7500 ms left, reported as 7 whole seconds, rounded down.
  EXPECT_EQ(remaining_s, 7);

  EXPECT_EQ(StatOf(5, "bob"), 0);  // the service showed it to alice only
  EXPECT_EQ(StatOf(0), 0);
  FakeClock::SetMillis(kStart + 10000);
  EXPECT_EQ(StatOf(5), 5);
  FakeClock::SetMillis(kStart + 10001);
  EXPECT_EQ(StatOf(5), 0);
}

TEST_F(LowlevelMetadataCacheReadsTest, GetStatWithEveryPartExcludedStillNeedsAStat) {
  cache_.UpdateAccessResult(0, file_id_t(5), kUser, 4);  // an entry without a stat
  pbrpc::Stat stat;
  // With each part excluded there is nothing to copy out, yet the call must miss: a hit would
  // claim that the file's stat is cached.
  EXPECT_FALSE(
      cache_.GetStat(kUser, "", 0, file_id_t(5), &stat, true, true, true, nullptr, nullptr));
  AddStat(5);
  EXPECT_TRUE(
      cache_.GetStat(kUser, "", 0, file_id_t(5), &stat, true, true, true, nullptr, nullptr));
}

TEST_F(LowlevelMetadataCacheReadsTest, CallerAddressMustBeKnownFromALookupResult) {
  AddLookup(1, "a", 5);
  EXPECT_EQ(StatOf(5), 5);  // local callers
  EXPECT_EQ(StatOf(5, kUser, "10.0.0.1"), 0);
  EXPECT_EQ(LookupOf(1, "a", "10.0.0.1"), 0);

  // The lookup is for another file. It makes the caller's address known to the cache, after which
  // file 5 is served to that address too, while the second address goes on missing.
  AddLookup(1, "b", 6, "10.0.0.1");
  EXPECT_EQ(StatOf(5, kUser, "10.0.0.1"), 5);
  EXPECT_EQ(LookupOf(1, "a", "10.0.0.1"), 5);
  EXPECT_EQ(StatOf(5, kUser, "10.0.0.2"), 0);
  EXPECT_EQ(LookupOf(1, "a", "10.0.0.2"), 0);
}

TEST_F(LowlevelMetadataCacheReadsTest, LookupAnswersFromTheChildsEntry) {
  AddLookup(1, "a", 5);
  EXPECT_EQ(LookupOf(1, "a"), 5);
  EXPECT_EQ(LookupOf(1, "b"), 0);
  EXPECT_EQ(LookupOf(1, "a", "", "bob"), 0);
  EXPECT_EQ(LookupOf(0, "a"), 0);
  EXPECT_EQ(LookupOf(1, ""), 0);
  {
    // The block restores the constant before the clock moves, so the last miss of the test is due
    // to expiry alone.
    ScopedConstant<bool> disabled(&kDisableLookupCache, true);
    EXPECT_EQ(LookupOf(1, "a"), 0);
  }
  // The child's stat expired: a miss, even though the name is still known.
  FakeClock::SetMillis(kStart + 10001);
  EXPECT_EQ(LookupOf(1, "a"), 0);
}

// The ids-only lookup of a path walk hits, misses and raises exactly where Lookup with the
// POSIX part does, and on a hit gives the child's id and its stat's snapshot version.
TEST_F(LowlevelMetadataCacheReadsTest, LookupIdsAnswersAsLookupDoes) {
  pbrpc::Stat child = MakeStat(5);
  child.set_snapshot_version(3);
  // Xattrs and ACL are marked as excluded here, which is what makes the case that asks for the ACL
  // miss.
  cache_.AddLookupResult(kUser, "10.0.0.1", 0, file_id_t(5), file_id_t(1), "a", child, false, 0,
                         false, true, true, 0);
  pbrpc::Stat bare = MakeStat(6);  // no POSIX part: the cache keeps it but will not serve it
  bare.clear_posix_attrs();
  cache_.AddLookupResult(kUser, "", 0, file_id_t(6), file_id_t(1), "bare", bare, false, 0, false,
                         true, true, 0);
  cache_.AddNegativeDirEntry(kUser, 0, file_id_t(1), "gone");
  struct Case {
    const char* what;
    std::string user;
    std::string caller_ip;
    std::string name;
    bool exclude_acl;
    int64_t at_ms;
    int64_t id;  // 0: miss
  };
  const Case cases[] = {
      {"fresh", kUser, "", "a", true, kStart + 10000, 5},
      {"known caller", kUser, "10.0.0.1", "a", true, kStart, 5},
      {"unknown caller", kUser, "10.0.0.2", "a", true, kStart, 0},
      {"other user", "bob", "", "a", true, kStart, 0},
      {"ACL never shown", kUser, "", "a", false, kStart, 0},
      {"expired", kUser, "", "a", true, kStart + 10001, 0},
      {"unknown name", kUser, "", "b", true, kStart, 0},
      {"stat without POSIX part", kUser, "", "bare", true, kStart, 0},
      {"negative answer", kUser, "", "gone", true, kStart, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets its own absolute time, so the clock also goes backwards, as from kStart +
    // 10000 to kStart after the first case.
    FakeClock::SetMillis(c.at_ms);
    pbrpc::Stat stat;
    std::string error;
    bool hit = false;
    try {
      hit = cache_.Lookup(c.user, c.caller_ip, 0, file_id_t(1), c.name, &stat, false, true,
                          c.exclude_acl, nullptr);
    } catch (const PosixErrorException& e) {
      error = e.what();
    }
    file_id_t id(0);
    int64_t snapshot_version = -1;
    std::string ids_error;
    bool ids_hit = false;
    try {
      ids_hit = cache_.LookupIds(c.user, c.caller_ip, 0, file_id_t(1), c.name, true,
                                 c.exclude_acl, &id, &snapshot_version);
    } catch (const PosixErrorException& e) {
      ids_error = e.what();
    }
    EXPECT_EQ(ids_error, error);
    // Comparing the two texts would pass if both calls raised where neither should; this line
    // allows an exception for gone only.
    EXPECT_EQ(error.empty(), c.name != "gone");
    EXPECT_EQ(hit, c.id != 0);
    EXPECT_EQ(ids_hit, hit);
    if (c.id != 0) {
      EXPECT_EQ(id, file_id_t(c.id));
      EXPECT_EQ(snapshot_version, 3);
    }
  }
}

TEST_F(LowlevelMetadataCacheReadsTest, FreshNegativeAnswerRaisesEnoent) {
  cache_.AddNegativeDirEntry(kUser, 0, file_id_t(7), "abc");
  FakeClock::SetMillis(kStart + 5000);
  const int64_t before = MetricValue(kEnoentCached);
  EXPECT_EQ(LookupEnoent(7, "abc"), "cached result");
  EXPECT_EQ(MetricValue(kEnoentCached) - before, 1);
  // At an age of 11 s the answer has outlived its 10 s. The empty text and the 0 together show a
  // plain miss.
  FakeClock::SetMillis(kStart + 11000);
  EXPECT_EQ(LookupEnoent(7, "abc"), "");
  EXPECT_EQ(LookupOf(7, "abc"), 0);
}

TEST_F(LowlevelMetadataCacheReadsTest, CompleteListingProvesANameAbsent) {
  MakeEmptyDirectory();
  struct Case {
    std::string name;
    char delimiter;
    bool enoent;
  };
  // The delimiter matters when a character follows it: x#1 misses with # but raises with @, and
  // abc# raises although it ends in #. Names of one or two characters are left to the service even
  // though the listing lacks them.
  const Case cases[] = {
      {"abc", '#', true}, {"abc#", '#', true}, {"x#1", '#', false},  // may address a version of x
      {"ab", '#', false}, {"a", '#', false},   {"x#1", '@', true},  {"x@1", '@', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " with delimiter " + c.delimiter);
    ScopedConstant<char> delimiter(&kFileVersionDelimiter, c.delimiter);
    const int64_t before = MetricValue(kEnoentDentries);
    EXPECT_EQ(LookupEnoent(7, c.name),
              c.enoent ? "No such file " + c.name + " in metadata cache" : "");
    EXPECT_EQ(MetricValue(kEnoentDentries) - before, c.enoent ? 1 : 0);
  }
}

TEST_F(LowlevelMetadataCacheReadsTest, ReadsFollowNextVersionLinks) {
  AddStat(10);
  AddStat(12);
  // Links 10 to 12. From now on a read of 10 is answered by the entry of 12, and latest reports
  // that id.
  cache_.AbsorbNewSnapshot(0, file_id_t(10), MakeStat(12));
  file_id_t latest(0);
  EXPECT_EQ(StatOf(10, kUser, "", &latest), 12);
  EXPECT_EQ(latest, file_id_t(12));
  EXPECT_EQ(cache_.ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(12));
  // The first argument is part of the key: under 3 nothing is cached for file 10, so the id comes
  // back unchanged, as it does for the unknown 99.
  EXPECT_EQ(cache_.ResolveLatestKnownVersion(3, file_id_t(10)), file_id_t(10));
  EXPECT_EQ(cache_.ResolveLatestKnownVersion(0, file_id_t(99)), file_id_t(99));

  pbrpc::XAttrs xattrs;
  latest = file_id_t(0);
  ASSERT_TRUE(cache_.GetXattrList(kUser, 0, file_id_t(10), &xattrs, &latest));
  EXPECT_EQ(xattrs.xattrs_size(), 1);
  EXPECT_EQ(latest, file_id_t(12));

  // The newest version is not cached: a miss, but the caller learns the id to ask for.
  cache_.AbsorbNewSnapshot(0, file_id_t(12), MakeStat(14));
  latest = file_id_t(0);
  // The walk goes from 10 over 12 to 14 and ends there without a stat, so a miss can still write
  // latest. A caller must not take a set latest for a hit.
  EXPECT_EQ(StatOf(10, kUser, "", &latest), 0);
  EXPECT_EQ(latest, file_id_t(14));
  EXPECT_EQ(cache_.ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(14));
}

TEST_F(LowlevelMetadataCacheReadsTest, VersionWalkIsBounded) {
  struct Case {
    int links;
    bool followed;
  };
  // With 64 links the walk from 100 reaches 164. With 65, from 1100 towards 1165, it gives up: the
  // stat misses, latest stays 0 and the resolver returns the id it was given.
  const Case cases[] = {{64, true}, {65, false}};
  int64_t first = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.links);
    // The stats go in before the links and for the newest version too, so a miss can only come
    // from the length of the chain.
    for (int64_t id = first; id <= first + c.links; ++id) AddStat(id);
    for (int64_t id = first; id < first + c.links; ++id) {
      cache_.AbsorbNewSnapshot(0, file_id_t(id), MakeStat(id + 1));
    }
    const int64_t newest = first + c.links;
    file_id_t latest(0);
    EXPECT_EQ(StatOf(first, kUser, "", &latest), c.followed ? newest : 0);
    EXPECT_EQ(latest, file_id_t(c.followed ? newest : 0));
    EXPECT_EQ(cache_.ResolveLatestKnownVersion(0, file_id_t(first)),
              file_id_t(c.followed ? newest : first));
    first += 1000;
  }
}

// Versions from the service that point back at each other end the walks instead of hanging
// or aborting them.
TEST_F(LowlevelMetadataCacheReadsTest, CyclicVersionsEndTheWalk) {
  AddStat(10);
  AddStat(12);
  cache_.AbsorbNewSnapshot(0, file_id_t(10), MakeStat(12));
  // Closes the circle 10, 12, 10, in which no entry is the newest.
  cache_.AbsorbNewSnapshot(0, file_id_t(12), MakeStat(10));
  testing::LogCapture capture;
  file_id_t latest(0);
  EXPECT_EQ(StatOf(10, kUser, "", &latest), 0);
  EXPECT_EQ(latest, file_id_t(0));
  EXPECT_EQ(cache_.ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(10));
  EXPECT_EQ(cache_.ResolveLatestKnownVersion(0, file_id_t(12)), file_id_t(12));
  // There is no newest entry to hand to the callback, so it must not run at all.
  bool called = false;
  cache_.ResolveLatestVersion(
      0, file_id_t(12), [&](LowlevelStatCacheEntry*) { called = true; }, nullptr);
  EXPECT_FALSE(called);
  EXPECT_GE(capture.Count("form a cycle"), 1);
}

TEST_F(LowlevelMetadataCacheReadsTest, SelfLinkedVersionEndsTheWalk) {
  AddStat(10);
  LowlevelMetadataCacheTestPeer::Pin(&cache_, 10, 10);
  file_id_t latest(0);
  EXPECT_EQ(StatOf(10, kUser, "", &latest), 0);
  EXPECT_EQ(latest, file_id_t(0));
  EXPECT_EQ(cache_.ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(10));
  pbrpc::AccessControlList acl;
  EXPECT_FALSE(cache_.GetAcl(kUser, 0, file_id_t(10), &acl, &latest));
  // Gives no result to check; the call merely has to return although the entry links to itself.
  cache_.ClearNextVersion(file_id_t(10));
}

TEST_F(LowlevelMetadataCacheReadsTest, PathFromTheRootDown) {
  cache_.AddStat(kUser, "", 0, file_id_t(1), MakeDirStat(1), false, 0, false, false, false);
  AddLookup(1, "a", 5);
  AddLookup(5, "b", 9);
  EXPECT_EQ(cache_.ResolvePathname(0, file_id_t(9)),
            std::make_pair(std::vector<std::string>{"a", "b"}, true));
  // The root and an unknown file both give no names; only the flag tells them apart.
  EXPECT_EQ(cache_.ResolvePathname(0, file_id_t(1)),
            std::make_pair(std::vector<std::string>{}, true));
  // A file below an unknown directory: only the names of the second walk, incomplete.
  ASSERT_TRUE(LowlevelMetadataCacheTestPeer::Erase(&cache_, 5));
  EXPECT_EQ(cache_.ResolvePathname(0, file_id_t(9)),
            std::make_pair(std::vector<std::string>{"b"}, false));
  EXPECT_EQ(cache_.ResolvePathname(0, file_id_t(77)),
            std::make_pair(std::vector<std::string>{}, false));
}

TEST_F(LowlevelMetadataCacheReadsTest, CyclicPathIsIncomplete) {
  // Directory 5 is named a in 9 and 9 is named b in 5, so the way up never meets the root and has
  // to be cut off; 4096 names is the most the test accepts.
  AddLookup(9, "a", 5);
  AddLookup(5, "b", 9);
  const auto [names, complete] = cache_.ResolvePathname(0, file_id_t(9));
  EXPECT_FALSE(complete);
  EXPECT_LE(names.size(), 4096u);
}

TEST_F(LowlevelMetadataCacheReadsTest, GetXAttrTellsACachedListWithoutTheName) {
  std::string value = "untouched";
  bool cached = true;
  EXPECT_FALSE(cache_.GetXAttr(kUser, 0, file_id_t(5), "user.color", &value, &cached, nullptr));
  EXPECT_FALSE(cached);
  AddStat(5);
  // The return value says that the xattr list was cached, not that the name was found: user.size
  // is not in it, and value keeps its old text.
  EXPECT_TRUE(cache_.GetXAttr(kUser, 0, file_id_t(5), "user.size", &value, &cached, nullptr));
  EXPECT_TRUE(cached);
  EXPECT_EQ(value, "untouched");
  EXPECT_TRUE(cache_.GetXAttr(kUser, 0, file_id_t(5), "user.color", &value, &cached, nullptr));
  EXPECT_EQ(value, "blue");
  cached = false;
  EXPECT_FALSE(cache_.GetXAttr("bob", 0, file_id_t(5), "user.color", &value, &cached, nullptr));
  EXPECT_FALSE(cached);

  // Zero entries turn the cache off. GetXAttr() then returns without writing the flag, so a caller
  // has to initialize the flag itself.
  LowlevelMetadataCache off("vol", 0, 10000);
  cached = true;
  EXPECT_FALSE(off.GetXAttr(kUser, 0, file_id_t(5), "user.color", &value, &cached, nullptr));
  EXPECT_TRUE(cached);  // untouched while off
}

TEST_F(LowlevelMetadataCacheReadsTest, GetXAttrWithoutResultFlagIsFatal) {
  std::string value;
  EXPECT_DEATH(cache_.GetXAttr(kUser, 0, file_id_t(5), "user.color", &value, nullptr, nullptr),
               "Assertion has failed xattrs_cached != nullptr");
}

// The principal limit can be lowered after an ACL was cached: such an ACL is asked for
// again instead of ending the process.
TEST_F(LowlevelMetadataCacheReadsTest, CachedAclThatFailsTheChecksIsAMiss) {
  pbrpc::AccessControlList acl;
  auto* entry = acl.add_entries();
  entry->set_principal("a-rather-long-principal");
  entry->set_type(pbrpc::AccessControlList::ALLOW);
  ScopedConstant<unsigned long> unlimited(&kCheckAclPrincipalMaxLength, 0);
  cache_.UpdateAcl(kUser, 0, file_id_t(5), acl);
  pbrpc::AccessControlList out;
  ASSERT_TRUE(cache_.GetAcl(kUser, 0, file_id_t(5), &out, nullptr));
  EXPECT_EQ(out.entries(0).principal(), "a-rather-long-principal");
  EXPECT_FALSE(cache_.GetAcl("bob", 0, file_id_t(5), &out, nullptr));

  // Both guards act on the same constant. They are destroyed in reverse order, so this one puts
  // back 0 and the first one the value from before the test.
  ScopedConstant<unsigned long> limited(&kCheckAclPrincipalMaxLength, 8);
  testing::LogCapture capture;
  out.Clear();
  EXPECT_FALSE(cache_.GetAcl(kUser, 0, file_id_t(5), &out, nullptr));
  EXPECT_EQ(capture.Count("ACL is invalid: "), 1);
}

TEST_F(LowlevelMetadataCacheReadsTest, AccessResultsAndLinks) {
  cache_.UpdateAccessResult(0, file_id_t(5), kUser, pbrpc::ACCESS_FLAGS_R_OK);
  EXPECT_TRUE(cache_.GetAccessResult(0, file_id_t(5), kUser, pbrpc::ACCESS_FLAGS_R_OK));
  // F_OK asks only for existence, which a cached R_OK already implies. False, as for W_OK, means
  // that no such result is cached and not that access is denied.
  EXPECT_TRUE(cache_.GetAccessResult(0, file_id_t(5), kUser, pbrpc::ACCESS_FLAGS_F_OK));
  EXPECT_FALSE(cache_.GetAccessResult(0, file_id_t(5), kUser, pbrpc::ACCESS_FLAGS_W_OK));
  EXPECT_FALSE(cache_.GetAccessResult(0, file_id_t(5), "bob", pbrpc::ACCESS_FLAGS_R_OK));
  FakeClock::SetMillis(kStart + 10001);
  EXPECT_FALSE(cache_.GetAccessResult(0, file_id_t(5), kUser, pbrpc::ACCESS_FLAGS_R_OK));

  AddLookup(1, "a", 9);
  // A second name for file 9 is added beside the first and does not replace it.
  AddLookup(3, "b", 9);
  EXPECT_EQ(cache_.GetLinks(0, file_id_t(9)),
            (CacheLinkSet{{file_id_t(1), "a"}, {file_id_t(3), "b"}}));
  EXPECT_TRUE(cache_.GetLinks(0, file_id_t(77)).empty());
  LowlevelMetadataCache off("vol", 0, 10000);
  EXPECT_TRUE(off.GetLinks(0, file_id_t(9)).empty());
}

}  // namespace lowlevel_metadata_cache_reads_test
}  // namespace kelvane
