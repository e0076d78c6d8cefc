// CodedSegment: preparing the segment for writes (lease, repairs, periodic write-back) and
// for reads (a readable stripe state, repaired through the write preparation when needed).
#include <cerrno>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "ec/ec_operation.h"
#include "ec/ec_retry_loop.h"
#include "file/coded_segment.h"
#include "file/file_options.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

bool CodedSegment::prepared_for_write() {
  MutexLock lock(&segment_mutex_);
  return prepared_for_write_;
}

EcLeaseReference CodedSegment::EnsureWriteable() {
  TraceScope trace("CodedSegment::EnsureWriteable::begin", "CodedSegment::EnsureWriteable::end");
  EcLeaseReference lease;
  // The locks are taken per attempt: while a writer waits for devices, reads of a readable
  // segment and flushes of other rows go on.
  EcGenericOperation prepare("Prepare for write", [this, &lease] {
    MutexLock flush(&flush_mutex_);
    MutexLock segment(&segment_mutex_);
    return EnsureAvailableDevices(&lease);
  });
  EcRetryLoop(file_name_).Run(prepare);
  return lease;
}

bool CodedSegment::PrepareUnderNewLease(const WriteResponses& answers) {
  if (ec_state_holder_.NeedsRestore()) {
    try {
      RestoreUnmutexed(answers);
    } catch (const EcErrorException& e) {
      if (e.posix_errno() != EAGAIN) throw;
      KLOG_INFO << "Restore failed with temporary error, retrying";
      return false;
    }
    KLOG_INFO << file_name_ << " retored successfully " << ec_state_holder_.ShortDebugString();
    MaybeDoConsistencyCheckOnFirstAccess();
    return true;
  }
  ApplyFileSizeUpdates(answers);
  if (ec_state_holder_.NeedsCatchUp() && ec_state_holder_.CanRead()) {
    // A stripe that cannot be caught up now stays outdated; writing goes on without it.
    try {
      CatchUpUnmutexed({}, /*quiet=*/false);
    } catch (const KelvaneException& e) {
      KLOG_WARNING << "EnsureAvailableDevices failed to CatchUp on " << "file " << file_name_
                   << ": " << e.what();
    }
  }
  MaybeDoConsistencyCheckOnFirstAccess();
  return true;
}

bool CodedSegment::EnsureAvailableDevices(EcLeaseReference* lease) {
  WriteResponses answers(stripes_.size());
  std::optional<EcLeaseReference> reference;
  bool fresh = false;
  {
    std::pair<EcLeaseReference, bool> acquired = lease_holder_.AcquireLease(true, &answers);
    reference.emplace(acquired.first);
    fresh = acquired.second;
  }
  // A lease taken by another path (a truncate, say) on a segment never prepared still needs
  // the repairs and the periodic write-back.
  if (fresh || !prepared_for_write_) {
    try {
      if (!ec_state_holder_.IsInitialized()) UpdateEcStateUnmutexed();
      if (fresh && kEnableFixGracefulClosedOnOpen.Get()) FixUngracefullyClosedStripes();
      if (!prepared_for_write_ && !PrepareUnderNewLease(answers)) {
        reference.reset();
        lease_holder_.Unlock();
        return false;
      }
    } catch (const KelvaneException& e) {
      KLOG_ERROR << "Error when preparing write for " << file_name_ << ": " << e.what()
                 << ". Releasing lease";
      reference.reset();
      lease_holder_.Unlock();
      throw;
    }
    if (CanWriteUnderLease()) coding_row_manager_.StartPeriodicEncodeAndWriteback();
  }
  if (!CanWriteUnderLease()) {
    reference.reset();
    lease_holder_.Unlock();
    ec_state_holder_.ThrowIfTooManyLostStripes(/*for_write=*/true);
    KLOG_INFO << file_name_ << " is currently blocked waiting for " << "available devices "
              << ec_state_holder_.ShortDebugString();
    return false;
  }
  prepared_for_write_ = true;
  *lease = *reference;
  return true;
}

bool CodedSegment::CanWriteUnderLease() {
  if (!ec_state_holder_.CanWrite()) return false;
  // A stripe whose device did not answer the lease keeps the health it had (a silent device
  // says nothing about its data), but nothing can be written to it without its lock: taking
  // the write now would only move the wait into the write-back.
  const std::vector<bool> locked = lease_holder_.GetLockedStripes();
  int32_t writable = 0;
  for (size_t stripe = 0; stripe < locked.size(); ++stripe) {
    if (locked[stripe] && ec_state_holder_.IsStripeHealthyOrUnused(static_cast<int32_t>(stripe))) {
      ++writable;
    }
  }
  return writable >= ec_state_holder_.GetNumRequiredStripeWrites();
}

bool CodedSegment::EnsureReadable(bool throw_if_unreadable) {
  TraceScope trace("CodedSegment::EnsureReadable::begin", "CodedSegment::EnsureReadable::end");
  EcGenericOperation prepare("Prepare for read", [&] {
    MutexLock lock(&segment_mutex_);
    return EnsureReadableUnmutexed(&lock, throw_if_unreadable);
  });
  EcRetryLoop(file_name_).Run(prepare);
  return prepared_for_write();
}

bool CodedSegment::EnsureReadableUnmutexed(MutexLock* lock, bool throw_if_unreadable) {
  if (ec_state_holder_.IsInitialized() && ec_state_holder_.CanRead()) return true;
  const bool first_access = !ec_state_holder_.IsInitialized();
  UpdateEcStateUnmutexed();
  // A read-only handle cannot restore; a segment that needs none waits for its devices.
  if (!ec_state_holder_.CanRead() && (is_writeable() || ec_state_holder_.NeedsRestore())) {
    try {
      if (!is_writeable()) {
        throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                               "File was opened read-only");
      }
      // One attempt of the write preparation (restore, repairs), one lease round: a read must
      // not wait for the devices a write needs, only for those it needs itself (below).
      // flush_mutex_ comes before segment_mutex_.
      lock->unlock();
      {
        MutexLock flush(&flush_mutex_);
        lock->relock();
        ScopedRpcRetryMode one_round(kRetryOnlyRedirect);
        EcLeaseReference repaired;
        EnsureAvailableDevices(&repaired);
      }
      lease_holder_.Unlock();
    } catch (const PosixErrorException& e) {
      // EcErrorException and the lease's refusals alike.
      KLOG_ERROR << "Cannot repair file " << file_name_ << " for read: " << e.what();
      lease_holder_.Unlock();
      if (e.posix_errno() != EAGAIN) throw;
    }
  }
  if (!ec_state_holder_.CanRead()) {
    ec_state_holder_.ThrowIfTooManyLostStripes(/*for_write=*/false);
    if (!throw_if_unreadable) return false;
    throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           "Not enough data devices available for reading on file " + file_name_ +
                               " " + ec_state_holder_.ShortDebugString() +
                               " Please make sure that all devices and services are available.");
  }
  if (first_access) MaybeDoConsistencyCheckOnFirstAccess();
  return true;
}

void CodedSegment::FixUngracefullyClosedStripes() {
  const std::vector<int32_t> closed = ec_state_holder_.GetUngracefullyClosedStripes();
  if (closed.empty()) return;
  KLOG_INFO << "Opened file " << file_name_ << " with ungracefully closed stripes "
            << ec_state_holder_.ShortDebugString();
  std::set<int32_t> recommit;
  for (int32_t stripe : closed) {
    if (ec_state_holder_.CanRecommitUngracefullyClosedStripe(stripe)) recommit.insert(stripe);
  }
  // A stripe whose objects disagree with their rows' versions is not committed again: it
  // would make a stale object current. It stays outdated for the restore or catch-up.
  for (int32_t stripe : ec_state_holder_.DropStaleRecommits(&recommit)) {
    KLOG_INFO << "Not recommitting stripe " << stripe << " of " << file_name_
              << ": its objects differ from the other stripes'";
  }
  if (recommit.empty()) return;
  CommitStripes(recommit, ec_state_holder_.GetCurrentCommitId(),
                static_cast<int32_t>(recommit.size()), /*repair_overwrite=*/true,
                /*all_objects_restored=*/true);
}

}  // namespace kelvane
