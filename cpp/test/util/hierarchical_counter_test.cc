/*
 * Drives HierarchicalCounter with made-up millisecond times, so no test sleeps or depends on the
 * clock. Counts and open files recorded on a node travel to its parents, while samples, rates and
 * visits are checked on single nodes. The order of calls matters: TakeSample opens a new rate
 * window, UpdateRates computes from it, and MarkVisited sets the time against which later changes
 * are judged.
 */
#include "util/hierarchical_counter.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvane::util::hierarchical_counter_test {

using Counter = HierarchicalCounter;

// The first window runs from 1000 to 2000 ms with 7 operations, which gives the rate of 7. After
// the sample at 5000, 20 operations over 1000 ms give 20, a 50 ms window is too short and leaves
// 7, and a last access at 4990 lies before the sample and gives 0.
TEST(HierarchicalCounterTest, RatesFollowTheWindowFromSampleToLastAccess) {
  struct Case {
    const char* name;
    int64_t last_access_after_sample_ms;
    int64_t expected_rate;
  };
  const Case cases[] = {
      {"window below 100 ms keeps the rate", 50, 7},
      {"one second with 20 operations", 1000, 20},
      {"last access before the sample", -10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter(Counter::kFile, "f", 0, nullptr, 1000);
    counter.AddAndPropagateOne(7, 2000, Counter::kIoOperations);
    counter.UpdateRates();
    // The first case expects this 7 to survive, so the test stops here if the starting rate is
    // wrong.
    ASSERT_EQ(counter.GetRate(Counter::kIoOperations), 7);
    counter.TakeSample(5000);
    counter.AddAndPropagateOne(20, 5000 + c.last_access_after_sample_ms, Counter::kIoOperations);
    counter.UpdateRates();
    EXPECT_EQ(counter.GetRate(Counter::kIoOperations), c.expected_rate);
  }
}

TEST(HierarchicalCounterTest, BusyAndGraceThresholdsAreStrict) {
  Counter counter(Counter::kProcess, "p", 1, nullptr, 1000);
  // The counter was created at 1000, so these two calls lie 30,999 and 31,000 ms after it: the
  // answer flips between them.
  EXPECT_FALSE(counter.IsPastGracePeriod(1000 + 30999));
  EXPECT_TRUE(counter.IsPastGracePeriod(1000 + 31000));
  EXPECT_FALSE(counter.IsBusy());
}

// The chain is volume, user, process. Two stats counted on the process must show as 2 on both
// ancestors, and a second propagation must not add them again.
TEST(HierarchicalCounterTest, PropagationAddsOnlyNewCountsToEveryAncestor) {
  auto volume = std::make_shared<Counter>(Counter::kVolume, "v", 0, nullptr, 0);
  auto user = std::make_shared<Counter>(Counter::kUser, "u", 1, volume, 0);
  auto process = std::make_shared<Counter>(Counter::kProcess, "p", 2, user, 0);
  process->CountStat();
  process->CountStat();
  process->PropagateToParents(500);
  EXPECT_EQ(user->GetCount(Counter::kStats), 2);
  EXPECT_EQ(volume->GetCount(Counter::kStats), 2);
  EXPECT_EQ(volume->GetLastAccessMs(), 500);
  process->PropagateToParents(900);  // nothing new: ancestors untouched
  EXPECT_EQ(volume->GetCount(Counter::kStats), 2);
  EXPECT_EQ(volume->GetLastAccessMs(), 500);
}

TEST(HierarchicalCounterTest, LastAccessOnlyMovesForwardAndMarksTheNodeChanged) {
  Counter counter(Counter::kFile, "f", 0, nullptr, 1000);
  EXPECT_TRUE(counter.ChangedSinceVisit());  // never visited
  counter.UpdateRates();
  counter.MarkVisited(2000);
  EXPECT_FALSE(counter.ChangedSinceVisit());
  // A late stamp from before the visit neither lowers the last access nor hides a count.
  counter.AddAndPropagateOne(1, 3000, Counter::kStats);
  // The stamp of 1500 is older than the last access, which stays at 3000, yet the operation is
  // still counted.
  counter.AddAndPropagateOne(1, 1500, Counter::kStats);
  EXPECT_EQ(counter.GetLastAccessMs(), 3000);
  EXPECT_TRUE(counter.ChangedSinceVisit());
  // A last access equal to the visit time counts as a change, because a count may have landed in
  // that millisecond after the visit. A visit at 3001 is later than the last access and settles
  // it.
  counter.MarkVisited(3000);
  EXPECT_TRUE(counter.ChangedSinceVisit()) << "a count in the millisecond of the visit";
  counter.MarkVisited(3001);
  EXPECT_FALSE(counter.ChangedSinceVisit());
  counter.TakeSample(4000);
  EXPECT_TRUE(counter.ChangedSinceVisit()) << "rates follow a new sample";
  counter.UpdateRates();
  EXPECT_EQ(counter.GetRate(Counter::kStats), 0);  // last access before the sample
}

TEST(HierarchicalCounterTest, ParentChangesOnlyWithoutOpenFiles) {
  auto first = std::make_shared<Counter>(Counter::kDirectory, "a", 0, nullptr, 0);
  auto second = std::make_shared<Counter>(Counter::kDirectory, "b", 0, nullptr, 0);
  Counter record(Counter::kFile, "f", 0, first, 0);
  record.IncrementOpenFiles();
  // Ignored while a file is open: the open file was counted on the first parent, and closing it
  // must lower that same parent's number.
  record.SetParentIfNoOpenFiles(second);
  EXPECT_EQ(record.GetParent(), first);
  EXPECT_EQ(first->GetOpenFiles(), 1);
  record.DecrementOpenFiles();
  record.SetParentIfNoOpenFiles(second);
  EXPECT_EQ(record.GetParent(), second);
  // The close was taken off the old parent before the move, so no open file is left behind there.
  EXPECT_EQ(first->GetOpenFiles(), 0);
}

TEST(HierarchicalCounterTest, InFlightAndItsMaximum) {
  Counter record(Counter::kFile, "f", 0, nullptr, 0);
  record.StartOperation(4096);
  record.StartOperation(10);
  record.StartOperation(0);  // a read of no bytes is an operation all the same
  // All three operations start before any finishes, so the maximum is 3. Finishing lowers the
  // number in flight but not the maximum.
  record.FinishOperation();
  record.FinishOperation();
  record.FinishOperation();
  EXPECT_EQ(record.GetCount(Counter::kIoOperations), 3);
  // 4096 + 10 + 0 bytes.
  EXPECT_EQ(record.GetCount(Counter::kIoBytes), 4106);
  EXPECT_EQ(record.GetInFlight(), 0);
  EXPECT_EQ(record.GetMaxInFlight(), 3);
  EXPECT_TRUE(record.HadIo());
}

// An operation stamped with a reading from before its counts: a visit in between that missed
// the counts sees the record changed once the operation ends at a later reading.
TEST(HierarchicalCounterTest, OperationStampedBeforeItsCountsIsStampedAgainAtItsEnd) {
  Counter record(Counter::kFile, "f", 0, nullptr, 1000);
  record.UpdateRates();
  record.MarkVisited(1000);
  record.StartOperation(10, 1500);
  EXPECT_EQ(record.GetLastAccessMs(), 1500);
  EXPECT_EQ(record.GetInFlight(), 1);
  // The visit of 1600 that ran between the operation's entry and its counts.
  record.MarkVisited(1600);
  // The last access of 1500 lies before the visit at 1600, so the start stamp alone leaves the
  // record looking unchanged.
  EXPECT_FALSE(record.ChangedSinceVisit());
  // The end stamp of 1700 lies after the visit at 1600, which is what makes the record count as
  // changed again.
  record.FinishOperation(1700);
  EXPECT_EQ(record.GetLastAccessMs(), 1700);
  EXPECT_TRUE(record.ChangedSinceVisit());
  EXPECT_EQ(record.GetInFlight(), 0);
  EXPECT_EQ(record.GetCount(Counter::kIoOperations), 1);
  EXPECT_EQ(record.GetCount(Counter::kIoBytes), 10);
  // Neither stamp moves the last access back.
  record.StartOperation(0, 1200);
  record.FinishOperation(1300);
  EXPECT_EQ(record.GetLastAccessMs(), 1700);
  EXPECT_EQ(record.GetCount(Counter::kIoOperations), 2);
  // The second operation began after the first had finished, so there was never more than one in
  // flight.
  EXPECT_EQ(record.GetMaxInFlight(), 1);
}

}  // namespace kelvane::util::hierarchical_counter_test
