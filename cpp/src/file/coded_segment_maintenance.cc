// CodedSegment: the maintenance operations of single rows and of the whole segment: the
// rebuild of one row's objects, the conversion of rows written with the legacy zero-block
// encryption, the rebuild state, and the validation of the segment's size.
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "io/base_file.h"
#include "io/file_segment.h"
#include "io/file_stripe.h"
#include "JNI/JNI.pb.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

// Rebuilds the objects of one row on the stripes named by the mask. The order is lease,
// flush_mutex_, flush, segment_mutex_, recovery, commit; the flush precedes segment_mutex_ because
// its commit locks that mutex itself.
void CodedSegment::RebuildObject(int64_t row, int64_t stripe_mask) {
  TraceScope trace("CodingRowManager::RebuildObject::begin", "CodingRowManager::RebuildObject::end");
  const std::vector<int32_t> stripes = StripesOfMask(stripe_mask);
  try {
    const EcLeaseReference lease = EnsureRepairableLocked();
    // flush_mutex_ keeps flush-and-commits out while the row is rebuilt from the devices.
    MutexLock flush(&flush_mutex_);
    {
      CodingRowHolder none;
      FlushAndCommitUnmutexed(&flush, /*release_leases=*/false, &none);
    }
    MutexLock segment(&segment_mutex_);
    ec_state_holder_.VerifyCanRead();
    const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
    // Refused with EPERM, which the handler at the end of the method logs before passing it on.
    if (ec_state_holder_.NeedsCatchUp()) throw PosixErrorException(EPERM, "File needs catchup");
    const int64_t object_commit_id = ec_state_holder_.GetMaxObjectCommitIdForRow(row);
    // No object of this row was ever committed, so there is nothing to rebuild.
    if (object_commit_id <= 0) return;
    CodingRowHolder holder = coding_row_manager_.GetOrCreateLockedCodingRowForRepair(
        row, AccessPattern::kSequential, lease_holder_.GetLockOwnerId());
    std::vector<int32_t> failed;
    try {
      failed = holder->RecoverRow(stripes, stripes, size, object_commit_id, StripePointers());
    } catch (const EcErrorException& e) {
      holder.Release();
      // While no more than coding_blocks_ stripes are lost, the row may become recoverable when
      // the unavailable ones return, so the caller is told to retry. With 2 coding blocks, 2 lost
      // stripes give EAGAIN, 3 leave the original error.
      if (e.ec_error() == EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE &&
          e.posix_errno() != EAGAIN && ec_state_holder_.GetNumLostStripes() <= coding_blocks_) {
        throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, e.what());
      }
      throw;
    }
    holder.Release();
    // The rewritten stripes are committed again at the segment's commit id: a stripe file
    // left dirty would make its next opener restore the segment.
    std::set<int32_t> rewritten(stripes.begin(), stripes.end());
    // Only stripes that were really rewritten may be committed: for stripes {1, 4} with 4 failed,
    // just 1 is committed.
    for (int32_t s : failed) rewritten.erase(s);
    // Uses the current commit id, not a new one, as the repair adds no content. The required count
    // equals the size of the set, so each rewritten stripe has to succeed.
    CommitStripes(rewritten, ec_state_holder_.GetCurrentCommitId(),
                  static_cast<int32_t>(rewritten.size()), /*repair_overwrite=*/true,
                  /*all_objects_restored=*/false);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EPERM) {
      KLOG_ERROR << "RebuildObject for " << file_name_ << " failed with error: " << e.what();
    }
    throw;
  }
}

// Returns 1 if at least one row was converted and 0 otherwise. Rows are converted under
// flush_mutex_, and segment_mutex_ is taken only for the single commit at the end.
int64_t CodedSegment::ConvertEcEncryption() {
  // The former value is kept and put back on exit, so a repair that had already set the flag does
  // not find it cleared.
  const bool was_running = repair_in_progress_.exchange(true);
  ScopedCleanup done([this, was_running] { repair_in_progress_.store(was_running); });
  const EcLeaseReference lease = EnsureRepairableLocked();
  ScopedRpcRetryMode interactive(kRetryInteractive, true);
  // Held to the end of the method, so no other flush can touch the rows between their conversion
  // and the commit.
  MutexLock flush(&flush_mutex_);
  {
    CodingRowHolder none;
    FlushAndCommitUnmutexed(&flush, /*release_leases=*/false, &none);
  }
  ec_state_holder_.VerifyCanRead();
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  // Files that are unencrypted or shorter than one full row have nothing to convert. With 4 data
  // blocks of 1 MiB, a 3 MiB file returns 0 here and a 4 MiB file goes on.
  if (!IsFileEncrypted() || size < static_cast<int64_t>(data_blocks_) * object_size_) return 0;
  bool converted = false;
  const int64_t rows = ec_state_holder_.GetNumCodingRowsForSize(size);
  const std::string owner = lease_holder_.GetLockOwnerId();
  for (int64_t row = 0; row < rows; ++row) {
    if (ec_state_holder_.GetMaxObjectCommitIdForRow(row) <= 0) continue;
    CodingRowHolder holder =
        coding_row_manager_.GetOrCreateLockedCodingRowForRepair(row, AccessPattern::kSequential, owner);
    try {
      // The operator |= evaluates its right side every time, so later rows are converted even
      // after the first hit; a short-circuiting || would skip them.
      converted |= holder->ConvertEcEncryption(size);
    } catch (...) {
      holder.Release();
      throw;
    }
    holder.Release();
  }
  // One commit covers all converted rows; if no row changed, the segment's commit state is left
  // alone.
  if (converted) {
    TraceScope commit_trace("CodedSegment::CommitEcState::begin", "CodedSegment::CommitEcState::end");
    MutexLock segment(&segment_mutex_);
    CommitEcStateUnmutexed(/*repair_overwrite=*/false, /*all_objects_restored=*/false);
    UpdateFileSizeUpdaterAfterCommit();
  }
  return converted ? 1 : 0;
}

// Fills the caller's message with the stripes that are usable and whether some are unknown. It
// first tries for the lease: with it the segment may be initialized and restored, without it the
// states are only read.
void CodedSegment::GetRebuildState(google::protobuf::Message* message) {
  auto* state = dynamic_cast<jni::EcRebuildState*>(message);
  KCHECK(state != nullptr) << file_name_;
  state->set_required_number_of_stripes(data_blocks_);
  // One slot per stripe. The lease attempt fills these answers and a restore below uses them.
  WriteResponses answers(stripes_.size());
  // Stays empty if the lease is not obtained, and the second half of the method branches on that.
  std::optional<EcLeaseReference> lease;
  try {
    MutexLock flush(&flush_mutex_);
    MutexLock segment(&segment_mutex_);
    lease.emplace(lease_holder_.TryAcquireFastLease(/*exclusive=*/true, &answers));
    // A query should not leave the segment locked for others, so the lease is given back when this
    // reference ends with the method.
    lease->set_unlock_on_release(true);
  } catch (const EcErrorException& e) {
    // Another client holds the lease: the states are read without it.
    if (e.ec_error() != EcErrorException::LEASE_LOCKED) throw;
  } catch (const PosixErrorException& e) {
    // EAGAIN goes to the caller as it is, EPERM means carrying on without the lease, and other
    // errors are logged and reported as EIO with INCOMPLETE_REPAIR.
    if (e.posix_errno() == EAGAIN) throw;
    if (e.posix_errno() != EPERM) {
      const std::string text = e.what();
      KLOG_ERROR << "Unexpected error during getRebuildState of " << file_name_ << ": " << text;
      throw EcErrorException(EIO, EcErrorException::INCOMPLETE_REPAIR, text);
    }
  }
  try {
    if (lease.has_value()) {
      // The mutexes of the lease attempt were released with its block, so they are taken again, in
      // the same order of flush_mutex_ before segment_mutex_.
      MutexLock flush(&flush_mutex_);
      MutexLock segment(&segment_mutex_);
      if (!ec_state_holder_.IsInitialized()) UpdateEcStateUnmutexed();
      ec_state_holder_.ThrowIfTooManyLostStripes(/*for_write=*/false);
      if (ec_state_holder_.NeedsRestore()) RestoreUnmutexed(answers);
    } else {
      UpdateEcState();
      // Without the lease a restore is not possible here: too many lost stripes are reported
      // first, otherwise the unreadable state is answered with EAGAIN as it may pass.
      if (!ec_state_holder_.CanRead()) {
        ec_state_holder_.ThrowIfTooManyLostStripes(/*for_write=*/false);
        throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                               "Cannot read " + file_name_ + " for repair.");
      }
    }
    for (int32_t s = 0; s < static_cast<int32_t>(stripes_.size()); ++s) {
      const StripeHealth health = ec_state_holder_.GetStripeHealth(s);
      // Unused stripes count as healthy, and stripes in other states show up in neither field.
      // With 0 to 3 HEALTHY, 4 UNUSED and 5 UNKNOWN, the message lists 0 to 4 and sets the flag.
      if (health == StripeHealth::UNUSED || health == StripeHealth::HEALTHY) state->add_healthy_stripes(s);
      if (health == StripeHealth::UNKNOWN) state->set_has_unavailable_stripes(true);
    }
  } catch (const EcErrorException& e) {
    if (e.posix_errno() == EPERM) {
      KLOG_ERROR << "GetRebuildState for " << file_name_ << " failed with error: " << e.what();
      throw;
    }
    if (e.posix_errno() == EAGAIN) throw;
    KLOG_ERROR << "GetRebuildState for " << file_name_ << " failed with unexpected error: "
               << e.what();
    // After this handler an EcErrorException carries either EPERM or EAGAIN; the detailed EC error
    // and the text are preserved.
    throw EcErrorException(EPERM, e.ec_error(), e.what());
  }
}

void CodedSegment::ValidateFileSize() {
  std::optional<EcLeaseReference> lease;
  try {
    lease.emplace(EnsureRepairableLocked());
  } catch (const EcErrorException& e) {
    // Another client holds the lease, so the validation is left undone without an error; other
    // failures reach the caller.
    if (e.ec_error() == EcErrorException::LEASE_LOCKED) return;
    throw;
  }
  if (ec_state_holder_.CountHealthyOrUninitializedStripes() != static_cast<int32_t>(stripes_.size())) {
    KLOG_INFO << "Cannot validate file size for " << file_name_
              << " because not all stripes are healthy and available: "
              << ec_state_holder_.ShortDebugString();
  }
  PropagateFileSizeRecord();
}

}  // namespace kelvane
