/*
 * Exercises a tracker that remembers which bytes of a stream were read lately, in rings of blocks
 * that end at the current position. Reads go in through MarkAccessed, which moves the position
 * forward, and come back as sums, percentages, access ids, times and rates over a range. With
 * several rings the finest lies nearest the position, and older bytes move to coarser ones.
 * Queries must not reach past the current position and the position must not go back; both are
 * fatal. Times are passed in by the caller, so the results do not depend on a real clock.
 */
#include "file/stream_progress_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "testing/log_capture.h"

namespace kelvane::file::stream_progress_tracker_test {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kT0 = 5 * kSecond;

const std::vector<HistoryTrackerRing> kDefaultRing = {{10, 15}};  // 1024 x 32 KiB

// Marked bytes of every block of ring `ring`, summed.
int64_t MarkedInRing(const StreamProgressTracker& tracker, size_t ring) {
  // Adds the raw block counters, so bytes read twice count twice here, unlike in SumMarked. It
  // looks at one ring alone, which lets a test tell where the bytes were recorded.
  int64_t sum = 0;
  for (const StreamProgressTracker::Block& block : tracker.rings()[ring].blocks()) {
    sum += block.marked_bytes;
  }
  return sum;
}

TEST(StreamProgressTrackerTest, TwoAdjacentReadsAreFullyMarked) {
  StreamProgressTracker tracker(0, kDefaultRing);
  tracker.MarkAccessed(Range(0, 64 * kKiB), kT0);
  tracker.MarkAccessed(Range(64 * kKiB, 64 * kKiB), kT0 + 1);
  // The position is the last byte read, not the one after it: the second read covers 65536 to
  // 131071. Together the reads fill four blocks of 32768 bytes.
  EXPECT_EQ(tracker.current_position(), 131071);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(tracker.rings()[0].blocks()[i].marked_bytes, 32768u);
  EXPECT_EQ(tracker.rings()[0].blocks()[4].marked_bytes, 0u);
  EXPECT_EQ(tracker.SumMarked(Range(0, 131072)), 131072);
  EXPECT_EQ(tracker.AccessPercent(Range(0, 131072)), 100);
  EXPECT_EQ(tracker.AccessPercent(Range(0, 262144 / 2 - 65536)), 100);
  // An empty range has no bytes to divide by and reports 0 percent.
  EXPECT_EQ(tracker.AccessPercent(Range(7, 0)), 0);
  EXPECT_EQ(tracker.OldestAccessId(Range(0, 131072)), 1);
  EXPECT_EQ(tracker.NewestAccessId(Range(0, 131072)), 2);
  EXPECT_EQ(tracker.OldestAccessTime(Range(0, 131072)), kT0);
  EXPECT_EQ(tracker.NewestAccessTime(Range(0, 131072)), kT0 + 1);
}

TEST(StreamProgressTrackerTest, ReReadCountsInItsBlockButSumsOnce) {
  StreamProgressTracker tracker(0, kDefaultRing);
  tracker.MarkAccessed(Range(8 * kKiB, 4 * kKiB), kT0);
  tracker.MarkAccessed(Range(8 * kKiB, 4 * kKiB), kT0 + 1);
  // Both reads fall into block 0 and add 4096 each. The sum over the range still reports no more
  // than the 4096 bytes the range holds, so a re-read cannot push the percentage above 100.
  EXPECT_EQ(tracker.rings()[0].blocks()[0].marked_bytes, 8192u);
  EXPECT_EQ(tracker.SumMarked(Range(8 * kKiB, 4 * kKiB)), 4096);
  EXPECT_EQ(tracker.NewestAccessId(Range(8 * kKiB, 4 * kKiB)), 2);
}

TEST(StreamProgressTrackerTest, JumpPastTheCoverageEmptiesEveryBlock) {
  StreamProgressTracker tracker(0, kDefaultRing);
  for (int64_t offset = 0; offset < 8 * kMiB; offset += kMiB) {
    tracker.MarkAccessed(Range(offset, kMiB), kT0);
  }
  ASSERT_EQ(MarkedInRing(tracker, 0), 8 * kMiB);
  // The jump of 40 MiB is longer than the ring's 1024 blocks of 32 KiB, so no old block may
  // survive it. A stale one would show up in the ring's sum as more than the 4096 new bytes.
  tracker.MarkAccessed(Range(48 * kMiB, 4 * kKiB), kT0 + 1);
  EXPECT_EQ(MarkedInRing(tracker, 0), 4096);
  EXPECT_EQ(tracker.SumMarked(Range(48 * kMiB + 4 * kKiB - tracker.total_coverage(),
                                    tracker.total_coverage())),
            4096);
}

// The real rate is bytes over the span from oldest to newest access; the estimate leaves out time
// spent waiting for I/O. With a latency of 1 s in a span of 1 s, a tenth of the span is kept, so
// 65536 bytes in 0.1 s give 655360. In the last case 1001 reads make 1000 gaps of 1 ms, a span of
// one second; the estimate of 64064 is twice the real 32032. Two reads inside one block give no
// span, and both rates are 0.
TEST(StreamProgressTrackerTest, RatesFollowTheReadsTimesAndWaits) {
  struct Case {
    const char* name;
    std::vector<HistoryTrackerRing> rings;
    int64_t reads;
    int64_t read_size;
    int64_t read_interval_ns;
    Range range;
    int64_t io_latency_ns;
    int64_t prefetch_latency_ns;
    int64_t estimated;
    int64_t real;
  };
  const Case cases[] = {
      {"two blocks a second apart", kDefaultRing, 2, 32 * kKiB, kSecond, Range(0, 64 * kKiB), 0,
       0, 65536, 65536},
      {"inside one block", kDefaultRing, 2, 4 * kKiB, kSecond, Range(0, 8 * kKiB), 0, 0, 0, 0},
      {"waits capped at a tenth", kDefaultRing, 2, 32 * kKiB, kSecond, Range(0, 64 * kKiB),
       kSecond, 0, 655360, 65536},
      // 1000 waits of 100 ms: latency x wait is 10^19, beyond 64 bits.
      {"a thousand reads at 100 ms", {{11, 5}}, 1001, 32, kSecond / 1000, Range(0, 1001 * 32),
       100000000, 200000000, 64064, 32032},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamProgressTracker tracker(0, c.rings);
    for (int64_t i = 0; i < c.reads; ++i) {
      tracker.MarkAccessed(Range(i * c.read_size, c.read_size), kT0 + i * c.read_interval_ns);
    }
    const StreamProgressTracker::Rates rates =
        tracker.GetRealAndEstimatedRatePerSecond(c.range, c.io_latency_ns, c.prefetch_latency_ns);
    EXPECT_EQ(rates.estimated_per_second, c.estimated);
    EXPECT_EQ(rates.real_per_second, c.real);
  }
}

// A tenth of 3 ns would round down to 0, so the divisor is held at 1 ns or more. The largest
// possible latencies must not overflow into a negative or wrong rate on the way.
TEST(StreamProgressTrackerTest, RatesOfExtremeLatenciesStayExactAndPositive) {
  StreamProgressTracker tracker(0, kDefaultRing);
  tracker.MarkAccessed(Range(0, 32 * kKiB), kT0);
  tracker.MarkAccessed(Range(32 * kKiB, 32 * kKiB), kT0 + 3);
  const StreamProgressTracker::Rates rates = tracker.GetRealAndEstimatedRatePerSecond(
      Range(0, 64 * kKiB), INT64_MAX, INT64_MAX);
  // span 3 ns: idle is at least 1 ns.
  EXPECT_EQ(rates.real_per_second, 65536 * kSecond / 3);
  EXPECT_EQ(rates.estimated_per_second, 65536 * kSecond);
}

TEST(StreamProgressTrackerTest, ConstructionRefusesBadLayouts) {
  struct Case {
    const char* name;
    int64_t start;
    std::vector<HistoryTrackerRing> rings;
    const char* message;
  };
  // Block sizes have to fall strictly from ring to ring, so equal sizes are refused too. The last
  // message is matched by its beginning alone.
  const Case cases[] = {
      {"negative start", -1, kDefaultRing,
       "starting_position >= 0 has failed: StreamProgressTracker start position may not be "
       "negative"},
      {"rising block sizes", 0, {{10, 15}, {10, 16}},
       "last_ring_block_size > block_size has failed: StreamProgressTracker block sizes have to "
       "be ordered from biggest to smallest"},
      {"equal block sizes", 0, {{10, 15}, {4, 15}},
       "last_ring_block_size > block_size has failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to exist before the constructor runs, as the refusal is expected to be logged exactly
    // once as well as thrown.
    testing::LogCapture log;
    try {
      StreamProgressTracker tracker(c.start, c.rings);
      ADD_FAILURE() << "not refused";
    } catch (const KelvaneException& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
    }
    EXPECT_EQ(log.Count(std::string("Throwing as ") + c.message), 1);
  }
}

// Rings of 16 x 4 KiB, 16 x 1 KiB and 16 x 256 bytes: 61440 + 15360 + 3840 bytes covered.
TEST(StreamProgressTrackerTest, RangeOverThreeRingsVisitsEachShareOnce) {
  // A ring of 16 blocks covers 15 of them, for instance 15 x 4096 = 61440. Counting back from byte
  // 200000, the finest ring holds the last 3840 bytes, the middle one the 15360 before them and
  // the coarsest the rest.
  const std::vector<HistoryTrackerRing> rings = {{4, 12}, {4, 10}, {4, 8}};
  struct Case {
    const char* name;
    int64_t size;
    int64_t in_coverage;
  };
  const Case cases[] = {
      {"into all three", 70000, 70000},
      {"beyond the coverage", 100000, 80640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamProgressTracker tracker(0, rings);
    ASSERT_EQ(tracker.total_coverage(), 80640);
    tracker.UpdateCurrentPosition(199999);
    const Range range(200000 - c.size, c.size);
    tracker.MarkAccessed(range, kT0);
    EXPECT_EQ(MarkedInRing(tracker, 2), 3840);
    EXPECT_EQ(MarkedInRing(tracker, 1), 15360);
    // The coarse share is what remains: 70000 - 19200 = 50800 in the first case. In the second it
    // is the full 61440, and the 19360 bytes before the coverage are dropped without an error.
    EXPECT_EQ(MarkedInRing(tracker, 0), c.in_coverage - 3840 - 15360);
    EXPECT_EQ(tracker.SumMarked(range), c.in_coverage);
    EXPECT_EQ(tracker.SumMarked(Range(200000 - 3840 - 15360 - 1000, 1000)), 1000);
    // Exactly the middle ring's share, so its neighbour must keep its 3840 bytes. The second
    // Unmark then crosses the emptied ring and, for the larger range, bytes outside the coverage.
    tracker.Unmark(Range(200000 - 3840 - 15360, 15360));
    EXPECT_EQ(MarkedInRing(tracker, 1), 0);
    EXPECT_EQ(MarkedInRing(tracker, 2), 3840);
    tracker.Unmark(range);
    EXPECT_EQ(MarkedInRing(tracker, 0) + MarkedInRing(tracker, 2), 0);
  }
}

TEST(StreamProgressTrackerTest, BlocksLeavingAFineRingAreMergedIntoTheCoarser) {
  // 64 x 4 KiB behind 16 x 1 KiB; reads of 4 KiB move the fine ring by four blocks.
  StreamProgressTracker tracker(0, {{6, 12}, {4, 10}});
  // Each read has its own time, kT0 plus its offset, so a time found later can be traced to the
  // read it came from.
  for (int64_t offset = 0; offset < 64 * kKiB; offset += 4 * kKiB) {
    tracker.MarkAccessed(Range(offset, 4 * kKiB), kT0 + offset);
  }
  // [0, 32 KiB) left the fine ring long ago: only merges brought it to the coarse one.
  const Range old(0, 32 * kKiB);
  EXPECT_GT(MarkedInRing(tracker, 0), 0);
  EXPECT_GT(tracker.SumMarked(old), 0);
  EXPECT_LE(tracker.SumMarked(old), 32 * kKiB);
  EXPECT_GE(tracker.OldestAccessTime(old), kT0);
  // Reads below 32 KiB carry times up to kT0 + 28672. A newer time here would mean that a merge
  // had mixed in a later read.
  EXPECT_LT(tracker.NewestAccessTime(old), kT0 + 32 * kKiB);
  EXPECT_LE(tracker.SumMarked(Range(0, 64 * kKiB)), 64 * kKiB);
}

TEST(StreamProgressTrackerTest, ResetEmptiesEverythingAndRestarts) {
  StreamProgressTracker tracker(0, kDefaultRing);
  tracker.MarkAccessed(Range(0, kMiB), kT0);
  // The second argument moves the position to the last byte of a 4 KiB stretch but marks none of
  // it, so the ring stays empty until the next read.
  tracker.Reset(10 * kMiB, 4 * kKiB);
  EXPECT_EQ(tracker.start_position(), 10 * kMiB);
  EXPECT_EQ(tracker.current_position(), 10 * kMiB + 4 * kKiB - 1);
  EXPECT_EQ(MarkedInRing(tracker, 0), 0);
  tracker.MarkAccessed(Range(10 * kMiB, 4 * kKiB), kT0);
  // The counter kept running.
  EXPECT_EQ(tracker.NewestAccessId(Range(10 * kMiB, 4 * kKiB)), 2);
}

TEST(StreamProgressTrackerTest, AccessIdsCompareAcrossTheWrap) {
  // Ids are 32-bit counters that may wrap, so INT32_MIN counts as the successor of INT32_MAX. A
  // plain greater-than would get this pair backwards.
  EXPECT_TRUE(StreamProgressTracker::IsNewer(INT32_MIN, INT32_MAX));
  EXPECT_FALSE(StreamProgressTracker::IsNewer(INT32_MAX, INT32_MIN));
  EXPECT_TRUE(StreamProgressTracker::IsNewer(1, -1));
}

TEST(StreamProgressTrackerTest, TextFormShowsRingsAndBlocks) {
  StreamProgressTracker tracker(0, {{2, 4}});
  tracker.MarkAccessed(Range(0, 16), kT0);
  std::ostringstream out;
  out << tracker;
  EXPECT_THAT(out.str(), ::testing::StartsWith("StreamProgressTracker startposition: 0, "
                                               "currentposition: 15, totalcoverage: "));
  // Four blocks of 16 bytes cover 48, one block less than the ring has. A block without marks is
  // printed as blanks of the same width, which keeps the columns aligned.
  EXPECT_THAT(out.str(), ::testing::HasSubstr(
                             "\n    Ring: nrblocks: 4, blocksize: 16, covered: 48, "
                             "blocks(MARKED;ACCESSID;LAST_ACCESS):\n        [  0]=    16;     1; "));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("\n        [  1]" + std::string(21, ' ') + "\n"));
}

using StreamProgressTrackerDeathTest = ::testing::Test;

// EXPECT_DEATH runs its statement in a child process, so the tracker here survives for the second
// check. The position is 4095, and a range of 4097 bytes from 0 ends one byte past it.
TEST_F(StreamProgressTrackerDeathTest, CallerFaultsAreFatal) {
  StreamProgressTracker tracker(0, kDefaultRing);
  tracker.MarkAccessed(Range(0, 4096), kT0);
  EXPECT_DEATH(tracker.SumMarked(Range(0, 4097)),
               "Assertion has failed range.last\\(\\) <= current_position_: ");
  EXPECT_DEATH(tracker.UpdateCurrentPosition(100),
               "Assertion has failed position >= current_position_: Trying to move current "
               "position back from 4095 to 100");
}

}  // namespace
}  // namespace kelvane::file::stream_progress_tracker_test
