/*
 * Answers credential and user name queries from values the context itself holds, without
 * consulting the cache passed in.
 */
#include "testing/test_operation_context.h"

#include "pbrpc/RPC.pb.h"

namespace kelvane::testing {

pbrpc::UserCredentials* TestOperationContext::GenerateUserCredentials(
    CredentialsCache* /*cache*/) {
  auto* credentials = new pbrpc::UserCredentials();
  credentials->set_username(GetExplicitUsername());
  credentials->add_groups(GetExplicitGroupname());
  return credentials;
}

std::string TestOperationContext::GetUsername(CredentialsCache* /*cache*/) {
  return GetStoredUsername();
}

// Leaves the vector untouched, so entries a caller already put there stay.
void TestOperationContext::GetSupplementaryGroupIds(std::vector<uint32_t>* /*group_ids*/) {}

// The copy is allocated with new and handed out as a raw pointer.
OperationContext* TestOperationContext::Clone() { return new TestOperationContext(*this); }

}  // namespace kelvane::testing
