// The check before a commit: the client's own record of the stripes must allow committing
// the requested commit id; a refusal means the bookkeeping disagrees with the devices.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "ec/ec_state_holder.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Decides whether a set of stripes may be committed to a given id, without changing any state.
// ValidateStripesAreCommitable first derives the expected version of each row from the stripes
// that are up to date, then compares every row of the requested stripes with it. The first
// mismatch is logged and thrown as a KelvaneException carrying a full state dump. It takes mutex_
// itself, while the row version helper expects it to be held.
std::string EcCommitSupportMessage(const std::string& name, const std::string& text,
                                   const std::string& dump) {
  return "We're sorry you hit a bug! Please contact Kelvane support and include this message: " +
         name + " " + text + " " + dump;
}

}  // namespace

// A row's version is the highest id found for it among healthy stripes at the current commit id.
// Lists {5, 7} and {5, 6, 3} give {5, 7, 3}.
std::vector<int64_t> EcStateHolder::RowVersionsForCommitUnmutexed(
    const std::set<int32_t>& stripes, bool recommit) const {
  auto raise = [](const osd::EcState& state, std::vector<int64_t>* rows) {
    const size_t n = static_cast<size_t>(state.object_commit_ids_size());
    if (rows->size() < n) rows->resize(n, 0);
    for (size_t i = 0; i < n; ++i) {
      (*rows)[i] = std::max((*rows)[i], state.object_commit_ids(static_cast<int>(i)));
    }
  };
  std::vector<int64_t> versions;
  for (const StripeState& s : *stripe_states_) {
    // ReflectWrite raises object ids but leaves the stripe's commit id alone, so rows written
    // since the last commit count here too. Stripes at another commit id have no say.
    if (s.health == StripeHealth::HEALTHY && s.ec_state.commit_id() == current_commit_id_) {
      raise(s.ec_state, &versions);
    }
  }
  if (!recommit) return versions;
  std::vector<int64_t> closed;
  for (int32_t stripe : stripes) {
    const osd::EcState& state = (*stripe_states_)[static_cast<size_t>(stripe)].ec_state;
    // For a repeated commit, clean stripes left ungracefully closed at the current id are
    // consulted as well, whatever their health.
    if (state.ungracefully_closed() && !state.dirty() && state.has_commit_id() &&
        state.commit_id() == current_commit_id_) {
      raise(state, &closed);
    }
  }
  if (versions.size() < closed.size()) versions.resize(closed.size(), 0);
  for (size_t i = 0; i < closed.size(); ++i) {
    // These ids only fill gaps and never override a healthy stripe: versions {5, 0} with closed
    // {6, 4} become {5, 4}.
    if (versions[i] == 0) versions[i] = closed[i];
  }
  return versions;
}

void EcStateHolder::ValidateStripesAreCommitable(const std::set<int32_t>& stripes,
                                                 int64_t commit_id, bool repair_overwrite) {
  MutexLock lock(&mutex_);
  // Always throws, so the code after a call to it does not run.
  auto fail = [&](const char* condition, const std::string& text) {
    const std::string support =
        EcCommitSupportMessage(file_name_, text, DebugStringUnmutexed(true));
    KLOG_ERROR << "Throwing as " << condition << " has failed: " << support;
    throw KelvaneException(std::string(condition) + " has failed: " + support);
  };
  // The loops below index the stripe states directly, so the numbers must be checked first.
  for (int32_t stripe : stripes) CheckStripe(stripe);
  if (!initialized_ || stripe_states_ == nullptr) ThrowNotInitialized();

  int max_healthy_data_object_rows = 0;
  for (int32_t s = 0; s < num_data_stripes_; ++s) {
    const StripeState& state = (*stripe_states_)[s];
    if (state.health != StripeHealth::HEALTHY) continue;
    max_healthy_data_object_rows =
        std::max(max_healthy_data_object_rows, state.ec_state.object_commit_ids_size());
  }
  // Each row's version, computed once for all checked stripes.
  std::vector<int64_t> row_commit_ids;
  if (ec_version_ > 0) {
    // Closed stripes may supply versions only when a repair commits again to the id that is
    // already current.
    row_commit_ids = RowVersionsForCommitUnmutexed(
        stripes, repair_overwrite && commit_id == current_commit_id_);
  }

  for (int32_t stripe_no : stripes) {
    const StripeState& state = (*stripe_states_)[stripe_no];
    const osd::EcState& ec_state = state.ec_state;
    // An id of 0 or below passes only for a repair of a stripe that lists no objects.
    if (commit_id <= 0) {
      if (!(repair_overwrite && ec_state.object_commit_ids_size() == 0)) {
        fail("commit_id > 0 || (repair_overwrite && ec_state.object_commit_ids_size() == 0)",
             "Commit to ID 0 is only allowed for repairs");
      }
    } else if (!repair_overwrite && state.health != StripeHealth::UNUSED &&
               state.health != StripeHealth::HEALTHY) {
      // An ordinary commit passes over stripes that are neither healthy nor unused; a repair
      // checks those too.
      continue;
    }
    // Parity must cover every row of the longest healthy data stripe: 2 parity rows against 3 data
    // rows are refused.
    if (stripe_no >= num_data_stripes_ &&
        ec_state.object_commit_ids_size() < max_healthy_data_object_rows) {
      fail("stripe_no < num_data_stripes_ || ec_state.object_commit_ids_size() >= "
           "max_healthy_data_object_rows",
           std::to_string(stripe_no));
    }
    if (ec_version_ <= 0) continue;
    for (int i = 0; i < ec_state.object_commit_ids_size(); ++i) {
      const int64_t id = ec_state.object_commit_ids(i);
      if (id > commit_id) {
        fail("ec_state.object_commit_ids(i) <= commit_id",
             "Cannot commit to " + std::to_string(commit_id));
      }
      // A row beyond the version list counts as version 0, so a nonzero id there is a mismatch.
      const int64_t row_commit_id =
          i < static_cast<int>(row_commit_ids.size()) ? row_commit_ids[i] : 0;
      // With row version 7 and current commit id 7, a stripe holding id 5 cannot be committed to
      // 8. An id of 0 passes as unrecorded, and committing below the current id skips this
      // comparison.
      if (id != 0 && id != row_commit_id && commit_id >= current_commit_id_) {
        fail("commit_id < current_commit_id_ || ec_state.object_commit_ids(i) == 0 || "
             "ec_state.object_commit_ids(i) == row_commit_id",
             "Cannot commit stripe " + std::to_string(stripe_no) + " to " +
                 std::to_string(commit_id) + ": Object " + std::to_string(i) +
                 " is not up-to-date");
      }
    }
  }
}

}  // namespace kelvane
