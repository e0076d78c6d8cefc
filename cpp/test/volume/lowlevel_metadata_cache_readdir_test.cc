/*
 * Tests how LowlevelMetadataCache takes in readdir answers and serves directory listings from
 * them. Update() feeds a hand-built answer to the cache, Serve() asks the cache for the listing,
 * and on both paths a Recorder plays the reader that receives the entries. Serve() can only return
 * what an earlier Update() or a change to the directory has entered, so the order of calls in a
 * test matters. The tests share directory 3 and a fake clock, and moving the clock shortens the
 * timeouts of what is already cached.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "testing/metric_values.h"
#include "time/clock.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/metadata_cache_test_time.h"
#include "volume/metadata_cache_options.h"

namespace kelvane {
namespace lowlevel_metadata_cache_readdir_test {

constexpr char kSizePath[] = "/lowlevel/metadata_cache/size";
constexpr char kNoStatPath[] = "/lowlevel/metadata_cache/no_stat_for_cached_dentry";
constexpr int64_t kStartMs = 1'700'000'000'000;
constexpr int64_t kTtlMs = 10'000;
constexpr int64_t kDir = 3;
const std::string kUser = "alice";

// Both times lie 100 s before the fake start, at 1'699'999'900, so a directory change stamped with
// the current second is newer than the cached stat.
pbrpc::Stat MakeStat(int64_t file_id, bool directory = false) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_mode(directory ? 040755 : 0100644);
  posix->set_nlinks(directory ? 2 : 1);
  posix->set_mtime_s(kStartMs / 1000 - 100);
  posix->set_ctime_s(kStartMs / 1000 - 100);
  stat.mutable_system_attrs()->set_truncate_epoch(0);
  return stat;
}

struct Listed {
  std::string name;
  int64_t file_id;  // 0: no stat in the answer
};

// A readdir answer of the service in signed order; `cursor_name` empty when the listing ends.
pbrpc::ReaddirResponse MakeResponse(const std::vector<Listed>& entries,
                                    const std::string& cursor_name) {
  pbrpc::ReaddirResponse response;
  for (const Listed& listed : entries) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(listed.name);
    if (listed.file_id != 0) {
      *entry->mutable_stbuf() = MakeStat(listed.file_id, listed.name == "." || listed.name == "..");
    }
  }
  if (!cursor_name.empty()) {
    response.set_iteration_cursor(ToNetworkIterationCursor(kDir, cursor_name));
  }
  response.set_entry_order(pbrpc::ORDER_SIGNED);
  return response;
}

struct Filled {
  std::string name;
  int64_t entry_timeout_ms;
  int64_t attr_timeout_ms;
  bool is_last;
  std::string next_name;
  bool operator==(const Filled&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Filled& f) {
  return os << "{" << f.name << ", " << f.entry_timeout_ms << ", " << f.attr_timeout_ms << ", "
            << f.is_last << ", '" << f.next_name << "'}";
}

// Records what a fill function receives; refuses (returns false) from call `stop_at` on.
class Recorder {
 public:
  explicit Recorder(size_t stop_at = SIZE_MAX) : stop_at_(stop_at) {}
  // The function captures this, so the recorder has to outlive the call it is passed to.
  LowlevelMetadataCache::FillFunction Function() {
    return [this](const pbrpc::DirectoryEntry& entry, int64_t entry_timeout_ms,
                  int64_t attr_timeout_ms, bool is_last, const std::string& next_name) {
      // Recording comes before the decision, so the refused entry is in filled as well: with
      // stop_at 1 the first call makes the size 1, and 1 < 1 is false.
      filled.push_back({entry.name(), entry_timeout_ms, attr_timeout_ms, is_last, next_name});
      if (entry.has_stbuf()) file_ids.push_back(entry.stbuf().file_id());
      return filled.size() < stop_at_;
    };
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Filled& f : filled) names.push_back(f.name);
    return names;
  }

  std::vector<Filled> filled;
  std::vector<int64_t> file_ids;

 private:
  const size_t stop_at_;
};

class MetadataCacheReaddirTest : public ::testing::Test {
 protected:
  // Declared before cache_, so the fake time is in place before the cache is built and outlives
  // it.
  testing::MetadataCacheTestTime time_{kStartMs};

  // An empty requested name stands for a read from the beginning. Without a recorder an empty
  // function is passed and the answer is only entered. A nonzero prefetch_time_ns marks an answer
  // that was prefetched, asked for at that moment.
  void Update(const pbrpc::ReaddirResponse& response, const std::string& requested = "",
              Recorder* recorder = nullptr, int64_t prefetch_time_ns = 0) {
    cache_->UpdateDirEntriesAndFillResult(
        kUser, 0, file_id_t(kDir), requested, response,
        recorder ? recorder->Function() : LowlevelMetadataCache::FillFunction(), false, true, true,
        prefetch_time_ns);
  }

  // Returns false on a miss. On a hit next receives the name to continue at, empty at the end of
  // the listing; it may be null.
  bool Serve(const std::string& start, Recorder* recorder, std::string* next) {
    return cache_->GetDirEntries(kUser, 0, file_id_t(kDir), false, true, true, start, next,
                                 recorder->Function());
  }

  bool HasStat(int64_t file_id) {
    pbrpc::Stat stat;
    return cache_->GetStat(kUser, "", 0, file_id_t(file_id), &stat, false, true, true, nullptr,
                           nullptr);
  }

  std::unique_ptr<LowlevelMetadataCache> cache_ =
      std::make_unique<LowlevelMetadataCache>("vol-1", 1000, kTtlMs);
};

TEST_F(MetadataCacheReaddirTest, AnswerIsHandedOverInOrderWithNextNames) {
  struct Case {
    const char* cursor;
    // Next name expected with c. The flag is_last is true for c in both cases, as it ends the
    // chunk handed over and not necessarily the directory.
    std::string last_next;
  } cases[] = {{"", ""}, {"d", "d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    Recorder recorder;
    Update(MakeResponse({{"a", 10}, {"b", 11}, {"c", 12}}, c.cursor), "", &recorder);
    EXPECT_EQ(recorder.filled, (std::vector<Filled>{{"a", kTtlMs, kTtlMs, false, "b"},
                                                    {"b", kTtlMs, kTtlMs, false, "c"},
                                                    {"c", kTtlMs, kTtlMs, true, c.last_next}}));
    for (int64_t id : {10, 11, 12}) EXPECT_TRUE(HasStat(id)) << id;
  }
}

TEST_F(MetadataCacheReaddirTest, FillFunctionStopsTheHandOver) {
  Recorder recorder(/*stop_at=*/1);
  Update(MakeResponse({{"a", 10}, {"b", 11}, {"c", 12}}, ""), "", &recorder);
  EXPECT_EQ(recorder.Names(), std::vector<std::string>{"a"});
  // The stats are entered regardless.
  EXPECT_TRUE(HasStat(12));
}

TEST_F(MetadataCacheReaddirTest, OnlyTheFirstMaximumEntriesAreEntered) {
  // The limit of two restricts what is entered, not what is handed over: the reader gets a, b and
  // c, but 12 is left without a cached stat.
  cache_ = std::make_unique<LowlevelMetadataCache>("vol-small", 2, kTtlMs);
  Recorder recorder;
  Update(MakeResponse({{"a", 10}, {"b", 11}, {"c", 12}}, ""), "", &recorder);
  EXPECT_EQ(recorder.Names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(HasStat(10));
  EXPECT_TRUE(HasStat(11));
  EXPECT_FALSE(HasStat(12));
}

TEST_F(MetadataCacheReaddirTest, CacheOffStillFillsWithZeroTimeouts) {
  // A time to live of 0 turns the cache off. The reader still depends on the answer, including the
  // continuation name b2, and the timeouts of 0 tell it to keep nothing.
  cache_ = std::make_unique<LowlevelMetadataCache>("vol-off", 1000, 0);
  const int64_t size_before = testing::MetricValue(kSizePath);
  Recorder recorder;
  Update(MakeResponse({{"a", 10}, {"b", 11}}, "b2"), "", &recorder);
  EXPECT_EQ(recorder.filled,
            (std::vector<Filled>{{"a", 0, 0, false, "b"}, {"b", 0, 0, true, "b2"}}));
  EXPECT_EQ(cache_->size(), 0);
  EXPECT_EQ(testing::MetricValue(kSizePath), size_before);
}

TEST_F(MetadataCacheReaddirTest, DotEntryUpdatesTheDirectoryItself) {
  Update(MakeResponse({{".", kDir}, {"a", 10}}, ""));
  EXPECT_TRUE(HasStat(kDir));
  // The name . must not become a link from directory 3 to itself.
  EXPECT_TRUE(cache_->GetLinks(0, file_id_t(kDir)).empty());
  // The directory's entry holds the listing, its stat and the name a; nothing else exists.
  EXPECT_EQ(cache_->size(), 2);
}

TEST_F(MetadataCacheReaddirTest, OutdatedPrefetchAnswerIsDropped) {
  Update(MakeResponse({{"a", 10}}, ""));
  // Taken before the directory changes, so the answer used below may describe the directory as it
  // was before that change.
  const int64_t prefetch_started_ns = Clock::Get()->SteadyCoarseNow();
  FakeClock::SetMillis(kStartMs + 5);
  cache_->MarkDirectoryChanged(0, file_id_t(kDir), kStartMs / 1000, pbrpc::SETATTR_MTIME);

  Recorder recorder;
  Update(MakeResponse({{"a", 10}, {"b", 11}}, ""), "", &recorder, prefetch_started_ns);
  EXPECT_TRUE(recorder.filled.empty());
  EXPECT_FALSE(HasStat(11));
}

TEST_F(MetadataCacheReaddirTest, CachedListingIsServedWhileStatsAreCached) {
  Update(MakeResponse({{"a", 10}, {"b", 11}, {"c", 12}}, ""));
  FakeClock::SetMillis(kStartMs + 4000);  // listing and stats have 6 s left

  struct Case {
    const char* what;
    const char* start;
    std::vector<Filled> filled;
    std::string next;
  } cases[] = {
      {"from the beginning",
       "",
       {{"a", 6000, 6000, false, "b"}, {"b", 6000, 6000, false, "c"}, {"c", 6000, 6000, true, ""}},
       ""},
      {"from the middle", "b", {{"b", 6000, 6000, false, "c"}, {"c", 6000, 6000, true, ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder;
    // Preset so that a call which leaves next alone at the end of the listing, instead of clearing
    // it, is noticed.
    std::string next = "unset";
    EXPECT_TRUE(Serve(c.start, &recorder, &next));
    EXPECT_EQ(recorder.filled, c.filled);
    EXPECT_EQ(next, c.next);
  }
  // The handed-over entries carry their stats.
  Recorder recorder;
  ASSERT_TRUE(Serve("", &recorder, nullptr));
  EXPECT_EQ(recorder.file_ids, (std::vector<int64_t>{10, 11, 12}));
}

TEST_F(MetadataCacheReaddirTest, UncachedStatEndsTheServedListing) {
  Update(MakeResponse({{"a", 10}, {"b", 11}, {"c", 12}}, ""));
  // Takes away the stat of c but leaves its name in the listing, so the walk still reaches c and
  // finds nothing to hand over for it.
  cache_->Invalidate(0, file_id_t(12));
  const int64_t no_stat_before = testing::MetricValue(kNoStatPath);

  Recorder recorder;
  std::string next;
  EXPECT_TRUE(Serve("", &recorder, &next));
  // b is already marked as last, although c is known by name, and next names c so that the reader
  // can ask the service from there.
  EXPECT_EQ(recorder.filled, (std::vector<Filled>{{"a", kTtlMs, kTtlMs, false, "b"},
                                                  {"b", kTtlMs, kTtlMs, true, "c"}}));
  EXPECT_EQ(next, "c");
  EXPECT_EQ(testing::MetricValue(kNoStatPath), no_stat_before + 1);

  // Starting at the uncached name serves nothing.
  Recorder from_c;
  // No entry could be handed over, so this is a miss rather than an empty hit; an empty hit would
  // look like the end of the directory.
  EXPECT_FALSE(Serve("c", &from_c, &next));
  EXPECT_TRUE(from_c.filled.empty());
  EXPECT_EQ(testing::MetricValue(kNoStatPath), no_stat_before + 2);
}

TEST_F(MetadataCacheReaddirTest, RefusingFillEndsTheServedListingAtTheNextName) {
  Update(MakeResponse({{"a", 10}, {"b", 11}, {"c", 12}}, ""));
  Recorder recorder(/*stop_at=*/1);
  std::string next;
  EXPECT_TRUE(Serve("", &recorder, &next));
  EXPECT_EQ(recorder.Names(), std::vector<std::string>{"a"});
  // The refused a counts as taken, so the listing continues at b and a is not repeated.
  EXPECT_EQ(next, "b");
}

TEST_F(MetadataCacheReaddirTest, ServingMissesWithoutAUsableListing) {
  // One recorder for the four misses, so the last check shows that none of them called the fill
  // function.
  Recorder recorder;
  std::string next;
  EXPECT_FALSE(Serve("", &recorder, &next));  // nothing cached

  Update(MakeResponse({{"a", 10}, {"b", 11}}, ""));
  {
    GlobalConstant<bool>& option = kDisableDentryCache;
    option.Set(true);
    EXPECT_FALSE(Serve("", &recorder, &next));
    // Put back before the next check, so that the miss for bob comes from the user and not from
    // the option.
    option.Set(false);
  }
  EXPECT_FALSE(cache_->GetDirEntries("bob", 0, file_id_t(kDir), false, true, true, "", &next,
                                     recorder.Function()));
  FakeClock::SetMillis(kStartMs + kTtlMs + 1);
  EXPECT_FALSE(Serve("", &recorder, &next));
  EXPECT_TRUE(recorder.filled.empty());
}

TEST_F(MetadataCacheReaddirTest, FaultyAnswerRaisesEioAndDropsTheListing) {
  pbrpc::ReaddirResponse short_cursor = MakeResponse({{"a", 10}}, "");
  // The explicit length keeps the zero bytes, at the first of which a plain C string would end;
  // zero_byte_name needs it for the same reason.
  short_cursor.set_iteration_cursor(std::string("\0\0\0\0\3", 5));
  pbrpc::ReaddirResponse cursor_without_entries = MakeResponse({}, "x");
  pbrpc::ReaddirResponse empty_name = MakeResponse({{"a", 10}, {"", 11}}, "");
  pbrpc::ReaddirResponse zero_byte_name = MakeResponse({{std::string("\0b", 2), 11}}, "");
  pbrpc::ReaddirResponse descending = MakeResponse({{"b", 11}, {"a", 10}}, "");
  pbrpc::ReaddirResponse repeated = MakeResponse({{"a", 10}, {"a", 10}}, "");
  const pbrpc::ReaddirResponse* faulty[] = {&short_cursor, &empty_name, &zero_byte_name,
                                            &descending,   &repeated,   &cursor_without_entries};
  for (const pbrpc::ReaddirResponse* response : faulty) {
    SCOPED_TRACE(response->ShortDebugString());
    // Each round enters a good listing and serves it first, so the miss at the end of the round
    // can only come from the faulty answer.
    Update(MakeResponse({{"a", 20}, {"c", 21}}, ""));
    Recorder served;
    ASSERT_TRUE(Serve("", &served, nullptr));

    Recorder recorder;
    try {
      Update(*response, "", &recorder);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_TRUE(std::string(e.what()).starts_with("Invalid readdir response for directory 3: "))
          << e.what();
    }
    // The answer is checked as a whole before the first hand-over: empty_name starts with a valid
    // a, and even that is not passed on.
    EXPECT_TRUE(recorder.filled.empty());
    Recorder after;
    EXPECT_FALSE(Serve("", &after, nullptr));
  }
}

TEST_F(MetadataCacheReaddirTest, ListingFollowsReadsCreatesAndUnlinks) {
  // The service answers from the beginning in two chunks.
  Recorder first;
  Update(MakeResponse({{"..", 1}, {".", kDir}, {"a", 10}, {"c", 12}}, "e"), "", &first);
  EXPECT_EQ(first.filled.back(), (Filled{"c", kTtlMs, kTtlMs, true, "e"}));
  Recorder second;
  Update(MakeResponse({{"e", 14}, {"g", 16}}, ""), "e", &second);
  EXPECT_EQ(second.Names(), (std::vector<std::string>{"e", "g"}));

  // Served from the cache: each call yields one chunk, continuing where the last one ended.
  Recorder chunk1;
  std::string next;
  ASSERT_TRUE(Serve("", &chunk1, &next));
  EXPECT_EQ(chunk1.Names(), (std::vector<std::string>{"..", ".", "a", "c"}));
  EXPECT_EQ(next, "e");
  Recorder chunk2;
  // The same string is start and output, so the cache must have finished with start before it
  // writes next.
  ASSERT_TRUE(Serve(next, &chunk2, &next));
  EXPECT_EQ(chunk2.Names(), (std::vector<std::string>{"e", "g"}));
  EXPECT_EQ(next, "");
  Recorder middle;
  // b is not in the listing, so serving begins at the next greater name, c, and stops at the
  // chunk's end before e.
  ASSERT_TRUE(Serve("b", &middle, &next));
  EXPECT_EQ(middle.Names(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(next, "e");

  // The client creates f and unlinks a, each after the directory's own change.
  FakeClock::SetMillis(kStartMs + 1000);
  cache_->MarkDirectoryChanged(0, file_id_t(kDir), (kStartMs + 1000) / 1000,
                               pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME);
  cache_->AddCreatedEntry(kUser, 0, file_id_t(kDir), "f", MakeStat(15), 128);
  cache_->MarkDirectoryChanged(0, file_id_t(kDir), (kStartMs + 1000) / 1000,
                               pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME);
  cache_->UpdateAfterUnlink(0, file_id_t(kDir), "a");
  pbrpc::Stat dir_stat;
  ASSERT_TRUE(cache_->GetStat(kUser, "", 0, file_id_t(kDir), &dir_stat, false, true, true, nullptr,
                              nullptr));
  // The directory's stat came with the entry . and its time has moved from 1'699'999'900 to
  // 1'700'000'001 without a new answer of the service.
  EXPECT_EQ(dir_stat.posix_attrs().mtime_s(), (kStartMs + 1000) / 1000);

  Recorder after1;
  ASSERT_TRUE(Serve("", &after1, &next));
  EXPECT_EQ(after1.Names(), (std::vector<std::string>{"..", ".", "c"}));
  Recorder after2;
  ASSERT_TRUE(Serve(next, &after2, &next));
  EXPECT_EQ(after2.Names(), (std::vector<std::string>{"e", "f", "g"}));
  EXPECT_EQ(after2.file_ids, (std::vector<int64_t>{14, 15, 16}));
}

TEST_F(MetadataCacheReaddirTest, RemovalAndInvalidationReachTheListing) {
  Update(MakeResponse({{"a", 10}, {"b", 11}, {"c", 12}}, ""));
  cache_->RemoveDirEntry(0, file_id_t(kDir), "b");
  Recorder recorder;
  ASSERT_TRUE(Serve("", &recorder, nullptr));
  EXPECT_EQ(recorder.Names(), (std::vector<std::string>{"a", "c"}));

  // A name that turned up at the service (EEXIST) drops the listing and the negative answer.
  cache_->AddNegativeDirEntry(kUser, 0, file_id_t(kDir), "xyz");
  cache_->InvalidateDirEntries(0, file_id_t(kDir), "xyz");
  Recorder after;
  EXPECT_FALSE(Serve("", &after, nullptr));
  pbrpc::Stat stat;
  // A remaining negative answer would raise ENOENT here; false means that the service has to be
  // asked.
  EXPECT_FALSE(
      cache_->Lookup(kUser, "", 0, file_id_t(kDir), "xyz", &stat, false, true, true, nullptr));
}

// The served walk reads the chunk without the directory's lock while the listing changes.
TEST_F(MetadataCacheReaddirTest, ServingRacesWithChangesToTheListing) {
  std::vector<Listed> listed;
  // The names run from n100 to n139, equally long, so their order as strings is the order of the
  // numbers.
  for (int i = 0; i < 40; ++i) listed.push_back({"n" + std::to_string(100 + i), 100 + i});
  Update(MakeResponse(listed, ""));

  std::thread writer([this] {
    for (int round = 0; round < 300; ++round) {
      // Gives n110x to n139x, each sorting right behind a listed name, so the changes fall into
      // the middle of the walk and leave the 40 original names alone.
      const std::string name = "n1" + std::to_string(10 + round % 30) + "x";
      cache_->AddCreatedEntry(kUser, 0, file_id_t(kDir), name, MakeStat(1000 + round % 30), 8);
      cache_->RemoveDirEntry(0, file_id_t(kDir), name);
    }
  });
  int64_t served = 0;
  for (int round = 0; round < 300; ++round) {
    Recorder recorder;
    std::string next;
    if (Serve(round % 2 == 0 ? "" : "n120", &recorder, &next)) ++served;
    for (size_t i = 1; i < recorder.filled.size(); ++i) {
      // Strictly ascending names rule out an entry handed over twice or out of order while the
      // listing changes.
      ASSERT_LT(recorder.filled[i - 1].name, recorder.filled[i].name);
    }
  }
  writer.join();
  // Adding and removing single names must not drop the listing, and the clock is not moved, so
  // each call hits.
  EXPECT_EQ(served, 300);
}

}  // namespace lowlevel_metadata_cache_readdir_test
}  // namespace kelvane
