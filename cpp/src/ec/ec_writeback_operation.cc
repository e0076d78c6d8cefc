/*
 * Writes the objects of one coding row to their stripes, or moves only their commit ids forward.
 * BeforeAttempt clears the failure counters, RunOnStripe then handles single stripes and feeds
 * failures through CountFailure, and GetErrorToGiveUp turns the counters and the stripe state into
 * an errno or lets the operation go on. The two stripe sets given at construction decide whether a
 * stripe is written, updated or merely counted as successful.
 */
#include "ec/ec_writeback_operation.h"

#include <cerrno>
#include <utility>

#include "cache/cached_object.h"
#include "ec/ec_state_holder.h"
#include "pbrpc/RPC.pb.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {

// The stripe count comes from the state holder and not from the two sets, so stripes without work
// take part in the operation as well.
EcWritebackOperation::EcWritebackOperation(
    std::string description, Executor* executor, EcStateHolder* ec_state_holder,
    EcLeaseHolder* lease_holder, std::set<int32_t> stripes_to_write,
    std::function<void(int32_t)> on_stripe_written, std::set<int32_t> stripes_to_update_commit_id,
    const std::vector<CachedObject*>* objects, int64_t object_no,
    int32_t nr_required_successful_stripes, int64_t new_object_commit_id, bool repair_overwrite,
    std::string lock_owner_id)
    : EcOperation("write", std::move(description),
                  ec_state_holder->GetNumDataStripes() + ec_state_holder->GetNumCodeStripes(),
                  executor, ec_state_holder, lease_holder),
      stripes_to_write_(std::move(stripes_to_write)),
      on_stripe_written_(std::move(on_stripe_written)),
      stripes_to_update_commit_id_(std::move(stripes_to_update_commit_id)),
      objects_(objects),
      object_no_(object_no),
      nr_required_successful_stripes_(nr_required_successful_stripes),
      new_object_commit_id_(new_object_commit_id),
      repair_overwrite_(repair_overwrite),
      lock_owner_id_(std::move(lock_owner_id)) {}

bool EcWritebackOperation::IsStripeRetryable(int32_t stripe) {
  // A stripe in neither set has no work of its own, so repeating it could not change the outcome.
  if (!stripes_to_write_.contains(stripe) && !stripes_to_update_commit_id_.contains(stripe)) {
    return false;
  }
  return EcOperation::IsStripeRetryable(stripe);
}

// Without the reset, failures of earlier attempts would add up and reach the limits although the
// current attempt fails on few stripes.
void EcWritebackOperation::BeforeAttempt() {
  quota_exceeded_.store(false);
  device_full_count_.store(0);
  commit_id_mismatch_count_.store(0);
  invalid_request_count_.store(0);
}

int32_t EcWritebackOperation::GetErrorToGiveUp() {
  EcStateHolder* state = ec_state_holder();
  if (!state->CanTolerateUnhealthyStripes()) return EIO;
  // With two code stripes, two mismatches can still be borne and the third ends the operation. The
  // same limit holds for invalid requests.
  if (commit_id_mismatch_count_.load() > state->GetNumCodeStripes()) return EIO;
  if (invalid_request_count_.load() > state->GetNumCodeStripes()) return EIO;
  // Quota and space errors end the operation only in this mode; under other modes they are left to
  // the normal retry handling.
  if (GetCurrentRpcRetryMode() != kRetryForeverUnlessFull) return kEcNoErrorToGiveUp;
  if (quota_exceeded_.load()) return EDQUOT;
  // Lost stripes use up the same redundancy as full devices. With two code stripes, one lost and
  // one full already give ENOSPC, as the comparison includes equality.
  if (device_full_count_.load() + state->GetNumLostStripes() >= state->GetNumCodeStripes()) {
    return ENOSPC;
  }
  return kEcNoErrorToGiveUp;
}

void EcWritebackOperation::CountFailure(int32_t stripe, int32_t error_type, int32_t posix_errno,
                                        const std::string& message) {
  switch (error_type) {
    case pbrpc::COMMIT_ID_MISMATCH:
      commit_id_mismatch_count_.fetch_add(1);
      break;
    // Only logged: it adds to no counter and so cannot make GetErrorToGiveUp end the operation.
    case pbrpc::CONCURRENT_MODIFICATION:
      KLOG_WARNING << "Failed to write back stripe " << stripe << " of file " << description()
                   << " due to unexpected error: " << message;
      break;
    case pbrpc::DEVICE_FULL:
      device_full_count_.fetch_add(1);
      break;
    case pbrpc::INVALID_ARGUMENTS:
      invalid_request_count_.fetch_add(1);
      break;
    case pbrpc::OUT_OF_QUOTA:
      quota_exceeded_.store(true);
      break;
    // Devices may report the same conditions as plain errnos; they go into the same counters as
    // the dedicated error types.
    case pbrpc::ERRNO:
      if (posix_errno == ENOSPC) device_full_count_.fetch_add(1);
      if (posix_errno == EDQUOT) quota_exceeded_.store(true);
      if (posix_errno == EINVAL) invalid_request_count_.fetch_add(1);
      break;
    default:
      break;
  }
}

void EcWritebackOperation::RunOnStripe(int32_t stripe) {
  EcStateHolder* state = ec_state_holder();
  // A repair is meant for stripes that are not healthy, so it must get past this check.
  if (!repair_overwrite_ && !state->IsStripeHealthyOrUnused(stripe)) {
    RecordStripeOutdated(stripe);
    return;
  }
  try {
    ScopedRpcRetryMode only_redirect(kRetryOnlyRedirect);
    CachedObject* object = objects_->at(stripe);
    const int64_t current = state->GetObjectCommitId(stripe, object_no_);
    if (stripes_to_write_.contains(stripe)) {
      // A false result skips the callback, yet the stripe still counts as successful below.
      if (object->WriteBackEc(new_object_commit_id_, repair_overwrite_, current,
                              lock_owner_id_)) {
        if (on_stripe_written_) on_stripe_written_(stripe);
      }
    } else if (stripes_to_update_commit_id_.contains(stripe) && current > 0) {
      KCHECK_AS(!repair_overwrite_, "!repair_overwrite_")
          << "Must not update EC OCIds during repair to avoid getting FILE_IS_FROZEN errors";
      object->UpdateEcObjectCommit(lock_owner_id_, current, new_object_commit_id_);
      if (on_stripe_written_) on_stripe_written_(stripe);
    }
    // Also reached by stripes in neither set, and by those due for an id update whose current id
    // is 0: there is no id to move, so no request is sent and the callback does not run.
    MarkStripeSuccessful(stripe);
  } catch (const ErrorResponseException& e) {
    CountFailure(stripe, e.error_type(), e.posix_errno(), e.what());
    RecordStripeError(stripe, e);
  } catch (const PosixErrorException& e) {
    CountFailure(stripe, pbrpc::ERRNO, e.posix_errno(), e.what());
    RecordStripeError(stripe, ToErrorResponse(e));
  }
}

}  // namespace kelvane
