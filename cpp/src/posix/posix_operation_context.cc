#include "posix/posix_operation_context.h"

#include <cstdlib>

namespace kelvane {

// Placeholder bodies; the real ones follow.
pbrpc::UserCredentials* PosixOperationContext::GenerateUserCredentials(CredentialsCache*) {
  std::abort();
}

std::string PosixOperationContext::GetUsername(CredentialsCache*) { std::abort(); }

}  // namespace kelvane
