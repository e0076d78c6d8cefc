// CodedSegment: the explicit consistency check with repair. The rows of the segment are
// checked; corrupt stripes within the redundancy are rebuilt, more are reported for manual
// inspection, and a segment without findings is classified by its regenerated stripes. The
// verdict always reaches the caller as an EcErrorException whose code says what happened.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/file_options.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The verdicts carry no errno of their own.
constexpr int32_t kVerdictWithoutErrno = 9999;

// A std::set iterates in ascending order, so {7, 2} becomes "2,7"; an empty set gives an empty
// string.
std::string VerdictStripesText(const std::set<int32_t>& stripes) {
  std::string text;
  for (int32_t stripe : stripes) {
    if (!text.empty()) text += ',';
    text += std::to_string(stripe);
  }
  return text;
}

}  // namespace

// Does not return normally: PerformConsistencyCheck ends every path in a throw, and the handler
// below passes the verdict on. The order is lease, flush_mutex_, flush, then segment_mutex_. The
// last comes after the flush because a commit inside FlushAndCommitUnmutexed locks segment_mutex_
// itself.
void CodedSegment::CheckConsistencyAndRepair(int64_t modification_time,
                                             const std::vector<int64_t>& replica_set_versions) {
  TraceScope trace("CodedSegment::CheckConsistencyAndRepair::begin",
                   "CodedSegment::CheckConsistencyAndRepair::end");
  // The reference lives until the method ends, so one lease covers the flush, the check and the
  // rebuild.
  const EcLeaseReference lease = EnsureRepairableLocked();
  // The check wants every stripe present: with 4 data and 2 coding blocks, 5 available stripes
  // already end it with EAGAIN. Thrown before the try block, so it is not logged here.
  if (static_cast<int32_t>(ec_state_holder_.GetAvailableStripes().size()) <
      data_blocks_ + coding_blocks_) {
    throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "Skipping consistency check for " + file_name_ +
                               " as there are stripes unavailable");
  }
  ScopedRpcRetryMode interactive(kRetryInteractive, true);
  try {
    // The repair rebuilds stripes, which needs flush_mutex_ outside segment_mutex_; rows of
    // ours still dirty are written first, so that the check reads what they wrote.
    MutexLock flush(&flush_mutex_);
    {
      // An empty holder means that the caller has no row of its own to give back, and the lease is
      // kept because the check still needs it.
      CodingRowHolder none;
      FlushAndCommitUnmutexed(&flush, /*release_leases=*/false, &none);
    }
    MutexLock segment(&segment_mutex_);
    // The check derives its row count and the last row's stripes from the size record, so the
    // latest size has to be applied before it starts.
    ApplyLatestFileSize(GetLatestFileSize());
    PerformConsistencyCheck(modification_time, replica_set_versions);
  } catch (const EcErrorException& e) {
    // Skipped segments and EAGAIN are ordinary outcomes and stay out of the log. Other verdicts
    // are logged, a successful repair included.
    if (e.ec_error() != EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED &&
        e.posix_errno() != EAGAIN) {
      KLOG_WARNING << "EC consistency check on " << file_name_ << "#" << segment_offset_
                   << " returned: " << e.what();
    }
    throw;
  }
}

// Needs the lease, flush_mutex_ and segment_mutex_ held by the caller. CheckRows delivers the
// corrupt stripes; if there are some, the outcome is repaired or inconsistent, otherwise the
// counts of regenerated stripes decide between skipped and undecided.
void CodedSegment::PerformConsistencyCheck(int64_t modification_time,
                                           const std::vector<int64_t>& replica_set_versions) {
  const int32_t n = data_blocks_ + coding_blocks_;
  // The versions come from the layout the metadata service sent: a wrong count is its fault.
  if (static_cast<int32_t>(replica_set_versions.size()) != n) {
    throw PosixErrorException(EIO, "The layout of " + file_name_ + " names " +
                                       std::to_string(replica_set_versions.size()) +
                                       " replica sets for the " + std::to_string(n) +
                                       " stripes of its segment at " +
                                       std::to_string(segment_offset_));
  }
  KCHECK_AS(ec_state_holder_.IsInitialized(), "ec_state_holder_.IsInitialized()")
      << "Required to call UpdateEcState before using CatchUp";
  ErasureCodingMetrics& metrics = GetErasureCodingMetrics();
  // Counted before the tests below, so a segment skipped for its size is counted as well.
  metrics.consistency_executed.Increment();
  ec_state_holder_.VerifyCanRead();
  const std::string identifier = file_name_ + "#" + std::to_string(segment_offset_);
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  // CheckRows answers this same condition with an empty set, which would read as "no findings"
  // further down, so it gets its own verdict first.
  if (ec_state_holder_.GetNumDataStripesForSize(size) == 0) {
    throw EcErrorException(kVerdictWithoutErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
                           "Skipping consistency check for " + identifier +
                               " as file is too small");
  }
  // A version above 1 counts as regenerated: versions {1, 1, 3, 2, 1, 1} give 2.
  const auto regenerated = static_cast<int32_t>(
      std::count_if(replica_set_versions.begin(), replica_set_versions.end(),
                    [](int64_t version) { return version > 1; }));
  const int32_t unfixed = ec_state_holder_.CountRegenerateTruncateZeroStripes();
  // Rounds up so that a partly filled last row is checked too. With 4 data blocks of 1 MiB a row
  // has 4 MiB: 9 MiB give rows 0 to 2, exactly 8 MiB give rows 0 and 1.
  const int64_t row_bytes = static_cast<int64_t>(data_blocks_) * object_size_;
  std::vector<int64_t> rows;
  for (int64_t row = 0; row < (size + row_bytes - 1) / row_bytes; ++row) rows.push_back(row);
  // CheckRows can also throw, for example when too few stripes are healthy or a row has too many
  // corrupt ones. Such a verdict leaves from here, past the repair and its counters.
  const std::set<int32_t> inconsistent = CheckRows(rows, /*size_rows=*/true);

  if (!inconsistent.empty()) {
    const std::string text = "Inconsistent stripes: " + VerdictStripesText(inconsistent) + ".";
    // Up to coding_blocks_ stripes can be decoded from the rest. With 2 coding blocks, 2 corrupt
    // stripes go to the rebuild and 3 go to manual inspection.
    if (static_cast<int32_t>(inconsistent.size()) > coding_blocks_) {
      metrics.consistency_unable_to_repair.Increment();
      throw EcErrorException(kVerdictWithoutErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
                             "EC consistency check of " + identifier + " failed. " + text +
                                 " File needs manual inspection. " +
                                 ec_state_holder_.ShortDebugString());
    }
    std::string failure;
    // A failed rebuild is turned into text instead of escaping, so that the counter is raised and
    // the verdict still names the inconsistent stripes.
    try {
      RebuildStripesUnmutexed(std::vector<int32_t>(inconsistent.begin(), inconsistent.end()),
                              /*quiet=*/false);
    } catch (const KelvaneException& e) {
      failure = std::string("failed to repair: ") + e.what() + "; ";
    } catch (const std::exception&) {
      failure = "failed to repair with unspecified error. ";
    }
    // The empty text is the success flag, so each handler above has to leave a non-empty one.
    if (failure.empty()) {
      metrics.consistency_repaired.Increment();
      throw EcErrorException(kVerdictWithoutErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
                             "EC consistency check repaired " + identifier + " successfully. " +
                                 text);
    }
    metrics.consistency_unable_to_repair.Increment();
    throw EcErrorException(EPERM, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
                           "EC consistency check of " + identifier + " " + failure + text +
                               " File needs manual inspection. " +
                               ec_state_holder_.ShortDebugString());
  }

  // Both counts must speak for a stripe problem, so the smaller one is used: 3 regenerated and 1
  // unfixed give 1, and a zero in either means nothing to suspect.
  const int32_t suspects = std::min(regenerated, unfixed);
  if (suspects == 0) {
    throw EcErrorException(kVerdictWithoutErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
                           "File " + identifier + " was not regenerated. Skipping");
  }
  // Only a count below coding_blocks_ can be skipped here or by the next test. With 2 coding
  // blocks, 1 suspect may still be skipped, while 2 go straight to the undecided verdict.
  if (suspects < coding_blocks_ && ec_state_holder_.GetCurrentCommitId() == 1) {
    throw EcErrorException(kVerdictWithoutErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
                           "File " + identifier +
                               " does not show inconsistency and number of regenerated stripes "
                               "is less than number of parity stripes. Skipping");
  }
  if (suspects < coding_blocks_ && modification_time < kInstallTimestamp17582S.Get()) {
    throw EcErrorException(kVerdictWithoutErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
                           "File " + identifier +
                               " does not show inconsistency and wasn't modified after bug was "
                               "introduced. Skipping");
  }
  // Matching rows are no proof once enough stripes are suspect, so the result is reported as
  // undecided and not as healthy.
  throw EcErrorException(kVerdictWithoutErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED,
                         "No inconsistency found for " + identifier + ". Unclear result");
}

}  // namespace kelvane
