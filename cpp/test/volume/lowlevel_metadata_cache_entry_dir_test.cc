/*
 * Tests how a directory's cache entry combines three sources when it resolves or lists names: a
 * cached listing, separately looked-up names and a negative answer. Each of them is served to
 * users known to have lookup rights, and only while it is fresh by a fake clock that the tests
 * move by hand. Local creations and removals edit the listing and stamp the directory as changed,
 * so that a prefetch sent before the change is dropped when it arrives. The fixture wraps Lookup
 * and GetDirEntries into helpers whose results show a miss, a proven absence and a cached ENOENT
 * apart.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "time/clock.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache_entry.h"
#include "volume/metadata_cache_options.h"

namespace kelvane {
namespace lowlevel_metadata_cache_entry_dir_test {

using testing::MetricValue;

// Set before each test. Divided by 1000 it gives 1,000,000 s, which the ctime test uses as a file
// time.
constexpr int64_t kStart = 1'000'000'000;  // ms
constexpr int64_t kTtl = 60'000;
// Shorter than kTtl, so there is a span, such as an age of 15 s, in which a listing is still
// served but no longer proves that a name is absent.
constexpr int64_t kNegativeTtl = 10'000;
// Large enough that the few names added here stay in one chunk, which ServedNames relies on.
constexpr int64_t kMaxChunk = 100;
constexpr int64_t kDirId = 7;
const std::string kUser = "alice";
const std::string kOther = "bob";

// Tests read these counters before and after a step and compare the difference, because other
// tests in the process may already have raised them.
const std::string kEnoentPath = "/lowlevel/metadata_cache/enoent_cached_response";
const std::string kPrefetchListingPath =
    "/lowlevel/metadata_cache/prefetch_dir_entries_dropped_concurrent_modification";
const std::string kPrefetchLookupPath =
    "/lowlevel/metadata_cache/prefetch_lookup_entry_dropped_concurrent_modification";
const std::string kCtimeDentriesPath = "/lowlevel/metadata_cache/ctime_invalidates_dentries";

// Sets a global constant for one scope and puts the old value back at its end, also when a failed
// ASSERT leaves the test early. It keeps a reference, so the constant must outlive the guard.
class ScopedBoolConstant {
 public:
  ScopedBoolConstant(GlobalConstant<bool>& constant, bool value)
      : constant_(constant), old_(constant.Get()) {
    constant_.Set(value);
  }
  ~ScopedBoolConstant() { constant_.Set(old_); }

 private:
  GlobalConstant<bool>& constant_;
  bool old_;
};

pbrpc::Stat MakeStat(int64_t file_id, int64_t snapshot_version = 0) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  stat.set_snapshot_version(snapshot_version);
  return stat;
}

struct Listed {
  std::string name;
  int64_t file_id;
};

// A readdir answer; `cursor_name` empty ends the directory.
pbrpc::ReaddirResponse MakeResponse(const std::vector<Listed>& entries,
                                    const std::string& cursor_name,
                                    std::optional<pbrpc::DirectoryEntryOrder> order =
                                        pbrpc::ORDER_UNSIGNED) {
  pbrpc::ReaddirResponse response;
  for (const Listed& listed : entries) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(listed.name);
    entry->mutable_stbuf()->set_file_id(listed.file_id);
    entry->set_snapshot_version(3);
  }
  // Without a name the cursor field stays unset, which reads as the end of the directory.
  if (!cursor_name.empty()) {
    response.set_iteration_cursor(ToNetworkIterationCursor(kDirId, cursor_name));
  }
  // nullopt leaves the field out altogether, which stands for a server that does not report its
  // order.
  if (order.has_value()) response.set_entry_order(*order);
  return response;
}

// What Lookup reported, or that it raised ENOENT "cached result".
struct LookupResult {
  bool enoent = false;
  file_id_t file_id{0};
  // An unlikely start value: finding -5 afterwards shows that Lookup did not write a version. In
  // the same way, file id 0 means that the name did not resolve.
  int64_t snapshot_version = -5;
  bool absent = false;
};

class EntryDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetMillis(kStart);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // Prefetch start times are taken from this clock. SetMillis moves it too, which lets a test
  // place a prefetch before or after a change.
  static int64_t SteadyNow() { return Clock::Get()->SteadyCoarseNow(); }

  LookupResult DoLookup(const std::string& name, const std::string& user = kUser,
                        int64_t negative_ttl = kNegativeTtl) {
    LookupResult result;
    try {
      entry_.Lookup(user, name, kTtl, negative_ttl, &result.snapshot_version, &result.file_id,
                    &result.absent);
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), ENOENT);
      EXPECT_STREQ(e.what(), "cached result");
      result.enoent = true;
    }
    return result;
  }

  // The complete listing "..", ".", "a" (10), "c" (12) read by one answer.
  void ReadCompleteListing() {
    // A prefetch time of 0 marks an ordinary readdir, which is not measured against the change
    // stamp. The pointer for the dropped flag may then be null.
    entry_.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}, {".", kDirId}, {"a", 10},
                                                     {"c", 12}}, ""),
                            kTtl, 0, nullptr);
    // A failed ASSERT ends only this helper, not the test that called it.
    ASSERT_TRUE(entry_.dir_entries_complete());
  }

  // The names a readdir served from the entry at `start` would give (one chunk).
  std::vector<std::string> ServedNames(const std::string& start,
                                       const std::string& user = kUser) {
    // Must be a fresh position each time, since GetDirEntries insists on an empty output.
    LowlevelMetadataCacheDirEntries::EntryPointer position;
    std::string next;
    int64_t remaining = -1;
    entry_.GetDirEntries(user, kTtl, start, &position, &next, &remaining);
    std::vector<std::string> names;
    // An empty position means the entry refused to serve the listing: no rights, too old,
    // invalidated, or not covering `start`.
    if (position.empty()) return names;
    // Begins at the found name, not at the start of the chunk: from "c" in {"a", "c"} only "c" is
    // returned.
    for (size_t i = position.index_in_chunk; i < position.chunk->entries.size(); ++i) {
      names.push_back(position.chunk->entries[i].name);
    }
    return names;
  }

  LowlevelStatCacheEntry entry_;
};

TEST_F(EntryDirTest, NegativeAnswerHoldsForTheNegativeTtl) {
  struct Case {
    int64_t age_ms;
    int64_t negative_ttl;
    bool enoent;
  };
  const Case cases[] = {
      {3'000, 10'000, true},
      {9'999, 10'000, true},
      {10'000, 10'000, false},  // now < stored + negative ttl is required
      {11'000, 10'000, false},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "age " << c.age_ms << " negative ttl "
                                      << c.negative_ttl);
    // A new entry per case, so that neither a stored answer nor a time stamp carries over.
    entry_ = LowlevelStatCacheEntry();
    FakeClock::SetMillis(kStart);
    // Stored at kStart and looked up age_ms later with the limit passed to Lookup. At 9,999 of
    // 10,000 ms it still holds and at 10,000 it does not; a limit of 0 switches it off even at age
    // 0.
    entry_.AddNegativeDirEntry(kUser, "gone");
    FakeClock::SetMillis(kStart + c.age_ms);
    const int64_t before = MetricValue(kEnoentPath);
    EXPECT_EQ(DoLookup("gone", kUser, c.negative_ttl).enoent, c.enoent);
    // The counter moves only when ENOENT is served from the cache, so an expired answer must leave
    // it alone.
    EXPECT_EQ(MetricValue(kEnoentPath) - before, c.enoent ? 1 : 0);
  }
}

// A name missing from a complete listing is reported through the absent flag, not by an exception.
// Both limits apply: at an age of 15 s the listing is within its 60 s but past the negative limit
// of 10 s. The last case reverses this, with a negative limit of 70 s and a listing that expired
// after 60 s.
TEST_F(EntryDirTest, CompleteListingProvesAbsenceOnlyWithinTheNegativeTtl) {
  struct Case {
    const char* what;
    bool complete;
    int64_t age_ms;
    int64_t negative_ttl;
    bool absent;
  };
  const Case cases[] = {
      {"fresh", true, 5'000, 10'000, true},
      {"older than the negative ttl", true, 15'000, 10'000, false},
      {"negative ttl 0", true, 0, 0, false},
      {"incomplete listing", false, 0, 10'000, false},
      {"listing expired", true, kTtl + 1, kTtl + 10'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    entry_ = LowlevelStatCacheEntry();
    FakeClock::SetMillis(kStart);
    entry_.UpdateDirEntries(
        kUser, "", MakeResponse({{"..", 1}, {".", kDirId}, {"a", 10}}, c.complete ? "" : "b"),
        kTtl, 0, nullptr);
    FakeClock::SetMillis(kStart + c.age_ms);
    const LookupResult missing = DoLookup("zz", kUser, c.negative_ttl);
    EXPECT_FALSE(missing.enoent);
    EXPECT_EQ(missing.absent, c.absent);
    EXPECT_EQ(missing.file_id, file_id_t(0));
  }
}

TEST_F(EntryDirTest, LookupServesListedAndLookedUpNamesWhileValid) {
  ReadCompleteListing();
  LookupResult listed = DoLookup("c");
  EXPECT_EQ(listed.file_id, file_id_t(12));
  EXPECT_EQ(listed.snapshot_version, 3);
  EXPECT_FALSE(listed.absent);

  // A looked-up name lives one TTL from its own lookup, not from the listing's: a name only
  // in the expired listing is not served, a name looked up later still is.
  const int64_t looked_up_at = kStart + kTtl / 2;
  FakeClock::SetMillis(looked_up_at);
  entry_.AddLookupName(kUser, "looked", file_id_t(20), nullptr, 0);
  FakeClock::SetMillis(kStart + kTtl + 1);
  EXPECT_EQ(DoLookup("looked").file_id, file_id_t(20));
  listed = DoLookup("c");
  EXPECT_EQ(listed.file_id, file_id_t(0));
  // The version keeps its start value and absent stays false: an expired listing gives no answer
  // at all, neither a hit nor a proof of absence.
  EXPECT_EQ(listed.snapshot_version, -5);
  EXPECT_FALSE(listed.absent);

  // Another host may have renamed the name away meanwhile.
  FakeClock::SetMillis(looked_up_at + kTtl + 1);
  EXPECT_EQ(DoLookup("looked").file_id, file_id_t(0));
}

// Rights are kept per user. Facts learned through kUser must not reach kOther, not even that a
// name is missing, since that too tells something about the directory.
TEST_F(EntryDirTest, UserWithoutLookupFlagMisses) {
  ReadCompleteListing();
  entry_.AddLookupName(kUser, "looked", file_id_t(20), nullptr, 0);
  entry_.AddNegativeDirEntry(kUser, "gone");

  // One name per source: a looked-up name, a listed one, the negative answer, and a name that the
  // complete listing proves absent.
  for (const char* name : {"looked", "a", "gone", "zz"}) {
    SCOPED_TRACE(name);
    const LookupResult result = DoLookup(name, kOther);
    EXPECT_FALSE(result.enoent);
    EXPECT_EQ(result.file_id, file_id_t(0));
    EXPECT_FALSE(result.absent);
  }
  EXPECT_TRUE(ServedNames("", kOther).empty());
  EXPECT_EQ(ServedNames("", kUser), (std::vector<std::string>{"..", ".", "a", "c"}));
}

// Adding a name to a full set of 100 first drops 50 neighbours, which leaves 100 - 50 + 1 = 51. Id
// 101 is odd and removes indexes 0 to 49; id 102 is even and removes 1 to 50, so index 0 stays.
TEST_F(EntryDirTest, LookupNamesAtTheLimitLoseFiftyConsecutiveNames) {
  // The names are kept in name order; an odd child id starts the removal at the first name,
  // an even one at the second.
  struct Case {
    int64_t new_child_id;
    std::vector<int> kept;     // indexes of names that must stay
    std::vector<int> removed;  // indexes of names that must go
  };
  const Case cases[] = {
      {101, {50, 99}, {0, 49}},
      {102, {0, 51, 99}, {1, 50}},
  };
  // Zero padding makes the name order equal the index order, "n009" before "n010"; without it the
  // expected indexes would not match what is removed.
  const auto name_of = [](int i) {
    char text[8];
    snprintf(text, sizeof(text), "n%03d", i);
    return std::string(text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_child_id);
    entry_ = LowlevelStatCacheEntry();
    for (int i = 0; i < 100; ++i) {
      entry_.AddLookupName(kUser, name_of(i), file_id_t(1000 + i), nullptr, 0);
    }
    EXPECT_EQ(entry_.lookup_name_count(), 100u);  // the 100th name removes nothing

    entry_.AddLookupName(kUser, "zz", file_id_t(c.new_child_id), nullptr, 0);
    EXPECT_EQ(entry_.lookup_name_count(), 51u);
    // The new name must survive the removal that it set off.
    EXPECT_EQ(DoLookup("zz").file_id, file_id_t(c.new_child_id));
    for (int i : c.kept) EXPECT_EQ(DoLookup(name_of(i)).file_id, file_id_t(1000 + i)) << i;
    for (int i : c.removed) EXPECT_EQ(DoLookup(name_of(i)).file_id, file_id_t(0)) << i;
  }
}

// A successful lookup outdates the negative answer for the same name; if that stayed, "x" would go
// on raising ENOENT.
TEST_F(EntryDirTest, LookedUpNameClearsNegativeAnswerAndReportsDirectoryPath) {
  entry_.AddNegativeDirEntry(kUser, "x");
  std::string path = "unchanged";
  entry_.AddLookupName(kUser, "x", file_id_t(30), &path, 0);
  EXPECT_EQ(path, "unchanged");  // the directory's own path is not known
  EXPECT_EQ(DoLookup("x").file_id, file_id_t(30));

  // Repointing changes the id of a name that is already looked up. An unknown name is not added,
  // as its lookup below shows.
  entry_.RepointName("x", file_id_t(31));
  entry_.RepointName("unknown", file_id_t(32));
  EXPECT_EQ(DoLookup("x").file_id, file_id_t(31));
  EXPECT_EQ(DoLookup("unknown").file_id, file_id_t(0));
}

// A prefetch that was under way during a local removal may carry the removed name. Its start time
// is compared with the entry's last change, and the older answer is dropped so that "a" does not
// come back.
TEST_F(EntryDirTest, PrefetchStartedBeforeAChangeIsDropped) {
  ReadCompleteListing();
  const int64_t prefetch_started = SteadyNow();
  // Moves the clock on so that the removal is stamped later than the prefetch.
  FakeClock::SetMillis(kStart + 10);
  entry_.RemoveDirEntry("a", kTtl);
  EXPECT_EQ(ServedNames(""), (std::vector<std::string>{"..", ".", "c"}));

  const int64_t listing_before = MetricValue(kPrefetchListingPath);
  bool dropped = false;
  entry_.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}, {".", kDirId}, {"a", 10}}, ""),
                          kTtl, prefetch_started, &dropped);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(MetricValue(kPrefetchListingPath) - listing_before, 1);
  EXPECT_EQ(ServedNames(""), (std::vector<std::string>{"..", ".", "c"}));

  const int64_t lookup_before = MetricValue(kPrefetchLookupPath);
  // Looked-up names follow the same rule as listings but have no flag to report it; the separate
  // counter shows the drop.
  entry_.AddLookupName(kUser, "a", file_id_t(10), nullptr, prefetch_started);
  EXPECT_EQ(MetricValue(kPrefetchLookupPath) - lookup_before, 1);
  EXPECT_EQ(DoLookup("a").file_id, file_id_t(0));

  // A prefetch started after the change is taken.
  FakeClock::SetMillis(kStart + 20);
  entry_.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}, {".", kDirId}, {"b", 11}}, ""),
                          kTtl, SteadyNow(), &dropped);
  // The flag was true from the earlier drop, so this also shows that an accepted prefetch resets
  // it.
  EXPECT_FALSE(dropped);
  EXPECT_EQ(ServedNames(""), (std::vector<std::string>{"..", ".", "b"}));
}

// A continuation joins the listing up to and including an age of one TTL. Later the first part is
// too old to be combined with fresh names, so the listing begins again at "c".
TEST_F(EntryDirTest, ContinuationAfterOneTtlRestartsTheListing) {
  struct Case {
    int64_t continuation_at;
    bool complete;
    std::vector<std::string> served_from_start;
  };
  const Case cases[] = {
      {kTtl, true, {"..", ".", "a"}},
      // The listing restarts with the continuation alone: it no longer starts at the
      // beginning, so a readdir from the beginning is not served.
      {kTtl + 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.continuation_at);
    entry_ = LowlevelStatCacheEntry();
    FakeClock::SetMillis(kStart);
    entry_.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}, {".", kDirId}, {"a", 10}}, "c"),
                            kTtl, 0, nullptr);
    FakeClock::SetMillis(kStart + c.continuation_at);
    entry_.UpdateDirEntries(kUser, "c", MakeResponse({{"c", 12}, {"d", 13}}, ""), kTtl, 0,
                            nullptr);
    EXPECT_EQ(entry_.dir_entries_complete(), c.complete);
    EXPECT_EQ(ServedNames(""), c.served_from_start);
    // In both cases a reader that starts at "c" is served, either from the second chunk or from
    // the restarted listing.
    EXPECT_EQ(ServedNames("c"), (std::vector<std::string>{"c", "d"}));
  }
}

TEST_F(EntryDirTest, ServedListingReportsNextNameAndRemainingTime) {
  entry_.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}, {".", kDirId}, {"a", 10}}, "c"),
                          kTtl, 0, nullptr);
  FakeClock::SetMillis(kStart + 1'000);
  entry_.UpdateDirEntries(kUser, "c", MakeResponse({{"c", 12}, {"d", 13}}, ""), kTtl, 0,
                          nullptr);

  FakeClock::SetMillis(kStart + 5'000);
  LowlevelMetadataCacheDirEntries::EntryPointer position;
  std::string next;
  int64_t remaining = -1;
  entry_.GetDirEntries(kUser, kTtl, "", &position, &next, &remaining);
  ASSERT_FALSE(position.empty());
  EXPECT_EQ(next, "c");
  // The continuation arrived at 1 s but does not extend the lifetime: 60,000 - 5,000 = 55,000 ms
  // are left. Otherwise the oldest names would be served past their TTL.
  EXPECT_EQ(remaining, kTtl - 5'000);  // measured from the listing's first answer

  FakeClock::SetMillis(kStart + kTtl + 1);
  // Cleared because GetDirEntries accepts only an empty output; it also makes the check below
  // meaningful.
  position = {};
  entry_.GetDirEntries(kUser, kTtl, "", &position, &next, &remaining);
  EXPECT_TRUE(position.empty());
}

TEST_F(EntryDirTest, RemotelyChangedDirectoryIsNotListed) {
  // Known ctime 1,000,000 s; a later stat (not our own change) carries a ctime 5 s newer.
  pbrpc::Stat stat = MakeStat(kDirId);
  // Calling the mutable accessor alone makes the submessage present, with no field set in it.
  stat.mutable_system_attrs();
  stat.mutable_posix_attrs()->set_mode(0x4000 | 0755);
  stat.mutable_posix_attrs()->set_ctime_s(kStart / 1000);
  entry_.UpdateStat("volume", kUser, "dir", stat, file_id_t(1), false, 0, "/", nullptr, nullptr,
                    false, true, true, 0);
  // Read at kStart, so the ctime set below, five seconds later, tells of a change that the listing
  // cannot contain.
  ReadCompleteListing();
  stat.mutable_posix_attrs()->set_ctime_s(kStart / 1000 + 5);
  entry_.UpdateStat("volume", kUser, "dir", stat, file_id_t(1), false, 0, "/", nullptr, nullptr,
                    false, true, true, 0);
  FakeClock::SetMillis(kStart + 6'000);

  {
    // The inner scope restores the constant before the next guard saves and sets it. With the
    // constant on, the newer ctime withholds the listing and counts it.
    ScopedBoolConstant consistency(kImprovedInterhostConsistency, true);
    const int64_t before = MetricValue(kCtimeDentriesPath);
    EXPECT_TRUE(ServedNames("").empty());
    EXPECT_EQ(MetricValue(kCtimeDentriesPath) - before, 1);
  }
  ScopedBoolConstant consistency(kImprovedInterhostConsistency, false);
  // The same entry is read again at the same time: the listing was only held back above, not
  // deleted, so its four names are served once the constant is off.
  EXPECT_EQ(ServedNames("").size(), 4u);
}

// An answer without an order is read as unsigned. That case appears twice so that the warning
// about it has a chance to be logged twice.
TEST_F(EntryDirTest, ResponseOrderPicksTheListingsOrder) {
  struct Case {
    std::optional<pbrpc::DirectoryEntryOrder> order;
    bool signed_order;
  };
  const Case cases[] = {
      {pbrpc::ORDER_SIGNED, true},
      {pbrpc::ORDER_UNSIGNED, false},
      {std::nullopt, false},
      {std::nullopt, false},
  };
  // Has to exist before the loop, as messages written earlier would not be captured.
  testing::LogCapture log;
  for (const Case& c : cases) {
    entry_ = LowlevelStatCacheEntry();
    entry_.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}, {".", kDirId}}, "", c.order),
                            kTtl, 0, nullptr);
    ASSERT_NE(entry_.dir_entries(), nullptr);
    EXPECT_EQ(entry_.dir_entries()->signed_order(), c.signed_order);
  }
  // Once per process, so an earlier test may already have written it.
  EXPECT_LE(log.Count("Readdir response does not contain directory order information. "
                      "Volumes created with Kelvane 2.x may not be read correctly if "
                      "non-ASCII characters are used in filenames. Please update Kelvane "
                      "server to version 4.2 or greater."),
            1);
}

// While the listing is fresh, the host's own changes are applied to it, so it stays complete
// without another readdir.
TEST_F(EntryDirTest, OwnCreationsAndRemovalsKeepAFreshListingInStep) {
  ReadCompleteListing();
  entry_.AddDirEntry(kUser, "b", MakeStat(11, 4), kTtl, kMaxChunk);
  entry_.RemoveDirEntry("c", kTtl);
  EXPECT_EQ(ServedNames(""), (std::vector<std::string>{"..", ".", "a", "b"}));
  const LookupResult added = DoLookup("b");
  EXPECT_EQ(added.file_id, file_id_t(11));
  const LookupResult removed = DoLookup("c");
  EXPECT_EQ(removed.file_id, file_id_t(0));
  // Proven by the edited listing: "c" is gone from it, and it is still complete and younger than
  // the negative TTL.
  EXPECT_TRUE(removed.absent);

  // A stale listing is not edited; the created name still resolves as a looked-up name.
  FakeClock::SetMillis(kStart + kTtl + 1);
  entry_.AddDirEntry(kUser, "e", MakeStat(14), kTtl, kMaxChunk);
  // The expired listing is still held and can be inspected, but it must not gain "e", since it no
  // longer stands for the directory's current state.
  EXPECT_EQ(entry_.dir_entries()->FindExact("e").chunk, nullptr);
  EXPECT_EQ(DoLookup("e").file_id, file_id_t(14));
}

TEST_F(EntryDirTest, CreatedFileMovesTheDirectoryTimesAndGivesItsPath) {
  pbrpc::Stat dir = MakeStat(kDirId);
  dir.mutable_system_attrs();
  dir.mutable_posix_attrs()->set_mode(0x4000 | 0755);
  dir.mutable_posix_attrs()->set_mtime_s(100);
  dir.mutable_posix_attrs()->set_ctime_s(100);
  entry_.UpdateStat("volume", kUser, "dir", dir, file_id_t(1), false, 0, "/", nullptr, nullptr,
                    false, true, true, 0);
  ReadCompleteListing();

  std::string path;
  // The time is given in seconds, 200, and shows up in known_ctime_ms() as 200,000. It is later
  // than the directory's 100 s, so the creation moves the known ctime forward.
  entry_.AddCreatedFile(kUser, "b", MakeStat(11), kTtl, 200, 32 | 64, kMaxChunk, &path);
  // Joined from the parent path "/" and the name "dir" passed to UpdateStat. Without such a stat
  // the output stays untouched, as for a looked-up name in a directory whose path is unknown.
  EXPECT_EQ(path, "/dir");
  EXPECT_EQ(entry_.known_ctime_ms(), 200'000);
  EXPECT_EQ(ServedNames(""), (std::vector<std::string>{"..", ".", "a", "b", "c"}));
}

// The return value tells the caller whether the entry still holds something worth keeping; a
// looked-up name or a cached stat counts. The child id is written only when the name was known.
TEST_F(EntryDirTest, ForgetChildAndForgetNameReportWhenTheEntryCanGo) {
  // Neither looked up nor listed: only the change stamp moves, and an entry holding nothing
  // may be erased.
  const int64_t before_forget = SteadyNow();
  FakeClock::SetMillis(kStart + 10);
  // A value no file has here, so that finding it again shows the output was not written.
  file_id_t child{-9};
  EXPECT_TRUE(entry_.ForgetChild("nothing", &child));
  EXPECT_EQ(child, file_id_t(-9));
  bool dropped = false;
  entry_.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}, {".", kDirId}}, ""), kTtl,
                          before_forget, &dropped);
  // Forgetting a name that was not cached still counts as a change, because a prefetch sent
  // earlier could bring that name in.
  EXPECT_TRUE(dropped);

  // Read with a prefetch time of 0, so the change stamp just set does not block it.
  ReadCompleteListing();
  entry_.AddLookupName(kUser, "a", file_id_t(10), nullptr, 0);
  entry_.AddLookupName(kUser, "b", file_id_t(11), nullptr, 0);
  EXPECT_FALSE(entry_.ForgetChild("a", &child));  // "b" is still looked up
  EXPECT_EQ(child, file_id_t(10));
  EXPECT_EQ(ServedNames(""), (std::vector<std::string>{"..", ".", "c"}));
  // Forgotten from the listing even when the listing has expired.
  FakeClock::SetMillis(kStart + kTtl + 100);
  EXPECT_FALSE(entry_.ForgetChild("c", &child));
  EXPECT_EQ(entry_.dir_entries()->FindExact("c").chunk, nullptr);
  EXPECT_FALSE(entry_.ForgetName("unknown"));  // "b" is still looked up
  // With "b" the last looked-up name goes. The expired listing is still there but does not keep
  // the entry.
  EXPECT_TRUE(entry_.ForgetName("b"));

  // A cached stat keeps the entry.
  pbrpc::Stat stat = MakeStat(kDirId);
  stat.mutable_system_attrs();
  entry_.UpdateStat("volume", kUser, "", stat, file_id_t(0), false, 0, "", nullptr, nullptr,
                    false, false, false, 0);
  EXPECT_FALSE(entry_.ForgetChild("x", &child));
}

TEST_F(EntryDirTest, InvalidatedListingIsNotServedAndForgetsTheNegativeAnswer) {
  ReadCompleteListing();
  entry_.AddNegativeDirEntry(kUser, "gone");
  // Drops the whole listing, not just one name, and also the negative answer stored for that name.
  // "gone" then gives neither ENOENT nor a proof of absence and has to be asked for again.
  entry_.InvalidateDirEntriesForName("gone");
  EXPECT_EQ(entry_.dir_entries(), nullptr);
  EXPECT_FALSE(entry_.dir_entries_complete());
  EXPECT_TRUE(ServedNames("").empty());
  const LookupResult result = DoLookup("gone");
  EXPECT_FALSE(result.enoent);
  EXPECT_FALSE(result.absent);

  // A continuation after the invalidation starts a new listing.
  entry_.UpdateDirEntries(kUser, "c", MakeResponse({{"c", 12}}, ""), kTtl, 0, nullptr);
  EXPECT_FALSE(entry_.dir_entries_complete());
  EXPECT_EQ(ServedNames("c"), (std::vector<std::string>{"c"}));
}

TEST_F(EntryDirTest, NewDirectoryListsDotsUnlessAReaddirRacedAhead) {
  // A directory just created is known to be empty, so its complete listing can be set up without a
  // readdir and at once proves that "x" is absent. The last argument picks the signed order.
  entry_.InitializeDirEntriesEmpty(kUser, MakeStat(1), MakeStat(kDirId), true);
  EXPECT_TRUE(entry_.dir_entries_complete());
  EXPECT_TRUE(entry_.dir_entries()->signed_order());
  EXPECT_EQ(ServedNames(""), (std::vector<std::string>{"..", "."}));
  EXPECT_TRUE(DoLookup("x").absent);

  // A readdir that reached the service after the creation answered first: it stays.
  LowlevelStatCacheEntry raced;
  raced.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}, {".", kDirId}, {"a", 10}}, ""),
                         kTtl, 0, nullptr);
  // The listing read first already contains "a"; replacing it with an empty one would hide that
  // file. The call therefore leaves an existing listing alone.
  raced.InitializeDirEntriesEmpty(kUser, MakeStat(1), MakeStat(kDirId), false);
  // Moved into the fixture's entry because ServedNames reads from entry_.
  entry_ = std::move(raced);
  EXPECT_TRUE(entry_.dir_entries_complete());
  EXPECT_EQ(ServedNames(""), (std::vector<std::string>{"..", ".", "a"}));
}

// The negative answer overrides both places that know "a": the looked-up name is dropped and the
// listing loses it. It also stamps a change at +10 ms, which makes the prefetch from +5 ms too
// old.
TEST_F(EntryDirTest, NegativeAnswerStopsTheNameResolving) {
  ReadCompleteListing();
  entry_.AddLookupName(kUser, "a", file_id_t(10), nullptr, 0);
  FakeClock::SetMillis(kStart + 5);
  const int64_t prefetch_started = SteadyNow();
  FakeClock::SetMillis(kStart + 10);

  entry_.AddNegativeDirEntry(kUser, "a");
  EXPECT_TRUE(DoLookup("a").enoent);
  EXPECT_EQ(ServedNames(""), (std::vector<std::string>{"..", ".", "c"}));
  // A prefetch sent before the answer may still list the name.
  bool dropped = false;
  entry_.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}, {".", kDirId}, {"a", 10}}, ""),
                          kTtl, prefetch_started, &dropped);
  EXPECT_TRUE(dropped);

  // Once the negative answer expired the name still does not resolve.
  FakeClock::SetMillis(kStart + 10 + kNegativeTtl);
  const LookupResult result = DoLookup("a");
  EXPECT_FALSE(result.enoent);
  EXPECT_EQ(result.file_id, file_id_t(0));
  EXPECT_EQ(result.snapshot_version, -5);
}

// The order "b" before "a" fails the check on the answer. The listing read before is not kept as a
// fallback, and without a complete listing "zz" is no longer proven absent.
TEST_F(EntryDirTest, RefusedReaddirAnswerLeavesNothingToServe) {
  ReadCompleteListing();
  // Names out of order: the listing refuses the answer and clears itself.
  entry_.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}, {".", kDirId}, {"b", 11},
                                                   {"a", 10}}, ""),
                          kTtl, 0, nullptr);
  EXPECT_FALSE(entry_.dir_entries_complete());
  EXPECT_TRUE(ServedNames("").empty());
  EXPECT_FALSE(DoLookup("zz").absent);
}

TEST_F(EntryDirTest, CallerFaultsAreFatal) {
  EXPECT_DEATH(entry_.AddDirEntry(kUser, "", MakeStat(11), kTtl, kMaxChunk),
               "Assertion has failed !name.empty\\(\\)");
  // A real prefetch time requires a place to report a drop, unlike the calls above that pass 0
  // with a null pointer.
  EXPECT_DEATH(entry_.UpdateDirEntries(kUser, "", MakeResponse({{"..", 1}}, ""), kTtl,
                                       SteadyNow(), nullptr),
               "Assertion has failed prefetch_dropped != nullptr");
  // Death tests run their statement in a child process, so the entry here is unchanged by the
  // calls above.
  ReadCompleteListing();
  LowlevelMetadataCacheDirEntries::EntryPointer position;
  std::string next;
  int64_t remaining = 0;
  entry_.GetDirEntries(kUser, kTtl, "", &position, &next, &remaining);
  ASSERT_FALSE(position.empty());
  // `position` still holds the result of the first call. Reusing it without clearing it is the
  // fault that is caught.
  EXPECT_DEATH(entry_.GetDirEntries(kUser, kTtl, "", &position, &next, &remaining),
               "Assertion has failed output->empty\\(\\)");
}

}  // namespace lowlevel_metadata_cache_entry_dir_test
}  // namespace kelvane
