/*
 * Holds one client's view of how healthy each stripe of a segment is, and derives from it whether
 * the segment can be read, written, restored or rebuilt. Reported states come in through Update,
 * which sanitises them, merges them into the held ones and moves current_commit_id_ forward;
 * failures seen between updates come in through the Mark methods. mutex_ guards this view, and
 * methods ending in Unmutexed expect the caller to hold it. A first Update has to supply the
 * states before single stripes can be queried.
 */
#include "ec/ec_state_holder.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/kelvane_exception.h"
#include "ec/ec_options.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// UNUSED is what the merge gives a healthy stripe without objects while the highest commit id is
// 0. It lacks no content, so it counts as usable for reads and writes.
bool EcIsHealthyOrUnused(const StripeState& s) {
  return s.health == StripeHealth::UNUSED || s.health == StripeHealth::HEALTHY;
}
// Available says nothing about content: an OUTDATED stripe is available here and also unusable by
// the next predicate.
bool EcIsAvailable(const StripeState& s) {
  return s.health != StripeHealth::UNKNOWN && s.health != StripeHealth::LOST;
}
bool EcIsUnusable(const StripeState& s) {
  return s.health == StripeHealth::UNKNOWN || s.health == StripeHealth::OUTDATED ||
         s.health == StripeHealth::LOST;
}
// Gives 0 for a stripe without objects, the same value that marks a row without an object.
int64_t EcMaxObjectCommitId(const osd::EcState& state) {
  int64_t max_id = 0;
  for (int64_t id : state.object_commit_ids()) max_id = std::max(max_id, id);
  return max_id;
}
// Commit id, dirty flag, marked present.
void EcSetCommitId(osd::EcState* state, int64_t commit_id, bool dirty) {
  state->set_commit_id(commit_id);
  state->set_dirty(dirty);
}

}  // namespace

// Keeps the object commit ids, so the rows the stripe holds remain known; the variant below
// forgets them too.
void StripeState::ResetToOutdated() {
  health = StripeHealth::OUTDATED;
  EcSetCommitId(&ec_state, 0, false);
}

void StripeState::ResetToOutdatedWithoutObjects() {
  ResetToOutdated();
  ec_state.clear_object_commit_ids();
}

// Versions 1 and 2 both map to 1, and from there the result is one lower: 3 gives 2, 4 gives 3.
// Zero and negative input give 0.
int32_t ToEcVersion(int32_t v) {
  if (v <= 0) return 0;
  if (v == 1) return 1;
  return v - 1;
}

EcStateHolder::EcStateHolder(std::string file_name, int32_t segment_no, int64_t segment_size,
                             int32_t num_data_stripes, int32_t num_code_stripes,
                             int32_t block_size, int64_t object_size,
                             int32_t required_code_stripe_writes, int64_t num_coding_rows,
                             bool block_level_striping, int32_t ec_version,
                             std::shared_ptr<OpenFileInfo> open_file_info)
    : file_name_(std::move(file_name)),
      segment_no_(segment_no),
      segment_size_(segment_size),
      num_data_stripes_(num_data_stripes),
      num_code_stripes_(num_code_stripes),
      block_size_(block_size),
      object_size_(object_size),
      required_code_stripe_writes_(required_code_stripe_writes),
      num_coding_rows_(num_coding_rows),
      block_level_striping_(block_level_striping),
      open_file_info_(std::move(open_file_info)),
      ec_version_(ec_version) {
  // CanTolerateUnhealthyStripes subtracts one from the other and relies on the result not being
  // negative.
  KCHECK(required_code_stripe_writes_ <= num_code_stripes_) << file_name_;
  KCHECK(num_data_stripes_ > 0 && num_code_stripes_ >= 0 && object_size_ > 0 && block_size_ > 0)
      << file_name_;
}

EcStateHolder::~EcStateHolder() = default;

// A bad index is answered with EINVAL instead of a failed check. With 3 data and 1 code stripe, 0
// to 3 are valid.
void EcStateHolder::CheckStripe(int32_t stripe) const {
  const int32_t n = num_data_stripes_ + num_code_stripes_;
  if (stripe < 0 || stripe >= n) {
    throw PosixErrorException(EINVAL, "Stripe " + std::to_string(stripe) + " of " + file_name_ +
                                          " is out of range for " + std::to_string(n) +
                                          " stripes (k + m)");
  }
}

// Both parts are needed: Reset drops the states but leaves initialized_ set.
void EcStateHolder::AssertInitializedUnmutexed() const {
  KCHECK_AS(initialized_ && stripe_states_ != nullptr, "initialized_") << file_name_;
}

// The reference points into the held vector, so it may be used only while mutex_ is held; a later
// Reset or Update can free what it refers to.
StripeState& EcStateHolder::StateUnmutexed(int32_t stripe) {
  CheckStripe(stripe);
  AssertInitializedUnmutexed();
  return (*stripe_states_)[stripe];
}

void EcStateHolder::ThrowNotInitialized() const {
  const std::string text = "State holder for " + file_name_ + " not initialized.";
  KLOG_ERROR << "Throwing as initialized_ has failed: " << text;
  throw KelvaneException("initialized_ has failed: " + text);
}

// The next Update finds no states and takes the reported ones over whole, as on first use.
// disabled_stripes_ is kept, so stripes disabled earlier are put back to outdated after that
// Update.
void EcStateHolder::Reset() {
  MutexLock lock(&mutex_);
  stripe_states_.reset();
  current_commit_id_ = 0;
  needs_commit_.store(false);
  PublishReadableUnmutexed();
}

// Stores the read decision in an atomic that can be looked at without mutex_. It tests for missing
// states itself, because CanReadUnmutexed would fail its check after a Reset, when the answer has
// to be false.
void EcStateHolder::PublishReadableUnmutexed() {
  const bool readable = initialized_ && stripe_states_ != nullptr &&
                        CountHealthyOrUninitializedStripesUnmutexed() >= num_data_stripes_;
  readable_.store(readable, std::memory_order_release);
}

bool EcStateHolder::IsInitialized() {
  MutexLock lock(&mutex_);
  return initialized_;
}
int64_t EcStateHolder::GetCurrentCommitId() {
  MutexLock lock(&mutex_);
  return current_commit_id_;
}
int64_t EcStateHolder::GetHighestObjectCommitId() {
  MutexLock lock(&mutex_);
  return highest_object_commit_id_;
}
int32_t EcStateHolder::GetEcVersion() {
  MutexLock lock(&mutex_);
  return ec_version_;
}

// ---- Geometry ----

int64_t EcStateHolder::GetNumCodingRowsForSize(int64_t size) const {
  if (size <= 0) return 0;
  const int64_t row = object_size_ * num_data_stripes_;
  // Rounds up without adding to size first, which could overflow near the 64-bit limit. With
  // 100-byte objects and 3 data stripes a row holds 300 bytes: size 300 needs 1 row, 301 needs 2.
  return (size - 1) / row + 1;
}

// The unit is what one stripe receives before the next one gets data. For 15 bytes, 10-byte blocks
// and 100-byte objects, block-level striping touches 2 stripes and object-level striping 1. Larger
// sizes are capped at the number of data stripes.
int32_t EcStateHolder::GetNumDataStripesForSize(int64_t size) const {
  if (size <= 0) return 0;
  const int64_t unit = block_level_striping_ ? block_size_ : object_size_;
  return static_cast<int32_t>(std::min<int64_t>(num_data_stripes_, (size - 1) / unit + 1));
}

int32_t EcStateHolder::GetNumDataStripesInLastRow(int64_t size) const {
  const int64_t row = object_size_ * num_data_stripes_;
  int64_t rest = size % row;
  // A remainder of 0 means the last row is full, not empty: with rows of 300 bytes, size 600 gives
  // 300 and so all data stripes. Size 0 takes the same path, unlike in GetNumDataStripesForSize,
  // which returns 0 for it.
  if (rest == 0) rest = row;
  const int64_t unit = block_level_striping_ ? block_size_ : object_size_;
  return static_cast<int32_t>(std::min<int64_t>(num_data_stripes_, (rest - 1) / unit + 1));
}

// ---- Per-stripe queries ----

bool EcStateHolder::IsStripeAvailableUnmutexed(int32_t stripe) {
  return EcIsAvailable(StateUnmutexed(stripe));
}
bool EcStateHolder::IsStripeHealthyOrUnusedUnmutexed(int32_t stripe) {
  return EcIsHealthyOrUnused(StateUnmutexed(stripe));
}
// Stricter than being usable: an UNUSED stripe does not qualify. The presence test matters while
// the current commit id is 0, since an absent field also reads as 0.
bool EcStateHolder::IsStripeUpToDateUnmutexed(int32_t stripe) {
  const StripeState& s = StateUnmutexed(stripe);
  return s.health == StripeHealth::HEALTHY && s.ec_state.has_commit_id() &&
         s.ec_state.commit_id() == current_commit_id_;
}
bool EcStateHolder::IsStripeOutdatedUnmutexed(int32_t stripe) {
  return StateUnmutexed(stripe).health == StripeHealth::OUTDATED;
}
bool EcStateHolder::IsStripeAvailable(int32_t stripe) {
  MutexLock lock(&mutex_);
  return IsStripeAvailableUnmutexed(stripe);
}
bool EcStateHolder::IsStripeHealthyOrUnused(int32_t stripe) {
  MutexLock lock(&mutex_);
  return IsStripeHealthyOrUnusedUnmutexed(stripe);
}
bool EcStateHolder::IsStripeUpToDate(int32_t stripe) {
  MutexLock lock(&mutex_);
  return IsStripeUpToDateUnmutexed(stripe);
}
bool EcStateHolder::IsStripeUnknown(int32_t stripe) {
  MutexLock lock(&mutex_);
  return StateUnmutexed(stripe).health == StripeHealth::UNKNOWN;
}
bool EcStateHolder::IsStripeOutdated(int32_t stripe) {
  MutexLock lock(&mutex_);
  return IsStripeOutdatedUnmutexed(stripe);
}
bool EcStateHolder::IsStripeLost(int32_t stripe) {
  MutexLock lock(&mutex_);
  return StateUnmutexed(stripe).health == StripeHealth::LOST;
}
bool EcStateHolder::IsStripeDirty(int32_t stripe) {
  MutexLock lock(&mutex_);
  return StateUnmutexed(stripe).ec_state.dirty();
}
bool EcStateHolder::NeedsRegenerateTruncateZero(int32_t stripe) {
  MutexLock lock(&mutex_);
  const osd::EcState& s = StateUnmutexed(stripe).ec_state;
  // A missing flag counts as yes, so a stripe that did not report it is treated as needing the
  // work.
  return !s.has_regenerate_truncate_zero() || s.regenerate_truncate_zero();
}
StripeHealth EcStateHolder::GetStripeHealth(int32_t stripe) {
  MutexLock lock(&mutex_);
  return StateUnmutexed(stripe).health;
}

// ---- Counts and lists ----

int32_t EcStateHolder::CountUnmutexed(const StripeFilter& filter) {
  // Missing states count as 0 instead of failing, so a caller for whom 0 would mislead has to
  // assert initialisation first, as CanReadUnmutexed does.
  if (stripe_states_ == nullptr) return 0;
  return static_cast<int32_t>(std::count_if(stripe_states_->begin(), stripe_states_->end(), filter));
}

std::vector<int32_t> EcStateHolder::ListUnmutexed(const StripeFilter& filter) {
  std::vector<int32_t> out;
  if (stripe_states_ == nullptr) return out;
  for (size_t i = 0; i < stripe_states_->size(); ++i) {
    if (filter((*stripe_states_)[i])) out.push_back(static_cast<int32_t>(i));
  }
  return out;
}

int32_t EcStateHolder::CountHealthyOrUninitializedStripesUnmutexed() {
  return CountUnmutexed(EcIsHealthyOrUnused);
}
int32_t EcStateHolder::CountHealthyOrUninitializedStripes() {
  MutexLock lock(&mutex_);
  return CountHealthyOrUninitializedStripesUnmutexed();
}
int32_t EcStateHolder::GetNumUnknownStripesUnmutexed() {
  return CountUnmutexed([](const StripeState& s) { return s.health == StripeHealth::UNKNOWN; });
}
int32_t EcStateHolder::GetNumUnknownStripes() {
  MutexLock lock(&mutex_);
  return GetNumUnknownStripesUnmutexed();
}
int32_t EcStateHolder::GetNumLostStripesUnmutexed() {
  return CountUnmutexed([](const StripeState& s) { return s.health == StripeHealth::LOST; });
}
int32_t EcStateHolder::GetNumLostStripes() {
  MutexLock lock(&mutex_);
  return GetNumLostStripesUnmutexed();
}
int32_t EcStateHolder::GetNumOutdatedOrLostStripesUnmutexed() {
  return CountUnmutexed([](const StripeState& s) {
    return s.health == StripeHealth::OUTDATED || s.health == StripeHealth::LOST;
  });
}
int32_t EcStateHolder::GetNumOutdatedOrLostStripes() {
  MutexLock lock(&mutex_);
  return GetNumOutdatedOrLostStripesUnmutexed();
}
// Takes mutex_ once per stripe through NeedsRegenerateTruncateZero, so it must be called without
// the lock, and states may change between two stripes.
int32_t EcStateHolder::CountRegenerateTruncateZeroStripes() {
  int32_t count = 0;
  for (int32_t i = 0; i < num_data_stripes_ + num_code_stripes_; ++i) {
    if (NeedsRegenerateTruncateZero(i)) ++count;
  }
  return count;
}
// Code stripes have to make up for data stripes that cannot be written. With 4 required writes and
// 3 usable data stripes the answer is 1; if one data stripe is lost it becomes 2.
int32_t EcStateHolder::GetNumRequiredParityWrites() {
  MutexLock lock(&mutex_);
  int32_t healthy_data = 0;
  if (stripe_states_ != nullptr) {
    for (int32_t i = 0; i < num_data_stripes_; ++i) {
      if (EcIsHealthyOrUnused((*stripe_states_)[i])) ++healthy_data;
    }
  }
  return GetNumRequiredStripeWrites() - healthy_data;
}
std::vector<int32_t> EcStateHolder::GetCurrentHealthyStripes() {
  MutexLock lock(&mutex_);
  AssertInitializedUnmutexed();
  return ListUnmutexed([](const StripeState& s) { return s.health == StripeHealth::HEALTHY; });
}
// The exact complement of GetCurrentHealthyStripes, so UNUSED stripes are listed here.
// GetUnusableStripes leaves them out.
std::vector<int32_t> EcStateHolder::GetCurrentUnhealthyStripes() {
  MutexLock lock(&mutex_);
  AssertInitializedUnmutexed();
  return ListUnmutexed([](const StripeState& s) { return s.health != StripeHealth::HEALTHY; });
}
std::vector<int32_t> EcStateHolder::GetAvailableStripes() {
  MutexLock lock(&mutex_);
  return ListUnmutexed(EcIsAvailable);
}
std::vector<int32_t> EcStateHolder::GetUnusableStripes() {
  MutexLock lock(&mutex_);
  return ListUnmutexed([](const StripeState& s) { return !EcIsHealthyOrUnused(s); });
}
std::vector<int32_t> EcStateHolder::GetUngracefullyClosedStripes() {
  MutexLock lock(&mutex_);
  return ListUnmutexed([](const StripeState& s) { return s.ec_state.ungracefully_closed(); });
}
// Stripes to rebuild a row from, in ascending order with data stripes first. The caller excludes
// those it is about to rebuild or has already failed to read.
std::vector<int32_t> EcStateHolder::GetRecoverySourceStripes(
    int32_t data_stripes_in_row, const std::vector<int32_t>& excluded) {
  MutexLock lock(&mutex_);
  std::vector<int32_t> out;
  if (stripe_states_ == nullptr) return out;
  const int32_t n = num_data_stripes_ + num_code_stripes_;
  for (int32_t i = 0; i < n; ++i) {
    // In a short last row the data stripes past its end hold nothing to read, while code stripes
    // still count. With 3 data and 2 code stripes and 2 data stripes in the row, the candidates
    // are 0, 1, 3 and 4.
    if (i < num_data_stripes_ && i >= data_stripes_in_row) continue;
    if (std::find(excluded.begin(), excluded.end(), i) != excluded.end()) continue;
    if (EcIsHealthyOrUnused((*stripe_states_)[i])) out.push_back(i);
  }
  return out;
}
bool EcStateHolder::HasUnusableDataStripe() {
  MutexLock lock(&mutex_);
  if (stripe_states_ == nullptr) return false;
  for (int32_t i = 0; i < num_data_stripes_; ++i) {
    if (EcIsUnusable((*stripe_states_)[i])) return true;
  }
  return false;
}
bool EcStateHolder::HasUnusableStripe() {
  MutexLock lock(&mutex_);
  return initialized_ && CountUnmutexed(EcIsUnusable) > 0;
}

// ---- Decisions ----

bool EcStateHolder::CanReadUnmutexed() {
  AssertInitializedUnmutexed();
  // Any num_data_stripes_ usable stripes will do, data or code alike. With 3 data and 2 code
  // stripes, two may be missing but not three.
  return CountHealthyOrUninitializedStripesUnmutexed() >= num_data_stripes_;
}
bool EcStateHolder::CanRead() {
  MutexLock lock(&mutex_);
  return CanReadUnmutexed();
}
bool EcStateHolder::CanWriteUnmutexed() {
  AssertInitializedUnmutexed();
  // The flag needs its own test, because emergency reading sets stripes to HEALTHY and the count
  // alone would then allow writing.
  return CountHealthyOrUninitializedStripesUnmutexed() >= GetNumRequiredStripeWrites() &&
         !emergency_reading_;
}
bool EcStateHolder::CanWrite() {
  MutexLock lock(&mutex_);
  return CanWriteUnmutexed();
}
// Separates a lasting failure from one that may pass. With 3 data and 1 code stripe, two outdated
// stripes exceed the code stripes and are reported as not healthy; one outdated and one unknown
// give EAGAIN, since the unknown one may still turn out usable.
void EcStateHolder::VerifyCanRead() {
  MutexLock lock(&mutex_);
  if (CanReadUnmutexed()) return;
  if (GetNumOutdatedOrLostStripesUnmutexed() > num_code_stripes_) {
    throw EcErrorException(1, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "File " + file_name_ +
                               " is not readable as too many stripes are outdated or lost.");
  }
  throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                         "File " + file_name_ +
                             " is not readable. Please make sure that all devices and services "
                             "are available.");
}
bool EcStateHolder::NeedsRestoreUnmutexed() {
  AssertInitializedUnmutexed();
  for (const StripeState& s : *stripe_states_) {
    // A write at the current commit id that is still marked dirty calls for a restore even when
    // enough stripes are usable.
    if (s.ec_state.dirty() && s.ec_state.commit_id() == current_commit_id_) return true;
  }
  // Being unreadable counts only while few stripes are unknown. With 3 data and 2 code stripes,
  // two outdated and one unknown need a restore; one outdated and two unknown do not, as the
  // unknown ones may answer later.
  if (GetNumUnknownStripesUnmutexed() < num_code_stripes_) return !CanReadUnmutexed();
  return false;
}
bool EcStateHolder::NeedsRestore() {
  MutexLock lock(&mutex_);
  return NeedsRestoreUnmutexed();
}
// The set counts a stripe once when it is both requested and already unusable. With 2 code stripes
// and stripes 0 and 4 unusable, rebuilding 0 is possible (2 stripes), but rebuilding 1 is not (3
// stripes).
bool EcStateHolder::CanRebuildStripes(const std::vector<int32_t>& stripes) {
  MutexLock lock(&mutex_);
  std::unordered_set<int32_t> all;
  for (int32_t stripe : stripes) {
    CheckStripe(stripe);
    all.insert(stripe);
  }
  for (int32_t stripe : ListUnmutexed([](const StripeState& s) { return !EcIsHealthyOrUnused(s); })) {
    all.insert(stripe);
  }
  return static_cast<int32_t>(all.size()) <= num_code_stripes_;
}
bool EcStateHolder::CanTolerateUnhealthyStripes() {
  MutexLock lock(&mutex_);
  // UNKNOWN stripes are not counted. With 2 code stripes of which 1 must be written, a single
  // outdated or lost stripe is tolerated.
  return GetNumOutdatedOrLostStripesUnmutexed() <= num_code_stripes_ - required_code_stripe_writes_;
}
bool EcStateHolder::CanRecommitUngracefullyClosedStripe(int32_t stripe) {
  MutexLock lock(&mutex_);
  StripeState& s = StateUnmutexed(stripe);
  if (!s.ec_state.ungracefully_closed() || s.ec_state.dirty() ||
      s.ec_state.commit_id() != current_commit_id_) {
    return false;
  }
  // An object newer than the commit it belongs to contradicts the state. This query then changes
  // the held state: the stripe is reset to outdated, so asking again gives false at the first test
  // unless the current commit id is 0.
  if (EcMaxObjectCommitId(s.ec_state) > current_commit_id_) {
    GetEcMetrics().illegal_stripe_commit_id.Increment();
    s.ResetToOutdated();
    LogShortState();
    return false;
  }
  return true;
}

// Removes from the set the stripes whose objects disagree with the row versions and returns them
// in ascending order. Indexes are checked before anything is erased, so a bad one leaves the set
// untouched.
std::vector<int32_t> EcStateHolder::DropStaleRecommits(std::set<int32_t>* stripes) {
  MutexLock lock(&mutex_);
  if (!initialized_ || stripe_states_ == nullptr) ThrowNotInitialized();
  for (int32_t stripe : *stripes) CheckStripe(stripe);
  // One look at the rows for all candidates: the stripes kept agree with these versions
  // wherever they hold an object, so the versions stay what the commit check computes.
  const std::vector<int64_t> versions = RowVersionsForCommitUnmutexed(*stripes, true);
  std::vector<int32_t> dropped;
  for (auto it = stripes->begin(); it != stripes->end();) {
    const osd::EcState& state = (*stripe_states_)[static_cast<size_t>(*it)].ec_state;
    bool stale = false;
    for (int i = 0; i < state.object_commit_ids_size() && !stale; ++i) {
      const int64_t id = state.object_commit_ids(i);
      const int64_t version =
          static_cast<size_t>(i) < versions.size() ? versions[static_cast<size_t>(i)] : 0;
      // An id of 0 means no object in that row and agrees with any version; rows beyond the
      // versions compare against 0. With versions 5 and 7, ids 5,0 are kept, while 5,6 and 5,7,3
      // are dropped.
      stale = id != 0 && id != version;
    }
    if (stale) {
      dropped.push_back(*it);
      it = stripes->erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

// ---- Mutators ----

void EcStateHolder::MarkLostUnmutexed(int32_t stripe) {
  StateUnmutexed(stripe).health = StripeHealth::LOST;
  LogShortState();
}
void EcStateHolder::MarkLost(int32_t stripe) {
  MutexLock lock(&mutex_);
  MarkLostUnmutexed(stripe);
}
void EcStateHolder::MarkOutdatedUnmutexed(int32_t stripe) {
  StripeState& s = StateUnmutexed(stripe);
  // LOST is the stronger finding and must not be softened to OUTDATED by a later, lesser failure.
  // The commit id stays, which the merge uses to decide when the stripe has caught up.
  if (s.health != StripeHealth::LOST) s.health = StripeHealth::OUTDATED;
  LogShortState();
}
void EcStateHolder::MarkOutdated(int32_t stripe) {
  MutexLock lock(&mutex_);
  MarkOutdatedUnmutexed(stripe);
}
void EcStateHolder::MarkUnused(int32_t stripe) {
  MutexLock lock(&mutex_);
  StripeState& s = StateUnmutexed(stripe);
  s.health = StripeHealth::UNUSED;
  EcSetCommitId(&s.ec_state, 0, false);
  LogShortState();
}
// Not remembered beyond the held state: a later Update may make the stripe healthy again once its
// ids have caught up. DisableStripe is the lasting form.
void EcStateHolder::MarkResetForRebuild(int32_t stripe) {
  MutexLock lock(&mutex_);
  StripeState& s = StateUnmutexed(stripe);
  s.ResetToOutdatedWithoutObjects();
  LogShortState();
}
// StateUnmutexed comes first so that a bad index throws before it enters disabled_stripes_;
// KeepDisabledStripesResetUnmutexed indexes the states with these values unchecked.
void EcStateHolder::DisableStripe(int32_t stripe) {
  MutexLock lock(&mutex_);
  StripeState& s = StateUnmutexed(stripe);
  disabled_stripes_.insert(stripe);
  s.ResetToOutdatedWithoutObjects();
  LogShortState();
}
bool EcStateHolder::IsStripeDisabled(int32_t stripe) {
  CheckStripe(stripe);
  MutexLock lock(&mutex_);
  return disabled_stripes_.contains(stripe);
}
// Ends the disabling, but the stripe is not usable yet: it stays OUTDATED with commit id 0 until a
// merge finds it caught up.
void EcStateHolder::MarkResetOnDevice(int32_t stripe) {
  MutexLock lock(&mutex_);
  StripeState& s = StateUnmutexed(stripe);
  disabled_stripes_.erase(stripe);
  s.ResetToOutdatedWithoutObjects();
  LogShortState();
}
// Has to run after states are merged, because the merge copies the reported ids over the reset
// ones. Does nothing in emergency reading, where disabled stripes are to be read as well.
void EcStateHolder::KeepDisabledStripesResetUnmutexed() {
  if (emergency_reading_ || stripe_states_ == nullptr) return;
  for (int32_t stripe : disabled_stripes_) {
    StripeState& s = (*stripe_states_)[static_cast<size_t>(stripe)];
    // A device away or lost says nothing about the content; it stays disabled for its return.
    if (s.health == StripeHealth::LOST || s.health == StripeHealth::UNKNOWN) continue;
    s.ResetToOutdatedWithoutObjects();
  }
}
// Declares the held stripes healthy whatever is known of them, LOST ones included, to get at data
// that the normal rules refuse. The flag also changes how Update merges and makes CanWrite false.
void EcStateHolder::ResetForEmergencyReading() {
  MutexLock lock(&mutex_);
  emergency_reading_ = true;
  if (stripe_states_ != nullptr) {
    for (StripeState& s : *stripe_states_) {
      s.health = StripeHealth::HEALTHY;
      EcSetCommitId(&s.ec_state, 0, false);
    }
    LogShortState();
  }
}
void EcStateHolder::RefreshStripeStates(const std::vector<int32_t>& stripes,
                                        const StripeStates& fresh) {
  MutexLock lock(&mutex_);
  KCHECK(fresh.size() == static_cast<size_t>(num_data_stripes_ + num_code_stripes_)) << file_name_;
  // Peer states pass the same checks as in Update before they are merged.
  StripeStates checked = fresh;
  SanitizeFreshStatesUnmutexed(&checked);
  for (int32_t stripe : stripes) {
    StripeState& held = StateUnmutexed(stripe);
    const StripeState& f = checked[stripe];
    // An unusable report leaves the held state as it is, neither better nor worse.
    if (!EcIsHealthyOrUnused(f)) continue;
    // Accepts exactly the commit before the current one: with current commit id 8, a report at 7
    // replaces the held state, and one at 6 or 8 makes the stripe outdated.
    if (f.ec_state.commit_id() == current_commit_id_ - 1) {
      held = f;
    } else {
      held.health = StripeHealth::OUTDATED;
    }
  }
  KeepDisabledStripesResetUnmutexed();
  LogShortState();
}

// ---- Rows ----

int64_t EcStateHolder::GetMaxObjectCommitIdUnmutexed(int64_t row, const StripeFilter& filter) {
  if (!initialized_ || stripe_states_ == nullptr) ThrowNotInitialized();
  int64_t max_id = 0;
  if (row < 0) return 0;
  for (const StripeState& s : *stripe_states_) {
    // Stripes at another commit id are skipped, as their rows may be older or newer than the
    // current commit. A result of 0 means that no matching stripe has an object in the row.
    if (!filter(s) || s.ec_state.commit_id() != current_commit_id_) continue;
    if (s.ec_state.object_commit_ids_size() <= row) continue;
    max_id = std::max(max_id, s.ec_state.object_commit_ids(static_cast<int>(row)));
  }
  return max_id;
}

int64_t EcStateHolder::GetMaxObjectCommitIdForRow(int64_t row) {
  MutexLock lock(&mutex_);
  return GetMaxObjectCommitIdUnmutexed(
      row, [](const StripeState& s) { return s.health == StripeHealth::HEALTHY; });
}

bool EcStateHolder::CodingRowWasWrittenOnCurrentCommitId(int64_t row) {
  MutexLock lock(&mutex_);
  return rows_written_on_current_commit_id_.contains(row);
}

void EcStateHolder::MarkCodingRowWrittenOnCurrentCommitId(int64_t row) {
  MutexLock lock(&mutex_);
  rows_written_on_current_commit_id_.insert(row);
}

// Compares a reported state with what the other stripes hold: the same number of rows as the
// longest usable one, and in each row the highest id found there. If the others show 4,6, then 4,6
// passes, while 4 alone or 4,5 fails.
bool EcStateHolder::AreAllObjectCommitIdsUpToDateUnmutexed(int32_t stripe,
                                                           const osd::EcState& state) {
  int64_t longest = 0;
  for (size_t i = 0; i < stripe_states_->size(); ++i) {
    if (static_cast<int32_t>(i) == stripe) continue;
    const StripeState& s = (*stripe_states_)[i];
    if (EcIsHealthyOrUnused(s)) longest = std::max<int64_t>(longest, s.ec_state.object_commit_ids_size());
  }
  if (state.object_commit_ids_size() != longest) return false;
  for (int64_t row = 0; row < longest; ++row) {
    const int64_t max_id = GetMaxObjectCommitIdUnmutexed(
        row, [](const StripeState& s) { return s.health == StripeHealth::HEALTHY; });
    if (state.object_commit_ids(static_cast<int>(row)) != max_id) return false;
  }
  return true;
}

// ---- Update ----

void EcStateHolder::SanitizeFreshStatesUnmutexed(StripeStates* fresh) {
  for (size_t i = 0; i < fresh->size(); ++i) {
    StripeState& s = (*fresh)[i];
    const osd::EcState& e = s.ec_state;
    // The list length is reported from outside, while the segment has a fixed number of rows.
    const bool too_long = e.object_commit_ids_size() > num_coding_rows_;
    // The next commit id is one above the highest, so the largest value has no successor.
    const auto out_of_range = [](int64_t id) {
      return id < 0 || id == std::numeric_limits<int64_t>::max();
    };
    const bool bad_id = out_of_range(e.commit_id()) ||
                        std::any_of(e.object_commit_ids().begin(), e.object_commit_ids().end(),
                                    out_of_range);
    if (!too_long && !bad_id) continue;
    KLOG_ERROR << file_name_ << " stripe " << i << " in illegal state! "
               << (too_long ? "More object commit ids than rows of the segment ("
                            : "Commit id out of range (")
               << e.object_commit_ids_size() << " ids, " << num_coding_rows_
               << " rows). Considering outdated.";
    GetEcMetrics().illegal_stripe_commit_id.Increment();
    // Drops the object ids as well, so that the rejected values cannot enter the maxima computed
    // from this state later.
    s.ResetToOutdatedWithoutObjects();
  }
}

// Classifies the reported states, then folds them into the held ones, with mutex_ held by the
// caller. Returns false when the commit id went backwards although some stripe was available. The
// pointer is moved from when its states are taken over whole; otherwise the caller keeps it, with
// the states altered by the classification.
bool EcStateHolder::MergeUnmutexed(std::unique_ptr<StripeStates>* new_states, int64_t* k_out) {
  StripeStates& fresh = **new_states;
  // Must precede the search for the highest commit id: a single absurdly large id would otherwise
  // become the reference and turn the other stripes outdated.
  SanitizeFreshStatesUnmutexed(&fresh);
  // Emergency reading compares no ids: available stripes all get commit id 1 and so agree with
  // each other. current_commit_id_ is left alone.
  if (emergency_reading_) {
    for (StripeState& s : fresh) {
      if (EcIsAvailable(s)) {
        s.health = StripeHealth::HEALTHY;
        EcSetCommitId(&s.ec_state, 1, false);
      } else {
        s.ec_state.set_commit_id(0);
      }
    }
    stripe_states_ = std::move(*new_states);
    initialized_ = true;
    return true;
  }

  const size_t n = fresh.size();
  std::vector<int64_t> max_ids(n);
  // The highest commit id among the reports is the reference for this merge. Reports at 7, 7 and 6
  // give 7, and the third stripe becomes outdated below.
  int64_t k = 0;
  bool any_available = false;
  for (size_t i = 0; i < n; ++i) {
    max_ids[i] = EcMaxObjectCommitId(fresh[i].ec_state);
    if (fresh[i].ec_state.has_commit_id()) k = std::max(k, fresh[i].ec_state.commit_id());
    any_available |= EcIsAvailable(fresh[i]);
  }
  const bool first = stripe_states_ == nullptr;

  for (size_t i = 0; i < n; ++i) {
    StripeState& fresh_state = fresh[i];
    osd::EcState& e = fresh_state.ec_state;
    bool merge_now = false;  // skip the illegal-state check (step 6)
    bool check = true;
    // The order of these cases matters: an ungraceful close wins over a matching commit id, so
    // such a stripe starts as outdated and has to be recommitted or rebuilt.
    if (e.ungracefully_closed()) {
      fresh_state.health = StripeHealth::OUTDATED;
      GetEcMetrics().open_ungracefully_closed_stripe.Increment();
    } else if (EcIsHealthyOrUnused(fresh_state) && e.commit_id() != k) {
      fresh_state.health = StripeHealth::OUTDATED;
    } else if (fresh_state.health == StripeHealth::HEALTHY && k == 0 && e.dirty()) {
      highest_object_commit_id_ = std::max(highest_object_commit_id_, max_ids[i]);
      merge_now = true;
    } else if (fresh_state.health == StripeHealth::HEALTHY && k == 0) {
      // Nothing was ever committed and the stripe has no objects, so it is new, not behind.
      if (e.object_commit_ids_size() == 0) fresh_state.health = StripeHealth::UNUSED;
      highest_object_commit_id_ = std::max(highest_object_commit_id_, max_ids[i]);
      check = false;  // straight to step 6
    }
    if (!merge_now && check) {
      highest_object_commit_id_ = std::max(highest_object_commit_id_, max_ids[i]);
      // A dirty stripe skips the check below; its object ids may lie above its commit id.
      if (e.dirty()) merge_now = true;
    }
    if (!merge_now) {
      // A clean stripe cannot hold an object newer than its own commit: at commit id 5, an object
      // id of 5 passes and 6 makes the stripe outdated.
      if (fresh_state.health == StripeHealth::HEALTHY && max_ids[i] > e.commit_id()) {
        KLOG_ERROR << file_name_ << " stripe " << i << " in illegal state! Max object commit id "
                   << max_ids[i] << " exceeds stripe commit id " << e.ShortDebugString();
        GetEcMetrics().illegal_stripe_commit_id.Increment();
        fresh_state.ResetToOutdated();
      } else if (e.ungracefully_closed() && max_ids[i] > e.commit_id()) {
        // The stripe is outdated already; the reset also sets its commit id to 0, so it no longer
        // matches a current commit id above 0 when a recommit is considered.
        fresh_state.ResetToOutdated();
      }
    }
    // With no held states there is nothing to merge into; the reported set is taken over as a
    // whole after the loop.
    if (first) continue;

    StripeState& held = (*stripe_states_)[i];
    const StripeHealth f = fresh_state.health;
    switch (held.health) {
      case StripeHealth::HEALTHY:
        // The held view knew a healthy stripe and the report shows an empty one, so its content is
        // gone and it must not count as usable.
        if (f == StripeHealth::UNUSED) {
          KLOG_WARNING << "Stripe " << i << " of file " << file_name_
                       << " was unexpectedly reset. Considering outdated.";
          held.health = StripeHealth::OUTDATED;
        } else if (f != StripeHealth::UNKNOWN) {
          // UNKNOWN is left out because a missing answer does not disprove the last known health.
          held.health = f;
        }
        break;
      case StripeHealth::OUTDATED:
        if (f == StripeHealth::LOST) {
          held.health = StripeHealth::LOST;
        } else if (f == StripeHealth::HEALTHY && e.commit_id() > held.ec_state.commit_id() &&
                   e.commit_id() == k &&
                   AreAllObjectCommitIdsUpToDateUnmutexed(static_cast<int32_t>(i), e)) {
          // A report of HEALTHY alone does not lift an outdated mark. If the held commit id is 8,
          // another report at 8 changes nothing; one at 9 does, provided 9 is the highest reported
          // and the rows match.
          KLOG_INFO << "Previously outdated stripe " << i
                    << " is now considered healthy after catchup";
          held.health = StripeHealth::HEALTHY;
        }
        break;
      case StripeHealth::LOST:
        // No report lifts LOST here; that takes an explicit call such as MarkResetForRebuild.
        break;
      case StripeHealth::UNKNOWN:
        held.health = f;
        break;
      case StripeHealth::UNUSED:
        if (f != StripeHealth::UNKNOWN) held.health = f;
        break;
    }
    // Must follow the switch, which compares the reported commit id with the held one. The ids are
    // taken over even when the health is not, except from a stripe that did not answer.
    if (f != StripeHealth::UNKNOWN) held.ec_state = e;
  }

  if (first) {
    stripe_states_ = std::move(*new_states);
    initialized_ = true;
  }
  const bool no_ids = std::none_of(stripe_states_->begin(), stripe_states_->end(),
                                   [](const StripeState& s) {
                                     return s.ec_state.object_commit_ids_size() > 0;
                                   });
  // Without a single object id the segment counts as version 1, whatever version it was built
  // with.
  if (no_ids) ec_version_ = 1;
  highest_object_commit_id_ = std::max(highest_object_commit_id_, k);
  *k_out = k;
  // A lower id is accepted only when no stripe was available, since such reports prove nothing.
  // With current commit id 9, all stripes away and 0 reported gives true and keeps 9; 8 from an
  // available stripe gives false.
  if (current_commit_id_ > k) return !any_available;
  current_commit_id_ = k;
  return true;
}

// Takes one state for each stripe, data stripes first. On a decreased commit id it throws, but by
// then the held healths and ids have already been merged; only current_commit_id_ keeps its value.
void EcStateHolder::Update(std::unique_ptr<StripeStates>* new_states) {
  KCHECK_AS(*new_states != nullptr &&
                (*new_states)->size() ==
                    static_cast<size_t>(num_data_stripes_ + num_code_stripes_),
            "new_states->size() == (num_data_stripes_ + num_code_stripes_)")
      << file_name_;
  MutexLock lock(&mutex_);
  int64_t k = 0;
  const bool merged = MergeUnmutexed(new_states, &k);
  // Placed before the test of the result, so disabled stripes are reset again on the throwing path
  // too.
  KeepDisabledStripesResetUnmutexed();
  if (!merged) {
    // The merge may have changed healths, so the lock-free read flag is brought in line before the
    // exception leaves.
    PublishReadableUnmutexed();
    throw KelvaneException("EC commit ID of " + file_name_ + " decreased from " +
                           std::to_string(current_commit_id_) + " to " + std::to_string(k));
  }
  LogShortState();
}

}  // namespace kelvane
