// Row-level plans of the stripe state: restore of interrupted writes, catch-up of outdated
// stripes, in-place updates and rows whose data stripes lack an object commit id.
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "ec/ec_state_holder.h"

namespace kelvane {
namespace ec_state_holder_plans_test {

// Computes per-row repair plans from stripe states alone, without devices. Each test describes six
// stripes, has a 4+2 holder fed with them once, and compares what the plan and row queries return.
// The file length passed to a query decides which rows, and which data stripes of the last row,
// take part. Because the holder is fed a single time, the plans depend only on the listed commit
// ids, object ids, health and dirty flags.
constexpr int64_t kObject = 4096;
// File length covered by one row: four data objects, 16384 bytes. Parity objects do not count
// towards the length.
constexpr int64_t kRowBytes = 4 * kObject;
constexpr int64_t kRows = 10;

struct PlanStripe {
  StripeHealth health = StripeHealth::HEALTHY;
  int64_t commit_id = 8;
  // Object commit ids by row; a list that ends early or holds a 0 means no version for that row.
  std::vector<int64_t> ids;
  bool dirty = true;  // an interrupted write leaves its stripes dirty
};

// Dirty, so that object ids above the stripe's commit id, such as 9 over 8, are kept as an
// unfinished write instead of being rejected as illegal.
PlanStripe At(int64_t commit_id, std::vector<int64_t> ids) {
  return PlanStripe{StripeHealth::HEALTHY, commit_id, std::move(ids), true};
}
// For stripes whose contents play no part: no commit id, no object ids and not dirty.
PlanStripe WithHealth(StripeHealth health) {
  return PlanStripe{health, 0, {}, false};
}

// 4+2 of kRows rows, fed once with the given states.
std::unique_ptr<EcStateHolder> PlanHolder(const std::vector<PlanStripe>& stripes) {
  auto holder = std::make_unique<EcStateHolder>("plan_file", 0, kRows * kRowBytes, 4, 2, 1024,
                                                kObject, 1, kRows, false, 3, nullptr);
  auto states = std::make_unique<StripeStates>();
  for (const PlanStripe& p : stripes) {
    StripeState s;
    s.health = p.health;
    s.ec_state.set_commit_id(p.commit_id);
    s.ec_state.set_dirty(p.dirty);
    for (int64_t id : p.ids) s.ec_state.add_object_commit_ids(id);
    states->push_back(s);
  }
  // Without this call every plan query throws.
  holder->Update(&states);
  return holder;
}

// A version on at least 4 stripes can be rebuilt on the rest. With 9 on stripes 0, 1, 3 and 5,
// stripes 2 and 4 are brought up to 9. With 9 on only two stripes and 8 on four, the two go back
// to 8. With three copies each, 9 wins because all six stripes are up to date.
TEST(EcRestorePlanTest, ChoosesTheVersionThatSurvivesAnInterruptedWrite) {
  const StripeHealth kUnknown = StripeHealth::UNKNOWN;
  struct Case {
    std::string name;
    std::vector<PlanStripe> stripes;
    // File length in bytes. Length 0 has no rows and so no plan, even where the stripes disagree.
    int64_t length;
    // Expected result by row: the stripes to rewrite and the version they get. Rows that need
    // nothing are absent from the map.
    std::map<int64_t, RowRestorePlan> plan;
  };
  const std::vector<Case> cases = {
      {"newest on k stripes is completed",
       {At(8, {9}), At(8, {9}), At(8, {8}), At(8, {9}), At(8, {8}), At(8, {9})},
       kRowBytes,
       {{0, {{2, 4}, 9}}}},
      {"newest on fewer than k stripes is rolled back",
       {At(8, {9}), At(8, {8}), At(8, {8}), At(8, {9}), At(8, {8}), At(8, {8})},
       kRowBytes,
       {{0, {{0, 3}, 8}}}},
      {"no complete version and more than k up to date: newest wins",
       {At(8, {9}), At(8, {8}), At(8, {9}), At(8, {8}), At(8, {9}), At(8, {8})},
       kRowBytes,
       {{0, {{1, 3, 5}, 9}}}},
      {"all stripes agree",
       {At(8, {9}), At(8, {9}), At(8, {9}), At(8, {9}), At(8, {9}), At(8, {9})},
       kRowBytes,
       {}},
      {"empty length",
       {At(8, {9}), At(8, {8}), At(8, {8}), At(8, {9}), At(8, {8}), At(8, {8})},
       0,
       {}},
      // Three stripes take part, so no version can have k copies: the entry keeps the newest
      // and repairs nothing.
      {"one byte is one row of one data stripe and the parities",
       {At(8, {9}), At(8, {8}), At(8, {8}), At(8, {8}), At(8, {9}), At(8, {9})},
       1,
       {{0, {{}, 9}}}},
      {"an outdated stripe is repaired to the surviving version",
       {At(8, {9}), At(8, {9}), At(8, {9}), At(8, {9}), At(7, {}), At(8, {9})},
       kRowBytes,
       {{0, {{4}, 9}}}},
      {"rows behind a stripe's list count as version 0",
       {At(8, {9, 9}), At(8, {9, 9}), At(8, {9, 9}), At(8, {9, 9}), At(8, {9}), At(8, {9, 9})},
       2 * kRowBytes,
       {{1, {{4}, 9}}}},
      {"two unknown stripes still plan",
       {At(8, {9}), At(8, {9}), At(8, {9}), At(8, {9}), WithHealth(kUnknown),
        WithHealth(kUnknown)},
       kRowBytes,
       {{0, {{4, 5}, 9}}}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<EcStateHolder> holder = PlanHolder(c.stripes);
    const std::map<int64_t, RowRestorePlan> plan = holder->GetRestorePlan(c.length);
    // Stops the test on a wrong number of rows. Together with the lookup below, this also rules
    // out unexpected extra rows.
    ASSERT_EQ(plan.size(), c.plan.size()) << c.name;
    for (const auto& [row, expected] : c.plan) {
      ASSERT_TRUE(plan.contains(row)) << c.name << " row " << row;
      EXPECT_EQ(plan.at(row).stripes_to_repair, expected.stripes_to_repair) << c.name;
      EXPECT_EQ(plan.at(row).object_commit_id, expected.object_commit_id) << c.name;
    }
  }
}

TEST(EcRestorePlanTest, RowWithoutUpToDateStripesKeepsNoVersion) {
  // Every stripe lost: all taking part stripes are repaired, to no version.
  const PlanStripe lost = WithHealth(StripeHealth::LOST);
  std::unique_ptr<EcStateHolder> holder = PlanHolder({lost, lost, lost, lost, lost, lost});
  // One object of length reaches data stripe 0 only, and the parities belong to every row, so
  // stripes 0, 4 and 5 take part and stripes 1 to 3 are left out.
  const std::map<int64_t, RowRestorePlan> plan = holder->GetRestorePlan(kObject);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan.at(0).stripes_to_repair, (std::set<int32_t>{0, 4, 5}));
  EXPECT_EQ(plan.at(0).object_commit_id, 0);
}

// Two unknown stripes can still be planned for, as the table above shows. A third leaves only
// three known ones, fewer than the four that are needed to rebuild a row.
TEST(EcRestorePlanTest, TooManyUnknownStripesCannotBeRestored) {
  const PlanStripe unknown = WithHealth(StripeHealth::UNKNOWN);
  std::unique_ptr<EcStateHolder> holder =
      PlanHolder({At(8, {9}), At(8, {9}), At(8, {9}), unknown, unknown, unknown});
  try {
    // The states themselves are accepted; it is the plan that throws. EAGAIN marks a condition
    // that ends when the stripes become available.
    holder->GetRestorePlan(kRowBytes);
    FAIL() << "restore plan of three unknown stripes";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EAGAIN);
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    EXPECT_STREQ(e.what(),
                 "File plan_file cannot be restored as too many stripes are unavailable.");
  }
}

TEST(EcRestorePlanTest, QueriesBeforeTheFirstStateThrow) {
  // Built directly, because PlanHolder would already feed it a first state.
  EcStateHolder holder("plan_file", 0, kRows * kRowBytes, 4, 2, 1024, kObject, 1, kRows, false,
                       3, nullptr);
  EXPECT_THROW(holder.GetRestorePlan(kRowBytes), KelvaneException);
  EXPECT_THROW(holder.GetCatchUpRepairPlan(kRowBytes), KelvaneException);
  EXPECT_THROW(holder.NeedsInPlaceUpdates(0), KelvaneException);
  EXPECT_THROW(holder.GetMaxObjectCommitIdForRestore(0), KelvaneException);
}

TEST(EcCatchUpPlanTest, ListsOutdatedStripesBehindTheRowsNewestVersion) {
  // Stripe 4 committed 5 and stripe 5 committed 6 before they fell behind; row 0's newest
  // object is 6, row 1's is 4 and row 2 has no committed data.
  std::unique_ptr<EcStateHolder> holder =
      PlanHolder({At(7, {6, 4}), At(7, {6, 4}), At(7, {6}), At(7, {6}), At(5, {5}),
                  At(6, {6})});
  ASSERT_TRUE(holder->NeedsCatchUp());
  // The comparison uses the stripe's commit id, not its object ids. In row 0 stripe 4's 5 is below
  // 6 and is listed, while stripe 5's 6 is not. In row 1 both are past version 4, so neither is
  // listed, although they have no object id there.
  const std::map<int64_t, std::vector<int32_t>> plan = holder->GetCatchUpRepairPlan(3 * kRowBytes);
  const std::map<int64_t, std::vector<int32_t>> expected = {{0, {4}}};
  EXPECT_EQ(plan, expected);

  std::unique_ptr<EcStateHolder> healthy =
      PlanHolder({At(7, {6}), At(7, {6}), At(7, {6}), At(7, {6}), At(7, {6}), At(7, {6})});
  EXPECT_FALSE(healthy->NeedsCatchUp());
  // A holder without outdated stripes gives an empty plan rather than an error.
  EXPECT_TRUE(healthy->GetCatchUpRepairPlan(kRowBytes).empty());
}

TEST(EcRowQueriesTest, InPlaceUpdatesFollowCommittedDataAndTheRowsWrittenMark) {
  std::unique_ptr<EcStateHolder> holder =
      PlanHolder({At(7, {6}), At(7, {6}), At(7, {6}), At(7, {6}), At(7, {6}), At(7, {6})});
  EXPECT_TRUE(holder->NeedsInPlaceUpdates(0));  // committed data: 7 >= 6
  // Row 1 lies behind the id lists of all stripes, so there is no data that an update could change
  // in place.
  EXPECT_FALSE(holder->NeedsInPlaceUpdates(1));  // never written
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(1));
  // The mark alone changes the answer; row 1 still has no object ids.
  holder->MarkCodingRowWrittenOnCurrentCommitId(1);
  EXPECT_TRUE(holder->NeedsInPlaceUpdates(1));

  // An uncommitted newer object does not count as committed data.
  std::unique_ptr<EcStateHolder> uncommitted =
      PlanHolder({At(7, {9}), At(7, {9}), At(7, {9}), At(7, {9}), At(7, {9}), At(7, {9})});
  EXPECT_FALSE(uncommitted->NeedsInPlaceUpdates(0));
  // The restore query does count the uncommitted 9, since restoring has to find versions that were
  // written but not committed.
  EXPECT_EQ(uncommitted->GetMaxObjectCommitIdForRestore(0), 9);
}

TEST(EcRowQueriesTest, RestoreMaximumIgnoresOnlyUnknownStripes) {
  std::unique_ptr<EcStateHolder> holder =
      PlanHolder({At(7, {3}), At(7, {3}), At(7, {3}), WithHealth(StripeHealth::UNKNOWN),
                  At(7, {5}), At(7, {3})});
  // Parity stripe 4 alone holds 5 and still sets the maximum; no minimum number of copies is asked
  // for.
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRestore(0), 5);
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRestore(1), 0);
}

TEST(EcRowQueriesTest, RowsWithMissingDataObjectCommitIdsOncePerStripe) {
  // Row 0: stripes 1 and 2 lack ids; row 1: stripe 1; row 2 is the last row of a length
  // reaching only stripe 0 there, which holds it.
  std::unique_ptr<EcStateHolder> holder =
      PlanHolder({At(7, {6, 6, 6}), At(7, {}), At(7, {0, 6}), At(7, {6, 6}), At(7, {6, 6, 6}),
                  At(7, {6, 6, 6})});
  // The length of 36864 bytes is two full rows plus one object. In row 2 the missing ids of
  // stripes 1 and 3 therefore do not count, as the file does not reach them there.
  const std::vector<int64_t> rows =
      holder->GetRowsWithMissingDataObjectCommitIds(2 * kRowBytes + kObject);
  // Row 0 appears twice because stripe 1 has no list and stripe 2 has a 0 there; both count as
  // missing. Callers have to expect repeated rows.
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 0, 1}));
}

}  // namespace ec_state_holder_plans_test
}  // namespace kelvane
