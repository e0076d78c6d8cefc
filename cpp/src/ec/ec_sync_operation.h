// `EcSyncOperation`: asks every stripe of a coded segment to make its data durable
// (syncFile); succeeds when the data stripes and the required code-stripe writes did. Built
// and run like every EcOperation (see ec_operation.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ec/ec_operation.h"

namespace kelvane {

class FileStripe;

class EcSyncOperation : public EcOperation {
 public:
  // `stripes` (the segment's, one per stripe) is not owned and must outlive the operation.
  EcSyncOperation(std::string description, Executor* executor, EcStateHolder* ec_state_holder,
                  EcLeaseHolder* lease_holder, const std::vector<FileStripe*>* stripes);

  int32_t GetNumRequiredSuccessfulStripes() override;
  bool ShouldVerifyLeaseReference() override { return false; }
  // Refuses a stripe that is neither UNUSED nor HEALTHY without a request.
  void RunOnStripe(int32_t stripe) override;

 private:
  const std::vector<FileStripe*>* const stripes_;
};

}  // namespace kelvane
