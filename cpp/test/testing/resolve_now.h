// What a target resolver answers before ResolveTarget returns: the tests of both resolvers
// check direct, cached and registry targets, which are answered on the calling thread.
#pragma once

#include <string>

#include "rpc/service_endpoint.h"
#include "rpc/target_resolver_interface.h"

namespace kelvane::testing {

struct ResolveAnswer {
  int calls = 0;  // how often the callback ran before ResolveTarget returned
  std::string target;
  rpc::ResolveTargetResult result = rpc::ResolveTargetResult::NO_ENTITY;
  rpc::ServiceEndpoints endpoints;
};

ResolveAnswer ResolveNow(rpc::TargetResolverInterface* resolver, const std::string& target);

}  // namespace kelvane::testing
