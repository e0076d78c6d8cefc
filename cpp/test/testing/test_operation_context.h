// A concrete operation context for tests: credentials from the explicit names, the stored
// user name as is, no supplementary groups. Thread safety as OperationContext.
#pragma once

#include <sys/types.h>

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

// Makes an operation context with `uid` the calling thread's while it lives.
class ScopedCaller {
 public:
  explicit ScopedCaller(uid_t uid) {
    context_.Update(static_cast<int32_t>(uid), 100, 1, "test", 022);
    SetCurrentOperationContext(&context_);
  }
  ~ScopedCaller() { ClearCurrentOperationContext(); }
  ScopedCaller(const ScopedCaller&) = delete;
  ScopedCaller& operator=(const ScopedCaller&) = delete;

 private:
  TestOperationContext context_;
};

}  // namespace kelvane::testing
