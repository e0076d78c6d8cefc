// Writes, commits, truncates and operation results reported to the stripe state.
#include <algorithm>
#include <cerrno>
#include <string>

#include "base/kelvane_exception.h"
#include "ec/ec_state_holder.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Keeps each stripe's list of object commit ids, its health and its dirty flag in step with
// writes, truncates, commits and operation results. A position in such a list is the object's row
// within the stripe, and 0 stands for a row with no recorded id. Public methods take mutex_ and
// pass the work to Unmutexed helpers, which expect it to be held already. Writes and truncates
// make a stripe dirty; ReflectCommit clears that flag and moves current_commit_id_ forward to the
// highest stripe commit id.
bool EcIsHealthyOrUnusedState(const StripeState& s) {
  return s.health == StripeHealth::UNUSED || s.health == StripeHealth::HEALTHY;
}

}  // namespace

// The health test and the read happen under one lock, so the id belongs to the state that was
// tested. On false the output is left untouched. True with 0 means the row lies outside the
// stripe's list.
bool EcStateHolder::GetReadableObjectCommitId(int32_t stripe, int64_t object_no,
                                              int64_t* object_commit_id) {
  MutexLock lock(&mutex_);
  if (!IsStripeHealthyOrUnusedUnmutexed(stripe)) return false;
  const osd::EcState& s = StateUnmutexed(stripe).ec_state;
  *object_commit_id = object_no < 0 || object_no >= s.object_commit_ids_size()
                          ? 0
                          : s.object_commit_ids(static_cast<int>(object_no));
  return true;
}

// Unlike GetReadableObjectCommitId this ignores health, so the id may come from an outdated or
// lost stripe. A row outside the list gives 0.
int64_t EcStateHolder::GetObjectCommitId(int32_t stripe, int64_t object_no) {
  MutexLock lock(&mutex_);
  const osd::EcState& s = StateUnmutexed(stripe).ec_state;
  if (object_no < 0 || object_no >= s.object_commit_ids_size()) return 0;
  return s.object_commit_ids(static_cast<int>(object_no));
}

// Copies the list while the lock is held, so later writes do not alter what the caller got.
std::vector<int64_t> EcStateHolder::GetObjectCommitIdsForStripe(int32_t stripe) {
  MutexLock lock(&mutex_);
  const osd::EcState& s = StateUnmutexed(stripe).ec_state;
  return {s.object_commit_ids().begin(), s.object_commit_ids().end()};
}

int32_t EcStateHolder::GetNumObjectCommitIdsForStripe(int32_t stripe) {
  MutexLock lock(&mutex_);
  return StateUnmutexed(stripe).ec_state.object_commit_ids_size();
}

// The result has one entry per stripe, at the stripe's own number. Stripes that are neither
// healthy nor outdated, or have no commit id, give 0 instead of being left out, which would shift
// the later positions.
std::vector<int64_t> EcStateHolder::GetStripeCommitIds() {
  MutexLock lock(&mutex_);
  AssertInitializedUnmutexed();
  std::vector<int64_t> out;
  for (const StripeState& s : *stripe_states_) {
    const bool counted = s.ec_state.has_commit_id() && (s.health == StripeHealth::HEALTHY ||
                                                        s.health == StripeHealth::OUTDATED);
    out.push_back(counted ? s.ec_state.commit_id() : 0);
  }
  return out;
}

int64_t EcStateHolder::GetCommitIdToWriteBack(int64_t row) {
  MutexLock lock(&mutex_);
  const int64_t row_max = GetMaxObjectCommitIdUnmutexed(
      row, [](const StripeState& s) { return s.health == StripeHealth::HEALTHY; });
  // The new id must lie above both the row's highest healthy id and the current commit id. With
  // current_commit_id_ 7, a row_max of 9 gives 10 and a row_max of 3 gives 8. The id is not
  // recorded here; that happens when ReflectWrite reports the write.
  return std::max(row_max, current_commit_id_) + 1;
}

// Looks at data stripes only and skips those that are not healthy, since their lists may be
// behind. Gives 0 while there are no stripe states.
int32_t EcStateHolder::GetMaxHealthyDataObjectRows() {
  MutexLock lock(&mutex_);
  int32_t rows = 0;
  if (stripe_states_ == nullptr) return 0;
  for (int32_t i = 0; i < num_data_stripes_; ++i) {
    const StripeState& s = (*stripe_states_)[i];
    if (s.health == StripeHealth::HEALTHY) rows = std::max(rows, s.ec_state.object_commit_ids_size());
  }
  return rows;
}

bool EcStateHolder::HasDirtyStripe() {
  MutexLock lock(&mutex_);
  if (!initialized_ || stripe_states_ == nullptr) return false;
  return std::any_of(stripe_states_->begin(), stripe_states_->end(),
                     [](const StripeState& s) { return s.ec_state.dirty(); });
}

void EcStateHolder::SetObjectCommitIdUnmutexed(int32_t stripe, int64_t object_no, int64_t value) {
  // The row is cast to int for the protobuf list below, so it has to fit in 31 bits.
  KCHECK(object_no >= 0 && object_no < (int64_t{1} << 31)) << file_name_ << " " << object_no;
  osd::EcState& s = StateUnmutexed(stripe).ec_state;
  if (object_no < s.object_commit_ids_size()) {
    s.set_object_commit_ids(static_cast<int>(object_no), value);
    return;
  }
  while (s.object_commit_ids_size() < object_no) s.add_object_commit_ids(0);
  // By now the list is exactly object_no long, so the append lands on the right row. With 2
  // entries and object_no 4, rows 2 and 3 were filled with 0 and the value becomes row 4.
  s.add_object_commit_ids(value);
}

void EcStateHolder::ReflectWrite(int32_t stripe, int64_t object_no, int64_t object_commit_id) {
  MutexLock lock(&mutex_);
  SetObjectCommitIdUnmutexed(stripe, object_no, object_commit_id);
  // Only an id above the current commit id asks for a commit. Rewriting a row with id 7 while
  // current_commit_id_ is 7 leaves needs_commit_ as it was, though the stripe still becomes dirty.
  const bool above = current_commit_id_ < object_commit_id;
  if (above) needs_commit_.store(true);
  highest_object_commit_id_ = std::max(highest_object_commit_id_, object_commit_id);
  StripeState& s = (*stripe_states_)[stripe];
  const bool was_dirty = s.ec_state.dirty();
  if (!was_dirty) s.ec_state.set_dirty(true);
  // Only an unused stripe turns healthy through a write. An outdated or lost one keeps its health,
  // because one written row does not bring its other rows up to date.
  const bool was_unused = s.health == StripeHealth::UNUSED;
  if (was_unused) s.health = StripeHealth::HEALTHY;
  // Further writes to a stripe that is already dirty and in use skip the short state update.
  if (!was_dirty || was_unused) LogShortState();
}

void EcStateHolder::ReflectCommit(int64_t new_commit_id,
                                  const std::unordered_set<int32_t>& committed,
                                  bool all_objects_restored) {
  MutexLock lock(&mutex_);
  // All numbers are checked before the first stripe is changed, so a rejected number cannot leave
  // a half-applied commit.
  for (int32_t stripe : committed) CheckStripe(stripe);
  for (int32_t stripe : committed) {
    StripeState& s = StateUnmutexed(stripe);
    s.health = StripeHealth::HEALTHY;
    s.ec_state.set_commit_id(new_commit_id);
    s.ec_state.set_dirty(false);
    // The mark stays unless all objects were restored, because RowVersionsForCommitUnmutexed still
    // relies on it during a repeated commit.
    if (all_objects_restored) s.ec_state.set_ungracefully_closed(false);
  }
  // The maximum runs over all stripes, not just the committed ones. If new_commit_id is 8 but
  // another stripe already stands at 9, the current commit id becomes 9.
  int64_t max_stripe_commit_id = 0;
  for (const StripeState& s : *stripe_states_) {
    max_stripe_commit_id = std::max(max_stripe_commit_id, s.ec_state.commit_id());
  }
  // The current commit id must never go down: with current_commit_id_ 8 and no stripe above 7 the
  // check below fails. The list of stripe numbers is built only for that failure message.
  if (max_stripe_commit_id < current_commit_id_) {
    std::string stripes;
    for (int32_t stripe : committed) {
      if (!stripes.empty()) stripes += ',';
      stripes += std::to_string(stripe);
    }
    KCHECK(max_stripe_commit_id >= current_commit_id_)
        << file_name_ << " new_commit_id: " << new_commit_id << " committed_stripes: " << stripes
        << " " << DebugStringUnmutexed(false);
  }
  current_commit_id_ = max_stripe_commit_id;
  needs_commit_.store(false);
  rows_written_on_current_commit_id_.clear();
  const bool no_ids = std::none_of(stripe_states_->begin(), stripe_states_->end(),
                                   [](const StripeState& s) {
                                     return s.ec_state.object_commit_ids_size() > 0;
                                   });
  // ec_version_ above 0 switches on the row checks in ValidateStripesAreCommitable. With no object
  // ids on any stripe, there is no earlier row that could conflict with them.
  if (no_ids) ec_version_ = 1;
  LogShortState();
}

void EcStateHolder::ReflectStripeTruncateUnmutexed(int32_t stripe, int64_t new_stripe_size,
                                                   int64_t object_commit_id) {
  osd::EcState& s = StateUnmutexed(stripe).ec_state;
  // Rounds up to whole objects. With object_size_ 100, sizes 1 and 100 give 1 row and 101 gives 2.
  // Size 0 needs its own case, because (0 - 1) / 100 + 1 would give 1.
  const int64_t rows = new_stripe_size <= 0 ? 0 : (new_stripe_size - 1) / object_size_ + 1;
  KCHECK(rows < (int64_t{1} << 31)) << file_name_ << " " << new_stripe_size;
  // Truncate may only shrink a protobuf list, hence the test. A list that is too short is instead
  // padded with 0, so the stripe can also grow here.
  if (s.object_commit_ids_size() > rows) {
    s.mutable_object_commit_ids()->Truncate(static_cast<int>(rows));
  }
  while (s.object_commit_ids_size() < rows) s.add_object_commit_ids(0);
  s.set_dirty(true);
  // The last remaining row takes the new id, since its object may have been cut. With no rows left
  // there is nothing to stamp, but the stripe is dirty all the same.
  if (rows > 0) SetObjectCommitIdUnmutexed(stripe, rows - 1, object_commit_id);
}

void EcStateHolder::ReflectStripeTruncate(int32_t stripe, int64_t new_stripe_size,
                                          int64_t object_commit_id) {
  MutexLock lock(&mutex_);
  ReflectStripeTruncateUnmutexed(stripe, new_stripe_size, object_commit_id);
}

// new_stripe_sizes is indexed by stripe number and must cover every data and parity stripe, even
// those not listed in stripes, because the parity comparison reads sizes of unlisted stripes too.
void EcStateHolder::ReflectTruncate(int64_t object_commit_id,
                                    const std::vector<int64_t>& new_stripe_sizes,
                                    const std::vector<int32_t>& stripes) {
  KCHECK_AS(new_stripe_sizes.size() == static_cast<size_t>(num_data_stripes_ + num_code_stripes_),
            "new_stripe_sizes.size() == num_data_stripes_ + num_code_stripes_")
      << file_name_;
  MutexLock lock(&mutex_);
  for (int32_t stripe : stripes) CheckStripe(stripe);
  for (int32_t stripe : stripes) {
    StripeState& s = StateUnmutexed(stripe);
    // A stripe cut to size 0 has no old content left that could be outdated, so it becomes healthy
    // whatever it was before. With any other size, only an unused stripe changes health.
    if (s.health == StripeHealth::UNUSED || new_stripe_sizes[stripe] == 0) {
      s.health = StripeHealth::HEALTHY;
    }
    ReflectStripeTruncateUnmutexed(stripe, new_stripe_sizes[stripe], object_commit_id);
  }
  highest_object_commit_id_ = std::max(highest_object_commit_id_, object_commit_id);
  if (stripes.size() > 1) {
    // Every healthy parity stripe must cover as many objects as the longest healthy data
    // stripe. The lists rest on what the devices sent: a short parity stripe is outdated,
    // not a reason to end the process.
    int64_t max_object_commit_ids = 0;
    for (int32_t i = 0; i < num_data_stripes_ + num_code_stripes_; ++i) {
      StripeState& s = (*stripe_states_)[i];
      // The list of an unhealthy stripe may be behind, so its row count is derived from the
      // requested size instead, rounded up as in ReflectStripeTruncateUnmutexed.
      if (!EcIsHealthyOrUnusedState(s)) {
        const int64_t size = new_stripe_sizes[i];
        const int64_t objects = size <= 0 ? 0 : (size - 1) / object_size_ + 1;
        max_object_commit_ids = std::max(max_object_commit_ids, objects);
      } else if (i < num_data_stripes_) {
        max_object_commit_ids =
            std::max<int64_t>(max_object_commit_ids, s.ec_state.object_commit_ids_size());
      } else if (max_object_commit_ids != 0 &&
                 s.ec_state.object_commit_ids_size() != max_object_commit_ids) {
        KLOG_ERROR << "Parity stripe " << i << " of " << file_name_ << " covers "
                   << s.ec_state.object_commit_ids_size() << " objects, the longest data stripe "
                   << max_object_commit_ids
                   << ". Considering it outdated. Run EC consistency check on file. "
                   << DebugStringUnmutexed(true);
        // The test is for inequality, so a longer parity list ends up here as well. With 3 rows on
        // the longest data stripe, a parity stripe with 2 is marked outdated. A maximum of 0 skips
        // the comparison.
        s.health = StripeHealth::OUTDATED;
      }
    }
  }
  LogShortState();
}

// Has three outcomes. With required 4, a count of 2 plus 1 stripe to mark outdated throws; 3 plus
// 1 returns false and marks nothing; a count of 4 applies both kinds of marks and returns true.
// The count is taken before any marking, so the marks do not influence it.
bool EcStateHolder::ReflectOperationResult(const std::vector<int32_t>& successful,
                                           const std::vector<int32_t>& mark_outdated,
                                           const std::vector<int32_t>& mark_lost,
                                           int32_t required, bool outdated_counts) {
  MutexLock lock(&mutex_);
  for (int32_t stripe : successful) CheckStripe(stripe);
  for (int32_t stripe : mark_outdated) CheckStripe(stripe);
  for (int32_t stripe : mark_lost) CheckStripe(stripe);
  int32_t count = 0;
  for (int32_t stripe : successful) {
    const StripeState& s = StateUnmutexed(stripe);
    if (EcIsHealthyOrUnusedState(s) || (outdated_counts && s.health == StripeHealth::OUTDATED)) {
      ++count;
    }
  }
  const int32_t outdated = static_cast<int32_t>(mark_outdated.size());
  if (count + outdated < required) {
    KLOG_ERROR << "XXXX required " << required << " successful_healty_stripes: " << count
               << " mark_outdated: " << outdated;
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
                           "Operation cannot succeed, too many stripes lost " +
                               ShortDebugStringUnmutexed());
  }
  // Enough stripes exist only if those in mark_outdated are included, so they must not be marked
  // yet. The caller learns from false that the state is unchanged.
  if (count < required) return false;
  for (int32_t stripe : mark_outdated) MarkOutdatedUnmutexed(stripe);
  for (int32_t stripe : mark_lost) MarkLostUnmutexed(stripe);
  return true;
}

}  // namespace kelvane
