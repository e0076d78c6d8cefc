// CodedSegment: the consistency check of coding rows. Whole coding rows are read from the
// stripes, stripes are decoded from the others and compared with what they store; a stripe
// that does not belong to its rows' code words is corrupt. The optional check on first access
// disables corrupt stripes for a rebuild.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "ec/ec_io_response.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_options.h"
#include "io/file_stripe.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The verdicts of the check carry no errno of their own.
constexpr int32_t kNoErrno = 9999;

template <typename Stripes>
std::string CheckedStripesText(const Stripes& stripes) {
  std::string text;
  for (int32_t stripe : stripes) {
    if (!text.empty()) text += ',';
    text += std::to_string(stripe);
  }
  return text;
}

// Every subset of exactly `count` stripes of `candidates` (ascending) added to `base`, in
// ascending order of the sets.
std::set<std::set<int32_t>> TrialSets(const std::set<int32_t>& base,
                                      const std::vector<int32_t>& candidates, int32_t count) {
  std::set<std::set<int32_t>> trials;
  const int32_t n = static_cast<int32_t>(candidates.size());
  std::vector<bool> chosen(static_cast<size_t>(n), false);
  std::fill(chosen.begin(), chosen.begin() + count, true);
  do {
    std::set<int32_t> trial = base;
    for (int32_t i = 0; i < n; ++i) {
      if (chosen[static_cast<size_t>(i)]) trial.insert(candidates[static_cast<size_t>(i)]);
    }
    trials.insert(std::move(trial));
  } while (std::prev_permutation(chosen.begin(), chosen.end()));
  return trials;
}

}  // namespace

std::set<int32_t> CodedSegment::CheckRow(CodingRow* row, int64_t file_size) {
  const int64_t row_no = row->GetObjectNo();
  std::vector<int32_t> failed = row->GetEffectiveErasures({});
  row->LoadForRepair(file_size, StripePointers(), &failed);
  std::sort(failed.begin(), failed.end());
  failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
  const int32_t n = data_blocks_ + coding_blocks_;
  std::vector<int32_t> parity_up_to_date;
  for (int32_t s = data_blocks_; s < n; ++s) {
    if (ec_state_holder_.IsStripeUpToDate(s)) parity_up_to_date.push_back(s);
  }
  const bool failed_not_outdated =
      std::any_of(failed.begin(), failed.end(),
                  [this](int32_t s) { return !ec_state_holder_.IsStripeOutdated(s); });
  if (failed_not_outdated || parity_up_to_date.empty()) {
    throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           "Aborting CheckRow of row " + std::to_string(row_no) + " on file " +
                               file_name_ +
                               " Not enough available stripes to execute consistency check. " +
                               ec_state_holder_.ShortDebugString());
  }
  if (static_cast<int32_t>(failed.size()) >= coding_blocks_) {
    throw EcErrorException(EPERM, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "Cannot check row as too many stripes failed to read");
  }
  std::set<int32_t> first_trial(failed.begin(), failed.end());
  for (int32_t s : parity_up_to_date) {
    if (static_cast<int32_t>(first_trial.size()) >= coding_blocks_) break;
    first_trial.insert(s);
  }
  if (row->GetInconsistentStripes(first_trial, failed, file_size).empty()) return {};

  // Something differs: find the stripes whose exclusion leaves a consistent code word.
  const int32_t last_data_stripe =
      ec_state_holder_.GetNumCodingRowsForSize(file_size) == row_no + 1
          ? ec_state_holder_.GetNumDataStripesInLastRow(file_size)
          : data_blocks_;
  std::set<int32_t> erased(failed.begin(), failed.end());
  std::vector<int32_t> candidates;
  for (int32_t s = 0; s < n; ++s) {
    if (ec_state_holder_.IsStripeOutdated(s)) erased.insert(s);
  }
  for (int32_t s = 0; s < n; ++s) {
    if (erased.contains(s) || !ec_state_holder_.IsStripeUpToDate(s)) continue;
    if (s < last_data_stripe || s >= data_blocks_) candidates.push_back(s);
  }
  const int32_t spare = coding_blocks_ - static_cast<int32_t>(erased.size());
  if (spare < 1 || static_cast<int32_t>(candidates.size()) < spare) {
    throw EcErrorException(kNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
                           "Too many erasures to inspect " + file_name_ + ": " +
                               CheckedStripesText(erased) + ec_state_holder_.ShortDebugString());
  }
  const std::vector<int32_t> not_compared(erased.begin(), erased.end());
  std::set<int32_t> result;
  for (const std::set<int32_t>& trial : TrialSets(erased, candidates, spare)) {
    const std::set<int32_t> inconsistent =
        row->GetInconsistentStripes(trial, not_compared, file_size);
    if (inconsistent.empty()) {
      throw EcErrorException(kNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
                             file_name_ +
                                 " was found to be inconsistent but no bad stripes found with "
                                 "erasures " +
                                 CheckedStripesText(trial));
    }
    if (static_cast<int32_t>(inconsistent.size()) > coding_blocks_) {
      throw EcErrorException(kNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
                             file_name_ +
                                 " was found to be inconsistent and number of bad stripes found "
                                 "with erasures " +
                                 CheckedStripesText(trial) + " exceeded number of parity blocks");
    }
    if (static_cast<int32_t>(inconsistent.size() + failed.size()) < coding_blocks_) {
      result.insert(inconsistent.begin(), inconsistent.end());
    }
  }
  if (!result.empty() && static_cast<int32_t>(result.size()) < coding_blocks_) return result;
  throw EcErrorException(kNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
                         "CheckRow of row " + std::to_string(row_no) + " on file " + file_name_ +
                             " has too many corrupt stripes " + CheckedStripesText(result) +
                             ". The file cannot be restored. " +
                             ec_state_holder_.ShortDebugString());
}

std::set<int32_t> CodedSegment::CheckRows(const std::vector<int64_t>& rows,
                                          bool /*size_rows*/) {
  TraceScope trace("CodedSegment::CheckRows::begin", "CodedSegment::CheckRows::end");
  // What the devices hold is checked, not what this client cached. Callers wrote their rows
  // back before they took segment_mutex_ (a write-back under it would wait for it).
  DropCachedObjects();
  const std::string identifier = file_name_ + "#" + std::to_string(segment_offset_);
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  const int32_t data_stripes = ec_state_holder_.GetNumDataStripesForSize(size);
  if (data_stripes == 0) return {};
  if (static_cast<int32_t>(ec_state_holder_.GetCurrentHealthyStripes().size()) <= data_stripes) {
    throw EcErrorException(kNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED,
                           "EC consistency check of file " + identifier +
                               " cannot run. Need at least " + std::to_string(data_stripes) +
                               " healthy stripes to work. " + " " +
                               ec_state_holder_.ShortDebugString());
  }
  ErasureCodingMetrics& metrics = GetErasureCodingMetrics();
  std::set<int32_t> result;
  for (int32_t s : GetIncompleteStripes(size)) {
    metrics.consistency_found_incomplete_stripe.Increment();
    result.insert(s);
    ec_state_holder_.MarkResetForRebuild(s);
  }
  const std::string owner = lease_holder_.GetLockOwnerId();
  for (int64_t row : rows) {
    if (ec_state_holder_.GetMaxObjectCommitIdForRow(row) == 0) continue;
    // No flush-and-commit runs: the callers hold flush_mutex_, or the segment was never
    // written by this client (first access).
    CodingRowHolder holder =
        coding_row_manager_.GetOrCreateLockedCodingRowForRepair(row, AccessPattern::kSequential,
                                                                owner);
    const std::set<int32_t> corrupt = CheckRow(holder.get(), size);
    holder.Release();
    result.insert(corrupt.begin(), corrupt.end());
  }
  if (!result.empty()) metrics.consistency_inconsistency_detected.Increment();
  return result;
}

void CodedSegment::MaybeDoConsistencyCheckOnFirstAccess() {
  // Once per open: the read and the write preparations both count as the first access, and
  // a read on a read-write handle may run the write preparation inside its own.
  if (first_access_checked_) return;
  const bool all_rows = kEnableEcConsistencyCheckOnFirstAccess.Get();
  if (!all_rows && !kEnableEcConsistencyCheckOfSparseFiles.Get()) return;
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  std::vector<int64_t> rows;
  if (all_rows) {
    const int64_t count = ec_state_holder_.GetNumCodingRowsForSize(size);
    for (int64_t row = 0; row < count; ++row) rows.push_back(row);
  } else {
    rows = ec_state_holder_.GetRowsWithMissingDataObjectCommitIds(size);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  }
  try {
    const std::set<int32_t> corrupt =
        rows.empty() ? std::set<int32_t>() : CheckRows(rows, /*size_rows=*/false);
    for (int32_t s : corrupt) {
      KLOG_WARNING << "Stripe " << s << " of " << file_name_
                   << " was found to be inconsistent. Disabling.";
      DisableCorruptStripe(s);
    }
  } catch (const EcErrorException& e) {
    switch (e.ec_error()) {
      case EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT:
        // Not marked as checked: every later access is refused again.
        KLOG_ERROR << e.what();
        throw KelvaneException(e.what());
      case EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED:
      case EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED:
        break;
      default:
        KLOG_ERROR << "Unexpected error: " << e.what();
        throw KelvaneException(e.what());
    }
  }
  first_access_checked_ = true;
}

void CodedSegment::DisableCorruptStripe(int32_t stripe) {
  // Under our lease the stripe is emptied for a rebuild at once, so that the devices say
  // what the check found, for every client. Without the lease (a read, another writer) the
  // state holder keeps it disabled through refreshes; the next catch-up or rebuild under the
  // lease empties and refills it.
  if (is_writeable() && lease_holder_.HasLease() &&
      ResetStripeForRebuild(stripe, GetFileSizeRecord().truncate_epoch()) ==
          EcIOResponse::SUCCESS) {
    ec_state_holder_.MarkResetOnDevice(stripe);
    return;
  }
  ec_state_holder_.DisableStripe(stripe);
}

}  // namespace kelvane
