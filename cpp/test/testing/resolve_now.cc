/*
 * Collects a resolver's synchronous answer into a plain struct that tests can compare field by
 * field.
 */
#include "testing/resolve_now.h"

#include <utility>

namespace kelvane::testing {

ResolveAnswer ResolveNow(rpc::TargetResolverInterface* resolver, const std::string& target) {
  ResolveAnswer answer;
  // The callback writes to a local by reference, so it must not run after this call returns.
  resolver->ResolveTarget(target,
                          [&answer](const std::string& resolved, rpc::ResolveTargetResult result,
                                    rpc::ServiceEndpoints endpoints) {
                            ++answer.calls;
                            answer.target = resolved;
                            answer.result = result;
                            answer.endpoints = std::move(endpoints);
                          });
  return answer;
}

}  // namespace kelvane::testing
