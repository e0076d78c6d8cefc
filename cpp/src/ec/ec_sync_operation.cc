/*
 * Runs syncFile against the stripes of a coded segment, one stripe per RunOnStripe call, and
 * reports each outcome to the base class. A stripe is marked successful, outdated or failed, and
 * the number of successes needed comes from the state holder.
 */
#include "ec/ec_sync_operation.h"

#include <utility>

#include "cache/cache_configuration.h"
#include "data/STORAGESERVICE.rpc.h"
#include "ec/ec_state_holder.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {

// The base class takes the stripe count from the parameter, because stripes_ is not yet
// initialized when the base constructor runs.
EcSyncOperation::EcSyncOperation(std::string description, Executor* executor,
                                 EcStateHolder* ec_state_holder, EcLeaseHolder* lease_holder,
                                 const std::vector<FileStripe*>* stripes)
    : EcOperation("sync", std::move(description), static_cast<int32_t>(stripes->size()),
                  executor, ec_state_holder, lease_holder),
      stripes_(stripes) {}

int32_t EcSyncOperation::GetNumRequiredSuccessfulStripes() {
  return ec_state_holder()->GetNumRequiredStripeWrites();
}

void EcSyncOperation::RunOnStripe(int32_t stripe) {
  if (!ec_state_holder()->IsStripeHealthyOrUnused(stripe)) {
    RecordStripeOutdated(stripe);
    return;
  }
  BaseFile* file = stripes_->at(stripe)->GetBaseFile();
  try {
    ScopedRpcRetryMode only_redirect(kRetryOnlyRedirect);
    osd::StorageServiceRequest request;
    // The request has no fields to fill in; the mutable accessor alone marks it as present in the
    // message.
    request.mutable_sync_file_request();
    osd::StorageServiceResponse response;
    RpcControl control;
    control.SetPriority(file->config()->GetIoPriority());
    file->GetOsdClient()->syncFile(&control, &request, &response);
    control.Wait();
    MarkStripeSuccessful(stripe);
  } catch (const ErrorResponseException& e) {
    RecordStripeError(stripe, e);
  } catch (const PosixErrorException& e) {
    // Converted so that both kinds of failure are recorded in the same form.
    RecordStripeError(stripe, ToErrorResponse(e));
  }
}

}  // namespace kelvane
