// Target resolvers of RPC channels.
//
// `TargetResolver` is the registry-backed resolver of clients that have a registry: it
// resolves "direct:host:port" itself, the registry ("registry:", "registry-client:") from the
// configured addresses, DNS SRV records and host-name resolution, and every other target
// through the registry's resolver service, whose answers it keeps in its TargetCache and
// refreshes on two timers. Owned by the channel factory, which starts it once and shuts it
// down once before destroying it; all other methods are thread-safe.
//
// `DirectOnlyTargetResolver` serves clients without a registry: it resolves only targets that
// name an address, "direct:host:port" and "rdma:host:port", and answers every other target
// with RESOLVED and no endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/endpoint_preference.h"
#include "rpc/ip_network.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_cache.h"
#include "rpc/target_resolver_interface.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {
class RegisteredTimer;
class RpcChannel;
class RpcControl;
namespace resolver {
class ResolveTargetBatchRequest;
class ResolveTargetBatchResponse;
class ResolveTargetRequest;
class ResolveTargetResponse;
class TargetResolver;
}  // namespace resolver
}  // namespace kelvane

namespace kelvane::rpc {

// The prefixes of targets that name an address ("direct:10.0.0.7:7861", "rdma:[fe80::1]:7861").
// Compared exactly (case-sensitive) at the start of a target.
inline constexpr std::string_view kDirectTargetPrefix = "direct:";
inline constexpr std::string_view kRdmaTargetPrefix = "rdma:";
// The registry itself. "registry-client:" resolves like "registry:", but only "registry:" is
// ever cached.
inline constexpr std::string_view kRegistryTarget = "registry:";
inline constexpr std::string_view kRegistryClientTarget = "registry-client:";
// The registry's port when a single configured address names none and DNS has no SRV record.
inline constexpr uint16_t kDefaultRegistryPort = 7861;

// ResolveTarget calls its callback exactly once: before it returns for direct, registry and
// cached targets (and for every target before Start and after Shutdown), otherwise on the
// completion path of the resolver's own call. The registry path does its DNS work on the
// calling thread. Answers from the network never end the process: an unusable endpoint of an
// answer is left out, an unparsable "direct:" target resolves to no endpoint (logged).
class TargetResolver : public TargetResolverInterface {
 public:
  // Throws KelvaneException when `registry_addresses` is empty (configuration, not a bug).
  // `preferred_subnets` are the entries of "prefer-ip-subnets"; entries that do not parse
  // are logged and left out. Sends nothing and runs no timer until Start.
  TargetResolver(const std::vector<std::string>& registry_addresses, bool resolve_for_client,
                 const std::vector<std::string>& preferred_subnets);
  // Must follow Shutdown when Start was called (fatal otherwise); waits until no resolver
  // call is in flight.
  ~TargetResolver() override;
  TargetResolver(const TargetResolver&) = delete;
  TargetResolver& operator=(const TargetResolver&) = delete;

  // Fatal assertion "cb" without a callback. An empty target (a peer's redirect may name
  // one) is logged and resolves to no endpoint.
  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override;
  // ResolveTarget's cache hit (counted as one), for any target but an empty or a
  // "direct:host:port" one.
  bool ResolveHeldTarget(const std::string& target, ResolveTargetResult* result,
                         ServiceEndpoints* endpoints) override;
  // The registry endpoints as "host:port", in preference order: the cached "registry:"
  // entry, else a fresh registry resolution. May do DNS work on the calling thread.
  std::vector<std::string> GetRegistryAddresses() override;
  // Stored only; resolution does not consult it.
  void SetFailureDomain(const std::string& failure_domain) override;
  // The targets in network preference order. At the first target the cache does not hold,
  // resolves all uncached ones in one synchronous batch call; blocks until each target is
  // resolved; throws the batch call's error (ErrorResponseException or PosixErrorException).
  std::vector<std::string> MaybeReorderTargets(std::vector<std::string> targets) override;
  // The same, answering with `targets` itself when its order stands.
  std::shared_ptr<const std::vector<std::string>> MaybeReorderSharedTargets(
      std::shared_ptr<const std::vector<std::string>> targets) override;
  void InvalidateTarget(const std::string& target) override;
  // Creates and schedules the refresh timers on the default timer executor, obtains the
  // resolver's own channel ("registry-client:") from `factory`, and points the resolver
  // status page at this resolver's cache. Once only (fatal otherwise).
  void Start(RpcChannelFactory* factory) override;
  // Cancels the refresh timers (waiting for a running refresh), waits until every resolver
  // call sent so far has been handled, then drops the resolver's client and channel. Once,
  // after Start (fatal otherwise).
  void Shutdown() override;

  // Resolves, in one synchronous batch call, the targets the cache does not hold ("direct"
  // targets and "registry:" excepted); nothing before Start. Throws the call's error.
  virtual void ResolveUncachedTargets(const std::vector<std::string>& targets);
  // Sends one resolveTarget call; `callback` runs when it completes. Before Start and after
  // Shutdown it runs at once with RESOLVED and no endpoint.
  virtual void SendResolveRequest(const std::string& target, ResolveTargetCallback callback);
  // "host:port" of the first SRV record set found for `name` under "_kelvane._tcp.", the name
  // itself (when it holds a '.') and the local domain; empty when none. Logs what it found
  // when `log`.
  virtual std::vector<std::string> LookupRegistrySrvRecords(const std::string& name, bool log);
  // The addresses of `host` as numeric texts; empty when it does not resolve.
  virtual std::set<std::string> ResolveRegistryHostname(const std::string& host);

  // Takes `channel` (owned by the resolver's client from here on) for the resolver's own
  // calls. Once only: fatal assertions "resolver_client_.get() == nullptr" and
  // "rpc_channel_ == nullptr".
  void SetRpcChannel(kelvane::RpcChannel* channel);

  // `endpoints` in network preference order (local addresses, then preferred subnets, then
  // the rest, dead endpoints last). Lists of more than one endpoint need the resolver's
  // channel, which knows which endpoints are dead; without one (before Start, after
  // Shutdown) only the network preference counts.
  ServiceEndpoints MaybeReorderEndpointsByPreference(const ServiceEndpoints& endpoints);

  // The cache of the registry's answers; lives as long as the resolver.
  TargetCache* target_cache() { return &target_cache_; }
  std::string failure_domain() const;
  bool resolve_for_client() const { return resolve_for_client_; }

 private:
  // The registry's endpoints: from the configuration when it names several registries,
  // else from SRV records or host-name resolution of the single one (remembered, and cached
  // under "registry:").
  ServiceEndpoints ResolveRegistryEndpoints();
  // One endpoint per entry that parses and whose host resolves (to its smallest address
  // text), in list order; the others are logged and left out.
  ServiceEndpoints ParseHostPortList(const std::vector<std::string>& entries);

  // The callback of the two refresh timers; sends the accessed entries of that kind in one
  // batch and re-arms its timer for TTL / 2.
  void RefreshCache(bool negative);
  // Completion handlers of the resolver's calls; each frees what it is given.
  void HandleResponse(RpcControl* control, resolver::ResolveTargetRequest* request,
                      resolver::ResolveTargetResponse* response,
                      const ResolveTargetCallback& callback, int64_t start_time_ns);
  void RefreshFinished(RpcControl* control, resolver::ResolveTargetBatchRequest* request,
                       resolver::ResolveTargetBatchResponse* response, bool negative,
                       int64_t start_time_ns);
  void HandleBatchResponse(RpcControl* control, resolver::ResolveTargetBatchRequest* request,
                           resolver::ResolveTargetBatchResponse* response,
                           int64_t start_time_ns);
  // Asks the resolver's channel which endpoints are dead; empty without a channel.
  IsEndpointDeadFunction EndpointLiveness();
  // ResolveTarget's cache hit, answered here without a callback: true with the endpoints
  // when the cache holds `target` and ResolveTarget would answer from it.
  bool ResolveFromCache(const std::string& target, ServiceEndpoints* endpoints);
  // An ordering's resolution of `target`, one of `targets`, into `*endpoints`, waiting for
  // it: from the cache, else after one batch call for all of `targets` that the cache does
  // not hold (the first miss sends it and sets `*batch_sent`), else by ResolveTarget.
  void ResolveForOrdering(const std::vector<std::string>& targets, bool* batch_sent,
                          const std::string& target, ServiceEndpoints* endpoints);
  // Records a batch answer in the cache (or logs the call's failure).
  void AbsorbBatchResponse(RpcControl* control,
                           const resolver::ResolveTargetBatchRequest& request,
                           resolver::ResolveTargetBatchResponse* response, int64_t start_time_ns);
  // Frees a batch call's objects and ends its count in `inflight_requests_`.
  void ReleaseBatchCall(RpcControl* control, resolver::ResolveTargetBatchRequest* request,
                        resolver::ResolveTargetBatchResponse* response);
  // Fixed at construction.
  const std::vector<IpNetwork> preferred_networks_;
  const std::vector<std::string> registry_addresses_from_config_;
  const bool resolve_for_client_;

  mutable Mutex mutex_;
  ServiceEndpoints srv_registry_endpoints_;       // guarded by mutex_
  ServiceEndpoints resolved_registry_endpoints_;  // guarded by mutex_
  std::string failure_domain_;                    // guarded by mutex_

  // Resolver calls sent and not yet handled.
  ReferenceCount inflight_requests_;
  // Written only by Start (SetRpcChannel) and Shutdown; `rpc_channel_` is owned by
  // `resolver_client_`.
  std::unique_ptr<resolver::TargetResolver> resolver_client_;
  std::atomic<kelvane::RpcChannel*> rpc_channel_{nullptr};
  TargetCache target_cache_;
  // Set by Start, cleared by Shutdown.
  std::shared_ptr<RegisteredTimer> positive_cache_refresh_timer_;
  std::shared_ptr<RegisteredTimer> negative_cache_refresh_timer_;
};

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
  std::vector<std::string> MaybeReorderTargets(std::vector<std::string> targets) override;
  std::shared_ptr<const std::vector<std::string>> MaybeReorderSharedTargets(
      std::shared_ptr<const std::vector<std::string>> targets) override {
    return targets;
  }
  void InvalidateTarget(const std::string& target) override;
  void Start(RpcChannelFactory* factory) override;
  void Shutdown() override;
};

}  // namespace kelvane::rpc
