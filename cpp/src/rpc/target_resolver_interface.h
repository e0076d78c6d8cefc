// `rpc::TargetResolverInterface`: turns the target names of RPC channels ("direct:host:port",
// "rdma:host:port", "registry:", a service's name) into ordered endpoint lists. Implemented by
// the registry-backed TargetResolver and by DirectOnlyTargetResolver (rpc/target_resolver.h).
// Owned by the channel factory; shared by every target selector of its channels. All
// operations are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc/service_endpoint.h"

namespace kelvane {
class RpcChannelFactory;
}  // namespace kelvane

namespace kelvane::rpc {

// Numbered like the resolver schema's enum of the same name.
enum class ResolveTargetResult : int { RESOLVED = 0, NO_ENTITY = 1 };

// Called exactly once per ResolveTarget, with the target, the result and the endpoints in
// preference order; before ResolveTarget returns or later from the resolver's thread.
using ResolveTargetCallback = std::function<void(
    const std::string& target, ResolveTargetResult result, ServiceEndpoints endpoints)>;

class TargetResolverInterface {
 public:
  virtual ~TargetResolverInterface() = default;
  virtual void ResolveTarget(const std::string& target, ResolveTargetCallback callback) = 0;
  // The answer that ResolveTarget would call back with at once from what the resolver
  // already holds, returned instead of called back: true with `*result` and `*endpoints` set;
  // false when only ResolveTarget can answer. Answers false unless overridden.
  virtual bool ResolveHeldTarget(const std::string& /*target*/, ResolveTargetResult* /*result*/,
                                 ServiceEndpoints* /*endpoints*/) {
    return false;
  }
  // The configured registry addresses, "host:port" each.
  virtual std::vector<std::string> GetRegistryAddresses() = 0;
  virtual void SetFailureDomain(const std::string& failure_domain) = 0;
  // The targets in network preference order. Taken by value: an ordering moves the strings
  // instead of copying them.
  virtual std::vector<std::string> MaybeReorderTargets(std::vector<std::string> targets) = 0;
  // The same for a shared list (not null), answered with that very list while its order
  // stands, so that its holders need not copy it. By default a reordered copy.
  virtual std::shared_ptr<const std::vector<std::string>> MaybeReorderSharedTargets(
      std::shared_ptr<const std::vector<std::string>> targets) {
    return std::make_shared<const std::vector<std::string>>(MaybeReorderTargets(*targets));
  }
  // Forgets what is known about `target`; the next resolution asks again.
  virtual void InvalidateTarget(const std::string& target) = 0;
  virtual void Start(RpcChannelFactory* factory) = 0;
  virtual void Shutdown() = 0;
};

}  // namespace kelvane::rpc
