// Row-level plans of the stripe state: which version of a row survives an interrupted
// write, which stripes must be rewritten to it, and which outdated stripes need catching up.
#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "base/kelvane_exception.h"
#include "ec/ec_state_holder.h"
#include "util/logging.h"

namespace kelvane {

namespace {

bool EcPlanIsHealthy(const StripeState& s) { return s.health == StripeHealth::HEALTHY; }
bool EcPlanIsKnown(const StripeState& s) { return s.health != StripeHealth::UNKNOWN; }

// Yields 0 both for a row outside the stripe's recorded ids and for a recorded 0, so callers read
// 0 as "no version known". With ids for rows 0 to 2, row 3 gives 0 instead of reading past the
// end.
int64_t EcPlanObjectCommitId(const StripeState& s, int64_t row) {
  if (row < 0 || s.ec_state.object_commit_ids_size() <= row) return 0;
  return s.ec_state.object_commit_ids(static_cast<int>(row));
}

}  // namespace

// Takes OUTDATED stripes into account too, since the filter drops only UNKNOWN ones;
// NeedsInPlaceUpdates and GetCatchUpRepairPlan look at HEALTHY stripes alone.
int64_t EcStateHolder::GetMaxObjectCommitIdForRestore(int64_t row) {
  MutexLock lock(&mutex_);
  return GetMaxObjectCommitIdUnmutexed(row, EcPlanIsKnown);
}

bool EcStateHolder::NeedsInPlaceUpdates(int64_t row) {
  MutexLock lock(&mutex_);
  const int64_t row_max = GetMaxObjectCommitIdUnmutexed(row, EcPlanIsHealthy);
  // With a row maximum of 7, a current commit id of 7 answers true at once, while 6 leaves the
  // answer to the set of rows written under the current id. A maximum of 0 also falls through to
  // that set.
  if (row_max > 0 && current_commit_id_ >= row_max) return true;
  return rows_written_on_current_commit_id_.contains(row);
}

bool EcStateHolder::NeedsCatchUp() {
  MutexLock lock(&mutex_);
  // Has to come before the walk, which dereferences stripe_states_.
  AssertInitializedUnmutexed();
  return std::any_of(stripe_states_->begin(), stripe_states_->end(), [](const StripeState& s) {
    return s.health == StripeHealth::OUTDATED;
  });
}

std::map<int64_t, RowRestorePlan> EcStateHolder::GetRestorePlan(int64_t length) {
  std::map<int64_t, RowRestorePlan> plan;
  if (length < 1) return plan;
  const int64_t rows = GetNumCodingRowsForSize(length);
  KCHECK_AS(rows > 0, "coding_rows_to_repair > 0") << file_name_;
  const int32_t k = num_data_stripes_;
  const int32_t total = num_data_stripes_ + num_code_stripes_;

  MutexLock lock(&mutex_);
  if (!initialized_ || stripe_states_ == nullptr) ThrowNotInitialized();
  // The count of unknown stripes is the same for every row: checked once, before the first.
  if (GetNumUnknownStripesUnmutexed() > num_code_stripes_) {
    throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           "File " + file_name_ +
                               " cannot be restored as too many stripes are unavailable.");
  }

  std::vector<int32_t> taking_part;
  std::vector<int32_t> up_to_date;
  taking_part.reserve(total);
  up_to_date.reserve(total);
  for (int64_t row = 0; row < rows; ++row) {
    // Only the last row may be short. With k = 4, two code stripes and d = 2, stripes 0, 1, 4 and
    // 5 take part, and the unused data stripes 2 and 3 stay out of the plan.
    const int32_t d = row == rows - 1 ? GetNumDataStripesInLastRow(length) : k;
    taking_part.clear();
    for (int32_t s = 0; s < d; ++s) taking_part.push_back(s);
    for (int32_t s = k; s < total; ++s) taking_part.push_back(s);

    RowRestorePlan entry;
    up_to_date.clear();
    for (int32_t s : taking_part) {
      if (IsStripeUpToDateUnmutexed(s)) {
        up_to_date.push_back(s);
      } else {
        entry.stripes_to_repair.insert(s);
      }
    }
    // With no up-to-date stripe there is no version to pick, so the entry lists every stripe
    // taking part and keeps the default object commit id.
    if (up_to_date.empty()) {
      plan.emplace(row, std::move(entry));
      continue;
    }

    // Versions of the row among the up-to-date stripes; the last version to reach k copies
    // is the one that a completed write left behind.
    int64_t newest = 0;
    // -1 stands for "no version reached k copies". 0 cannot serve for that, because k stripes
    // without an id count as k copies of version 0.
    int64_t chosen = -1;
    std::map<int64_t, int32_t> copies;
    for (int32_t s : up_to_date) {
      const int64_t id = EcPlanObjectCommitId((*stripe_states_)[s], row);
      newest = std::max(newest, id);
      if (++copies[id] >= k) chosen = id;
    }
    auto repair_all_but = [&](int64_t keep) {
      for (int32_t s : up_to_date) {
        if (EcPlanObjectCommitId((*stripe_states_)[s], row) != keep) {
          entry.stripes_to_repair.insert(s);
        }
      }
    };
    // With k = 3 and ids 7, 7, 7, 6, 6, version 7 is both complete and newest, so stripes 3 and 4
    // are repaired to it. If nothing is left to repair, the row gets no entry.
    if (chosen == newest) {
      repair_all_but(newest);
      if (entry.stripes_to_repair.empty()) continue;
      entry.object_commit_id = newest;
    } else if (chosen >= 0) {
      // An older version is complete and the newest is not: roll the row back.
      repair_all_but(chosen);
      // With k = 3 and ids 8, 7, 7, 7, 8, version 8 has only two copies and 7 has three, so
      // stripes 0 and 4 go back to 7.
      entry.object_commit_id = chosen;
    } else {
      if (static_cast<int32_t>(up_to_date.size()) > k) repair_all_but(newest);
      entry.object_commit_id = newest;
    }
    plan.emplace(row, std::move(entry));
  }
  return plan;
}

std::map<int64_t, std::vector<int32_t>> EcStateHolder::GetCatchUpRepairPlan(int64_t length) {
  std::map<int64_t, std::vector<int32_t>> plan;
  const int64_t rows = GetNumCodingRowsForSize(length);
  MutexLock lock(&mutex_);
  for (int64_t row = 0; row < rows; ++row) {
    const int64_t row_max = GetMaxObjectCommitIdUnmutexed(row, EcPlanIsHealthy);
    if (row_max == 0) continue;
    std::vector<int32_t> stripes;
    for (size_t s = 0; s < stripe_states_->size(); ++s) {
      const StripeState& state = (*stripe_states_)[s];
      // Compares the stripe's overall commit id with the row's newest version. A stripe left at 5
      // missed a row written at 7, but not one last written at 4.
      if (state.health == StripeHealth::OUTDATED && state.ec_state.commit_id() < row_max) {
        stripes.push_back(static_cast<int32_t>(s));
      }
    }
    if (!stripes.empty()) plan.emplace(row, std::move(stripes));
  }
  return plan;
}

std::vector<int64_t> EcStateHolder::GetRowsWithMissingDataObjectCommitIds(int64_t length) {
  std::vector<int64_t> result;
  const int64_t rows = GetNumCodingRowsForSize(length);
  for (int64_t row = 0; row < rows; ++row) {
    // A row without any known version is skipped, as there a missing id on a data stripe tells
    // nothing.
    if (GetMaxObjectCommitIdForRow(row) == 0) continue;
    const int32_t d = row == rows - 1 ? GetNumDataStripesInLastRow(length) : num_data_stripes_;
    for (int32_t s = 0; s < d; ++s) {
      if (IsStripeHealthyOrUnused(s) && GetObjectCommitId(s, row) == 0) result.push_back(row);
    }
  }
  return result;
}

}  // namespace kelvane
