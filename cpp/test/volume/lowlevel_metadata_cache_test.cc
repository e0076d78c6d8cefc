/*
 * Checks the metadata cache's sizing, expiry, configuration, eviction and entry accounting against
 * a clock that the tests move by hand. The fixture puts the clock at kStart and holds back the
 * cleanup timer, so a test stores entries, moves the clock, and then runs the cleanup itself,
 * directly or by firing the timer. Metrics outlive a single cache, so the tests compare them with
 * a reading taken beforehand instead of with absolute values. Messages logged once per process are
 * checked in a child process that reports through its exit code. The last two tests add real
 * threads to check destruction and concurrent use.
 */
#include "volume/lowlevel_metadata_cache.h"
#include "volume/metadata_cache_test_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_timer_executor.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane {
namespace lowlevel_metadata_cache_test {

using testing::MetricValue;
using testing::QualifiedValue;

// 64 bits wide because the largest case below, 1024 * kGiB = 2^40, would not fit in an int.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kStart = 1000000;  // fake wall clock at the start of each test, ms
constexpr const char* kSize = "/lowlevel/metadata_cache/size";
constexpr const char* kTooSmall = "/lowlevel/metadata_cache/too_small";
constexpr const char* kUser = "alice";

// Builds a regular file with mode 0644 whose size equals its id, so that stats of different files
// differ.
pbrpc::Stat MakeStat(int64_t file_id) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  stat.mutable_posix_attrs()->set_mode(0100644);
  stat.mutable_posix_attrs()->set_ctime_s(100);
  stat.mutable_posix_attrs()->set_mtime_s(100);
  stat.mutable_posix_attrs()->set_size(file_id);
  stat.mutable_posix_attrs()->set_nlinks(1);
  stat.mutable_system_attrs()->set_truncate_epoch(0);
  return stat;
}

// Stores under the same user and id that HasStat asks for, so a miss there means the entry was
// dropped, expired or switched off, not filed under another key.
void AddStat(LowlevelMetadataCache* cache, int64_t file_id) {
  cache->AddStat(kUser, "", 0, file_id_t(file_id), MakeStat(file_id), false, 0, false, false,
                 false);
}

// A hit also counts as a use of the entry. The eviction test relies on this to make entries
// popular, so a call here is not a neutral look at the table.
bool HasStat(LowlevelMetadataCache* cache, int64_t file_id) {
  pbrpc::Stat stat;
  return cache->GetStat(kUser, "", 0, file_id_t(file_id), &stat, false, false, false, nullptr,
                        nullptr);
}

// Fake clock at kStart, and a timer executor that keeps the cleanup timer's schedules
// (armed for their latest due time) instead of running them.
class LowlevelMetadataCacheTest : public ::testing::Test {
 protected:
  LowlevelMetadataCacheTest() { FakeClock::SetMillis(kStart); }

  // As a fixture member it is built before the constructor body sets the clock, and it outlives
  // the caches that are local to a test, whose destructors still cancel their timer.
  testing::MetadataCacheTestTime time_{kStart};
};

// The cases sit one byte below and exactly on each memory threshold: 4 GiB - 1 gives 100000
// entries, 4 GiB gives 200000. A positive option wins over memory, as 1234 with 1 byte shows, and
// -5 selects automatic sizing just as -1 does.
TEST(LowlevelMetadataCacheSizingTest, OptionOrAvailableMemoryGivesTheMaximum) {
  struct Case {
    int64_t option;
    int64_t memory;
    int64_t expected;
  };
  // Option 0 switches the cache off; unknown memory (0 or less) gives the smallest size.
  const Case cases[] = {
      {0, 64 * kGiB, 0},
      {1234, 1, 1234},
      {-1, -1, 100000},
      {-1, 0, 100000},
      {-1, 4 * kGiB - 1, 100000},
      {-1, 4 * kGiB, 200000},
      {-5, 8 * kGiB - 1, 200000},
      {-1, 8 * kGiB, 500000},
      {-1, 16 * kGiB - 1, 500000},
      {-1, 16 * kGiB, 1000000},
      {-1, 1024 * kGiB, 1000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LowlevelMetadataCache::ComputeMaxEntries(c.option, c.memory), c.expected)
        << "option " << c.option << ", memory " << c.memory;
  }
}

// The call with option 3 comes first to show that a fixed size neither logs nor uses up the one
// message. The 16 GiB call would log a different number, so the second count looks for the common
// beginning of the text and must also find 1. An EXPECT failing in the child would not reach the
// parent, hence the exit code.
TEST(LowlevelMetadataCacheSizingTest, AutomaticSizingIsLoggedOncePerProcess) {
  // A fresh process image: the flag is process-wide.
  EXPECT_EXIT(
      {
        testing::LogCapture capture;
        LowlevelMetadataCache::ComputeMaxEntries(3, 16 * kGiB);  // not automatic
        LowlevelMetadataCache::ComputeMaxEntries(-1, 4 * kGiB);
        LowlevelMetadataCache::ComputeMaxEntries(-1, 16 * kGiB);
        const bool once = capture.Count(
                              "Setting metadata cache size to 200000 based on available system "
                              "memory of 4 GiB") == 1 &&
                          capture.Count("Setting metadata cache size to") == 1;
        std::_Exit(once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LowlevelMetadataCacheTest, ConstructionSchedulesTheCleanupEveryTenSeconds) {
  LowlevelMetadataCache cache("vol");
  EXPECT_EQ(cache.GetMaxEntries(), 1000000);
  EXPECT_EQ(cache.GetTtlSeconds(), 10);
  EXPECT_EQ(cache.GetNegativeTtlSeconds(), 10);
  EXPECT_FALSE(cache.enable_write_back_cache());
  auto entries = time_.timer_executor().entries();
  // Stops the test on an empty list, because entries[0] is read right after.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].timer->name(), "LowlevelMetadataCache::PerformPeriodicCleanup");
  EXPECT_EQ(entries[0].delay_ms, 10000);
  // The jitter is the full width of the window, not the distance to either side: 50 ms means 25 ms
  // earlier or later, which gives the bounds 9975 and 10025 below.
  EXPECT_EQ(entries[0].jitter_ms, 50);

  // Each cleanup arms the timer again, 10 s give or take 25 ms.
  const int64_t fired_at = Clock::Get()->GetSteadyCoarseMillis();
  time_.timer_executor().FireNext();
  // The list was copied before the timer fired, but it points to the live timer, so this reads the
  // new due time and not the old one.
  const int64_t due = entries[0].timer->GetNextDueMs();
  EXPECT_GE(due, fired_at + 9975);
  EXPECT_LE(due, fired_at + 10025);
}

TEST_F(LowlevelMetadataCacheTest, SizeZeroOrTtlZeroSwitchesTheCacheOff) {
  struct Case {
    int64_t size_option;
    int64_t ttl_ms;
  };
  // Either zero is enough by itself: the first case has a usable TTL, the last a usable size.
  const Case cases[] = {{0, 10000}, {0, 0}, {100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size_option << ", ttl " << c.ttl_ms);
    LowlevelMetadataCache cache("vol", c.size_option, c.ttl_ms);
    EXPECT_EQ(cache.GetTtlSeconds(), c.ttl_ms / 1000);
    AddStat(&cache, 5);
    cache.UpdateAccessResult(0, file_id_t(5), kUser, 0);
    // A switched-off cache accepts writes without an error and drops them, so the table stays
    // empty instead of filling with entries nobody can read.
    EXPECT_EQ(cache.size(), 0);
    EXPECT_FALSE(HasStat(&cache, 5));
    EXPECT_FALSE(cache.GetAccessResult(0, file_id_t(5), kUser, 0));
  }
}

TEST_F(LowlevelMetadataCacheTest, ConfiguredTtlZeroSwitchesTheCacheOffAndKeepsEntries) {
  LowlevelMetadataCache cache("vol", 100, 10000);
  AddStat(&cache, 5);
  ASSERT_TRUE(HasStat(&cache, 5));
  pbrpc::FileMetadataCacheConfiguration off;
  off.set_cache_ttl_ms(0);
  cache.UpdateVolumeConfiguration(off);
  EXPECT_FALSE(HasStat(&cache, 5));
  // Turning the TTL to 0 at run time hides the entry but leaves it in the table. The clock has not
  // moved, so once the TTL is back at 10000 the same entry is valid again.
  EXPECT_EQ(cache.size(), 1);
  pbrpc::FileMetadataCacheConfiguration on;
  on.set_cache_ttl_ms(10000);
  cache.UpdateVolumeConfiguration(on);
  EXPECT_TRUE(HasStat(&cache, 5));
}

TEST_F(LowlevelMetadataCacheTest, ConfigurationIsTakenOverAndLoggedOnlyOnChange) {
  LowlevelMetadataCache cache("vol-7", 100, 10000);
  testing::LogCapture capture;
  const std::string prefix = "Changed metadata cache configuration for volume vol-7 to ";

  pbrpc::FileMetadataCacheConfiguration ttl_only;
  ttl_only.set_cache_ttl_ms(1500);
  cache.UpdateVolumeConfiguration(ttl_only);
  // Seconds are cut off, not rounded: 1500 ms reads as 1 s. Code that needs the exact value has to
  // use GetTtlMs.
  EXPECT_EQ(cache.GetTtlSeconds(), 1);
  EXPECT_EQ(cache.GetTtlMs(), 1500);
  EXPECT_EQ(cache.GetNegativeTtlMs(), 10000);  // absent: unchanged
  ASSERT_EQ(capture.Count(prefix), 1);
  // One line, without the trailing blank of the short form. Other threads of the process log
  // too: find the line rather than take the last one.
  std::string line;
  for (const std::string& captured : capture.lines()) {
    if (captured.find(prefix) != std::string::npos) line = captured;
  }
  EXPECT_NE(line.find(prefix + "cache_ttl_ms: 1500"), std::string::npos) << line;
  EXPECT_EQ(line.find(prefix + "cache_ttl_ms: 1500 "), std::string::npos) << line;

  cache.UpdateVolumeConfiguration(ttl_only);  // the same again
  // A message with no field set changes nothing and so must not be logged either.
  cache.UpdateVolumeConfiguration(pbrpc::FileMetadataCacheConfiguration());
  EXPECT_EQ(capture.Count(prefix), 1);

  pbrpc::FileMetadataCacheConfiguration write_back;
  write_back.set_enable_write_back_cache(true);
  cache.UpdateVolumeConfiguration(write_back);
  EXPECT_TRUE(cache.enable_write_back_cache());
  // The logged text is the message received, not the merged configuration: the write-back field
  // follows the prefix directly, although the TTL of 1500 ms is still in force.
  EXPECT_EQ(capture.Count(prefix + "enable_write_back_cache: true"), 1);
  EXPECT_EQ(cache.GetTtlMs(), 1500);

  pbrpc::FileMetadataCacheConfiguration negative;
  // These two repeat the values already in force; the negative TTL is the one real change, and it
  // is enough for a third log line.
  negative.set_cache_ttl_ms(1500);
  negative.set_negative_cache_ttl_ms(3000);
  negative.set_enable_write_back_cache(true);
  cache.UpdateVolumeConfiguration(negative);
  EXPECT_EQ(cache.GetNegativeTtlSeconds(), 3);
  EXPECT_EQ(capture.Count(prefix), 3);
}

// Six entries are stored: 10, 12, 20, 21, 30 and 40. At kStart + 10001 those last stored at kStart
// have expired, which is 10, 20 and 21, but 10 is pinned, so 4 remain. At kStart + 100000 the rest
// have expired too and 10 alone is left, until its link is cleared.
TEST_F(LowlevelMetadataCacheTest, CleanupRemovesOnlyExpiredUnpinnedEntries) {
  const int64_t size_before = MetricValue(kSize);
  {
    LowlevelMetadataCache cache("vol", 100, 10000);
    AddStat(&cache, 10);  // expires, but pinned to 12 below
    AddStat(&cache, 12);
    // Links 10 to its newer version 12. This link is what pins 10: removing the entry would lose
    // the answer that ResolveLatestKnownVersion gives.
    cache.AbsorbNewSnapshot(0, file_id_t(10), MakeStat(12));
    AddStat(&cache, 20);  // expires
    AddStat(&cache, 21);  // expires
    FakeClock::SetMillis(kStart + 6000);
    // Storing 12 again restarts its TTL without adding an entry, so the size counts it once.
    AddStat(&cache, 12);
    AddStat(&cache, 30);                                         // still fresh
    cache.AddNegativeDirEntry(kUser, 0, file_id_t(40), "gone");  // a fresh negative answer
    ASSERT_EQ(cache.size(), 6);
    EXPECT_EQ(MetricValue(kSize) - size_before, 6);

    FakeClock::SetMillis(kStart + 10000);  // stored at t is valid while t + TTL >= now
    cache.PerformPeriodicCleanup();
    EXPECT_EQ(cache.size(), 6);

    FakeClock::SetMillis(kStart + 10001);
    cache.PerformPeriodicCleanup();
    EXPECT_EQ(cache.size(), 4);
    EXPECT_EQ(MetricValue(kSize) - size_before, 4);
    EXPECT_TRUE(HasStat(&cache, 30));
    EXPECT_EQ(cache.ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(12));

    // Long expired, the pinned entry stays until it is unpinned.
    FakeClock::SetMillis(kStart + 100000);
    cache.PerformPeriodicCleanup();
    EXPECT_EQ(cache.size(), 1);
    // Entry 12 itself is gone by now; the link is kept in entry 10 and does not need its target in
    // the table.
    EXPECT_EQ(cache.ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(12));
    cache.ClearNextVersion(file_id_t(10));
    cache.PerformPeriodicCleanup();
    EXPECT_EQ(cache.size(), 0);
    EXPECT_EQ(MetricValue(kSize) - size_before, 0);
  }
  // The table was already empty, so the destructor must not lower the gauge a second time.
  EXPECT_EQ(MetricValue(kSize) - size_before, 0);
}

TEST_F(LowlevelMetadataCacheTest, EvictionStopsOncePercentBelowTheMaximumIsReached) {
  const int64_t size_before = MetricValue(kSize);
  const std::string qualifier = "volume-uuid=vol-evict";
  const int64_t too_small_before = QualifiedValue(kTooSmall, qualifier);
  LowlevelMetadataCache cache("vol-evict", 1000, 10000);
  // 30 old entries: 10 seldom used, 10 used ~100 times, 10 used ~400 times.
  for (int64_t id = 1; id <= 30; ++id) AddStat(&cache, id);
  // Ids 1 to 10 get no hits at all, which makes them the first candidates among the old entries.
  for (int64_t id = 11; id <= 30; ++id) {
    const int uses = id <= 20 ? 100 : 400;
    for (int i = 0; i < uses; ++i) ASSERT_TRUE(HasStat(&cache, id));
  }
  FakeClock::SetMillis(kStart + 5000);
  for (int64_t id = 1001; id <= 1975; ++id) AddStat(&cache, id);
  // Inserts never evict: 1,005 entries over a maximum of 1,000.
  ASSERT_EQ(cache.size(), 1005);

  // Goal 5 + 10: the first stage takes the 10 seldom used old entries, the second the 10
  // used ~100 times; then the goal is reached and the often used ones stay.
  cache.ForceEvict();
  // The goal was 15 entries, but 20 are gone: it is compared between stages, and a stage that has
  // begun takes what qualifies. After the first stage 995 are left, still above 990; after the
  // second, 985.
  EXPECT_EQ(cache.size(), 985);
  EXPECT_EQ(MetricValue(kSize) - size_before, 985);
  // The counter rises by one per eviction run, not per evicted entry.
  EXPECT_EQ(QualifiedValue(kTooSmall, qualifier) - too_small_before, 1);
  for (int64_t id = 1; id <= 20; ++id) EXPECT_FALSE(HasStat(&cache, id)) << id;
  for (int64_t id = 21; id <= 30; ++id) EXPECT_TRUE(HasStat(&cache, id)) << id;
  EXPECT_TRUE(HasStat(&cache, 1001));
  EXPECT_TRUE(HasStat(&cache, 1975));

  // Below the maximum: nothing to do, nothing counted.
  cache.ForceEvict();
  EXPECT_EQ(cache.size(), 985);
  EXPECT_EQ(QualifiedValue(kTooSmall, qualifier) - too_small_before, 1);
}

// The maximum is not a hard limit. With 50 entries too many and none old enough, the eviction
// gives up after its stages instead of looping or removing fresh entries.
TEST_F(LowlevelMetadataCacheTest, EvictionEndsAfterTheLastStageEvenShortOfItsGoal) {
  LowlevelMetadataCache cache("vol-fresh", 100, 10000);
  for (int64_t id = 1; id <= 150; ++id) AddStat(&cache, id);
  cache.ForceEvict();  // every entry is fresh: nothing qualifies
  EXPECT_EQ(cache.size(), 150);
}

TEST_F(LowlevelMetadataCacheTest, CleanupEvictsWhenOverTheMaximum) {
  LowlevelMetadataCache cache("vol-cleanup", 100, 10000);
  for (int64_t id = 1; id <= 50; ++id) AddStat(&cache, id);
  // Half of the TTL has passed: the first 50 entries are old enough to evict but have not expired
  // at this reading. With the 60 added next, the table holds 110 entries against a maximum of 100.
  FakeClock::SetMillis(kStart + 5000);
  for (int64_t id = 101; id <= 160; ++id) AddStat(&cache, id);
  // Goes through the timer, not through a direct call, so it also shows that the scheduled
  // callback leads to eviction.
  time_.timer_executor().FireNext();
  EXPECT_EQ(cache.size(), 60);
}

// The characters ',' and '=' structure a qualifier, so both become '_' in the volume name, while
// ':' and '/' may stay inside a value.
TEST_F(LowlevelMetadataCacheTest, TooSmallIsQualifiedByTheSanitizedVolumeUuid) {
  // ',' would start a second qualifier element whose key holds ':' and '/'.
  const std::string qualifier = "volume-uuid=vol_tenant:a/b_c";
  const int64_t before = QualifiedValue(kTooSmall, qualifier);
  LowlevelMetadataCache cache("vol,tenant:a/b=c", 10, 10000);
  // One entry over the maximum of 10 is enough to be counted, even though the entries are as fresh
  // as those that the eviction above left alone.
  for (int64_t id = 1; id <= 11; ++id) AddStat(&cache, id);
  cache.ForceEvict();
  EXPECT_EQ(QualifiedValue(kTooSmall, qualifier) - before, 1);
}

// The first eviction in a process logs its advice; later ones stay silent.
TEST_F(LowlevelMetadataCacheTest, EvictionAdviceNamesTtlAndMaximumOncePerProcess) {
  const std::string head =
      "The size of the metadata cache may be too small for efficient use with metadata heavy "
      "workloads. It had to evict entries before their time-to-live of ";
  struct Case {
    int64_t ttl_ms;
    std::string text;
  };
  // The cases meet at the 60 s limit: up to 60000 ms the advice names just the size, and from
  // 60001 ms it also suggests a shorter time-to-live. The text still says 60 seconds for 60001
  // because the milliseconds are cut off. The two blanks after the option name belong to the
  // expected text.
  const Case cases[] = {
      {10000, head + "10 seconds ended, because it reached its maximum size of 1000 entries. "
                     "Increase the size with --metadata-cache-size  if needed."},
      {60000, head + "60 seconds ended, because it reached its maximum size of 1000 entries. "
                     "Increase the size with --metadata-cache-size  if needed."},
      {60001, head + "60 seconds ended, because it reached its maximum size of 1000 entries. "
                     "Increase the size with --metadata-cache-size  or reduce the "
                     "time-to-live with a policy if needed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl_ms);
    // Each TTL needs its own child, since the first advice silences later ones in that process.
    // The entries are fresh and stay in the table, so the second ForceEvict finds the cache over
    // its maximum again and must keep quiet.
    EXPECT_EXIT(
        {
          testing::LogCapture capture;
          LowlevelMetadataCache cache("vol", 1000, c.ttl_ms);
          for (int64_t id = 1; id <= 1005; ++id) AddStat(&cache, id);
          cache.ForceEvict();
          cache.ForceEvict();
          const bool once = capture.Count(c.text) == 1 &&
                            capture.Count("The size of the metadata cache may be") == 1;
          std::_Exit(once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(LowlevelMetadataCacheTest, VolumeStatHitsWithinTheTtl) {
  LowlevelMetadataCache cache("vol", 100, 10000);
  dir::StatVolumeResponse::StatRecord record;
  EXPECT_FALSE(cache.GetVolumeStat(&record));
  dir::StatVolumeResponse::StatRecord stored;
  stored.set_bsize(4096);
  stored.set_blocks(77);
  cache.UpdateVolumeStat(stored);
  // The last valid moment, by the same rule as for entries: stored at t, valid while t + TTL >=
  // now. One millisecond later it misses.
  FakeClock::SetMillis(kStart + 10000);
  ASSERT_TRUE(cache.GetVolumeStat(&record));
  EXPECT_EQ(record.bsize(), 4096);
  EXPECT_EQ(record.blocks(), 77);
  FakeClock::SetMillis(kStart + 10001);
  EXPECT_FALSE(cache.GetVolumeStat(&record));

  // A TTL of 0 misses even at once.
  cache.UpdateVolumeStat(stored);
  // Under that rule a record of age 0 would still be valid with a TTL of 0, so the cache has to
  // treat 0 as a case of its own.
  pbrpc::FileMetadataCacheConfiguration off;
  off.set_cache_ttl_ms(0);
  cache.UpdateVolumeConfiguration(off);
  EXPECT_FALSE(cache.GetVolumeStat(&record));
}

TEST_F(LowlevelMetadataCacheTest, DestructionLowersTheSizeByTheEntriesLeft) {
  const int64_t before = MetricValue(kSize);
  auto cache = std::make_unique<LowlevelMetadataCache>("vol", 100, 10000);
  for (int64_t id = 1; id <= 42; ++id) AddStat(cache.get(), id);
  EXPECT_EQ(MetricValue(kSize) - before, 42);
  // Holds a shared pointer to the timer so that its state can still be read after the cache is
  // gone.
  auto timer = time_.timer_executor().entries().at(0).timer;
  cache.reset();
  EXPECT_EQ(MetricValue(kSize) - before, 0);
  EXPECT_TRUE(timer->IsCancelled());
}

// The cleanup fires on another thread while the owner destroys the cache: the destructor
// must wait for it, so every entry is counted out of the size exactly once.
TEST_F(LowlevelMetadataCacheTest, DestructionWaitsForARunningCleanup) {
  // Which thread gets ahead differs from run to run, so several rounds give both orders a chance.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int64_t before = MetricValue(kSize);
    auto cache = std::make_unique<LowlevelMetadataCache>("vol", 1000, 10000);
    // Five times the maximum, which works because inserts do not evict. The large table makes the
    // cleanup take long enough to overlap with the destructor.
    for (int64_t id = 1; id <= 5000; ++id) AddStat(cache.get(), id);
    auto entries = time_.timer_executor().entries();
    ASSERT_FALSE(entries.empty());
    const std::shared_ptr<RegisteredTimer> timer = entries.back().timer;
    // Read before the race begins, so that the firing thread presents the generation of this
    // arming and does not depend on what the destructor does to the timer meanwhile.
    const TimerSchedule schedule = timer->GetSchedule();
    ASSERT_TRUE(schedule.IsScheduled());
    // Due, and every entry expired: the cleanup has the whole table to remove.
    FakeClock::SetMillis(Clock::Get()->GetRealtimeCoarseMillis() + 20000);

    std::latch start(2);
    std::thread firing([&] {
      start.arrive_and_wait();
      timer->Fire(Clock::Get()->SteadyNow(), schedule.generation);
    });
    // The latch lets both threads go together. If the destructor wins, it counts out the 5000
    // entries; if the cleanup wins, the destructor counts out what the cleanup left. The gauge
    // ends at its starting value either way.
    start.arrive_and_wait();
    cache.reset();
    firing.join();
    EXPECT_EQ(MetricValue(kSize) - before, 0);
    EXPECT_TRUE(timer->IsCancelled());
  }
}

// Readers and writers on overlapping keys while the cleanup and eviction run and time
// moves on; afterwards the size gauge agrees with the table.
TEST_F(LowlevelMetadataCacheTest, ConcurrentUseWithCleanup) {
  const int64_t before = MetricValue(kSize);
  {
    // The ids used below go well beyond 200, so the cleanup has eviction to do as well as expiry.
    LowlevelMetadataCache cache("vol-concurrent", 200, 10000);
    constexpr int kWorkers = 4;
    constexpr int kRounds = 3000;
    std::latch start(kWorkers + 1);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          // Ids run from 10 to 409 and parents from 1 to 5, so the two ranges never meet. For
          // example, i = 1 and w = 2 give 10 + 33 = 43.
          const int64_t id = 10 + (i * 7 + w * 13) % 400;  // never a parent: no link cycles
          const int64_t parent = 1 + (i % 5);
          pbrpc::Stat stat;
          // Adding w makes the four workers run different operations in the same round.
          switch ((i + w) % 6) {
            case 0:
              cache.AddLookupResult(kUser, "10.0.0.1", 0, file_id_t(id), file_id_t(parent),
                                    "n" + std::to_string(id), MakeStat(id), false, 0, false, false,
                                    false, 0);
              break;
            case 1:
              cache.GetStat(kUser, "10.0.0.1", 0, file_id_t(id), &stat, false, true, true, nullptr,
                            nullptr);
              break;
            case 2:
              // An exception that leaves a thread's function ends the whole process, and a lookup
              // may report its answer by throwing.
              try {
                cache.Lookup(kUser, "", 0, file_id_t(parent), "n" + std::to_string(id), &stat,
                             false, true, true, nullptr);
              } catch (const PosixErrorException&) {
              }
              break;
            case 3:
              // Names start with 'x' here and with 'n' in the lookups, so these negative answers
              // never contradict a stored link.
              cache.AddNegativeDirEntry(kUser, 0, file_id_t(parent), "x" + std::to_string(id));
              break;
            case 4:
              cache.Invalidate(0, file_id_t(id));
              cache.ResolvePathname(0, file_id_t(id));
              break;
            default:
              cache.UpdateAccessResult(0, file_id_t(id), kUser, 4);
              cache.GetLinks(0, file_id_t(id));
              break;
          }
        }
      });
    }
    start.arrive_and_wait();
    // The clock covers 59.7 s in steps of 300 ms, almost six TTLs, so entries can expire while
    // workers are still storing and reading them.
    for (int i = 0; i < 200; ++i) {
      FakeClock::SetMillis(kStart + i * 300);
      cache.PerformPeriodicCleanup();
    }
    for (std::thread& thread : threads) thread.join();
    // Meaningful only after the joins: with workers running, the table could change between
    // reading the gauge and reading the size.
    EXPECT_EQ(MetricValue(kSize) - before, cache.size());
  }
  EXPECT_EQ(MetricValue(kSize) - before, 0);
}

}  // namespace lowlevel_metadata_cache_test
}  // namespace kelvane
