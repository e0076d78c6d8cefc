// A base for the target resolvers of tests: the registry, the failure domain, start and
// shutdown do nothing, targets keep their order, and every InvalidateTarget is recorded.
// Subclasses answer ResolveTarget. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "rpc/target_resolver_interface.h"
#include "threads/mutex.h"

namespace kelvane::testing {

class RecordingTargetResolver : public rpc::TargetResolverInterface {
 public:
  std::vector<std::string> GetRegistryAddresses() override { return {}; }
  void SetFailureDomain(const std::string&) override {}
  std::vector<std::string> MaybeReorderTargets(std::vector<std::string> targets) override {
    return targets;
  }
  void InvalidateTarget(const std::string& target) override;
  void Start(RpcChannelFactory*) override {}
  void Shutdown() override {}

  // The invalidated targets, in order.
  std::vector<std::string> invalidated() const;

 private:
  mutable Mutex invalidated_mutex_;
  std::vector<std::string> invalidated_;  // guarded by invalidated_mutex_
};

}  // namespace kelvane::testing
