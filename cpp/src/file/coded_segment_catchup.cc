// CodedSegment: the catch-up of outdated stripes. The stripes' sizes and states are read again,
// stripes too long for the segment are cut, stripes of another truncate epoch are reset, the
// rows the outdated stripes miss are rebuilt from the others, and the repaired stripes are
// committed at the segment's commit id.
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/object_cache_io.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "pbrpc/RPC.pb.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

// Takes the lease first, then writes out this client's dirty rows, then repairs the stripes with
// both the flush and the segment mutex held. The repair keeps two sets, the stripes to commit and
// the stripes that failed, and moves a stripe from the first to the second as soon as a step on it
// fails. The truncate and reset helpers record their outcome in the shared state holder or return
// it as a code, so one bad stripe does not stop the others. Truncates and resets must precede the
// repair plan, which is read from that state, and the commit must follow the last rebuilt row.
void CodedSegment::CatchUp(const std::vector<int32_t>& stripes) {
  TraceScope trace("CodedSegment::CatchUp::begin", "CodedSegment::CatchUp::end");
  std::optional<EcLeaseReference> lease;
  try {
    lease.emplace(EnsureRepairableLocked());
  } catch (const EcErrorException& e) {
    // Another client holds the lease: it writes, and catches up itself.
    if (e.ec_error() == EcErrorException::LEASE_LOCKED) return;
    throw;
  }
  try {
    // Rows of ours still dirty go first: the rows are rebuilt from what the stripes hold.
    MutexLock flush(&flush_mutex_);
    {
      CodingRowHolder none;
      // The leases are kept because the repair below still sends its calls under this lock owner.
      FlushAndCommitUnmutexed(&flush, /*release_leases=*/false, &none);
    }
    // Taken while flush_mutex_ is still held, and in this order; the row loop of the repair counts
    // on no flush running beside it.
    MutexLock segment(&segment_mutex_);
    try {
      CatchUpUnmutexed(stripes, /*quiet=*/true);
    } catch (const EcErrorException& e) {
      // Devices away, not lost: the caller may try again.
      if (e.ec_error() == EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE &&
          e.posix_errno() != EAGAIN && ec_state_holder_.GetNumLostStripes() <= coding_blocks_) {
        // With two coding blocks and two stripes lost, the errno becomes EAGAIN; with three lost,
        // the original error goes out through the rethrow below.
        throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, e.what());
      }
      throw;
    }
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EPERM) {
      KLOG_ERROR << "CatchUp for " << file_name_ << " failed with error: " << e.what();
    }
    throw;
  }
}

// Failures of single stripes are tolerated unless the stripe is named in the argument: those must
// be up to date at the end, or EAGAIN is thrown. An empty list therefore means repairing whatever
// can be repaired.
void CodedSegment::CatchUpUnmutexed(const std::vector<int32_t>& stripes, bool quiet) {
  TraceScope trace("CodedSegment::CatchUpUnmutexed::begin", "CodedSegment::CatchUpUnmutexed::end");
  ec_state_holder_.VerifyCanRead();
  // Set for the run; a rebuild around it keeps its own setting.
  const bool was_running = repair_in_progress_.exchange(true);
  ScopedCleanup done([this, was_running] { repair_in_progress_.store(was_running); });
  for (int32_t s : stripes) {
    // Checked ahead of the early return, so a caller naming an unavailable stripe gets an error
    // even when nothing needs catching up.
    if (!ec_state_holder_.IsStripeAvailable(s)) {
      throw EcErrorException(EAGAIN, EcErrorException::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE,
                             "Stripe " + std::to_string(s) + " of file " + file_name_ +
                                 " is unavailable or lost");
    }
  }
  if (!ec_state_holder_.NeedsCatchUp()) return;

  GetErasureCodingMetrics().catchedup_segments.Increment();
  const int32_t stripe_count = static_cast<int32_t>(stripes_.size());
  WriteResponses answers(stripes_.size());
  std::vector<int32_t> ungracefully_closed(stripes_.size(), 0);
  RetrieveFileSizeAndEcStateFromStorage(&answers, &ungracefully_closed);
  const int64_t layout_version = stripes_.at(0)->GetBaseFile()->GetFileLayoutVersion();
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId();
  // Size and epoch come from one record, so the lengths and epochs checked below belong to the
  // same truncate state.
  const SegmentFileSizeRecord record = GetFileSizeRecord();
  const int64_t size = record.logical_size_in_bytes();
  const int64_t epoch = record.truncate_epoch();

  // The two sets stay disjoint: each path that adds a stripe to failures also removes it from
  // to_commit or had not put it there yet.
  std::set<int32_t> to_commit;
  std::set<int32_t> failures;
  for (int32_t z = 0; z < stripe_count; ++z) {
    const std::optional<pbrpc::OSDWriteResponse>& answer = answers[static_cast<size_t>(z)];
    if (!answer.has_value()) {
      failures.insert(z);
      continue;
    }
    // An outdated stripe is committed even if no row of it turns out to need rebuilding, as its
    // commit id still has to move forward.
    if (ec_state_holder_.IsStripeOutdated(z)) to_commit.insert(z);
    const int64_t expected = stripes_[static_cast<size_t>(z)]->GetStripeSize(size);
    // A disabled stripe's device still holds the corrupt content and calls it current: it
    // is emptied like a stripe of another truncate epoch before its rows are rebuilt.
    if (answer->truncate_epoch() == epoch && !ec_state_holder_.IsStripeDisabled(z)) {
      // With 8192 bytes expected, a stripe reporting 12288 is cut to 8192, while one reporting
      // 4096 is left alone here and its missing rows are left to the repair plan.
      if (expected < answer->size_in_bytes()) {
        TruncateOnCatchup(z, expected, epoch, commit_id, &to_commit, &failures);
      }
      continue;
    }
    if (ResetStripeForRebuild(z, epoch) == EcIOResponse::SUCCESS) {
      ec_state_holder_.MarkResetOnDevice(z);
      continue;
    }
    // Every result other than SUCCESS is handled alike: the stripe is neither rebuilt nor
    // committed in this run.
    failures.insert(z);
    to_commit.erase(z);
    ec_state_holder_.MarkResetForRebuild(z);
  }

  const std::map<int64_t, std::vector<int32_t>> plan = ec_state_holder_.GetCatchUpRepairPlan(size);
  const std::vector<FileStripe*> stripe_files = StripePointers();
  const std::string owner = lease_holder_.GetLockOwnerId();
  for (const auto& [row, planned] : plan) {
    std::vector<int32_t> repair;
    for (int32_t s : planned) {
      // If stripe 4 fails in one row, later rows skip it too: with a gap left it cannot be
      // committed, so further rebuilding would be wasted.
      if (failures.contains(s)) continue;
      repair.push_back(s);
      to_commit.insert(s);
    }
    const int64_t object_commit_id = ec_state_holder_.GetMaxObjectCommitIdForRow(row);
    // A row skipped for its commit id leaves its planned stripes in to_commit, since they were
    // added in the loop above.
    if (object_commit_id <= 0 || repair.empty()) continue;
    // flush_mutex_ is held by every caller: no flush-and-commit can run.
    CodingRowHolder holder =
        coding_row_manager_.GetOrCreateLockedCodingRowForRepair(row, AccessPattern::kSequential, owner);
    const std::vector<int32_t> failed =
        holder->RecoverRow(repair, stripes, size, object_commit_id, stripe_files);
    // Released before the next row is requested, so this loop holds one row lock at a time.
    holder.Release();
    for (int32_t s : failed) {
      failures.insert(s);
      to_commit.erase(s);
    }
  }

  if (!to_commit.empty()) {
    // Claiming all objects restored holds because a stripe with any failed row has been erased
    // from the set by now.
    CommitStripes(to_commit, commit_id, static_cast<int32_t>(to_commit.size()),
                  /*repair_overwrite=*/true, /*all_objects_restored=*/true);
  }
  for (int32_t s : stripes) {
    if (!ec_state_holder_.IsStripeUpToDate(s)) {
      throw EcErrorException(EAGAIN, EcErrorException::CATCHUP_DID_NOT_YIELD_HEALTHY,
                             "Stripe not healthy after catchup");
    }
  }
  // Stripes not named by the caller may still be outdated here without an error; the segment is
  // then not reported as caught up.
  if (!ec_state_holder_.NeedsCatchUp() && file_size_updater_ != nullptr) {
    file_size_updater_->MarkSegmentCaughtUp(segment_start_offset(), layout_version);
  }
  if (!quiet) {
    KLOG_INFO << "Catchup on " << file_name_ << " completed " << ec_state_holder_.ShortDebugString();
  }
}

void CodedSegment::TruncateOnCatchup(int32_t stripe, int64_t size, int64_t epoch,
                                     int64_t commit_id, std::set<int32_t>* to_commit,
                                     std::set<int32_t>* failures) {
  ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect);
  auto failed = [&](const std::string& text, bool lost) {
    KLOG_INFO << "TruncateOnCatchup on " << file_name_ << ", stripe_no " << stripe
              << ", new stripe size " << size << ", target_commit_id " << commit_id
              << " failed. " << text << " " << ec_state_holder_.ShortDebugString();
    // The caller may already have queued this stripe as outdated, so it has to be taken out again.
    // A missing entity marks it lost, any other error outdated.
    failures->insert(stripe);
    to_commit->erase(stripe);
    if (lost) {
      ec_state_holder_.MarkLost(stripe);
    } else {
      ec_state_holder_.MarkOutdated(stripe);
    }
  };
  try {
    StripeCache(stripe)->Truncate(size, epoch, commit_id, /*repair_overwrite=*/true,
                                  &ec_state_holder_, lease_holder_.GetLockOwnerId());
    ec_state_holder_.ReflectStripeTruncate(stripe, size, commit_id);
    // A stripe that was merely too long was not queued by the caller, so it is added here once the
    // truncate leaves it up to date.
    if (ec_state_holder_.IsStripeUpToDate(stripe)) to_commit->insert(stripe);
  } catch (const ErrorResponseException& e) {
    failed(e.what(), e.error_type() == pbrpc::ENTITY_NOT_FOUND);
  } catch (const KelvaneException& e) {
    failed(e.what(), false);
  }
}

// Turns the exceptions handled below into result codes, so the caller's loop can go on to the next
// stripe.
EcIOResponse CodedSegment::ResetStripeForRebuild(int32_t stripe, int64_t epoch) {
  ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect);
  try {
    StripeCache(stripe)->ResetStripeForRebuild(lease_holder_.GetLockOwnerId(), epoch);
    return EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& e) {
    switch (e.error_type()) {
      case pbrpc::COMMIT_ID_MISMATCH:
        KLOG_INFO << "ResetStripeForRebuild for " << file_name_ << " failed. Stripe_no: "
                  << stripe << ": " << e.what() << " --> Consider stripe as lost.";
        return EcIOResponse::STRIPE_OUTDATED;
      case pbrpc::ENTITY_NOT_FOUND:
        KLOG_INFO << "ResetStripeForRebuild failed on lost stripe " << stripe << ", " << file_name_
                  << " " << ec_state_holder_.ShortDebugString();
        return EcIOResponse::STRIPE_LOST;
      case pbrpc::LOCK_EXPECTED:
        if (ec_state_holder_.IsStripeOutdated(stripe)) return EcIOResponse::STRIPE_OUTDATED;
        // Renewing the lease does not repeat the reset: control falls through and FAILED is
        // returned. An outdated stripe returns before this, without a renewal.
        lease_holder_.RenewLeaseForStripeIfNotUnlocking(stripe);
        [[fallthrough]];
      default:
        KLOG_INFO << "ResetStripeForRebuild for " << file_name_ << " failed. Stripe_no: "
                  << stripe << ": " << e.what() << " --> Stripe is retried.";
        return EcIOResponse::FAILED;
    }
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOENT) return EcIOResponse::FILE_DELETED;
    KLOG_ERROR << "ResetStripeForRebuild for " << file_name_
               << " failed unexpectedly. Stripe_no: " << stripe << ": " << e.what();
    return EcIOResponse::STRIPE_OUTDATED;
  } catch (const KelvaneException& e) {
    KLOG_INFO << "ResetStripeForRebuild for " << file_name_ << " failed. Stripe_no: " << stripe
              << ": " << e.what() << " --> Stripe is retried.";
    return EcIOResponse::FAILED;
  }
}

}  // namespace kelvane
