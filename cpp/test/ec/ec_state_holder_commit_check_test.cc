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

constexpr int64_t kCheckObject = 4096;
constexpr int64_t kCheckRows = 10;

struct CheckStripe {
  int64_t commit_id;
  std::vector<int64_t> ids;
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
    s.ec_state.set_dirty(true);
    for (int64_t id : c.ids) s.ec_state.add_object_commit_ids(id);
    states->push_back(s);
  }
  holder->Update(&states);
  return holder;
}

TEST(EcCommitCheckTest, RefusesCommitsTheStateProvesIllegal) {
  const std::vector<CheckStripe> base = {{7, {6}}, {7, {}}, {7, {6}}, {7, {6}}, {7, {6}},
                                         {7, {6}}};
  std::vector<CheckStripe> stale_object = base;
  stale_object[2].ids = {5};
  std::vector<CheckStripe> outdated_newer = base;
  outdated_newer[5] = {5, {9}};
  std::vector<CheckStripe> short_parity = base;
  short_parity[0].ids = {6, 6, 6};
  short_parity[4].ids = {6, 6};
  std::vector<CheckStripe> outdated_long_data = base;
  outdated_long_data[3] = {5, {6, 6, 6}};
  std::vector<CheckStripe> newer_object = base;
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
  const std::string kZero =
      "commit_id > 0 || (repair_overwrite && ec_state.object_commit_ids_size() == 0)";
  const std::string kParity =
      "stripe_no < num_data_stripes_ || ec_state.object_commit_ids_size() >= "
      "max_healthy_data_object_rows";
  const std::string kNewer = "ec_state.object_commit_ids(i) <= commit_id";
  const std::string kStale =
      "commit_id < current_commit_id_ || ec_state.object_commit_ids(i) == 0 || "
      "ec_state.object_commit_ids(i) == row_commit_id";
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

TEST(EcCommitCheckTest, StripeOutsideTheSegmentIsRefused) {
  std::unique_ptr<EcStateHolder> holder =
      CheckHolder({{7, {6}}, {7, {6}}, {7, {6}}, {7, {6}}, {7, {6}}, {7, {6}}}, 3);
  EXPECT_THROW(holder->ValidateStripesAreCommitable({6}, 8, false), PosixErrorException);
  EXPECT_THROW(holder->ValidateStripesAreCommitable({-1}, 8, false), PosixErrorException);
}

}  // namespace ec_state_holder_commit_check_test
}  // namespace kelvane
