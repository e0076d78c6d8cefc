// A concrete operation context for tests: credentials from the explicit names, the stored
// user name as is, no supplementary groups. Thread safety as OperationContext.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "threads/operation_context.h"

namespace kelvane::testing {

class TestOperationContext : public OperationContext {
 public:
  TestOperationContext() = default;
  TestOperationContext(const TestOperationContext& other) = default;

  // `username` from the explicit user name and one `groups` entry, the explicit group name.
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache* cache) override;
  std::string GetUsername(CredentialsCache* cache) override;
  void GetSupplementaryGroupIds(std::vector<uint32_t>* group_ids) override;
  OperationContext* Clone() override;
};

}  // namespace kelvane::testing
