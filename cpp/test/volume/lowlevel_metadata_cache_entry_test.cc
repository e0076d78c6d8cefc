/*
 * Exercises a cache entry that holds the metadata of one file or directory and checks what it
 * serves, to whom, for how long, and what survives an invalidation. A typical test freezes a fake
 * clock, stores data through Update or a direct setter, moves the clock and reads back through
 * Copy or a getter. Metrics and the consistency option are shared state outside the entry, so
 * metrics are compared as differences and the option is set through a scoped guard. The
 * table-driven tests build a new entry for each case, so that stamps, grants and usage counts do
 * not leak between cases.
 */
#include "volume/lowlevel_metadata_cache_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "time/clock.h"
#include "volume/metadata_cache_options.h"

namespace kelvane {
namespace lowlevel_metadata_cache_entry_test {

using testing::MetricValue;

constexpr char kUuid[] = "volume-1";
// Milliseconds, like the clock. Data stored at time T is still served at T + kTtl and no longer at
// T + kTtl + 1, which is why the tests probe exactly these two points.
constexpr int64_t kTtl = 10000;
constexpr int64_t kNegativeTtl = 2000;
// Equals 1000 s, so a stat with times of 900 lies in the past, while one with a ctime of 1000
// matches the start of the test exactly.
constexpr int64_t kStart = 1000000;  // ms

const std::string kPrefix = "/lowlevel/metadata_cache/";

// Sets the option for one scope and puts the previous value back on exit, also when a failing
// ASSERT returns early. Without this the setting would carry over into later cases and tests of
// the same process.
class ScopedInterhostConsistency {
 public:
  explicit ScopedInterhostConsistency(bool on) : old_(kImprovedInterhostConsistency.Get()) {
    kImprovedInterhostConsistency.Set(on);
  }
  ~ScopedInterhostConsistency() { kImprovedInterhostConsistency.Set(old_); }

 private:
  bool old_;
};

// Fills the POSIX, system, extended attribute and ACL parts, so one plain update with it grants a
// user every part. The atime follows the mtime. The defaults, size 100 and epoch 2, are what the
// write response tests build on.
pbrpc::Stat MakeStat(int64_t file_id, int32_t mode, int64_t ctime_s, int64_t mtime_s,
                     int64_t size = 100, int64_t epoch = 2) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_mode(mode);
  posix->set_ctime_s(ctime_s);
  posix->set_mtime_s(mtime_s);
  posix->set_atime_s(mtime_s);
  posix->set_size(size);
  posix->set_nlinks(1);
  // The epoch decides between a stat's size and a write's size. A write of 150 bytes at epoch 2
  // beats a stat of 120 at epoch 2 but loses to a stat of 10 at epoch 3.
  stat.mutable_system_attrs()->set_truncate_epoch(epoch);
  pbrpc::XAttr* xattr = stat.mutable_xattrs()->add_xattrs();
  xattr->set_name("user.a");
  xattr->set_value("1");
  stat.mutable_acl()->add_entries()->set_principal("alice");
  return stat;
}

// The leading octal digits carry the file type, 0100000 for a regular file and 040000 for a
// directory. They matter here because only a directory's mtime may drop a listing.
constexpr int32_t kFileMode = 0100644;
constexpr int32_t kDirMode = 040755;

class LowlevelStatCacheEntryTest : public ::testing::Test {
 protected:
  // Runs before each test, so an entry filled without moving the clock first is stamped kStart.
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetMillis(kStart);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // A stat update as a lookup answer (no own change) unless `changed` is given.
  void Update(LowlevelStatCacheEntry& entry, const std::string& user, const pbrpc::Stat& stat,
              uint32_t changed = 0, bool reset_other_users = false, bool exclude_posix = false,
              bool exclude_xattrs = false, bool exclude_acl = false, int64_t prefetch_ns = 0) {
    // UpdateStat takes reset_other_users before changed, while this helper takes them the other
    // way round. Both convert implicitly between bool and integer, so swapped arguments would
    // compile without an error.
    entry.UpdateStat(kUuid, user, "f", stat, file_id_t(7), reset_other_users, changed, "/d",
                     nullptr, nullptr, exclude_posix, exclude_xattrs, exclude_acl, prefetch_ns);
  }
  bool Copy(LowlevelStatCacheEntry& entry, const std::string& user, pbrpc::Stat* out = nullptr,
            bool exclude_posix = false, bool exclude_xattrs = false, bool exclude_acl = false,
            int32_t* remaining_s = nullptr) {
    // Receives the copy when the caller only wants to know whether the read hits.
    pbrpc::Stat scratch;
    return entry.GetStatCopy(user, kUuid, kTtl, out != nullptr ? out : &scratch, exclude_posix,
                             exclude_xattrs, exclude_acl, remaining_s);
  }
};

TEST_F(LowlevelStatCacheEntryTest, StatIsServedOnlyToUsersItWasShownTo) {
  LowlevelStatCacheEntry entry;
  EXPECT_FALSE(Copy(entry, "alice"));
  // One stat stored for alice grants her all four flags, because MakeStat fills every part and
  // nothing is excluded.
  Update(entry, "alice", MakeStat(5, kFileMode, 900, 900));
  EXPECT_EQ(entry.GetUserFlags("alice"),
            kUserFlagLookup | kUserFlagStat | kUserFlagXattrs | kUserFlagAcl);
  EXPECT_TRUE(Copy(entry, "alice"));
  // The stat is cached by now, but bob has not been shown it. Grants belong to a user, not to the
  // entry, so he must miss until an answer of his own arrives.
  EXPECT_FALSE(Copy(entry, "bob"));

  Update(entry, "bob", MakeStat(5, kFileMode, 900, 900));
  EXPECT_TRUE(Copy(entry, "bob"));
  EXPECT_TRUE(Copy(entry, "alice"));

  // The update grants alice again and clears the grants of everybody else, so bob falls back to
  // flags of 0 although the data he saw is unchanged.
  Update(entry, "alice", MakeStat(5, kFileMode, 900, 900), 0, /*reset_other_users=*/true);
  EXPECT_TRUE(Copy(entry, "alice"));
  EXPECT_FALSE(Copy(entry, "bob"));
  EXPECT_EQ(entry.GetUserFlags("bob"), 0);
}

TEST_F(LowlevelStatCacheEntryTest, ExcludedPartsAreNeitherGrantedNorReturned) {
  LowlevelStatCacheEntry entry;
  Update(entry, "alice", MakeStat(5, kFileMode, 900, 900), 0, false, false,
         /*exclude_xattrs=*/true, /*exclude_acl=*/true);
  EXPECT_EQ(entry.GetUserFlags("alice"), kUserFlagLookup | kUserFlagStat);
  // A read misses as soon as one part it asks for was not granted. Leaving out only the extended
  // attributes is not enough either, since the ACL was excluded from the update as well.
  EXPECT_FALSE(Copy(entry, "alice"));
  EXPECT_FALSE(Copy(entry, "alice", nullptr, false, /*exclude_xattrs=*/true, false));

  pbrpc::Stat out;
  ASSERT_TRUE(Copy(entry, "alice", &out, false, true, true));
  EXPECT_TRUE(out.has_posix_attrs());
  // The system attributes have no exclude switch and come back with the POSIX part.
  EXPECT_TRUE(out.has_system_attrs());
  EXPECT_FALSE(out.has_xattrs());
  EXPECT_FALSE(out.has_acl());
  EXPECT_EQ(out.file_id(), 5);

  FakeClock::SetMillis(kStart + kTtl + 1);
  EXPECT_FALSE(Copy(entry, "alice", &out, false, true, true));
}

TEST_F(LowlevelStatCacheEntryTest, EachPartHasItsOwnFreshness) {
  LowlevelStatCacheEntry entry;
  Update(entry, "alice", MakeStat(5, kFileMode, 900, 900));
  FakeClock::SetMillis(kStart + 6000);
  // Replaces the whole list, so "user.b" is the only attribute left, and renews the stamp of the
  // extended attributes alone. They now live until kStart + 16000, the other parts until kStart +
  // 10000.
  google::protobuf::RepeatedPtrField<pbrpc::XAttr> xattrs;
  xattrs.Add()->set_name("user.b");
  entry.UpdateXattrList("alice", xattrs);

  int32_t remaining_s = -1;
  EXPECT_TRUE(Copy(entry, "alice", nullptr, false, false, false, &remaining_s));
  // The oldest requested part sets the remaining time. The extended attributes alone would have 10
  // s left, but the POSIX part and the ACL were stored 6 s earlier.
  EXPECT_EQ(remaining_s, 4);  // (10000 + 1000000 - 1006000) / 1000

  FakeClock::SetMillis(kStart + kTtl + 1);
  EXPECT_FALSE(Copy(entry, "alice"));
  // Only the extended attributes, stored later, are still fresh.
  pbrpc::Stat out;
  ASSERT_TRUE(Copy(entry, "alice", &out, /*exclude_posix=*/true, false, /*exclude_acl=*/true));
  EXPECT_FALSE(out.has_posix_attrs());
  ASSERT_EQ(out.xattrs().xattrs_size(), 1);
  EXPECT_EQ(out.xattrs().xattrs(0).name(), "user.b");
  // The ACL still has its stamp from kStart, so the newer extended attributes do not keep it
  // alive.
  EXPECT_FALSE(Copy(entry, "alice", nullptr, true, true, false));

  FakeClock::SetMillis(kStart + 6000 + kTtl);  // the last fresh millisecond
  EXPECT_TRUE(Copy(entry, "alice", nullptr, true, false, true));
  FakeClock::SetMillis(kStart + 6000 + kTtl + 1);
  EXPECT_FALSE(Copy(entry, "alice", nullptr, true, false, true));
}

TEST_F(LowlevelStatCacheEntryTest, StatChangedByAnotherHostIsNotServed) {
  // Known ctime 1,000,000 ms; the cached stat says 1,005 s, stored 1,000 ms before now.
  struct Case {
    bool option;
    int64_t now_ms;
    bool hit;
  };
  // The same 5 s gap between the stat's ctime and the known ctime is judged by time as well. In
  // the first case the stat arrives at 1,005,000 ms, just when its ctime says it changed, and is
  // refused. In the second it arrives at 1,019,000 ms, 14 s after that ctime, and is served. With
  // the option off both are served.
  const Case cases[] = {
      {true, 1006000, false},
      {true, 1020000, true},
      {false, 1006000, true},
      {false, 1020000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.option << " " << c.now_ms);
    ScopedInterhostConsistency option(c.option);
    LowlevelStatCacheEntry entry;
    FakeClock::SetMillis(c.now_ms - 5000);
    // Passing a change mask marks this as an own change, which sets the known ctime to the stat's
    // 1000 s. The lookup answer that follows has a later ctime but no mask, so it must leave the
    // known value alone and thereby open the gap.
    Update(entry, "alice", MakeStat(5, kFileMode, 1000, 1000), pbrpc::SETATTR_CTIME);
    ASSERT_EQ(entry.known_ctime_ms(), 1000000);
    FakeClock::SetMillis(c.now_ms - 1000);
    Update(entry, "alice", MakeStat(5, kFileMode, 1005, 1005));
    EXPECT_EQ(entry.known_ctime_ms(), 1000000);

    FakeClock::SetMillis(c.now_ms);
    // The stat is only 1000 ms old when read, far below kTtl. A miss that raises this counter by
    // one therefore comes from the ctime and not from age.
    const int64_t before = MetricValue(kPrefix + "ctime_invalidates_stat");
    EXPECT_EQ(Copy(entry, "alice"), c.hit);
    EXPECT_EQ(MetricValue(kPrefix + "ctime_invalidates_stat") - before, c.hit ? 0 : 1);
  }
}

TEST_F(LowlevelStatCacheEntryTest, OwnChangesMoveTheKnownCtime) {
  // With the option on, a stat whose ctime runs ahead of the known one can be refused. The hits
  // below thus show that both moved together to 1005 s.
  ScopedInterhostConsistency option(true);
  FakeClock::SetMillis(1005500);
  struct Case {
    const char* name;
    void (*second_update)(LowlevelStatCacheEntry&);
  };
  const Case cases[] = {
      {"stat answering an own change",
       [](LowlevelStatCacheEntry& e) {
         // Calls the entry directly because a lambda without captures, needed for the function
         // pointer, cannot reach the fixture's Update.
         e.UpdateStat(kUuid, "alice", "f", MakeStat(5, kFileMode, 1005, 1005), file_id_t(7), false,
                      pbrpc::SETATTR_MODE, "", nullptr, nullptr, false, false, false, 0);
       }},
      {"time update", [](LowlevelStatCacheEntry& e) { e.MarkChanged(1005, pbrpc::SETATTR_CTIME); }},
      {"own extended attribute",
       [](LowlevelStatCacheEntry& e) { e.UpdateAfterSetXAttr("user.x", "v", kTtl, 1005); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LowlevelStatCacheEntry entry;
    Update(entry, "alice", MakeStat(5, kFileMode, 1000, 1000));
    // On an entry without a known ctime even a plain lookup answer sets it. Once it is set, only
    // own changes move it.
    EXPECT_EQ(entry.known_ctime_ms(), 1000000);
    c.second_update(entry);
    EXPECT_EQ(entry.known_ctime_ms(), 1005000);
    pbrpc::Stat out;
    ASSERT_TRUE(Copy(entry, "alice", &out));
    EXPECT_EQ(out.posix_attrs().ctime_s(), 1005);
  }
}

TEST_F(LowlevelStatCacheEntryTest, KnownCtimeOfAStatWithoutPosixAttributesIsNow) {
  LowlevelStatCacheEntry entry;
  pbrpc::Stat stat;
  stat.set_file_id(5);
  stat.mutable_system_attrs()->set_truncate_epoch(1);
  Update(entry, "alice", stat);
  // Without a ctime in the stat the clock stands in for it, here kStart.
  EXPECT_EQ(entry.known_ctime_ms(), kStart);
  pbrpc::Stat out;
  ASSERT_TRUE(Copy(entry, "alice", &out));
  // The copy still reports a POSIX part, but an empty one. A caller must not take its presence as
  // proof that the attributes are known.
  EXPECT_TRUE(out.has_posix_attrs());
  EXPECT_EQ(out.posix_attrs().ByteSizeLong(), 0u);
}

TEST_F(LowlevelStatCacheEntryTest, NewerDirectoryMtimeDropsTheListing) {
  struct Case {
    const char* name;
    int32_t mode;
    int64_t new_mtime_s;
    bool exclude_posix;
    int64_t invalidations;
  };
  const Case cases[] = {
      {"directory, later mtime", kDirMode, 901, false, 1},
      {"directory, same mtime", kDirMode, 900, false, 0},
      {"file, later mtime", kFileMode, 901, false, 0},
      {"directory, posix attributes excluded", kDirMode, 901, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LowlevelStatCacheEntry entry;
    Update(entry, "alice", MakeStat(5, c.mode, 900, 900));
    // Gives the entry an empty but complete listing, also in the file case. The listing kept there
    // shows that the mode of the new stat blocks the drop, not that there was nothing to drop.
    entry.InitializeDirEntriesEmpty("alice", MakeStat(1, kDirMode, 900, 900),
                                    MakeStat(5, kDirMode, 900, 900), true);
    ASSERT_NE(entry.dir_entries(), nullptr);
    const int64_t before = MetricValue(kPrefix + "mtime_invalidates_dentries");
    // Only a strictly later mtime counts: 901 after 900 drops the listing, 900 after 900 does not.
    // With the POSIX part excluded the mtime is ignored.
    Update(entry, "alice", MakeStat(5, c.mode, 900, c.new_mtime_s), 0, false, c.exclude_posix);
    EXPECT_EQ(MetricValue(kPrefix + "mtime_invalidates_dentries") - before, c.invalidations);
    EXPECT_EQ(entry.dir_entries() == nullptr, c.invalidations == 1);
    EXPECT_EQ(entry.dir_entries_complete(), c.invalidations == 0);
  }
}

TEST_F(LowlevelStatCacheEntryTest, StatWithoutSystemAttributesIsLoggedAndNotStored) {
  pbrpc::Stat faulty = MakeStat(5, kFileMode, 900, 900);
  faulty.clear_system_attrs();
  {
    LowlevelStatCacheEntry entry;
    testing::LogCapture log;
    Update(entry, "alice", faulty);
    EXPECT_FALSE(entry.has_stat());
    EXPECT_EQ(entry.GetUserFlags("alice"), 0);
    EXPECT_TRUE(entry.GetLinks().empty());
    // The rejected update still counts as a use. An accepted one leaves the counter at 2, as the
    // eviction test asserts.
    EXPECT_EQ(entry.usage_count(), 1u);
    const std::string message =
        std::string("Mandatory attributes missing ") + kUuid + " " + faulty.ShortDebugString();
    ASSERT_EQ(log.Count(message), 1);
    for (const std::string& line : log.lines()) {
      if (line.find(message) != std::string::npos) {
        // A reverse search that starts at position 0 can only match at the beginning, so this
        // tests for a prefix.
        EXPECT_EQ(line.rfind("[ E", 0), 0u) << line;
      }
    }
  }
  // A held stat stays as it was.
  LowlevelStatCacheEntry entry;
  Update(entry, "alice", MakeStat(5, kFileMode, 900, 900, 100));
  // A size different from the held 100 makes it visible if any part of the rejected stat were
  // stored.
  faulty.mutable_posix_attrs()->set_size(1);
  Update(entry, "alice", faulty);
  pbrpc::Stat out;
  ASSERT_TRUE(Copy(entry, "alice", &out));
  EXPECT_EQ(out.posix_attrs().size(), 100);
}

TEST_F(LowlevelStatCacheEntryTest, PrefetchAnswerOlderThanTheLastChangeIsDropped) {
  LowlevelStatCacheEntry entry;
  Update(entry, "alice", MakeStat(5, kFileMode, 900, 900));
  FakeClock::SetMillis(kStart + 10);
  entry.MarkChanged(950, pbrpc::SETATTR_MTIME);
  // The change is stamped in milliseconds but compared in nanoseconds: 1,000,010 ms become
  // 1,000,010,000,000 ns. A prefetch with exactly this time is dropped, and one nanosecond later
  // it is accepted.
  const int64_t change_ns = (kStart + 10) * 1000000;

  const int64_t before = MetricValue(kPrefix + "prefetch_stat_dropped_concurrent_modification");
  Update(entry, "bob", MakeStat(5, kFileMode, 900, 900, 555), 0, false, false, false, false,
         change_ns);
  EXPECT_EQ(MetricValue(kPrefix + "prefetch_stat_dropped_concurrent_modification") - before, 1);
  // A dropped answer must not grant the user anything either, or bob would be served a stat he was
  // never validly shown.
  EXPECT_EQ(entry.GetUserFlags("bob"), 0);

  Update(entry, "bob", MakeStat(5, kFileMode, 900, 900, 555), 0, false, false, false, false,
         change_ns + 1);
  EXPECT_EQ(MetricValue(kPrefix + "prefetch_stat_dropped_concurrent_modification") - before, 1);
  pbrpc::Stat out;
  ASSERT_TRUE(Copy(entry, "bob", &out));
  EXPECT_EQ(out.posix_attrs().size(), 555);
}

TEST_F(LowlevelStatCacheEntryTest, LinksNameAndPath) {
  struct Case {
    const char* name;
    std::string parent_path;
    int64_t file_id;
    std::string expected_path;
  };
  // A parent of "/" must not yield "//b". An empty parent path means the path cannot be built and
  // stays empty. The root directory gets "/" even without a name or a parent path.
  const Case cases[] = {
      {"b", "/a", 5, "/a/b"},
      {"b", "/", 5, "/b"},
      {"b", "", 5, ""},
      {"", "", kRootDirectoryId, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" in ") + c.parent_path);
    LowlevelStatCacheEntry entry;
    // The marker shows whether an output was written. The path is left alone when none could be
    // built, while the name is written even if it is empty.
    std::string path = "untouched";
    std::string name = "untouched";
    entry.UpdateStat(kUuid, "alice", c.name, MakeStat(c.file_id, kDirMode, 900, 900),
                     file_id_t(c.file_id == kRootDirectoryId ? 0 : 7), false, 0, c.parent_path,
                     &path, &name, false, false, false, 0);
    EXPECT_EQ(entry.path(), c.expected_path);
    EXPECT_EQ(path, c.expected_path.empty() ? "untouched" : c.expected_path);
    EXPECT_EQ(name, c.name);
  }

  LowlevelStatCacheEntry entry;
  file_id_t parent;
  std::string name;
  entry.GetParentAndName(&parent, &name);
  EXPECT_EQ(parent.get(), 0);
  EXPECT_EQ(name, "");
  // A parent id of 0 sets the name but records no link, so the link set compared further down
  // holds only the parents 8 and 9.
  entry.UpdateStat(kUuid, "alice", "x", MakeStat(5, kFileMode, 900, 900), file_id_t(0), false, 0,
                   "", nullptr, nullptr, false, false, false, 0);
  entry.GetParentAndName(&parent, &name);
  EXPECT_EQ(parent.get(), 0);
  EXPECT_EQ(name, "x");

  // A file with two links, the first seen again at the end. The repeat must not add a third link,
  // and the entry's parent and name are expected to be that pair, not the one seen in between.
  const std::vector<std::pair<int64_t, std::string>> seen = {
      {8, "first"}, {9, "second"}, {8, "first"}};
  for (const auto& [dir, n] : seen) {
    entry.UpdateStat(kUuid, "alice", n, MakeStat(5, kFileMode, 900, 900), file_id_t(dir), false, 0,
                     "", nullptr, nullptr, false, false, false, 0);
  }
  const CacheLinkSet expected = {{file_id_t(8), "first"}, {file_id_t(9), "second"}};
  EXPECT_EQ(entry.GetLinks(), expected);
  entry.GetParentAndName(&parent, &name);
  EXPECT_EQ(parent.get(), 8);
  EXPECT_EQ(name, "first");
  EXPECT_EQ(entry.name(), "first");
}

TEST_F(LowlevelStatCacheEntryTest, TimesNeverMoveBackwards) {
  struct Case {
    uint32_t mask;
    int64_t time_s;
    int64_t atime, mtime, ctime;
  };
  // The stat starts with all times at 1000.
  const Case cases[] = {
      {pbrpc::SETATTR_ATIME, 1010, 1010, 1000, 1000},
      {pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME, 1010, 1000, 1010, 1010},
      {pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME, 990, 1000, 1000, 1000},
      {0, 1010, 1000, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mask << " " << c.time_s);
    FakeClock::SetMillis(kStart);
    LowlevelStatCacheEntry entry;
    Update(entry, "alice", MakeStat(5, kFileMode, 1000, 1000), pbrpc::SETATTR_MODE);
    FakeClock::SetMillis(kStart + 9000);
    // Each selected time becomes the later of the old and the new value. 1010 moves 1000 forward,
    // 990 changes nothing, and times outside the mask stay as they are.
    entry.UpdateTimes(c.time_s, c.mask);
    EXPECT_EQ(entry.known_ctime_ms(), c.ctime * 1000);
    // The stat counts as stored at the update, whatever moved.
    FakeClock::SetMillis(kStart + 15000);
    pbrpc::Stat out;
    // At kStart + 15000 a stamp from kStart would have expired, so a hit needs the new stamp from
    // kStart + 9000. The extended attributes and the ACL are excluded because the update does not
    // renew them.
    ASSERT_TRUE(Copy(entry, "alice", &out, false, true, true));
    EXPECT_EQ(out.posix_attrs().atime_s(), c.atime);
    EXPECT_EQ(out.posix_attrs().mtime_s(), c.mtime);
    EXPECT_EQ(out.posix_attrs().ctime_s(), c.ctime);
  }
}

TEST_F(LowlevelStatCacheEntryTest, WriteResponseIsMergedIntoCopies) {
  ScopedInterhostConsistency option(false);
  LowlevelStatCacheEntry entry;
  Update(entry, "alice", MakeStat(5, kFileMode, 1000, 1000, 100, 2));
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(150);
  response.set_truncate_epoch(2);
  response.set_allocated_size_in_bytes(4096);
  FakeClock::SetMillis(kStart + 9000);
  // The write time is in nanoseconds and cut to whole seconds, so 1009.5 s shows up as 1009 in
  // mtime and ctime. The size rises from 100 to 150 because both sides have epoch 2.
  entry.UpdateFromWriteResponse(response, 1009500000000, kTtl);

  pbrpc::Stat out;
  ASSERT_TRUE(Copy(entry, "alice", &out));
  EXPECT_EQ(out.posix_attrs().size(), 150);
  EXPECT_EQ(out.posix_attrs().allocated_bytes(), 4096);
  EXPECT_EQ(out.posix_attrs().mtime_s(), 1009);
  EXPECT_EQ(out.posix_attrs().ctime_s(), 1009);
  // A write does not make the stat younger.
  FakeClock::SetMillis(kStart + kTtl + 1);
  // Leaving out the other two parts pins the miss on the POSIX part, which still has its stamp
  // from kStart.
  EXPECT_FALSE(Copy(entry, "alice", &out, false, /*exclude_xattrs=*/true, /*exclude_acl=*/true));

  // A later stat of the service still lags behind the write's size and gets it merged; its
  // newer mtime is not pulled back to the write's.
  Update(entry, "alice", MakeStat(5, kFileMode, 1020, 1020, 120, 2));
  ASSERT_TRUE(Copy(entry, "alice", &out));
  EXPECT_EQ(out.posix_attrs().size(), 150);
  EXPECT_EQ(out.posix_attrs().mtime_s(), 1020);
  // A newer truncate epoch of the service wins over the write.
  Update(entry, "alice", MakeStat(5, kFileMode, 1020, 1020, 10, 3));
  ASSERT_TRUE(Copy(entry, "alice", &out));
  EXPECT_EQ(out.posix_attrs().size(), 10);
  // A copy without the POSIX part is not merged.
  ASSERT_TRUE(Copy(entry, "alice", &out, true, false, false));
  // The message still held the POSIX part of the previous copy, so this also checks that a copy
  // replaces old content instead of adding to it.
  EXPECT_FALSE(out.has_posix_attrs());
}

TEST_F(LowlevelStatCacheEntryTest, WriteTimeLiftsTheMtimeOfAnOlderServiceStat) {
  LowlevelStatCacheEntry entry;
  Update(entry, "alice", MakeStat(5, kFileMode, 1000, 1000));
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(150);
  response.set_truncate_epoch(2);
  FakeClock::SetMillis(kStart + kTtl + 1);  // stale: the entry's times stay
  // The response is kept although the stat is too old to be patched. It takes effect on the next
  // stat, lifting its mtime from 1000 to 1030 and its size from 100 to 150.
  entry.UpdateFromWriteResponse(response, 1030000000000, kTtl);
  Update(entry, "alice", MakeStat(5, kFileMode, 1000, 1000));
  pbrpc::Stat out;
  ASSERT_TRUE(Copy(entry, "alice", &out));
  EXPECT_EQ(out.posix_attrs().mtime_s(), 1030);
  EXPECT_EQ(out.posix_attrs().size(), 150);
  // An own change sets the known ctime and ends the write's mtime; its size stays merged.
  Update(entry, "alice", MakeStat(5, kFileMode, 1001, 1001), pbrpc::SETATTR_MODE);
  ASSERT_TRUE(Copy(entry, "alice", &out));
  EXPECT_EQ(out.posix_attrs().mtime_s(), 1001);
  EXPECT_EQ(out.posix_attrs().size(), 150);
}

// True means that the count has just reached 0: from 2 the first call leaves 1 and the second
// leaves 0. Without a stat the count is unknown, so the answer is false and no caller may conclude
// that the last link is gone.
TEST_F(LowlevelStatCacheEntryTest, DecrementLinkCount) {
  LowlevelStatCacheEntry empty;
  EXPECT_FALSE(empty.DecrementLinkCount());
  LowlevelStatCacheEntry entry;
  pbrpc::Stat stat = MakeStat(5, kFileMode, 1000, 1000);
  stat.mutable_posix_attrs()->set_nlinks(2);
  Update(entry, "alice", stat);
  EXPECT_FALSE(entry.DecrementLinkCount());
  EXPECT_TRUE(entry.DecrementLinkCount());
}

TEST_F(LowlevelStatCacheEntryTest, ExtendedAttributes) {
  // The multi-attribute set and the removal move the ctime but not the known ctime.
  ScopedInterhostConsistency option(false);
  LowlevelStatCacheEntry entry;
  pbrpc::XAttrs list;
  EXPECT_FALSE(entry.GetXattrList("alice", kTtl, &list));
  Update(entry, "alice", MakeStat(5, kFileMode, 1000, 1000), pbrpc::SETATTR_MODE);

  std::string value;
  bool cached = false;
  entry.GetXAttr("bob", "user.a", kTtl, &value, &cached);
  EXPECT_FALSE(cached);
  // Alice holds the full list, so a name missing from it is a cached answer with an empty value.
  // Callers have to look at the cached flag, since the value alone does not tell unknown from
  // absent.
  entry.GetXAttr("alice", "user.missing", kTtl, &value, &cached);
  EXPECT_TRUE(cached);
  EXPECT_EQ(value, "");
  entry.GetXAttr("alice", "user.a", kTtl, &value, &cached);
  EXPECT_EQ(value, "1");
  cached = false;
  // A null value pointer is allowed and asks only whether the answer is cached.
  entry.GetXAttr("alice", "user.a", kTtl, nullptr, &cached);
  EXPECT_TRUE(cached);

  entry.UpdateAfterSetXAttr("user.a", "2", kTtl, 1001);
  // The explicit length keeps the zero byte inside the value, which must survive storage. The time
  // of 0 must not pull the known ctime back from 1001 s.
  entry.UpdateAfterSetXAttr("user.b", std::string_view("x\0y", 3), kTtl, 0);
  const std::string b_value("x\0y", 3);
  const std::string one = "one";
  // An empty optional removes the name, so "user.a" goes, and for the absent "user.d" nothing
  // happens. With "user.c" added, the list ends up as "user.b", "user.c".
  entry.UpdateAfterSetXAttrs({{"user.a", std::nullopt, 0},
                              {"user.c", std::string_view(one), 0},
                              {"user.d", std::nullopt, 0}},
                             kTtl, 1002);
  // Removing an unknown name leaves the list alone but still moves the ctime to 1003.
  entry.UpdateAfterRemoveXAttr("user.zzz", kTtl, 1003);
  ASSERT_TRUE(entry.GetXattrList("alice", kTtl, &list));
  ASSERT_EQ(list.xattrs_size(), 2);
  EXPECT_EQ(list.xattrs(0).name(), "user.b");
  EXPECT_EQ(list.xattrs(0).value(), b_value);
  EXPECT_EQ(list.xattrs(1).name(), "user.c");
  EXPECT_EQ(list.xattrs(1).value(), "one");
  pbrpc::Stat out;
  ASSERT_TRUE(Copy(entry, "alice", &out));
  EXPECT_EQ(out.posix_attrs().ctime_s(), 1003);
  // Only the single set moves the known ctime.
  EXPECT_EQ(entry.known_ctime_ms(), 1001000);

  entry.UpdateAfterRemoveXAttr("user.b", kTtl, 0);
  ASSERT_TRUE(entry.GetXattrList("alice", kTtl, &list));
  ASSERT_EQ(list.xattrs_size(), 1);

  // Stale attributes are not patched.
  FakeClock::SetMillis(kStart + kTtl + 1);
  entry.UpdateAfterSetXAttr("user.e", "e", kTtl, 1100);
  EXPECT_FALSE(entry.GetXattrList("alice", kTtl, &list));
  cached = false;
  entry.GetXAttr("alice", "user.c", kTtl, &value, &cached);
  EXPECT_FALSE(cached);
  google::protobuf::RepeatedPtrField<pbrpc::XAttr> fresh;
  // An empty list is a valid answer: bob gets a hit with zero attributes, unlike a user for whom
  // nothing was stored.
  entry.UpdateXattrList("bob", fresh);
  EXPECT_TRUE(entry.GetXattrList("bob", kTtl, &list));
  EXPECT_EQ(list.xattrs_size(), 0);
}

TEST_F(LowlevelStatCacheEntryTest, AclIsServedPerUserWhileFresh) {
  LowlevelStatCacheEntry entry;
  pbrpc::AccessControlList acl;
  acl.add_entries()->set_principal("carol");
  pbrpc::AccessControlList out;
  EXPECT_FALSE(entry.GetAcl("alice", kTtl, &out));
  entry.UpdateAcl("alice", acl);
  EXPECT_FALSE(entry.GetAcl("bob", kTtl, &out));
  ASSERT_TRUE(entry.GetAcl("alice", kTtl, &out));
  ASSERT_EQ(out.entries_size(), 1);
  EXPECT_EQ(out.entries(0).principal(), "carol");
  // The ACL alone does not make a stat.
  EXPECT_FALSE(Copy(entry, "alice", nullptr, false, true, true));
  FakeClock::SetMillis(kStart + kTtl + 1);
  EXPECT_FALSE(entry.GetAcl("alice", kTtl, &out));
}

TEST_F(LowlevelStatCacheEntryTest, AccessResults) {
  using pbrpc::ACCESS_FLAGS_D_OK;
  using pbrpc::ACCESS_FLAGS_R_OK;
  using pbrpc::ACCESS_FLAGS_W_OK;
  using pbrpc::ACCESS_FLAGS_X_OK;
  struct Case {
    std::vector<uint32_t> granted;  // one grant per element, all at kStart
    uint32_t asked;
    int64_t later_ms;
    bool expected;
  };
  // Asking for 0 succeeds on any fresh grant but not without one. Grants add up, so R followed by
  // X answers R|X, while R alone does not. A grant for 0 proves none of the single rights.
  const Case cases[] = {
      {{}, 0, 0, false},
      {{0}, 0, kTtl, true},
      {{0}, 0, kTtl + 1, false},
      {{0}, ACCESS_FLAGS_R_OK, 0, false},
      {{ACCESS_FLAGS_R_OK}, 0, 0, true},
      {{ACCESS_FLAGS_R_OK}, ACCESS_FLAGS_R_OK | ACCESS_FLAGS_X_OK, 0, false},
      {{ACCESS_FLAGS_R_OK, ACCESS_FLAGS_X_OK}, ACCESS_FLAGS_R_OK | ACCESS_FLAGS_X_OK, 0, true},
      {{ACCESS_FLAGS_R_OK | ACCESS_FLAGS_X_OK},
       ACCESS_FLAGS_R_OK | ACCESS_FLAGS_X_OK,
       kTtl + 1,
       false},
      {{ACCESS_FLAGS_W_OK | ACCESS_FLAGS_D_OK}, ACCESS_FLAGS_D_OK, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.granted.size() << " grants, asked " << c.asked << " after " << c.later_ms);
    FakeClock::SetMillis(kStart);
    LowlevelStatCacheEntry entry;
    for (uint32_t mask : c.granted) entry.UpdateAccessResult("alice", mask);
    FakeClock::SetMillis(kStart + c.later_ms);
    EXPECT_EQ(entry.GetAccessResult("alice", kTtl, c.asked), c.expected);
    EXPECT_FALSE(entry.GetAccessResult("bob", kTtl, c.asked));
  }
}

TEST_F(LowlevelStatCacheEntryTest, InvalidateDropsDataAndKeepsIdentity) {
  LowlevelStatCacheEntry entry;
  entry.UpdateStat(kUuid, "alice", "f", MakeStat(5, kFileMode, 1000, 1000), file_id_t(7), false, 0,
                   "/d", nullptr, nullptr, false, false, false, 0);
  entry.UpdateAccessResult("alice", 0);
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(150);
  response.set_truncate_epoch(2);
  entry.UpdateFromWriteResponse(response, 0, kTtl);
  entry.InitializeDirEntriesEmpty("alice", MakeStat(7, kDirMode, 900, 900),
                                  MakeStat(5, kDirMode, 900, 900), true);
  entry.AddLookupName("alice", "child", file_id_t(9), nullptr, 0);
  entry.AddNegativeDirEntry("alice", "gone");
  // Taken right before the invalidation to show that the usage count is not reset, so the entry
  // keeps its standing for eviction.
  const uint32_t uses = entry.usage_count();

  const CacheLinkSet links = entry.Invalidate();
  EXPECT_EQ(entry.dir_entries(), nullptr);
  EXPECT_FALSE(entry.dir_entries_complete());
  EXPECT_EQ(entry.lookup_name_count(), 0u);
  EXPECT_EQ(links, (CacheLinkSet{{file_id_t(7), "f"}}));
  EXPECT_EQ(entry.GetLinks(), links);
  EXPECT_TRUE(entry.has_stat());
  EXPECT_EQ(entry.name(), "f");
  EXPECT_EQ(entry.path(), "/d/f");
  EXPECT_EQ(entry.usage_count(), uses);
  // -1 means that no ctime is known, so the next stat sets it afresh.
  EXPECT_EQ(entry.known_ctime_ms(), -1);
  EXPECT_EQ(entry.GetUserFlags("alice"), 0);
  EXPECT_FALSE(entry.GetAccessResult("alice", kTtl, 0));
  EXPECT_FALSE(Copy(entry, "alice"));
  // Everything expired: the next cleanup may drop it.
  EXPECT_TRUE(entry.ShouldEvict(0, 0, kStart + 1, 0, 0));
  // The negative answer went too: the name is no longer reported absent.
  entry.AddLookupName("alice", "other", file_id_t(10), nullptr, 0);
  int64_t snapshot = 0;
  file_id_t child(0);
  bool absent = false;
  EXPECT_NO_THROW(entry.Lookup("alice", "gone", kTtl, kNegativeTtl, &snapshot, &child, &absent));
  EXPECT_EQ(child.get(), 0);

  // The write response is kept and still merged once the stat is back.
  Update(entry, "alice", MakeStat(5, kFileMode, 1000, 1000, 100, 2));
  pbrpc::Stat out;
  ASSERT_TRUE(Copy(entry, "alice", &out));
  EXPECT_EQ(out.posix_attrs().size(), 150);
}

TEST_F(LowlevelStatCacheEntryTest, PinningCountsEachPinnedEntryOnce) {
  const std::string gauge = kPrefix + "pinned_entries";
  const int64_t before = MetricValue(gauge);
  LowlevelStatCacheEntry entry;
  Update(entry, "alice", MakeStat(10, kFileMode, 1000, 1000));
  // Unpinning an entry that is not pinned must do nothing, otherwise the gauge would drop below
  // the real number of pinned entries.
  entry.Unpin();
  EXPECT_EQ(MetricValue(gauge), before);

  // Drops the data and returns the links as Invalidate does, and in addition remembers the id of
  // the version that will replace this one.
  const CacheLinkSet links = entry.InvalidateAndPin(file_id_t(12));
  EXPECT_EQ(links.size(), 1u);
  EXPECT_TRUE(entry.IsPinned());
  EXPECT_EQ(entry.GetNextVersion().get(), 12);
  EXPECT_FALSE(Copy(entry, "alice"));
  EXPECT_EQ(MetricValue(gauge) - before, 1);
  // A second, newer version replaces the first without counting the entry twice.
  entry.InvalidateAndPin(file_id_t(14));
  EXPECT_EQ(entry.GetNextVersion().get(), 14);
  EXPECT_EQ(MetricValue(gauge) - before, 1);

  entry.Unpin();
  EXPECT_FALSE(entry.IsPinned());
  // -1 stands for no next version.
  EXPECT_EQ(entry.GetNextVersion().get(), -1);
  EXPECT_EQ(MetricValue(gauge), before);
  entry.Unpin();
  EXPECT_EQ(MetricValue(gauge), before);
}

TEST_F(LowlevelStatCacheEntryTest, EvictionTest) {
  // Stat stored at kStart; negative answers never stored (stamp -1).
  struct Case {
    const char* name;
    uint32_t uses;  // after the stat update
    bool pinned;
    uint32_t usage_limit;
    int64_t idle_cutoff;
    int64_t now;
    bool evict;
    uint32_t usage_after;
  };
  // Age is checked first: past the TTL the entry goes, however much it was used. A younger one
  // goes only if it is idle and its usage is below the limit, so 5 of 10 goes and 10 of 10 stays.
  // Each survivor loses 10 uses, not below 0. The count is capped at 500 before that, so 700
  // becomes 490. A pinned entry is neither evicted nor decayed.
  const Case cases[] = {
      {"expired", 2, false, 0, 0, kStart + kTtl + 1, true, 2},
      {"fresh, cleanup keeps and decays", 25, false, 0, 0, kStart + kTtl, false, 15},
      {"decay stops at 0", 4, false, 0, 0, kStart, false, 0},
      {"idle and rarely used", 5, false, 10, kStart + 1, kStart + 1, true, 5},
      {"idle but used enough", 10, false, 10, kStart + 1, kStart + 1, false, 0},
      {"used rarely but not idle", 5, false, 10, kStart, kStart + 1, false, 0},
      {"usage read capped at 500", 700, false, 500, kStart + 1, kStart + 1, false, 490},
      {"pinned and expired", 25, true, 500, kStart + 1, kStart + 100 * kTtl, false, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LowlevelStatCacheEntry entry;
    Update(entry, "alice", MakeStat(5, kFileMode, 1000, 1000));
    ASSERT_EQ(entry.usage_count(), 2u);
    // Reading the list serves only to raise the usage count. The assertion after the loop would
    // catch a read that counts more than once.
    pbrpc::XAttrs list;
    while (entry.usage_count() < c.uses) entry.GetXattrList("alice", kTtl, &list);
    ASSERT_EQ(entry.usage_count(), c.uses);
    if (c.pinned) entry.InvalidateAndPin(file_id_t(6));
    EXPECT_EQ(entry.ShouldEvict(c.usage_limit, c.idle_cutoff, c.now, kTtl, kNegativeTtl), c.evict);
    // After an eviction the entry would be discarded, so its remaining usage count is not checked.
    if (!c.evict) {
      EXPECT_EQ(entry.usage_count(), c.usage_after);
    }
    // Takes back the gauge increment made by InvalidateAndPin.
    if (c.pinned) entry.Unpin();
  }
}

TEST_F(LowlevelStatCacheEntryTest, WriteResponseKeepsAnEntryButAccessResultsDoNot) {
  LowlevelStatCacheEntry by_access;
  by_access.UpdateAccessResult("alice", 0);
  EXPECT_TRUE(by_access.ShouldEvict(0, 0, kStart + 1, 0, kNegativeTtl));

  LowlevelStatCacheEntry by_write;
  // Even an empty response with a write time of 0 is stamped with the current clock, so it holds
  // the entry through kStart + 10000. A usage limit and an idle cutoff of 0 rule out eviction for
  // idleness, leaving age as the only reason.
  by_write.UpdateFromWriteResponse(pbrpc::OSDWriteResponse(), 0, kTtl);
  EXPECT_FALSE(by_write.ShouldEvict(0, 0, kStart + kTtl, kTtl, kNegativeTtl));
  EXPECT_TRUE(by_write.ShouldEvict(0, 0, kStart + kTtl + 1, kTtl, kNegativeTtl));
}

}  // namespace lowlevel_metadata_cache_entry_test
}  // namespace kelvane
