/*
 * Sends commitEcState to the chosen stripes of a segment and records for each one whether it
 * succeeded, failed or is outdated. The constructor validates the whole set against the state
 * holder, so an illegal commit sends nothing. RunOnStripe then handles one stripe synchronously
 * and reports through the base class, which asks IsStripeRetryable about repeating it.
 */
#include "ec/ec_commit_operation.h"

#include <utility>

#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.rpc.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_options.h"
#include "ec/ec_state_holder.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {

namespace {

std::string EcCommitStripesText(const std::set<int32_t>& stripes) {
  std::string out;
  for (int32_t s : stripes) {
    if (!out.empty()) out += ",";
    out += std::to_string(s);
  }
  return out;
}

}  // namespace

EcCommitOperation::EcCommitOperation(Executor* executor, EcStateHolder* ec_state_holder,
                                     EcLeaseHolder* lease_holder,
                                     const std::vector<FileStripe*>* stripes,
                                     std::string description,
                                     std::set<int32_t> stripes_to_commit,
                                     int32_t nr_required_successful_stripes, int64_t commit_id,
                                     bool repair_overwrite, bool all_objects_restored)
    : EcOperation("commit", std::move(description), static_cast<int32_t>(stripes->size()),
                  executor, ec_state_holder, lease_holder),
      stripes_(stripes),
      stripes_to_commit_(std::move(stripes_to_commit)),
      nr_required_successful_stripes_(nr_required_successful_stripes),
      commit_id_(commit_id),
      repair_overwrite_(repair_overwrite),
      all_objects_restored_(all_objects_restored) {
  // Checked first, since a set smaller than the required number could not succeed: two stripes to
  // commit with three required is fatal here.
  KCHECK_AS(stripes_to_commit_.size() >= static_cast<size_t>(nr_required_successful_stripes_),
            "stripes_to_commit_.size() >= size_cast(nr_required_successful_stripes)")
      << ec_state_holder->ShortDebugString() << "; " << EcCommitStripesText(stripes_to_commit_)
      << "; " << nr_required_successful_stripes_;
  ec_state_holder->ValidateStripesAreCommitable(stripes_to_commit_, commit_id_,
                                                repair_overwrite_);
}

// Stripes outside the chosen set are not retried, whatever the base class would say, because
// RunOnStripe is fatal for them.
bool EcCommitOperation::IsStripeRetryable(int32_t stripe) {
  return stripes_to_commit_.contains(stripe) && EcOperation::IsStripeRetryable(stripe);
}

void EcCommitOperation::RunOnStripe(int32_t stripe) {
  KCHECK_AS(stripes_to_commit_.count(stripe) == 1, "stripes_to_commit_.count(stripe_no) == 1")
      << stripe;
  EcStateHolder* state = ec_state_holder();
  // A stripe that is neither healthy nor unused is recorded as outdated without a request. A
  // repair overwrite skips this test and is sent to such stripes too.
  if (!repair_overwrite_ && !state->IsStripeHealthyOrUnused(stripe)) {
    RecordStripeOutdated(stripe);
    return;
  }
  BaseFile* file = stripes_->at(stripe)->GetBaseFile();
  osd::StorageServiceRequest request;
  request.set_lock_owner_id(lease_holder()->GetLockOwnerId());
  osd::CommitEcStateRequest* commit = request.mutable_commit_ec_state_request();
  commit->set_commit_id(commit_id_);
  if (repair_overwrite_) commit->set_repair_overwrite(true);
  if (all_objects_restored_) commit->set_all_objects_restored(true);
  // The ids are read from the state holder at the time of the request, so a repeated run sends the
  // stripe's current ones.
  for (int64_t id : state->GetObjectCommitIdsForStripe(stripe)) {
    commit->add_expected_object_commit_id(id);
  }
  EcMetrics& metrics = GetEcMetrics();
  try {
    // Within this scope the RPC layer follows only redirects; other failures surface here, so that
    // the operation decides on a retry.
    ScopedRpcRetryMode only_redirect(kRetryOnlyRedirect);
    osd::StorageServiceResponse response;
    RpcControl control;
    control.SetPriority(file->config()->GetIoPriority());
    // Counted before the call, so a commit that fails appears in both `commits_sent` and
    // `commits_failed`.
    metrics.commits_sent.Increment();
    file->GetOsdClient()->commitEcState(&control, &request, &response);
    control.Wait();
    // A commit's answer may carry a new file size. It is handed to the object cache before the
    // stripe counts as successful; a file without such a cache skips this.
    if (response.has_file_size_update() && file->GetObjectCacheIO() != nullptr) {
      file->GetObjectCacheIO()->AbsorbWriteResponse(response.file_size_update());
    }
    MarkStripeSuccessful(stripe);
  } catch (const ErrorResponseException& e) {
    metrics.commits_failed.Increment();
    RecordStripeError(stripe, e);
  } catch (const PosixErrorException& e) {
    metrics.commits_failed.Increment();
    // Both handlers end in RecordStripeError, which takes an error response, hence the conversion.
    // Exceptions of other types leave the method with no outcome recorded.
    RecordStripeError(stripe, ToErrorResponse(e));
  }
}

}  // namespace kelvane
