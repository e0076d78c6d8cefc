/*
 * Keeps the latest answer for each target name and lets the use of an entry decide whether it is
 * asked for again. Update stores answers, lookups set the accessed flag, and GetTargetsToRefresh
 * collects the flagged names and clears the flags, so an entry must be used between two passes to
 * be refreshed by the second. Calls to the status page are made with the mutex released.
 */
#include "rpc/target_cache.h"

#include "rpc/resolver_status_page.h"
#include "rpc/target_resolver.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

GlobalConstant<int> kRpcTargetCacheTtlS("rpc-target-cache-ttl-s", 21600,
                                        "TTL (s) of resolved RPC target cache entries");
GlobalConstant<int> kRpcNegativeTargetCacheTtlS(
    "rpc-negative-target-cache-ttl-s", 20, "TTL (s) of unresolvable RPC target cache entries");

namespace rpc {
namespace {

// Order counts: the same two endpoints in swapped positions are reported as a change.
bool SameAddresses(const ServiceEndpoints& a, const ServiceEndpoints& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

ResolveTargetResult ConvertResolveTargetResult(int value) {
  switch (value) {
    case static_cast<int>(ResolveTargetResult::RESOLVED):
      return ResolveTargetResult::RESOLVED;
    case static_cast<int>(ResolveTargetResult::NO_ENTITY):
      return ResolveTargetResult::NO_ENTITY;
    default:
      KLOG_ERROR << "Unknown target resolution result " << value << ", read as resolved";
      return ResolveTargetResult::RESOLVED;
  }
}

TargetCache::~TargetCache() { ResolverStatuspage::GetInstance()->ForgetTargetCache(this); }

bool TargetCache::Update(const std::string& target, ResolveTargetResult result,
                         const ServiceEndpoints& endpoints) {
  MutexLock lock(&mutex_);
  if (target == kRegistryTarget) {
    registry_resolution_ = "resolved to " + JoinEndpoints(endpoints, ",");
  }
  auto it = entries_.find(target);
  if (it == entries_.end()) {
    // The flag starts true, so the next pass of the entry's kind asks for it again even when
    // nobody looked it up in between.
    entries_.emplace(target, TargetCacheEntry{target, endpoints, result, true});
    return true;
  }
  TargetCacheEntry& entry = it->second;
  if (entry.endpoints.empty() && !endpoints.empty()) {
    KLOG_INFO << "Resolver: resolved address for previously unresolvable target " << target
              << ": " << JoinEndpoints(endpoints, ",");
  }
  // Must be computed before the assignments below overwrite the old answer.
  const bool changed = entry.result != result || !SameAddresses(entry.endpoints, endpoints);
  entry.target = target;
  entry.endpoints = endpoints;
  entry.result = result;
  return changed;
}

bool TargetCache::Lookup(const std::string& target, ServiceEndpoints* endpoints,
                         ResolveTargetResult* result) {
  MutexLock lock(&mutex_);
  return LookupUnmutexed(target, endpoints, result);
}

bool TargetCache::LookupUnmutexed(const std::string& target, ServiceEndpoints* endpoints,
                                  ResolveTargetResult* result) {
  auto it = entries_.find(target);
  if (it == entries_.end()) return false;
  it->second.accessed = true;
  *endpoints = it->second.endpoints;
  *result = ConvertResolveTargetResult(static_cast<int>(it->second.result));
  return true;
}

void TargetCache::GetUncachedTargets(const std::vector<std::string>& targets,
                                     std::vector<std::string>* not_cached) {
  KCHECK(not_cached != nullptr);
  KCHECK(not_cached->empty());
  MutexLock lock(&mutex_);
  for (const std::string& target : targets) {
    auto it = entries_.find(target);
    if (it == entries_.end()) {
      // A name that appears twice in the input and has no entry is appended twice.
      not_cached->push_back(target);
    } else {
      it->second.accessed = true;
    }
  }
}

void TargetCache::Invalidate(const std::string& target) {
  MutexLock lock(&mutex_);
  // Erasing a name without an entry does nothing.
  entries_.erase(target);
}

// Example for an unresolvable target: the first negative pass returns it and clears its flag; with
// no lookup before the second negative pass, that pass erases it.
std::vector<std::string> TargetCache::GetTargetsToRefresh(bool negative) {
  std::vector<std::string> targets;
  MutexLock lock(&mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    TargetCacheEntry& entry = it->second;
    // Skips entries of the other kind: with `negative` true, an entry that has endpoints gives
    // false != true and is left alone.
    if (entry.endpoints.empty() != negative) {
      ++it;
    } else if (entry.accessed) {
      targets.push_back(entry.target);
      entry.accessed = false;
      ++it;
    } else if (negative) {
      // erase returns the iterator after the removed entry, so this branch must not advance it
      // again.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return targets;
}

void TargetCache::SetLastRefreshTime(bool negative) {
  MutexLock lock(&mutex_);
  const int64_t now = Clock::Get()->SteadyCoarseNow();
  (negative ? last_negative_refresh_ns_ : last_positive_refresh_ns_).store(now);
}

int64_t TargetCache::GetLastPositiveRefreshTime() const { return last_positive_refresh_ns_.load(); }

int64_t TargetCache::GetLastNegativeRefreshTime() const { return last_negative_refresh_ns_.load(); }

void TargetCache::SetRegistryAddresses(const std::string& addresses) {
  {
    // The inner block ends the lock before the status page is called.
    MutexLock lock(&mutex_);
    registry_resolution_ = "set to " + addresses;
  }
  ResolverStatuspage::GetInstance()->SetTargetCache(this);
}

std::vector<TargetCacheEntry> TargetCache::GetEntries() {
  MutexLock lock(&mutex_);
  std::vector<TargetCacheEntry> entries;
  entries.reserve(entries_.size());
  for (const auto& [target, entry] : entries_) entries.push_back(entry);
  return entries;
}

std::string TargetCache::GetRegistryResolution() {
  MutexLock lock(&mutex_);
  return registry_resolution_;
}

}  // namespace rpc
}  // namespace kelvane
