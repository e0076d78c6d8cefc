// Target resolvers of RPC channels. `DirectOnlyTargetResolver` serves clients without a
// registry: it resolves only targets that name an address, "direct:host:port" and
// "rdma:host:port", and answers every other target with RESOLVED and no endpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rpc/target_resolver_interface.h"

namespace kelvane::rpc {

// The prefixes of targets that name an address ("direct:10.0.0.7:7861", "rdma:[fe80::1]:7861").
// Compared exactly (case-sensitive) at the start of a target.
inline constexpr std::string_view kDirectTargetPrefix = "direct:";
inline constexpr std::string_view kRdmaTargetPrefix = "rdma:";

// Stateless: no cache, no timers, no channel of its own, no preference ordering. Every
// ResolveTarget calls its callback exactly once, on the calling thread, before it returns,
// always with RESOLVED; the endpoint list is empty for a target of another form, a malformed
// host:port and a host that does not resolve. Thread-safe.
class DirectOnlyTargetResolver : public TargetResolverInterface {
 public:
  // One endpoint per address of the host, in ascending text order of the addresses, with the
  // target's port, traffic encryption '?', RDMA exactly for "rdma:" and zero QoS.
  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override;
  // A client without registry must not ask for it: fatal.
  std::vector<std::string> GetRegistryAddresses() override;
  void SetFailureDomain(const std::string& failure_domain) override;
  // The list unchanged.
  std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) override;
  void InvalidateTarget(const std::string& target) override;
  void Start(RpcChannelFactory* factory) override;
  void Shutdown() override;
};

}  // namespace kelvane::rpc
