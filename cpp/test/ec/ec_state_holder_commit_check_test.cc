// The check before a commit: commit id 0 only for repairs of empty stripes, code stripes not
// behind the data stripes, no object newer than the commit, no stale object committed anew.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "ec/ec_state_holder.h"

namespace kelvane {
namespace ec_state_holder_commit_check_test {

// With kCheckRows this gives a segment of 10 * 4 * 4096 = 163840 bytes.
constexpr int64_t kCheckObject = 4096;
constexpr int64_t kCheckRows = 10;

struct CheckStripe {
  int64_t commit_id;
  // Entry i is the commit id of the object in row i, so the length is the number of rows the
  // stripe holds. An empty list is a stripe without objects.
  std::vector<int64_t> ids;
  // Left ungracefully closed, clean, by a writer that went away (the merge makes it OUTDATED).
  bool closed = false;
};

// 4+2 of kCheckRows rows at commit id 7 (stripes at another commit id become OUTDATED).
std::unique_ptr<EcStateHolder> CheckHolder(const std::vector<CheckStripe>& stripes,
                                           int32_t ec_version) {
  auto holder = std::make_unique<EcStateHolder>("commit_file", 0, kCheckRows * 4 * kCheckObject,
                                                4, 2, 1024, kCheckObject, 1, kCheckRows, false,
                                                ec_version, nullptr);
  auto states = std::make_unique<StripeStates>();
  for (const CheckStripe& c : stripes) {
    StripeState s;
    s.health = StripeHealth::HEALTHY;
    s.ec_state.set_commit_id(c.commit_id);
    // A stripe is either dirty or ungracefully closed here, so that `closed` alone decides between
    // a live writer's stripe and an abandoned one.
    s.ec_state.set_dirty(!c.closed);
    if (c.closed) s.ec_state.set_ungracefully_closed(true);
    for (int64_t id : c.ids) s.ec_state.add_object_commit_ids(id);
    states->push_back(s);
  }
  holder->Update(&states);
  return holder;
}

// Each variant changes one stripe of a legal base state, so a refusal can be traced to a single
// rule. An exception must name the failed condition, the stripe state and the detail text.
TEST(EcCommitCheckTest, RefusesCommitsTheStateProvesIllegal) {
  // Row 0 is at id 6 everywhere but in stripe 1, which is empty and serves the cases that commit
  // to 0.
  const std::vector<CheckStripe> base = {{7, {6}}, {7, {}}, {7, {6}}, {7, {6}}, {7, {6}},
                                         {7, {6}}};
  std::vector<CheckStripe> stale_object = base;
  // The healthy stripes hold row 0 at 6, so the 5 here is stale.
  stale_object[2].ids = {5};
  std::vector<CheckStripe> outdated_newer = base;
  // Commit id 5 differs from the current 7, which makes the stripe OUTDATED; its object id 9 is
  // above the 8 to be committed.
  outdated_newer[5] = {5, {9}};
  std::vector<CheckStripe> short_parity = base;
  // Data stripe 0 now has three rows while parity stripe 4 has two, and 2 >= 3 fails.
  short_parity[0].ids = {6, 6, 6};
  short_parity[4].ids = {6, 6};
  std::vector<CheckStripe> outdated_long_data = base;
  // Three rows again, but in an OUTDATED stripe. The longest healthy data stripe still has one
  // row, which the one row of parity stripe 4 matches.
  outdated_long_data[3] = {5, {6, 6, 6}};
  std::vector<CheckStripe> newer_object = base;
  // The stripe stays healthy, but its object id breaks 9 <= 8.
  newer_object[0].ids = {9};

  struct Case {
    std::string name;
    std::vector<CheckStripe> stripes;
    int32_t ec_version;
    std::set<int32_t> commit;
    int64_t commit_id;
    bool repair;
    std::string condition;  // empty: allowed
    std::string text;
  };
  // These strings appear word for word at the start of the exception text, so rewording a
  // condition in the check means changing them too.
  const std::string kZero =
      "commit_id > 0 || (repair_overwrite && ec_state.object_commit_ids_size() == 0)";
  const std::string kParity =
      "stripe_no < num_data_stripes_ || ec_state.object_commit_ids_size() >= "
      "max_healthy_data_object_rows";
  const std::string kNewer = "ec_state.object_commit_ids(i) <= commit_id";
  const std::string kStale =
      "commit_id < current_commit_id_ || ec_state.object_commit_ids(i) == 0 || "
      "ec_state.object_commit_ids(i) == row_commit_id";
  // The last two rows reuse the stale object to show when it is accepted: a commit to 6 is below
  // the current 7, which satisfies the first part of the condition, and with ec_version 0 the
  // objects of a row aren't compared.
  const std::vector<Case> cases = {
      {"a healthy commit", base, 3, {0, 1, 2, 3, 4, 5}, 8, false, "", ""},
      {"repair to 0 of an empty stripe", base, 3, {1}, 0, true, "", ""},
      {"repair to 0 of a written stripe", base, 3, {0}, 0, true, kZero,
       "Commit to ID 0 is only allowed for repairs"},
      {"commit to 0 outside a repair", base, 3, {1}, 0, false, kZero,
       "Commit to ID 0 is only allowed for repairs"},
      {"an outdated stripe is not checked", outdated_newer, 3, {5}, 8, false, "", ""},
      {"an outdated stripe of a repair is checked", outdated_newer, 3, {5}, 8, true, kNewer,
       "Cannot commit to 8"},
      {"a parity behind the data", short_parity, 3, {4}, 8, false, kParity, "4"},
      {"an outdated data stripe does not raise the rows", outdated_long_data, 3, {4}, 8, false,
       "", ""},
      {"an object newer than the commit", newer_object, 3, {0}, 8, false, kNewer,
       "Cannot commit to 8"},
      {"a stale object committed anew", stale_object, 3, {2}, 8, false, kStale,
       "Cannot commit stripe 2 to 8: Object 0 is not up-to-date"},
      {"a stale object below the current commit id", stale_object, 3, {2}, 6, false, "", ""},
      {"no row checks without an EC version", stale_object, 0, {2}, 8, false, "", ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<EcStateHolder> holder = CheckHolder(c.stripes, c.ec_version);
    if (c.condition.empty()) {
      EXPECT_NO_THROW(holder->ValidateStripesAreCommitable(c.commit, c.commit_id, c.repair))
          << c.name;
      continue;
    }
    // The dump is taken before the call, so the texts match just when the check leaves the dumped
    // state unchanged before it throws.
    const std::string expected =
        c.condition +
        " has failed: We're sorry you hit a bug! Please contact Kelvane support and include "
        "this message: commit_file " +
        c.text + " " + holder->DebugString(true);
    try {
      holder->ValidateStripesAreCommitable(c.commit, c.commit_id, c.repair);
      ADD_FAILURE() << c.name << ": allowed";
    } catch (const KelvaneException& e) {
      EXPECT_EQ(std::string(e.what()), expected) << c.name;
    }
  }
}

// Committing ungracefully closed stripes again at the current commit id: where no healthy
// stripe holds a version of a row, the closed stripes' newest one is the row's version; a
// stripe that disagrees is left out by DropStaleRecommits, and is refused by the check.
TEST(EcCommitCheckTest, RecommitsAreCheckedAgainstTheClosedStripesWhereNoHealthyOneWitnesses) {
  // Closed at the current commit id 7 with two rows at id 6. The merge makes such stripes
  // OUTDATED, so `all_closed` has no healthy stripe to compare with.
  const CheckStripe kClosed = {7, {6, 6}, true};
  const std::vector<CheckStripe> all_closed(6, kClosed);
  std::vector<CheckStripe> one_older = all_closed;
  // Row 1 is at 5 here and at 6 in the other closed stripes. The newest wins, so stripe 2 is the
  // one that disagrees.
  one_older[2].ids = {6, 5};
  std::vector<CheckStripe> one_healthy = all_closed;
  one_healthy[2] = {7, {6}};  // too short to say anything of row 1
  std::vector<CheckStripe> healthy_older = all_closed;
  // Healthy stripes decide a row even against newer closed ones: they hold row 1 at 5, so the 6 in
  // closed stripes 0 to 2 counts as not up-to-date and all three are dropped.
  for (int32_t s = 3; s < 6; ++s) healthy_older[s] = {7, {6, 5}};
  const std::set<int32_t> kAll = {0, 1, 2, 3, 4, 5};
  const std::set<int32_t> kAllButTwo = {0, 1, 3, 4, 5};
  const std::string kStale =
      "commit_id < current_commit_id_ || ec_state.object_commit_ids(i) == 0 || "
      "ec_state.object_commit_ids(i) == row_commit_id";
  struct Case {
    std::string name;
    std::vector<CheckStripe> stripes;
    std::set<int32_t> commit;
    int64_t commit_id;
    std::vector<int32_t> dropped;  // by DropStaleRecommits of `commit`
    std::string text;              // empty: the check allows the commit of what is kept
  };
  // The last row commits to 8, above the current 7. The closed stripes then don't vouch for each
  // other, so without a healthy stripe the first object of stripe 0 is refused.
  const std::vector<Case> cases = {
      {"all six closed and agreeing", all_closed, kAll, 7, {}, ""},
      {"one closed stripe holds an older row", one_older, kAll, 7, {2},
       "Cannot commit stripe 2 to 7: Object 1 is not up-to-date"},
      {"the others without it", one_older, kAllButTwo, 7, {}, ""},
      {"a healthy stripe short of the last row", one_healthy, kAllButTwo, 7, {}, ""},
      {"healthy stripes witness their rows", healthy_older, {0, 1, 2}, 7, {0, 1, 2},
       "Cannot commit stripe 0 to 7: Object 1 is not up-to-date"},
      // Not a recommit: a new commit id needs healthy witnesses as before.
      {"a new commit id", all_closed, kAll, 8, {},
       "Cannot commit stripe 0 to 8: Object 0 is not up-to-date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<EcStateHolder> holder = CheckHolder(c.stripes, 3);
    // The cases rely on 7 being the current commit id even when all stripes are closed, so the
    // test stops if it isn't.
    ASSERT_EQ(holder->GetCurrentCommitId(), 7);
    // DropStaleRecommits removes stripes from the set it is given. It works on a copy because the
    // check further down needs the full set.
    std::set<int32_t> kept = c.commit;
    if (c.commit_id == 7) {
      EXPECT_EQ(holder->DropStaleRecommits(&kept), c.dropped);
      for (int32_t s : c.dropped) EXPECT_EQ(kept.count(s), 0u);
      // What is kept always passes.
      EXPECT_NO_THROW(holder->ValidateStripesAreCommitable(kept, 7, true));
    }
    if (c.text.empty()) {
      EXPECT_NO_THROW(holder->ValidateStripesAreCommitable(c.commit, c.commit_id, true));
      continue;
    }
    try {
      // The full set, including the stripes dropped above, must be refused at the first stripe and
      // row that disagree.
      holder->ValidateStripesAreCommitable(c.commit, c.commit_id, true);
      ADD_FAILURE() << "allowed";
    } catch (const KelvaneException& e) {
      EXPECT_EQ(std::string(e.what()),
                kStale +
                    " has failed: We're sorry you hit a bug! Please contact Kelvane support and "
                    "include this message: commit_file " +
                    c.text + " " + holder->DebugString(true));
    }
  }
}

// A 4+2 segment has stripes 0 to 5, so 6 and -1 are the nearest numbers on either side. The state
// itself would allow a commit to 8, which leaves the stripe number as the cause.
TEST(EcCommitCheckTest, StripeOutsideTheSegmentIsRefused) {
  std::unique_ptr<EcStateHolder> holder =
      CheckHolder({{7, {6}}, {7, {6}}, {7, {6}}, {7, {6}}, {7, {6}}, {7, {6}}}, 3);
  EXPECT_THROW(holder->ValidateStripesAreCommitable({6}, 8, false), PosixErrorException);
  EXPECT_THROW(holder->ValidateStripesAreCommitable({-1}, 8, false), PosixErrorException);
}

}  // namespace ec_state_holder_commit_check_test
}  // namespace kelvane
