/*
 * Turns target names into service endpoints: from the address in the target itself, from the
 * cache, from configuration and DNS for the registry, or by a call to the registry. ResolveTarget
 * tries these in that order and passes the answer to a callback, which may run before it returns.
 * Two timers ask again for cache entries in use, and the reorder methods resolve whole target
 * lists, blocking, to sort them by preference. Calls in flight are counted in inflight_requests_;
 * Shutdown stops the timers, then waits for that count before dropping the client. A second
 * resolver without a cache handles only targets that carry an address.
 */
#include "rpc/target_resolver.h"

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "base/kelvane_exception.h"
#include "foundation/RESOLVER.pb.h"
#include "foundation/RESOLVERSERVICE.rpc.h"
#include "metrics/counter_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "net/host_name.h"
#include "base/network_address.h"
#include "net/srv_records.h"
#include "rpc/endpoint_preference.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "threads/mutex.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {
namespace {

// Put in front of a host or domain name to form the DNS name of the registry's SRV record.
constexpr char kSrvPrefix[] = "_kelvane._tcp.";
constexpr int kResolverRetryMode = 4;
// The first refresh of each kind comes a random 0 to 59 s after half a TTL, so that clients
// started together do not refresh together.
constexpr int kMaxStartSpreadS = 59;

// The metrics are never destroyed: completion threads may still count while the process exits.
CounterMetric& CacheHits() {
  static CounterMetric* const metric =
      new CounterMetric("/resolver/cache_hit", "Number of resolver-cache hits");
  return *metric;
}

CounterMetric& CacheMisses() {
  static CounterMetric* const metric =
      new CounterMetric("/resolver/cache_miss", "Number of resolver-cache misses");
  return *metric;
}

LatencyHistogramMetric& RegistryResolveLatency() {
  // A note from 0.5 s, a warning from 5 s, an error from 20 s.
  static LatencyHistogramMetric* const metric = new LatencyHistogramMetric(
      "/resolver/resolve_latency/registry",
      "Latency histogram of attempts to resolve names with the registry",
      {new MetricUpperLimit(6, 500000000), new MetricUpperLimit(4, 5000000000),
       new MetricUpperLimit(3, 20000000000)});
  return *metric;
}

// The comma expression calls all three functions for their side effect of creating the metrics, so
// they exist at load and not only after the first resolution.
[[maybe_unused]] const bool kTargetResolverAtLoad =
    (CacheHits(), CacheMisses(), RegistryResolveLatency(), true);

// The host and port after an address target's prefix; logs and returns nothing when `rest`
// is no usable "host:port". Shared by both resolvers: a malformed target comes from
// configuration or a peer's redirect and must not end the process.
std::optional<HostAndPort> ParseAddressTargetRest(const std::string& rest) {
  auto host_and_port = ParseHostAndPort(rest);
  if (!host_and_port) {
    KLOG_ERROR << "Can only resolve host:port, but not " << rest << ": "
               << host_and_port.error();
    return std::nullopt;
  }
  if (host_and_port->port == 0) {
    // Port 0 parses, but no service listens there: an endpoint with it would be invalid.
    KLOG_ERROR << "Can only resolve host:port, but not " << rest << ": port 0";
    return std::nullopt;
  }
  return *host_and_port;
}

// The endpoints of a resolver answer; an endpoint that cannot be used (no address, a port
// outside 1..65535, an incomplete QoS block) is logged and left out.
template <class Repeated>
ServiceEndpoints ConvertEndpoints(const std::string& target, const Repeated& messages) {
  ServiceEndpoints endpoints;
  endpoints.reserve(messages.size());
  for (const resolver::NetworkEndpoint& message : messages) {
    ServiceEndpoint endpoint = ServiceEndpoint::FromNetworkEndpoint(message);
    // One bad endpoint costs only itself: with three endpoints and one invalid, the target keeps
    // the other two. If none is usable, the list is empty and the cache treats the target as a
    // negative entry.
    if (!endpoint.IsValid()) {
      KLOG_WARNING << "Resolver: ignoring unusable endpoint of target " << target << ": "
                   << message.ShortDebugString();
      continue;
    }
    endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

std::string Join(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += separator;
    text += pieces[i];
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TargetResolver

TargetResolver::TargetResolver(const std::vector<std::string>& registry_addresses,
                               bool resolve_for_client,
                               const std::vector<std::string>& preferred_subnets)
    : preferred_networks_(BuildPreferredNetworks(preferred_subnets)),
      registry_addresses_from_config_(registry_addresses),
      resolve_for_client_(resolve_for_client) {
  // ResolveRegistryEndpoints and Start call front() on this list, which needs at least one
  // address.
  if (registry_addresses_from_config_.empty()) {
    throw KelvaneException("Empty registry address configuration");
  }
}

// Both timers must be gone before destruction because their callbacks capture `this`. The final
// wait covers the completion handlers of calls, which capture it too.
TargetResolver::~TargetResolver() {
  KCHECK(positive_cache_refresh_timer_ == nullptr)
      << "TargetResolver destroyed without calling shutdown";
  KCHECK(negative_cache_refresh_timer_ == nullptr);
  inflight_requests_.WaitForNoReferences();
}

// Each path ends in one run of `callback`. It runs on the calling thread for empty, direct, cached
// and registry targets and when no call could be sent, otherwise when the call completes, so a
// caller must not hold a lock that its callback takes. RESOLVED without endpoints means that no
// address is known at present, not that the target is gone.
void TargetResolver::ResolveTarget(const std::string& target, ResolveTargetCallback callback) {
  KCHECK(callback) << "cb";
  if (target.empty()) {
    // A redirect names its target, and it comes from a peer: not fatal.
    KLOG_ERROR << "Cannot resolve an empty target";
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  // Without a colon, find returns npos and substr yields the whole target as the scheme.
  const size_t first_colon = target.find(':');
  const std::string_view scheme = std::string_view(target).substr(0, first_colon);
  // Needs a second colon: "direct:host:7000" has its first colon at 6 and its last at 11 and is
  // handled here, while "direct:name" has one colon and goes on to the cache and the registry.
  if (scheme == "direct" && first_colon != target.rfind(':')) {
    // Never cached and never counted: the target names its endpoint.
    std::optional<HostAndPort> host_and_port =
        ParseAddressTargetRest(target.substr(first_colon + 1));
    ServiceEndpoints endpoints;
    // The host is passed on as written, without a name lookup. A malformed address leaves the list
    // empty, and the callback still runs.
    if (host_and_port) endpoints.emplace_back(host_and_port->host, host_and_port->port);
    callback(target, ResolveTargetResult::RESOLVED, std::move(endpoints));
    return;
  }

  // Both registry names are answered from configuration and DNS, never by a call: the resolver's
  // own channel is created for kRegistryClientTarget, so a call would first need the answer it is
  // asking for.
  const bool is_registry = target == kRegistryTarget || target == kRegistryClientTarget;
  ServiceEndpoints endpoints;
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  // The registry always resolves; a cached registry answer that says otherwise is not used.
  if (target_cache_.Lookup(target, &endpoints, &result) &&
      !(is_registry && result != ResolveTargetResult::RESOLVED)) {
    CacheHits().Increment();
    callback(target, result, std::move(endpoints));
    return;
  }

  if (is_registry) {
    endpoints = ResolveRegistryEndpoints();
    // An empty answer is still delivered as RESOLVED, so the caller can try again later.
    if (endpoints.empty()) {
      KLOG_WARNING << "Unresolvable Registry handle";
    } else {
      KLOG_INFO << "Resolved Registry handle as: " << JoinEndpoints(endpoints, ",");
    }
    callback(target, ResolveTargetResult::RESOLVED, std::move(endpoints));
    return;
  }

  // Counted only for targets that go to the registry service; resolving the registry's own names
  // adds hits but no misses.
  CacheMisses().Increment();
  SendResolveRequest(target, std::move(callback));
}

// Looks up the registry's own address and may block on DNS. Several configured addresses are used
// as listed; a single one is first tried as the name of an SRV record and then as a plain host
// name. When DNS gives nothing, the endpoints of an earlier successful lookup are returned, and
// the list is empty only if there are none.
ServiceEndpoints TargetResolver::ResolveRegistryEndpoints() {
  // This path does not store its result in the cache or in a member, so each call parses the list
  // and looks up its hosts again.
  if (registry_addresses_from_config_.size() > 1) {
    return MaybeReorderEndpointsByPreference(ParseHostPortList(registry_addresses_from_config_));
  }
  const std::string& address = registry_addresses_from_config_.front();
  std::string host = address;
  uint16_t port = kDefaultRegistryPort;
  // With "reg:7100" the host is "reg" and the port 7100. An address that does not parse as host
  // and port is taken whole as the host, with kDefaultRegistryPort.
  if (auto host_and_port = ParseHostAndPort(address); host_and_port && host_and_port->port != 0) {
    host = host_and_port->host;
    port = host_and_port->port;
  }

  // The SRV lookup uses the host alone and comes first even when the address gave a port; the
  // endpoints found then use the ports of the records.
  ServiceEndpoints from_srv = MaybeReorderEndpointsByPreference(
      ParseHostPortList(LookupRegistrySrvRecords(host, /*log=*/false)));
  {
    // The cache takes its own mutex inside Update, so the order is this mutex_ first, then the
    // cache's.
    MutexLock lock(&mutex_);
    if (!from_srv.empty()) {
      srv_registry_endpoints_ = from_srv;
      target_cache_.Update(std::string(kRegistryTarget), ResolveTargetResult::RESOLVED, from_srv);
      return from_srv;
    }
    // Once SRV records have been found, a later empty lookup keeps using those endpoints and does
    // not fall back to the plain host name.
    if (!srv_registry_endpoints_.empty()) return srv_registry_endpoints_;
  }

  // Without the lock: two threads may resolve the host at once, and the later result wins.
  const std::set<std::string> addresses = ResolveRegistryHostname(host);
  // A failed host lookup returns the result of the last one that worked, which is empty before the
  // first success.
  if (addresses.empty()) {
    MutexLock lock(&mutex_);
    return resolved_registry_endpoints_;
  }
  ServiceEndpoints endpoints;
  // Every address of the host becomes an endpoint with the same port: a host with two addresses
  // and port 7100 gives two endpoints.
  for (const std::string& ip : addresses) endpoints.emplace_back(ip, port);
  endpoints = MaybeReorderEndpointsByPreference(endpoints);
  MutexLock lock(&mutex_);
  resolved_registry_endpoints_ = endpoints;
  target_cache_.Update(std::string(kRegistryTarget), ResolveTargetResult::RESOLVED, endpoints);
  return endpoints;
}

// Turns "host:port" texts, from configuration or SRV records, into endpoints with looked-up
// addresses. Entries that do not parse, have port 0 or whose host is unknown are logged and
// skipped, so the result can be shorter than the input or empty.
ServiceEndpoints TargetResolver::ParseHostPortList(const std::vector<std::string>& entries) {
  ServiceEndpoints endpoints;
  for (const std::string& entry : entries) {
    auto endpoint = ParseServiceEndpoint(entry);
    if (!endpoint || endpoint->port() == 0) {
      KLOG_ERROR << "Ignoring registry address " << entry << ": "
                 << (endpoint ? std::string("port 0") : endpoint.error());
      continue;
    }
    const std::string host = endpoint->address();
    const std::set<std::string> addresses = ResolveHostname(host);
    if (addresses.empty()) {
      KLOG_ERROR << "Could not resolve registry address " << host << ", ignoring";
      continue;
    }
    // Only the first address in text order is taken, so an entry gives at most one endpoint,
    // unlike the plain host name path in ResolveRegistryEndpoints.
    endpoint->set_address(*addresses.begin());
    endpoints.push_back(std::move(*endpoint));
  }
  return endpoints;
}

// Tries the names from most to least specific. For "reg" in the local domain "corp" these are
// "_kelvane._tcp.reg", "_kelvane._tcp.reg.corp" and "_kelvane._tcp.corp". A name that contains a
// dot is also tried as it stands, in second place.
std::vector<std::string> TargetResolver::LookupRegistrySrvRecords(const std::string& name,
                                                                 bool log) {
  std::vector<std::string> names = {kSrvPrefix + name};
  if (name.find('.') != std::string::npos) names.push_back(name);
  const std::string domain = GetLocalDomainName();
  if (!domain.empty()) {
    names.push_back(kSrvPrefix + name + "." + domain);
    names.push_back(kSrvPrefix + domain);
  }
  // The first name with records wins; records of different names are not merged.
  for (const std::string& dns_name : names) {
    std::vector<std::string> records = LookupSrvRecords(dns_name);
    if (records.empty()) continue;
    if (log) KLOG_INFO << "Found SRV record for " << dns_name << " with " << Join(records, ",");
    return records;
  }
  return {};
}

std::set<std::string> TargetResolver::ResolveRegistryHostname(const std::string& host) {
  return ResolveHostname(host);
}

// Uses the cached registry entry when there is one and otherwise resolves on the calling thread,
// which may block on DNS. The result is empty when the registry cannot be resolved.
std::vector<std::string> TargetResolver::GetRegistryAddresses() {
  ServiceEndpoints endpoints;
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  if (target_cache_.Lookup(std::string(kRegistryTarget), &endpoints, &result) &&
      result == ResolveTargetResult::RESOLVED) {
    CacheHits().Increment();
  } else {
    endpoints = ResolveRegistryEndpoints();
  }
  std::vector<std::string> addresses;
  addresses.reserve(endpoints.size());
  for (const ServiceEndpoint& endpoint : endpoints) addresses.push_back(endpoint.ToString());
  return addresses;
}

void TargetResolver::SetFailureDomain(const std::string& failure_domain) {
  MutexLock lock(&mutex_);
  failure_domain_ = failure_domain;
}

std::string TargetResolver::failure_domain() const {
  MutexLock lock(&mutex_);
  return failure_domain_;
}

void TargetResolver::InvalidateTarget(const std::string& target) {
  // The next ResolveTarget for this name asks again. A call already in flight can still put an
  // entry back when its answer arrives.
  target_cache_.Invalidate(target);
}

// Sends one asynchronous call. The request, response and control are raw pointers because they
// must outlive this method: HandleResponse deletes them, or the catch block does when the call was
// refused.
void TargetResolver::SendResolveRequest(const std::string& target,
                                        ResolveTargetCallback callback) {
  // Counted before the client is used, since Shutdown drops the client after waiting for this
  // count. Each way out must give the count back exactly once.
  inflight_requests_.Increase();
  // There is no client before Start and after Shutdown; the caller then gets an empty answer at
  // once.
  if (resolver_client_ == nullptr) {
    inflight_requests_.Decrease();
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  auto* request = new resolver::ResolveTargetRequest();
  request->set_target(target);
  request->set_resolve_for_client(resolve_for_client_);
  auto* response = new resolver::ResolveTargetResponse();
  auto* control = new RpcControl();
  const int64_t start_time_ns = Clock::Get()->SteadyNow();
  // The callback is captured by copy, as the parameter is gone by the time the response arrives.
  control->SetCallback(
      [this, control, request, response, callback, start_time_ns] {
        HandleResponse(control, request, response, callback, start_time_ns);
      },
      "TargetResolver::HandleResponse");
  control->SetRetryMode(kResolverRetryMode);
  try {
    resolver_client_->resolveTarget(control, request, response);
  } catch (const std::exception& e) {
    // Refused before it was sent (a request too large for a frame): the handler never runs.
    KLOG_WARNING << "Resolver: RPC for resolving target " << target << " failed: " << e.what();
    delete request;
    delete response;
    delete control;
    // The count drops before the callback runs, in the same order as in HandleResponse.
    inflight_requests_.Decrease();
    callback(target, ResolveTargetResult::RESOLVED, {});
  }
}

// Finishes the call of SendResolveRequest: stores a good answer in the cache, frees the call's
// objects, releases the in-flight count and then runs the caller's callback. A failed call leaves
// the cache untouched and delivers RESOLVED without endpoints, so a failure does not read as a
// deleted target.
void TargetResolver::HandleResponse(RpcControl* control, resolver::ResolveTargetRequest* request,
                                    resolver::ResolveTargetResponse* response,
                                    const ResolveTargetCallback& callback,
                                    int64_t start_time_ns) {
  // Failed calls are measured too, since this comes before the response is parsed.
  RegistryResolveLatency().Add(Clock::Get()->SteadyNow() - start_time_ns, 1);
  // Refers into `request`, so it must not be used after the delete below; the callback gets
  // target_copy.
  const std::string& target = request->target();
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  ServiceEndpoints endpoints;
  if (!control->ParseResponse(response)) {
    KLOG_WARNING << "Resolver: RPC for resolving target " << target
                 << " failed: " << control->error().ShortDebugString();
  } else {
    result = ConvertResolveTargetResult(response->result());
    // Sorted before it is stored, so cache hits return the endpoints in the order of preference
    // found now.
    endpoints = MaybeReorderEndpointsByPreference(ConvertEndpoints(target, response->address()));
    const bool changed = target_cache_.Update(target, result, endpoints);
    // Logs only when the answer differs from the stored one, so a target that stays without
    // endpoints does not repeat the message on each call.
    if (endpoints.empty() && changed) {
      switch (result) {
        case ResolveTargetResult::RESOLVED:
          KLOG_INFO << "Resolver: target " << target
                    << " has currently no registered network endpoints";
          break;
        case ResolveTargetResult::NO_ENTITY:
          KLOG_INFO << "Resolver: target " << target << " does no longer exist";
          break;
      }
    }
  }
  // The caller's callback may still run while the resolver shuts down; it gets copies.
  const ResolveTargetCallback callback_copy = callback;
  std::string target_copy = target;
  delete request;
  delete response;
  delete control;
  // From here on Shutdown or the destructor may finish, so nothing after this line may touch a
  // member.
  inflight_requests_.Decrease();
  callback_copy(target_copy, result, std::move(endpoints));
}

// One pass of a refresh timer. It asks for all entries of one kind that were used since the last
// pass in a single asynchronous call, then schedules the next pass without waiting for the answer.
void TargetResolver::RefreshCache(bool negative) {
  // This clears the accessed flags even if the call then fails, so an entry needs another lookup,
  // or a new insertion, to be part of the next pass.
  std::vector<std::string> targets = target_cache_.GetTargetsToRefresh(negative);
  if (!targets.empty()) {
    // Held until RefreshFinished, or the catch block, releases the batch.
    inflight_requests_.Increase();
    auto* request = new resolver::ResolveTargetBatchRequest();
    for (std::string& target : targets) request->add_target(std::move(target));
    request->set_resolve_for_client(resolve_for_client_);
    auto* response = new resolver::ResolveTargetBatchResponse();
    auto* control = new RpcControl();
    control->SetRetryMode(kResolverRetryMode);
    const int64_t start_time_ns = Clock::Get()->SteadyNow();
    control->SetCallback(
        [this, control, request, response, negative, start_time_ns] {
          RefreshFinished(control, request, response, negative, start_time_ns);
        },
        "TargetResolver::RefreshFinished");
    try {
      // The timers run only between Start and Shutdown, while the client exists.
      resolver_client_->resolveTargetBatch(control, request, response);
    } catch (const std::exception& e) {
      // Refused before it was sent (a request too large for a frame): the entries keep
      // their content until the next pass.
      KLOG_ERROR << "Resolver: Batch resolve failed with " << e.what();
      // The last refresh time is not updated on this path, unlike after a call that was sent and
      // failed.
      ReleaseBatchCall(control, request, response);
    }
  }
  // Read on every pass, so a changed setting takes effect when the next pass is scheduled. TTL
  // seconds times 500 is half the TTL in milliseconds: 20 s gives 10000 ms, 21600 s gives 10800000
  // ms, which is three hours.
  const int64_t ttl_s = negative ? kRpcNegativeTargetCacheTtlS.Get() : kRpcTargetCacheTtlS.Get();
  // Shutdown waits for this callback before it releases the timers.
  (negative ? negative_cache_refresh_timer_ : positive_cache_refresh_timer_)
      ->RescheduleWithDefaultJitter(ttl_s * 500);
}

// Completion of a refresh pass. The refresh time is recorded whether or not the call succeeded, so
// it tells when a pass ended and not that its entries are fresh.
void TargetResolver::RefreshFinished(RpcControl* control,
                                     resolver::ResolveTargetBatchRequest* request,
                                     resolver::ResolveTargetBatchResponse* response,
                                     bool negative, int64_t start_time_ns) {
  AbsorbBatchResponse(control, *request, response, start_time_ns);
  // Before the in-flight count drops: from then on Shutdown may let the resolver go.
  target_cache_.SetLastRefreshTime(negative);
  ReleaseBatchCall(control, request, response);
}

// Takes over the three objects and the in-flight count of a batch. Used for lookups of uncached
// targets, which are no refresh pass and so leave the refresh times alone.
void TargetResolver::HandleBatchResponse(RpcControl* control,
                                         resolver::ResolveTargetBatchRequest* request,
                                         resolver::ResolveTargetBatchResponse* response,
                                         int64_t start_time_ns) {
  AbsorbBatchResponse(control, *request, response, start_time_ns);
  ReleaseBatchCall(control, request, response);
}

void TargetResolver::ReleaseBatchCall(RpcControl* control,
                                      resolver::ResolveTargetBatchRequest* request,
                                      resolver::ResolveTargetBatchResponse* response) {
  // AbsorbBatchResponse reads the request, so the objects are freed only after it has returned.
  // The count comes last because the resolver may go away once it reaches zero.
  delete request;
  delete response;
  delete control;
  inflight_requests_.Decrease();
}

// Writes a batch answer to the cache without freeing anything. When the call failed, the entries
// keep their old content.
void TargetResolver::AbsorbBatchResponse(RpcControl* control,
                                         const resolver::ResolveTargetBatchRequest& request,
                                         resolver::ResolveTargetBatchResponse* response,
                                         int64_t start_time_ns) {
  RegistryResolveLatency().Add(Clock::Get()->SteadyNow() - start_time_ns, 1);
  if (!control->ParseResponse(response)) {
    KLOG_ERROR << "Resolver: Batch resolve failed with " << control->error().ShortDebugString();
  } else {
    std::set<std::string> answered;
    for (const auto& resolved : response->resolved_target()) {
      ServiceEndpoints endpoints = MaybeReorderEndpointsByPreference(
          ConvertEndpoints(resolved.target(), resolved.endpoints()));
      target_cache_.Update(resolved.target(), ConvertResolveTargetResult(resolved.result()),
                           endpoints);
      answered.insert(resolved.target());
    }
    // A target that was asked for but is absent from the answer is stored without endpoints. With
    // A and B requested and only A answered, B loses its old endpoints and is refreshed with the
    // negative entries from then on.
    for (const std::string& target : request.target()) {
      if (!answered.contains(target)) {
        target_cache_.Update(target, ResolveTargetResult::RESOLVED, {});
      }
    }
  }
}

// Fills the cache for several targets with one call and blocks until it has completed. A call that
// fails in its response is only logged, so callers must look in the cache again; an exception from
// sending or waiting is passed on.
void TargetResolver::ResolveUncachedTargets(const std::vector<std::string>& targets) {
  if (resolver_client_ == nullptr) return;
  std::vector<std::string> uncached;
  target_cache_.GetUncachedTargets(targets, &uncached);
  // These targets need no call to the registry service: direct ones name their address, and the
  // registry is found through configuration and DNS.
  std::erase_if(uncached, [](const std::string& target) {
    const std::string_view scheme = std::string_view(target).substr(0, target.find(':'));
    return scheme == "direct" || target == kRegistryTarget;
  });
  if (uncached.empty()) return;

  auto request = std::make_unique<resolver::ResolveTargetBatchRequest>();
  for (const std::string& target : uncached) request->add_target(target);
  request->set_resolve_for_client(resolve_for_client_);
  auto response = std::make_unique<resolver::ResolveTargetBatchResponse>();
  // No callback is set on this control; Wait below takes its place.
  auto control = std::make_unique<RpcControl>();
  inflight_requests_.Increase();
  const int64_t start_time_ns = Clock::Get()->SteadyNow();
  try {
    resolver_client_->resolveTargetBatch(control.get(), request.get(), response.get());
    control->Wait();
  } catch (...) {
    // The call is over: its control, request and response go with the unique pointers.
    inflight_requests_.Decrease();
    throw;
  }
  // release() passes ownership on to HandleBatchResponse, which deletes the objects and gives back
  // the count taken above.
  HandleBatchResponse(control.release(), request.release(), response.release(), start_time_ns);
}

// A held negative entry also returns true, with no endpoints, so true means that an answer is
// known and not that the target can be reached.
bool TargetResolver::ResolveFromCache(const std::string& target, ServiceEndpoints* endpoints) {
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  return ResolveHeldTarget(target, &result, endpoints);
}

// Answers from the cache alone and never sends a call. It repeats the direct and registry rules of
// ResolveTarget, so a change to one must be made in the other.
bool TargetResolver::ResolveHeldTarget(const std::string& target, ResolveTargetResult* result,
                                       ServiceEndpoints* endpoints) {
  // Empty and "direct:host:port" targets never come from the cache.
  if (target.empty()) return false;
  const size_t first_colon = target.find(':');
  if (std::string_view(target).substr(0, first_colon) == "direct" &&
      first_colon != target.rfind(':')) {
    return false;
  }
  const bool is_registry = target == kRegistryTarget || target == kRegistryClientTarget;
  // `*result` is read only after a successful Lookup, thanks to the short-circuit.
  if (!target_cache_.Lookup(target, endpoints, result) ||
      (is_registry && *result != ResolveTargetResult::RESOLVED)) {
    // Lookup may have filled the list before the registry entry was rejected, so it is cleared for
    // the caller.
    endpoints->clear();
    return false;
  }
  CacheHits().Increment();
  return true;
}

IsEndpointDeadFunction TargetResolver::EndpointLiveness() {
  kelvane::RpcChannel* channel = rpc_channel_.load();
  // Without a channel, before Start or after Shutdown, the returned function is empty and the
  // ordering has no information about dead endpoints.
  if (channel == nullptr) return {};
  return [channel](const std::string& address, uint16_t port) {
    return channel->IsEndpointDead(address, port);
  };
}

// Resolves one target for the ordering code and may block. It tries the cache, then one batch call
// for the whole list, then the cache again, and last a ResolveTarget call for this target alone.
// `batch_sent` is shared by all calls for one list, so a list causes at most one batch.
void TargetResolver::ResolveForOrdering(const std::vector<std::string>& targets, bool* batch_sent,
                                        const std::string& target, ServiceEndpoints* endpoints) {
  if (ResolveFromCache(target, endpoints)) return;
  // The first miss resolves every uncached target in one call: the later ones are hits.
  if (!*batch_sent) {
    *batch_sent = true;
    ResolveUncachedTargets(targets);
    // Still a miss when the batch failed or left this target out, as it does for direct and
    // registry targets.
    if (ResolveFromCache(target, endpoints)) return;
  }
  struct Resolution {
    Mutex mutex;
    ConditionVariable done_cv;
    bool done = false;           // guarded by mutex
    ServiceEndpoints endpoints;  // guarded by mutex
  };
  // Shared with the callback, so the mutex and condition stay alive until the callback has
  // finished with them, even if the waiting thread has already returned.
  auto resolution = std::make_shared<Resolution>();
  ResolveTarget(target,
                [resolution](const std::string&, ResolveTargetResult, ServiceEndpoints endpoints) {
                  MutexLock lock(&resolution->mutex);
                  resolution->endpoints = std::move(endpoints);
                  resolution->done = true;
                  resolution->done_cv.NotifyAll();
                });
  // Taken only after ResolveTarget has returned: its callback may run on this thread and locks the
  // same mutex. If it has already run, `done` is true and the loop does not wait.
  MutexLock lock(&resolution->mutex);
  while (!resolution->done) resolution->done_cv.Wait(&lock);
  *endpoints = std::move(resolution->endpoints);
}

// May block while targets are resolved. A list of zero or one target has nothing to order and
// returns without any lookup.
std::vector<std::string> TargetResolver::MaybeReorderTargets(std::vector<std::string> targets) {
  if (targets.size() <= 1) return targets;
  bool batch_sent = false;
  const auto resolve = [this, &targets, &batch_sent](const std::string& target,
                                                     ServiceEndpoints* endpoints) {
    ResolveForOrdering(targets, &batch_sent, target, endpoints);
  };
  // `targets` stays whole while the ordering resolves: a miss's batch call reads it.
  return OrderTargetsByPreference(preferred_networks_, &targets, resolve, EndpointLiveness());
}

// Like MaybeReorderTargets, but never changes the shared list: it returns the same pointer when no
// new order results and a new list otherwise, so other holders of the old list are unaffected.
std::shared_ptr<const std::vector<std::string>> TargetResolver::MaybeReorderSharedTargets(
    std::shared_ptr<const std::vector<std::string>> targets) {
  if (targets->size() <= 1) return targets;
  bool batch_sent = false;
  const auto resolve = [this, &targets, &batch_sent](const std::string& target,
                                                     ServiceEndpoints* endpoints) {
    ResolveForOrdering(*targets, &batch_sent, target, endpoints);
  };
  std::optional<std::vector<std::string>> reordered =
      ReorderedTargets(preferred_networks_, *targets, resolve, EndpointLiveness());
  if (!reordered.has_value()) return targets;
  return std::make_shared<const std::vector<std::string>>(std::move(*reordered));
}

ServiceEndpoints TargetResolver::MaybeReorderEndpointsByPreference(
    const ServiceEndpoints& endpoints) {
  // Skips the ordering, and with it the liveness checks, when there is nothing to choose between.
  if (endpoints.size() <= 1) return endpoints;
  return OrderEndpointsByPreference(preferred_networks_, endpoints, EndpointLiveness());
}

// May be called once per Start and Shutdown cycle, as both members must be null. Shutdown sets
// them back to null.
void TargetResolver::SetRpcChannel(kelvane::RpcChannel* channel) {
  KCHECK(resolver_client_.get() == nullptr);
  KCHECK(rpc_channel_.load() == nullptr);
  // resolver::TargetResolver is the service client that sends resolveTarget and
  // resolveTargetBatch; it is not this class.
  resolver_client_ = std::make_unique<resolver::TargetResolver>(channel);
  rpc_channel_.store(channel);
}

// Creates the timers, then the channel and client, and only then schedules the timers, because
// RefreshCache uses the client without a null check. A second Start without a Shutdown in between
// fails the first check.
void TargetResolver::Start(RpcChannelFactory* factory) {
  KCHECK(positive_cache_refresh_timer_ == nullptr);
  // Shutdown cancels the timers and waits for a running refresh before the resolver goes.
  positive_cache_refresh_timer_ = std::make_shared<RegisteredTimer>(
      "TargetResolver::RefreshPositiveCache", [this] { RefreshCache(false); });
  negative_cache_refresh_timer_ = std::make_shared<RegisteredTimer>(
      "TargetResolver::RefreshNegativeCache", [this] { RefreshCache(true); });
  // The resolver's own calls reach the registry through this resolver's registry path.
  SetRpcChannel(factory->CreateRpcChannel({std::string(kRegistryClientTarget)}));

  std::minstd_rand random(std::random_device{}());
  // Both timers share one random value. With a spread of 30 s and the default TTLs, the negative
  // refresh is scheduled for (10 + 30) * 1000 = 40000 ms and the positive one for (10800 + 30) *
  // 1000 = 10830000 ms, before the timer's own jitter.
  const int64_t spread_s = std::uniform_int_distribution<int64_t>(0, kMaxStartSpreadS)(random);
  TimerExecutor* timers = GetDefaultTimer();
  timers->ScheduleWithDefaultJitter(positive_cache_refresh_timer_,
                                    (kRpcTargetCacheTtlS.Get() / 2 + spread_s) * 1000);
  timers->ScheduleWithDefaultJitter(negative_cache_refresh_timer_,
                                    (kRpcNegativeTargetCacheTtlS.Get() / 2 + spread_s) * 1000);

  target_cache_.SetRegistryAddresses(Join(registry_addresses_from_config_, ","));
  const std::string& first = registry_addresses_from_config_.front();
  // Done only for its log message: the records are dropped here, and ResolveRegistryEndpoints
  // looks them up again when needed.
  if (!ParseHostAndPort(first)) LookupRegistrySrvRecords(first, /*log=*/true);
}

// Must follow a Start. The order matters: a running refresh can still send a call, so the timers
// are cancelled first; completion handlers still use this object, so the in-flight count is
// awaited next; only then are the channel and client let go.
void TargetResolver::Shutdown() {
  KCHECK(positive_cache_refresh_timer_ != nullptr);
  KCHECK(negative_cache_refresh_timer_ != nullptr);
  // Cancel returns once a refresh running on the timer pool has finished.
  positive_cache_refresh_timer_->Cancel();
  negative_cache_refresh_timer_->Cancel();
  positive_cache_refresh_timer_.reset();
  negative_cache_refresh_timer_.reset();
  // May block until the outstanding registry calls have completed or failed.
  inflight_requests_.WaitForNoReferences();
  KCHECK(rpc_channel_.load() != nullptr);
  KCHECK(resolver_client_ != nullptr);
  rpc_channel_.store(nullptr);
  resolver_client_.reset();
}

// ---------------------------------------------------------------------------------------------
// DirectOnlyTargetResolver

void DirectOnlyTargetResolver::ResolveTarget(const std::string& target,
                                             ResolveTargetCallback callback) {
  // Fails early on an empty callback, which every path below would call.
  KCHECK(callback) << "cb";
  const std::string_view text(target);
  std::string_view prefix;
  // The matching prefix is kept, since it gives both the length to cut off and the choice of
  // transport.
  if (text.starts_with(kDirectTargetPrefix)) {
    prefix = kDirectTargetPrefix;
  } else if (text.starts_with(kRdmaTargetPrefix)) {
    prefix = kRdmaTargetPrefix;
  } else {
    // An unsupported target, including an empty one, is logged and answered without endpoints
    // instead of ending the process.
    KLOG_ERROR << "Can only resolve direct: and rdma: targets, but not " << target;
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  std::optional<HostAndPort> host_and_port =
      ParseAddressTargetRest(std::string(text.substr(prefix.size())));
  if (!host_and_port) {
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  const bool use_rdma = prefix == kRdmaTargetPrefix;
  ServiceEndpoints endpoints;
  // The set is ordered, so the endpoints come in ascending text order of the addresses.
  for (const std::string& address : ResolveHostname(host_and_port->host)) {
    endpoints.emplace_back(address, host_and_port->port, '?', use_rdma);
  }
  callback(target, ResolveTargetResult::RESOLVED, std::move(endpoints));
}

// There is no registry behind this resolver, so asking for its addresses is treated as a fatal
// error and not as an empty answer.
std::vector<std::string> DirectOnlyTargetResolver::GetRegistryAddresses() {
  KLOG_FATAL << "Can only resolve direct targets, but not registry:";
  return {};
}

void DirectOnlyTargetResolver::SetFailureDomain(const std::string&) {}

// Keeps the caller's order, as no preferences are held here.
std::vector<std::string> DirectOnlyTargetResolver::MaybeReorderTargets(
    std::vector<std::string> targets) {
  return targets;
}

// Nothing is cached, so each ResolveTarget already looks the host up anew.
void DirectOnlyTargetResolver::InvalidateTarget(const std::string&) {}

// With no timers, channel or calls in flight there is nothing to start or stop, and ResolveTarget
// works before Start and after Shutdown.
void DirectOnlyTargetResolver::Start(RpcChannelFactory*) {}

void DirectOnlyTargetResolver::Shutdown() {}

}  // namespace kelvane::rpc
