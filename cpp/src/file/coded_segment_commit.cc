// Commit, sync, flush and freeze of a coded segment, and the lease given back when unused.
#include <cerrno>
#include <unordered_set>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/object_cache_io.h"
#include "ec/ec_commit_operation.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_sync_operation.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "io/file_stripe.h"
#include "tasks/task.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

// The position in the result is the stripe number. The pointers own nothing: stripes_ keeps the
// objects, so the result must not outlive them.
std::vector<FileStripe*> CodedSegment::StripePointers() const {
  std::vector<FileStripe*> stripes;
  stripes.reserve(stripes_.size());
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) stripes.push_back(stripe.get());
  return stripes;
}

// Locks flush_mutex_ itself, so the caller must not hold it. The flag is tested again after each
// wake-up, because another flush may have started by then.
void CodedSegment::WaitForFlushAndCommit() {
  MutexLock lock(&flush_mutex_);
  while (flush_and_commit_in_progress_.load()) flush_condition_.Wait(&lock);
}

// Runs one commit over the given stripes and then records in the state holder only those that the
// operation reports as successful. An empty set is a no-op, so callers may pass what is left after
// removing failed stripes.
void CodedSegment::CommitStripes(const std::set<int32_t>& stripes, int64_t commit_id,
                                 int32_t required, bool repair_overwrite,
                                 bool all_objects_restored) {
  if (stripes.empty()) return;
  const std::vector<FileStripe*> stripe_pointers = StripePointers();
  // The operation gets the address of the local pointer list, which therefore has to stay alive
  // until the run is over.
  EcCommitOperation commit(EcStripesExecutor(), &ec_state_holder_, &lease_holder_,
                           &stripe_pointers, file_name_, stripes, required, commit_id,
                           repair_overwrite, all_objects_restored);
  EcRetryLoop(file_name_).Run(commit);
  // Sync reads this flag to learn that something committed still awaits a syncFile. It stays
  // untouched if the run throws.
  committed_since_sync_.store(true);
  const std::set<int32_t> done = commit.GetSuccessfulStripes();
  ec_state_holder_.ReflectCommit(commit_id, std::unordered_set<int32_t>(done.begin(), done.end()),
                                 all_objects_restored);
}

// Commits all stripes at the highest commit id found among the objects. With 4 data blocks and 1
// required code stripe write, at least 5 stripes must be healthy or uninitialized.
// FlushAndCommitUnmutexed tests the same bound first and answers with an exception, so the check
// here guards against a wrong call.
void CodedSegment::CommitEcStateUnmutexed(bool repair_overwrite, bool all_objects_restored) {
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  KCHECK_AS(ec_state_holder_.CountHealthyOrUninitializedStripes() >= required,
            "ec_state_holder_.CountHealthyOrUninitializedStripes() >= required_updates")
      << "Called commit on " << file_name_ << " with too little healthy stripes! "
      << ec_state_holder_.DebugString();
  std::set<int32_t> all;
  for (int32_t s = 0; s < static_cast<int32_t>(stripes_.size()); ++s) all.insert(s);
  CommitStripes(all, ec_state_holder_.GetHighestObjectCommitId(), required, repair_overwrite,
                all_objects_restored);
}

// Takes segment_mutex_ itself, so it must be called without it; a caller that holds the mutex uses
// CommitEcStateUnmutexed.
void CodedSegment::CommitEcState() {
  TraceScope trace("CodedSegment::CommitEcState::begin", "CodedSegment::CommitEcState::end");
  MutexLock lock(&segment_mutex_);
  CommitEcStateUnmutexed(false, false);
  UpdateFileSizeUpdaterAfterCommit();
}

void CodedSegment::UpdateFileSizeUpdaterAfterCommit() {
  if (file_size_updater_ == nullptr) return;
  // A stripe that missed the commit has to be brought up to date later, so the segment is
  // registered for catch-up. This and the version are set before SendUpdate, so that both are in
  // place when the update goes out.
  if (ec_state_holder_.CountHealthyOrUninitializedStripes() !=
      static_cast<int32_t>(stripes_.size())) {
    file_size_updater_->AddSegmentToCatchUp(segment_offset_);
  }
  file_size_updater_->SetEcVersion(ec_state_holder_.GetEcVersion());
  const RpcRetryMode mode = GetCurrentRpcRetryMode();
  file_size_updater_->SendUpdate(
      mode == kRetryForever || mode == kRetryForeverUnlessFull || mode == kRetryInteractive,
      /*confirm_freeze=*/false);
}

// The caller holds flush_mutex_ through lock, and Wait gives it up while another run is in
// progress. segment_mutex_ must not be held, since CommitEcState takes it. The path is: hand back
// the caller's row, wait for the other rows, encode, commit, and unlock the lease if asked.
void CodedSegment::FlushAndCommitUnmutexed(MutexLock* lock, bool release_leases,
                                           CodingRowHolder* holder) {
  while (flush_and_commit_in_progress_.load()) flush_condition_.Wait(lock);
  flush_and_commit_in_progress_.store(true);
  // Runs on exceptions too. Without it a failed flush would leave the flag set and every later
  // flush would wait forever.
  ScopedCleanup done([this] {
    flush_and_commit_in_progress_.store(false);
    flush_condition_.NotifyOne();
  });
  // With no row and no pending commit the lease is not even acquired, though one still held is
  // given up on request.
  if (!*holder && !coding_row_manager_.HasRows() && !ec_state_holder_.NeedsCommit()) {
    if (release_leases) lease_holder_.Unlock();
    return;
  }
  {
    // The inner block ends the life of this reference before the Unlock below it.
    EcLeaseReference lease = lease_holder_.GetOrAcquireLeaseReference();
    // The caller's row goes back first: the flush waits until no row is referenced.
    if (*holder) {
      holder->MarkDirty();
      holder->Release();
    }
    coding_row_manager_.WaitForUnreferencedRows();
    coding_row_manager_.SyncEncodeAll();
    // Asked anew after the encoding, because the rows just written may be what makes a commit
    // necessary.
    if (ec_state_holder_.NeedsCommit()) {
      if (ec_state_holder_.CountHealthyOrUninitializedStripes() <
          data_blocks_ + required_code_stripe_writes_) {
        throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                               "Cannot commit " + file_name_ +
                                   " as too many stripes are outdated.");
      }
      CommitEcState();
    }
  }
  if (release_leases) lease_holder_.Unlock();
}

void CodedSegment::FlushAndCommit() {
  CodingRowHolder holder;
  MutexLock lock(&flush_mutex_);
  FlushAndCommitUnmutexed(&lock, /*release_leases=*/true, &holder);
}

// The task only lowers async_flush_and_commits_in_flight_, so the count has to be raised before
// this call; Sync and Flush wait on it.
void CodedSegment::AsyncFlushAndCommit() {
  GetErasureCodingMetrics().async_commits_triggered.Increment();
  StartTask("CodedSegment::AsyncFlushAndCommit", EcAsyncStripesExecutor(), [this] {
    // Nobody waits for the task's result, so a failure is only logged. Sync and Flush run the
    // flush again themselves and meet whatever is still uncommitted.
    try {
      FlushAndCommit();
    } catch (const KelvaneException& e) {
      KLOG_ERROR << "Failed to flush and commit segment " << file_name_ << "#"
                 << segment_offset_ << ": " << e.what() << " "
                 << ec_state_holder_.ShortDebugString();
    }
    // Last: Close waits for this count, and the segment may be gone as soon as it drops.
    async_flush_and_commits_in_flight_.Decrease();
  });
}

void CodedSegment::SyncStripes() {
  MutexLock lock(&segment_mutex_);
  if (!ec_state_holder_.IsInitialized()) return;
  const std::vector<FileStripe*> stripe_pointers = StripePointers();
  EcSyncOperation sync(file_name_, EcStripesExecutor(), &ec_state_holder_, &lease_holder_,
                       &stripe_pointers);
  EcRetryLoop(file_name_).Run(sync);
}

// Flushes and commits first, then makes the commits durable through SyncStripes. synced_once_ is
// set only if both steps passed without an exception.
void CodedSegment::Sync() {
  TraceScope trace("CodedSegment::Sync::begin", "CodedSegment::Sync::end");
  // Must come before flush_mutex_ is taken: the asynchronous flushes need that mutex to finish,
  // and waiting for them with it held would deadlock.
  async_flush_and_commits_in_flight_.WaitForNoReferences();
  {
    CodingRowHolder holder;
    MutexLock lock(&flush_mutex_);
    // Nothing written, nothing to commit and nothing committed since the last syncFile:
    // nothing to sync either. What an asynchronous commit made visible is not durable yet.
    const bool anything = coding_row_manager_.HasRows() || ec_state_holder_.NeedsCommit() ||
                          committed_since_sync_.load();
    // The answer above is taken before this flush, which writes the rows and commits them and so
    // removes the evidence.
    FlushAndCommitUnmutexed(&lock, /*release_leases=*/true, &holder);
    if (anything) {
      // Cleared before the sync, so that a commit setting it meanwhile is not lost. The handler
      // sets it again on failure, and the next Sync then retries even if nothing new was written.
      committed_since_sync_.store(false);
      try {
        SyncStripes();
      } catch (...) {
        committed_since_sync_.store(true);
        throw;
      }
    }
  }
  synced_once_.store(true);
}

// Like Sync without the syncFile: committed_since_sync_ stays set, so a later Sync still knows
// that it has work.
void CodedSegment::Flush() {
  TraceScope trace("CodedSegment::Flush::begin", "CodedSegment::Flush::end");
  async_flush_and_commits_in_flight_.WaitForNoReferences();
  CodingRowHolder holder;
  MutexLock lock(&flush_mutex_);
  FlushAndCommitUnmutexed(&lock, /*release_leases=*/true, &holder);
}

// Waits for a running flush and keeps flush_mutex_ while dropping, so no flush can start on the
// rows being thrown away.
void CodedSegment::DiscardUnwrittenData() {
  MutexLock lock(&flush_mutex_);
  while (flush_and_commit_in_progress_.load()) flush_condition_.Wait(&lock);
  coding_row_manager_.DropAllRowsDueToUnrecoverableError();
}

// Freezes the stripes at the current commit id, which speaks for the content only if no write is
// uncommitted; hence the test first. Stripes that are neither healthy nor unused are left out.
void CodedSegment::Freeze() {
  // The flush before a freeze may have failed: refused, not fatal.
  if (ec_state_holder_.NeedsCommit()) {
    throw EcErrorException(EIO, EcErrorException::NO_EC_ERROR,
                           "Cannot freeze " + file_name_ + ": uncommitted writes");
  }
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId();
  for (int32_t s = 0; s < static_cast<int32_t>(stripes_.size()); ++s) {
    if (ec_state_holder_.IsStripeHealthyOrUnused(s)) StripeCache(s)->Freeze(commit_id);
  }
}

void CodedSegment::ReleaseUnusedLease() {
  // Does not wait: a busy mutex means that the segment is in use, and the next call can try again.
  if (!segment_mutex_.try_lock()) return;
  MutexGuard lock(&segment_mutex_, nullptr);
  // The setting is in seconds: a value of 60 keeps the lease up to and including 60000 ms unused.
  // Uncommitted writes keep it regardless of the time.
  if (lease_holder_.GetUnusedTimeMs() <=
          static_cast<int64_t>(kEcReleaseUnusedLeaseAfterS.Get()) * 1000 ||
      ec_state_holder_.NeedsCommit() || !lease_holder_.HasLease()) {
    return;
  }
  // The unlock round talks to every device: it runs off the timer thread and outside the
  // manager's locks. The in-flight count keeps the segment open until it has run.
  async_flush_and_commits_in_flight_.Increase();
  StartTask("CodedSegment::ReleaseUnusedLease", EcAsyncStripesExecutor(), [this] {
    // Declared before the lock, so it is destroyed after it: the count drops only when
    // segment_mutex_ is released, because the segment may be gone right afterwards.
    ScopedCleanup done([this] { async_flush_and_commits_in_flight_.Decrease(); });
    MutexLock segment(&segment_mutex_);
    // The conditions are tested again, since the mutex was free between the first test and the
    // start of this task and the lease may have been used.
    if (lease_holder_.GetUnusedTimeMs() >
            static_cast<int64_t>(kEcReleaseUnusedLeaseAfterS.Get()) * 1000 &&
        !ec_state_holder_.NeedsCommit()) {
      lease_holder_.Unlock();
    }
  });
}

// The states of all stripes are fetched completely before they are applied, so a fetch that throws
// leaves the state holder as it was.
void CodedSegment::RefreshEcStateOutsideSegmentMutex() {
  std::unique_ptr<StripeStates> fresh = FetchStripeStates({});
  std::vector<int32_t> all;
  for (int32_t s = 0; s < static_cast<int32_t>(stripes_.size()); ++s) all.push_back(s);
  ec_state_holder_.RefreshStripeStates(all, *fresh);
}

}  // namespace kelvane
