// `EcCommitOperation`: commits a new commit id on chosen stripes of a coded segment
// (commitEcState), sending each stripe's object commit ids as the expected ones. The stripe
// state must allow the commit: the constructor refuses one it proves illegal before any
// request. Built and run like every EcOperation (see ec_operation.h).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ec/ec_operation.h"

namespace kelvane {

class FileStripe;

class EcCommitOperation : public EcOperation {
 public:
  // `stripes` (the segment's, one per stripe) is not owned and must outlive the operation.
  // Fatal when fewer stripes are to commit than must succeed; throws the KelvaneException of
  // EcStateHolder::ValidateStripesAreCommitable.
  EcCommitOperation(Executor* executor, EcStateHolder* ec_state_holder,
                    EcLeaseHolder* lease_holder, const std::vector<FileStripe*>* stripes,
                    std::string description, std::set<int32_t> stripes_to_commit,
                    int32_t nr_required_successful_stripes, int64_t commit_id,
                    bool repair_overwrite, bool all_objects_restored);

  int32_t GetNumRequiredSuccessfulStripes() override { return nr_required_successful_stripes_; }
  bool IsRepairOverwrite() override { return repair_overwrite_; }
  bool IsStripeRetryable(int32_t stripe) override;
  void RunOnStripe(int32_t stripe) override;

 private:
  const std::vector<FileStripe*>* const stripes_;
  const std::set<int32_t> stripes_to_commit_;
  const int32_t nr_required_successful_stripes_;
  const int64_t commit_id_;
  const bool repair_overwrite_;
  const bool all_objects_restored_;
};

}  // namespace kelvane
