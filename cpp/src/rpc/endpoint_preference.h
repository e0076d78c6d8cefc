// Network preference ordering of the target resolver: endpoints on a local interface address
// first, then endpoints in the preferred subnets (in their configured order), then the rest,
// and endpoints the network client considers dead last; lists of alternative targets ordered
// by the preference of their live endpoints. Free functions over a preference list that the
// resolver builds once and never changes; they take no lock of their own and may be called
// from any thread. Counted in "/resolver/reordering/endpoints" and
// "/resolver/reordering/targets".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rpc/ip_network.h"
#include "rpc/service_endpoint.h"

namespace kelvane::rpc {

// The preference list: `local_addresses` (in ascending text order) then `preferred_subnets`
// (in the given order, empty entries skipped). An entry that does not parse is logged as an
// error ("Failed parsing local address " / "Failed parsing subnet ", the entry, ": ", the
// reason) and left out. A lower index is preferred.
std::vector<IpNetwork> BuildPreferredNetworks(const std::set<std::string>& local_addresses,
                                              const std::vector<std::string>& preferred_subnets);
// As above, with the addresses of the local network interfaces (GetLocalInterfaceAddresses).
std::vector<IpNetwork> BuildPreferredNetworks(const std::vector<std::string>& preferred_subnets);

// Whether the network client currently considers the endpoint (IP text, port) dead.
using IsEndpointDeadFunction = std::function<bool(const std::string& address, uint16_t port)>;

// Live endpoints that match a preference entry, by entry and then in input order; the other
// live endpoints in input order; then the dead ones in input order. Lists of at most one
// endpoint, and lists holding an address that does not parse (a host name), come back
// unchanged. An empty `is_dead` (no channel, e.g. after the resolver's shutdown) counts no
// endpoint as dead: the list is then ordered by network preference only.
ServiceEndpoints OrderEndpointsByPreference(const std::vector<IpNetwork>& preferred,
                                            const ServiceEndpoints& endpoints,
                                            const IsEndpointDeadFunction& is_dead);

// Blocks until `target` is resolved and replaces the content of `*endpoints` with its
// endpoints (none when it has none). An out parameter: an ordering reuses one list for all
// its targets instead of allocating one per target.
using ResolveEndpointsFunction =
    std::function<void(const std::string& target, ServiceEndpoints* endpoints)>;

struct ScoredTarget {
  int64_t score;
  std::string target;
  bool operator==(const ScoredTarget&) const = default;
};

// The targets with their scores, best first (descending score, then descending text). With n
// targets, P preference entries and i a target's position: a target with two or more ':'
// (such as "direct:host:port") scores 0 and is not resolved; one with a live endpoint whose
// address lies in entry p scores n * (P - p), the last such endpoint deciding; one with live
// endpoints outside every entry n - 1 - i; one without endpoints or with dead endpoints only
// -1 - i. An endpoint that does not parse is logged and ends the look at that target's
// endpoints. A target given more than once is kept at its first position only (the later
// copies are dropped before n and i are counted), so the result may be shorter than the input.
// `resolve` is called once per distinct target; its exceptions propagate. Lists of at most
// one target come back unchanged, unresolved, with score 0. Scores are 64-bit so that no
// list length overflows them.
std::vector<ScoredTarget> ScoreTargetsByPreference(const std::vector<IpNetwork>& preferred,
                                                   const std::vector<std::string>& targets,
                                                   const ResolveEndpointsFunction& resolve,
                                                   const IsEndpointDeadFunction& is_dead);

// The targets of ScoreTargetsByPreference, in that order, moved out of `targets`.
std::vector<std::string> OrderTargetsByPreference(const std::vector<IpNetwork>& preferred,
                                                  std::vector<std::string> targets,
                                                  const ResolveEndpointsFunction& resolve,
                                                  const IsEndpointDeadFunction& is_dead);
// The same order without moving: none when `targets` holds it already (no repeats, every
// target ranked where it is listed), else the ordered copy.
std::optional<std::vector<std::string>> ReorderedTargets(const std::vector<IpNetwork>& preferred,
                                                         const std::vector<std::string>& targets,
                                                         const ResolveEndpointsFunction& resolve,
                                                         const IsEndpointDeadFunction& is_dead);
// The same, moved out of `*targets` once every call of `resolve` is over (which may thus
// read `*targets`); lists of at most one target are moved out whole.
std::vector<std::string> OrderTargetsByPreference(const std::vector<IpNetwork>& preferred,
                                                  std::vector<std::string>* targets,
                                                  const ResolveEndpointsFunction& resolve,
                                                  const IsEndpointDeadFunction& is_dead);

}  // namespace kelvane::rpc
