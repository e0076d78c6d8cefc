/*
 * Orders replica targets and their endpoints so that those in a preferred network come first and
 * dead ones move back. BuildPreferredNetworks makes a ranked list of networks, where a lower index
 * is a stronger preference. OrderEndpointsByPreference groups the endpoints of one list, while
 * RankTargets scores whole targets through the caller's resolve function. The public target
 * functions share RankTargets and differ in what they return: scores, a list only when something
 * changes, or the ordered strings. Apart from the metrics and a per-thread cache of parsed
 * addresses, no state outlives a call.
 */
#include "rpc/endpoint_preference.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "metrics/counter_metric.h"
#include "net/host_name.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

// Never destroyed: resolutions may still order lists while the process exits.
CounterMetric& TargetReorderings() {
  // Creation on first use lets code that runs during static initialisation count before the
  // references below are set.
  static CounterMetric* const metric = new CounterMetric(
      "/resolver/reordering/targets",
      "How often a IP of a target matched a IP subnet preference and may have caused a target "
      "reordering");
  return *metric;
}

CounterMetric& EndpointReorderings() {
  static CounterMetric* const metric = new CounterMetric(
      "/resolver/reordering/endpoints",
      "How often target endpoint IPs matched a IP subnet preference and may have caused an "
      "endpoint reordering");
  return *metric;
}

// Registered at load, like every metric of the library.
[[maybe_unused]] CounterMetric& kTargetReorderingsAtLoad = TargetReorderings();
[[maybe_unused]] CounterMetric& kEndpointReorderingsAtLoad = EndpointReorderings();

// An empty function means that no endpoint counts as dead.
bool IsDead(const IsEndpointDeadFunction& is_dead, const ServiceEndpoint& endpoint) {
  return is_dead && is_dead(endpoint.address(), endpoint.port());
}

// The index of the first entry that `network` lies in, if any.
std::optional<size_t> FirstMatchingEntry(const std::vector<IpNetwork>& preferred,
                                         const IpNetwork& network) {
  // The search goes from the strongest preference down, so a network inside two entries gets the
  // better one.
  for (size_t p = 0; p < preferred.size(); ++p) {
    if (network.IsEqualOrSubnetOf(preferred[p])) return p;
  }
  return std::nullopt;
}

// Replica lists name the same few devices again and again: each thread keeps the addresses it
// parsed last. Only successes are kept, so that a failure is logged every time.
std::expected<IpNetwork, std::string> ParseEndpointAddress(const std::string& address,
                                                           uint16_t port) {
  struct Parsed {
    std::string address;
    uint16_t port;
    IpNetwork network;
  };
  constexpr size_t kKept = 8;
  // Being per thread, the cache needs no lock. The port is part of the match because it is passed
  // to the parser along with the address.
  thread_local std::vector<Parsed> kept;
  thread_local size_t next = 0;
  for (const Parsed& parsed : kept) {
    if (parsed.port == port && parsed.address == address) return parsed.network;
  }
  std::expected<IpNetwork, std::string> network = IpNetwork::Parse(address, port);
  if (network) {
    if (kept.size() < kKept) {
      kept.push_back(Parsed{address, port, *network});
    } else {
      kept[next] = Parsed{address, port, *network};
      // `next` walks the full cache as a ring, so the oldest entry goes first: the ninth address
      // replaces slot 0, and after slot 7 comes (7 + 1) % 8 = 0.
      next = (next + 1) % kKept;
    }
  }
  return network;
}

}  // namespace

// Position is rank: local addresses come before the configured subnets, so this host's own
// addresses win over any subnet. An entry that fails to parse is logged and left out, and those
// after it move up.
std::vector<IpNetwork> BuildPreferredNetworks(const std::set<std::string>& local_addresses,
                                              const std::vector<std::string>& preferred_subnets) {
  std::vector<IpNetwork> networks;
  for (const std::string& address : local_addresses) {
    std::expected<IpNetwork, std::string> network = IpNetwork::Parse(address);
    if (!network) {
      KLOG_ERROR << "Failed parsing local address " << address << ": " << network.error();
      continue;
    }
    networks.push_back(std::move(*network));
  }
  for (const std::string& subnet : preferred_subnets) {
    if (subnet.empty()) continue;
    std::expected<IpNetwork, std::string> network = IpNetwork::Parse(subnet);
    if (!network) {
      KLOG_ERROR << "Failed parsing subnet " << subnet << ": " << network.error();
      continue;
    }
    networks.push_back(std::move(*network));
  }
  return networks;
}

std::vector<IpNetwork> BuildPreferredNetworks(const std::vector<std::string>& preferred_subnets) {
  return BuildPreferredNetworks(GetLocalInterfaceAddresses(), preferred_subnets);
}

// The result holds live endpoints by the first entry they match, then live ones without a match,
// then dead ones; each group keeps the order of the input. For example, with A dead, B unmatched
// and C in a preferred subnet, A, B, C becomes C, B, A.
ServiceEndpoints OrderEndpointsByPreference(const std::vector<IpNetwork>& preferred,
                                            const ServiceEndpoints& endpoints,
                                            const IsEndpointDeadFunction& is_dead) {
  if (endpoints.size() <= 1) return endpoints;

  struct Candidate {
    // Points into `endpoints`, which outlives the candidates; the endpoint is copied only when it
    // is placed.
    const ServiceEndpoint* endpoint;
    IpNetwork network;
    bool placed = false;
  };
  std::vector<Candidate> candidates;
  ServiceEndpoints dead;
  for (const ServiceEndpoint& endpoint : endpoints) {
    std::expected<IpNetwork, std::string> network =
        ParseEndpointAddress(endpoint.address(), endpoint.port());
    // One address that can't be parsed gives up the ordering altogether, and the caller gets the
    // list as it was.
    if (!network) return endpoints;
    if (IsDead(is_dead, endpoint)) {
      dead.push_back(endpoint);
    } else {
      candidates.push_back(Candidate{&endpoint, std::move(*network)});
    }
  }

  ServiceEndpoints result;
  result.reserve(endpoints.size());
  bool matched = false;
  for (const IpNetwork& entry : preferred) {
    // All live endpoints are placed, so the remaining entries can't change anything.
    if (result.size() == candidates.size()) break;
    for (Candidate& candidate : candidates) {
      // `placed` keeps an endpoint that lies in several entries at its strongest one and out of
      // the result twice.
      if (candidate.placed || !candidate.network.IsEqualOrSubnetOf(entry)) continue;
      result.push_back(*candidate.endpoint);
      candidate.placed = true;
      matched = true;
    }
  }
  for (const Candidate& candidate : candidates) {
    if (!candidate.placed) result.push_back(*candidate.endpoint);
  }
  result.insert(result.end(), dead.begin(), dead.end());
  // Counts calls with at least one match, even if the order came out the same.
  if (matched) EndpointReorderings().Increment();
  KCHECK(endpoints.size() == result.size());
  return result;
}

namespace {

// Replica lists are short: up to this many targets a linear look for repeats costs less than
// a hash set, and the ranking lives on the stack (each ordering would otherwise allocate twice).
constexpr size_t kShortTargetList = 16;
using DistinctTargets = boost::container::small_vector<const std::string*, kShortTargetList>;
using RankedTargets = boost::container::small_vector<std::pair<int64_t, size_t>, kShortTargetList>;

// ScoreTargetsByPreference's order into `*scored_out` as (score, index into `*distinct_out`),
// where the distinct targets point into `targets`; for lists of two or more. The callers copy
// each target once, into what they return.
void RankTargets(const std::vector<IpNetwork>& preferred, const std::vector<std::string>& targets,
                 const ResolveEndpointsFunction& resolve, const IsEndpointDeadFunction& is_dead,
                 DistinctTargets* distinct_out, RankedTargets* scored_out) {
  // A repeated target keeps its first position.
  DistinctTargets& distinct = *distinct_out;
  // `distinct` holds pointers into `targets`, so that vector must not be changed or destroyed
  // while the ranking is in use.
  distinct.reserve(targets.size());
  if (targets.size() <= kShortTargetList) {
    for (const std::string& target : targets) {
      const bool seen = std::any_of(distinct.begin(), distinct.end(),
                                    [&target](const std::string* kept) { return *kept == target; });
      if (!seen) distinct.push_back(&target);
    }
  } else {
    // The views refer to the strings in `targets`, so the set copies no text.
    std::unordered_set<std::string_view> seen;
    for (const std::string& target : targets) {
      if (seen.insert(target).second) distinct.push_back(&target);
    }
  }

  const int64_t n = static_cast<int64_t>(distinct.size());
  const int64_t preference_count = static_cast<int64_t>(preferred.size());
  // (score, index into distinct); ordered below by descending score, then descending text.
  RankedTargets& scored = *scored_out;
  scored.reserve(distinct.size());
  bool matched = false;
  ServiceEndpoints endpoints;
  // With n distinct targets and p preferences the scores fall into bands: n to n * p for a match,
  // 0 to n - 1 for a live target without one, -n to -1 for an unresolved or dead one. With n = 3
  // and p = 2, a match on entry 0 scores 6 and on entry 1 scores 3; the first target unmatched
  // scores 2, and the second, unresolved, scores 1 - 3 = -2.
  for (int64_t i = 0; i < n; ++i) {
    const size_t index = static_cast<size_t>(i);
    const std::string& target = *distinct[index];
    // First and last colon differ, so the text has at least two. Such a target is not resolved and
    // gets the fixed score 0.
    if (target.find(':') != target.rfind(':')) {
      scored.emplace_back(0, index);
      continue;
    }
    resolve(target, &endpoints);
    // The base score falls with the position, so targets that match nothing keep their listed
    // order.
    int64_t score = n - 1 - i;
    if (endpoints.empty()) {
      scored.emplace_back(score - n, index);
      continue;
    }
    bool all_dead = true;
    for (const ServiceEndpoint& endpoint : endpoints) {
      std::expected<IpNetwork, std::string> network =
          ParseEndpointAddress(endpoint.address(), endpoint.port());
      if (!network) {
        KLOG_INFO << "Failed to parse address " << endpoint;
        // The endpoints after this one are not looked at, but what the earlier ones established
        // still counts.
        break;
      }
      // Dead endpoints earn no preference, so a target matches only through a live one.
      if (IsDead(is_dead, endpoint)) continue;
      all_dead = false;
      std::optional<size_t> entry = FirstMatchingEntry(preferred, *network);
      if (entry) {
        score = n * (preference_count - static_cast<int64_t>(*entry));
        matched = true;
      }
    }
    // Also applies when parsing failed before any live endpoint was found. Subtracting n puts the
    // target below all live ones and keeps the order within the band.
    if (all_dead) score -= n;
    scored.emplace_back(score, index);
  }

  if (matched) TargetReorderings().Increment();
  KCHECK(scored.size() == distinct.size());
  std::sort(scored.begin(), scored.end(),
            [&distinct](const std::pair<int64_t, size_t>& a, const std::pair<int64_t, size_t>& b) {
              // Targets that match the same entry have equal scores; comparing their text makes
              // the result independent of the listed order.
              if (a.first != b.first) return a.first > b.first;
              return *distinct[a.second] > *distinct[b.second];
            });
}

}  // namespace

std::vector<ScoredTarget> ScoreTargetsByPreference(const std::vector<IpNetwork>& preferred,
                                                   const std::vector<std::string>& targets,
                                                   const ResolveEndpointsFunction& resolve,
                                                   const IsEndpointDeadFunction& is_dead) {
  std::vector<ScoredTarget> result;
  if (targets.size() <= 1) {
    // A lone target has nothing to be compared with, so it is neither resolved nor checked, and
    // its score is 0.
    for (const std::string& target : targets) result.push_back(ScoredTarget{0, target});
    return result;
  }
  DistinctTargets distinct;
  RankedTargets ranked;
  RankTargets(preferred, targets, resolve, is_dead, &distinct, &ranked);
  result.reserve(ranked.size());
  for (const auto& [score, index] : ranked) result.push_back(ScoredTarget{score, *distinct[index]});
  return result;
}

// nullopt tells the caller to keep using its own list, which saves copying the strings when
// nothing changes.
std::optional<std::vector<std::string>> ReorderedTargets(const std::vector<IpNetwork>& preferred,
                                                         const std::vector<std::string>& targets,
                                                         const ResolveEndpointsFunction& resolve,
                                                         const IsEndpointDeadFunction& is_dead) {
  if (targets.size() <= 1) return std::nullopt;
  DistinctTargets distinct;
  RankedTargets ranked;
  RankTargets(preferred, targets, resolve, is_dead, &distinct, &ranked);
  // A smaller ranking means that repeats were dropped, so the list has changed even if the rest is
  // in order.
  bool as_listed = ranked.size() == targets.size();
  for (size_t i = 0; as_listed && i < ranked.size(); ++i) {
    // Comparing addresses is enough, since the distinct targets point into `targets` itself.
    as_listed = distinct[ranked[i].second] == &targets[i];
  }
  if (as_listed) return std::nullopt;
  std::vector<std::string> ordered;
  ordered.reserve(ranked.size());
  for (const auto& [score, index] : ranked) ordered.push_back(*distinct[index]);
  return ordered;
}

std::vector<std::string> OrderTargetsByPreference(const std::vector<IpNetwork>& preferred,
                                                  std::vector<std::string> targets,
                                                  const ResolveEndpointsFunction& resolve,
                                                  const IsEndpointDeadFunction& is_dead) {
  // The parameter is this function's own copy, so the overload below may move its strings out.
  return OrderTargetsByPreference(preferred, &targets, resolve, is_dead);
}

// Consumes `*targets`: its strings are moved into the result, so the caller must not rely on their
// contents afterwards.
std::vector<std::string> OrderTargetsByPreference(const std::vector<IpNetwork>& preferred,
                                                  std::vector<std::string>* targets,
                                                  const ResolveEndpointsFunction& resolve,
                                                  const IsEndpointDeadFunction& is_dead) {
  if (targets->size() <= 1) return std::move(*targets);
  DistinctTargets distinct;
  RankedTargets ranked;
  // The ranking, which compares the strings, has to be finished before the first one is moved.
  RankTargets(preferred, *targets, resolve, is_dead, &distinct, &ranked);
  std::vector<std::string> ordered;
  ordered.reserve(ranked.size());
  // Each distinct target is named once in `ranked`: its string moves, never twice.
  for (const auto& [score, index] : ranked) {
    // `distinct` holds pointers to const, which can't be moved from. Subtracting data() gives the
    // position in `*targets`, through which the string can be changed.
    ordered.push_back(
        std::move((*targets)[static_cast<size_t>(distinct[index] - targets->data())]));
  }
  return ordered;
}

}  // namespace kelvane::rpc
