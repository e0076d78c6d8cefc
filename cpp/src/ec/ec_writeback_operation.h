// `EcWritebackOperation`: writes one coding row's objects back to their stripes (or only
// moves their object commit ids forward) under a new object commit id. Each stripe that is
// written or updated is reported through the caller's callback. Gives up on full devices or
// an exceeded quota (in retry mode forever-unless-full) and on states it cannot heal. Built
// and run like every EcOperation (see ec_operation.h); the per-attempt counters are atomics
// because the stripe steps run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ec/ec_operation.h"

namespace kelvane {

class CachedObject;

class EcWritebackOperation : public EcOperation {
 public:
  // `objects` (the row's cached object on each stripe) is not owned and must outlive the
  // operation; `on_stripe_written` runs on the stripe steps' threads.
  EcWritebackOperation(std::string description, Executor* executor,
                       EcStateHolder* ec_state_holder, EcLeaseHolder* lease_holder,
                       std::set<int32_t> stripes_to_write,
                       std::function<void(int32_t)> on_stripe_written,
                       std::set<int32_t> stripes_to_update_commit_id,
                       const std::vector<CachedObject*>* objects, int64_t object_no,
                       int32_t nr_required_successful_stripes, int64_t new_object_commit_id,
                       bool repair_overwrite, std::string lock_owner_id);

  int32_t GetNumRequiredSuccessfulStripes() override { return nr_required_successful_stripes_; }
  bool IsRepairOverwrite() override { return repair_overwrite_; }
  // EIO when the state cannot heal, or commit ids mismatch or devices refuse the request as
  // invalid on more stripes than the code stripes (no retry can change that); in retry mode
  // forever-unless-full also EDQUOT and ENOSPC.
  int32_t GetErrorToGiveUp() override;
  bool IsStripeRetryable(int32_t stripe) override;
  void BeforeAttempt() override;
  void RunOnStripe(int32_t stripe) override;

 private:
  void CountFailure(int32_t stripe, int32_t error_type, int32_t posix_errno,
                    const std::string& message);

  const std::set<int32_t> stripes_to_write_;
  const std::function<void(int32_t)> on_stripe_written_;
  const std::set<int32_t> stripes_to_update_commit_id_;
  const std::vector<CachedObject*>* const objects_;
  const int64_t object_no_;
  const int32_t nr_required_successful_stripes_;
  const int64_t new_object_commit_id_;
  const bool repair_overwrite_;
  const std::string lock_owner_id_;
  // Failures of the current attempt.
  std::atomic<bool> quota_exceeded_{false};
  std::atomic<int32_t> device_full_count_{0};
  std::atomic<int32_t> commit_id_mismatch_count_{0};
  std::atomic<int32_t> invalid_request_count_{0};
};

}  // namespace kelvane
