// `rpc::TargetCache`: the target resolver's memory of the registry's answers. Per target name
// it keeps the endpoints, the result and whether the entry was used since the last refresh
// pass. Entries with endpoints are the positive cache, entries without the negative cache.
// The cache has no timer and no expiry of its own: its resolver runs the refresh passes
// (GetTargetsToRefresh), paced by the two settings below. It also keeps a short text about
// the registry's own addresses for the resolver's status page. Owned by its target resolver.
// All methods are thread-safe: one mutex serialises every operation (after a target
// selector's mutex when both are held), and nothing is called out of the cache while it is
// held.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/global_constant.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_resolver_interface.h"
#include "threads/mutex.h"

namespace kelvane {

// Refresh periods of the resolver's cache: each kind of entry is refreshed every TTL / 2.
extern GlobalConstant<int> kRpcTargetCacheTtlS;          // "rpc-target-cache-ttl-s"
extern GlobalConstant<int> kRpcNegativeTargetCacheTtlS;  // "rpc-negative-target-cache-ttl-s"

namespace rpc {

// `value` (a stored result or the resolver schema's enum value) as a ResolveTargetResult.
// Both enums number RESOLVED 0 and NO_ENTITY 1; any other number is logged and read as
// RESOLVED, the answer that asks again later instead of giving the target up.
ResolveTargetResult ConvertResolveTargetResult(int value);

struct TargetCacheEntry {
  std::string target;
  ServiceEndpoints endpoints;  // in the order the resolver delivered them
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  bool accessed = false;  // set on insertion and lookup, cleared by the refresh pass
};

class TargetCache {
 public:
  // What the refresh-time getters return before the first pass of their kind.
  static constexpr int64_t kNeverRefreshed = -1;

  TargetCache() = default;
  // Takes the cache off the resolver status page when the page shows it.
  ~TargetCache();
  TargetCache(const TargetCache&) = delete;
  TargetCache& operator=(const TargetCache&) = delete;

  // Stores an answer. True when the entry is new or its result, its number of endpoints or
  // the address or port of an endpoint at the same position changed (encryption, RDMA and
  // QoS are stored but not compared). A new entry counts as accessed; an existing one keeps
  // its flag. An answer for "registry:" also sets the registry resolution text.
  bool Update(const std::string& target, ResolveTargetResult result,
              const ServiceEndpoints& endpoints);
  // False without an entry; otherwise marks it accessed and copies endpoints and result.
  bool Lookup(const std::string& target, ServiceEndpoints* endpoints,
              ResolveTargetResult* result);
  // Lookup for a caller that holds mutex().
  bool LookupUnmutexed(const std::string& target, ServiceEndpoints* endpoints,
                       ResolveTargetResult* result);
  // Marks the entries of held targets accessed; appends the others to `not_cached` (non-null
  // and empty) in input order.
  void GetUncachedTargets(const std::vector<std::string>& targets,
                          std::vector<std::string>* not_cached);
  void Invalidate(const std::string& target);
  // One refresh pass over the negative (no endpoints) or the positive entries: returns the
  // targets of the accessed ones and clears their flags. Entries not accessed since the last
  // pass are erased in the negative pass and left alone in the positive pass.
  std::vector<std::string> GetTargetsToRefresh(bool negative);
  // Records now (steady coarse clock) as the end of a refresh pass of that kind.
  void SetLastRefreshTime(bool negative);
  int64_t GetLastPositiveRefreshTime() const;
  int64_t GetLastNegativeRefreshTime() const;

  // "set to " + `addresses` (the configured registry addresses, joined by ","), then makes
  // the resolver status page show this cache (after releasing the cache's mutex: the page's
  // lock comes first).
  void SetRegistryAddresses(const std::string& addresses);
  // "", "set to ..." or, once "registry:" was resolved, "resolved to " + its endpoints.
  std::string GetRegistryResolution();

  // A copy of every entry, in map order.
  std::vector<TargetCacheEntry> GetEntries();

  Mutex* mutex() { return &mutex_; }

 private:
  Mutex mutex_;
  std::unordered_map<std::string, TargetCacheEntry> entries_;  // guarded by mutex_
  std::string registry_resolution_;                            // guarded by mutex_
  // Written under mutex_, read without it.
  std::atomic<int64_t> last_positive_refresh_ns_{kNeverRefreshed};
  std::atomic<int64_t> last_negative_refresh_ns_{kNeverRefreshed};
};

}  // namespace rpc
}  // namespace kelvane
