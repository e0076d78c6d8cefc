// CodedSegment: the rebuild of whole stripes (a device replaced, a stripe file lost): each
// stripe is emptied on its storage service and refilled from the others by the catch-up.
#include <cerrno>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "file/coded_segment.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Rebuilds chosen stripes by emptying them on their storage services and letting CatchUpUnmutexed
// refill them from the others. RebuildStripes checks the mask, takes the lease, flushes dirty rows
// under flush_mutex_ and then takes segment_mutex_ as well, in that order. It passes the stripes
// on in groups to RebuildStripesUnmutexed, which verifies that the remaining stripes suffice
// before it empties anything. Both keep repair_in_progress_ set while they work.
std::string StripeListText(const std::vector<int32_t>& stripes) {
  std::string text;
  for (int32_t s : stripes) {
    if (!text.empty()) text += ",";
    text += std::to_string(s);
  }
  return text;
}

}  // namespace

// Bit s stands for stripe s, and the result is ascending: mask 5 gives stripes 0 and 2. Mask 0
// gives an empty list.
std::vector<int32_t> CodedSegment::StripesOfMask(int64_t mask) const {
  const int32_t count = static_cast<int32_t>(stripes_.size());
  // The mask comes from outside: a bit past the segment's stripes is the caller's mistake.
  if (mask < 0 || (count < 63 && (mask >> count) != 0)) {
    throw PosixErrorException(EINVAL, "Stripe mask " + std::to_string(mask) +
                                          " names stripes outside 0.." + std::to_string(count - 1) +
                                          " of " + file_name_);
  }
  std::vector<int32_t> stripes;
  for (int32_t s = 0; s < count; ++s) {
    if ((mask >> s) & 1) stripes.push_back(s);
  }
  return stripes;
}

void CodedSegment::RebuildStripes(int64_t stripe_mask) {
  const std::vector<int32_t> stripes = StripesOfMask(stripe_mask);
  // Emptied stripes must be computed from the rest, which works for at most coding_blocks_ of them
  // at once.
  if (static_cast<int32_t>(stripes.size()) > coding_blocks_) {
    const std::string text =
        "Cannot rebuild stripes of file " + file_name_ + "Asked to repair " +
        std::to_string(stripes.size()) + " stripes, but only " + std::to_string(coding_blocks_) +
        " parity blocks are available." +
        " Please make sure that all devices and services are available and " +
        " run according maintenance tasks.";
    KLOG_ERROR << text;
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, text);
  }
  TraceScope trace("CodingRowManager::RebuildStripes::begin", "CodingRowManager::RebuildStripes::end");
  // A read-only handle is the caller's mistake, never the process's end.
  if (!is_writeable()) {
    throw PosixErrorException(EPERM, "Trying to write on a read-only file handle.");
  }
  // Keeps the earlier value, so the nested call in RebuildStripesUnmutexed puts back true and the
  // flag drops only when the outermost rebuild ends, also by exception.
  const bool was_running = repair_in_progress_.exchange(true);
  ScopedCleanup done([this, was_running] { repair_in_progress_.store(was_running); });
  try {
    // Held to the end of the try block, so the lease covers the flush and all the rebuilds.
    const EcLeaseReference lease = EnsureRepairableLocked();
    MutexLock flush(&flush_mutex_);
    {
      // Rows of ours still dirty go first: the stripes are refilled from what is stored.
      CodingRowHolder none;
      FlushAndCommitUnmutexed(&flush, /*release_leases=*/false, &none);
    }
    MutexLock segment(&segment_mutex_);
    std::vector<int32_t> batch;
    std::vector<int32_t> alone;
    for (int32_t s : stripes) {
      // Stripes without object commit ids are rebuilt together. The others go one by one, so that
      // each is refilled before the next is emptied. For stripes 1, 4 and 6 with ids only on 4,
      // the batch is 1 and 6, then 4 follows alone.
      if (ec_state_holder_.GetNumObjectCommitIdsForStripe(s) == 0) {
        batch.push_back(s);
      } else {
        alone.push_back(s);
      }
    }
    if (!batch.empty()) RebuildStripesUnmutexed(batch, /*quiet=*/true);
    for (int32_t s : alone) RebuildStripesUnmutexed({s}, /*quiet=*/true);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EPERM) {
      KLOG_ERROR << "RebuildStripes for " << file_name_ << " failed with error: " << e.what();
    }
    throw;
  }
}

// The caller holds the lease and both mutexes and passes at least one stripe. A failure during the
// resets can leave earlier stripes of the list already emptied.
void CodedSegment::RebuildStripesUnmutexed(const std::vector<int32_t>& stripes, bool quiet) {
  KCHECK_AS(!stripes.empty(), "!stripes_to_rebuild.empty()") << file_name_;
  const bool was_running = repair_in_progress_.exchange(true);
  ScopedCleanup done([this, was_running] { repair_in_progress_.store(was_running); });
  // Nothing was ever committed as far as the state knows. For an empty file there is nothing to
  // refill; a recorded size above 0 means the data is gone, hence EPERM.
  if (ec_state_holder_.GetCurrentCommitId() == 0) {
    KCHECK_AS(!ec_state_holder_.HasDirtyStripe(), "!ec_state_holder_.HasDirtyStripe()")
        << "File was not restored " << file_name_ << " " << ec_state_holder_.DebugString();
    if (GetFileSizeRecord().logical_size_in_bytes() > 0) {
      throw EcErrorException(EPERM, EcErrorException::TOO_MANY_STRIPES_LOST,
                             "None of the remaining stripes contains data");
    }
    return;
  }
  ScopedRpcRetryMode interactive(kRetryInteractive, true);
  ec_state_holder_.VerifyCanRead();
  if (!ec_state_holder_.CanRebuildStripes(stripes)) {
    std::vector<int32_t> outdated;
    for (int32_t s = 0; s < static_cast<int32_t>(stripes_.size()); ++s) {
      if (ec_state_holder_.IsStripeOutdated(s)) outdated.push_back(s);
    }
    // Outdated stripes may become healthy by a catch-up and then serve as sources, so this is
    // tried once before giving up.
    CatchUpUnmutexed(outdated, /*quiet=*/true);
    if (!ec_state_holder_.CanRebuildStripes(stripes)) {
      const std::string text =
          "Cannot rebuild stripes " + StripeListText(stripes) + " of file " + file_name_ +
          " Not enough healthy stripes available for " + "repair: " +
          ec_state_holder_.ShortDebugString() +
          " Please make sure that all devices and services are available and " +
          " run according maintenance tasks.";
      KLOG_ERROR << text;
      // More lost stripes than coding blocks cannot be mended by waiting, so that is EPERM;
      // otherwise devices may come back and EAGAIN invites a retry.
      throw EcErrorException(ec_state_holder_.GetNumLostStripes() > coding_blocks_ ? EPERM : EAGAIN,
                             EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY, text);
    }
  }
  // Captured before the resets, so the error below shows the state the rebuild started from.
  const std::string state_text = ec_state_holder_.ShortDebugString();
  const int64_t epoch = GetFileSizeRecord().truncate_epoch();
  for (int32_t s : stripes) {
    const EcIOResponse result = ResetStripeForRebuild(s, epoch);
    if (result == EcIOResponse::SUCCESS) {
      // Recorded at once, so the state matches the device even if a later stripe's reset throws.
      ec_state_holder_.MarkResetOnDevice(s);
      continue;
    }
    int32_t error = EAGAIN;
    if (result == EcIOResponse::STRIPE_OUTDATED || result == EcIOResponse::STRIPE_LOST) error = EPERM;
    if (result == EcIOResponse::FILE_DELETED) error = ENOENT;
    throw EcErrorException(error, EcErrorException::REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE,
                           "Could not truncate stripe " + std::to_string(s) +
                               " for rebuild on file " + file_name_ + " " + state_text);
  }
  try {
    CatchUpUnmutexed(stripes, quiet);
  } catch (const EcErrorException& e) {
    // While the lost stripes do not exceed the coding blocks, missing stripes are a passing
    // condition, so the error is turned into EAGAIN with its text kept. Other errors go on
    // unchanged.
    if (e.ec_error() == EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE &&
        e.posix_errno() != EAGAIN && ec_state_holder_.GetNumLostStripes() <= coding_blocks_) {
      throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, e.what());
    }
    throw;
  }
}

}  // namespace kelvane
