// CredentialsCacheUnix: the caching layer over the uncached translations. Locking rule:
// a database call may sleep for seconds (EIO back-off), so none runs under mutex_; the
// maps are read under the reader lock, and a resolved answer is stored afterwards under
// the writer lock unless a flush came in between.
#include "acls/system_user_mapping_unix.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu_set.h"
#include "threads/operation_context.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Lock stripes of the credentials map: twenty per usable CPU, within the table's 1024 slots.
constexpr uint64_t kCredentialsTableSize = 1024;

uint64_t CredentialsStripes() {
  // A CPU count of 0 or less is taken as 1, which keeps at least 20 stripes; 8 CPUs give 160, and
  // from 52 CPUs on (20 * 52 = 1040) the cap of 1024 applies.
  const int64_t cpus = std::max(GetNumberOfUsableCpus(), 1);
  return static_cast<uint64_t>(std::min<int64_t>(20 * cpus, kCredentialsTableSize));
}

// The calling thread's context when it carries explicit names, else null. Answers derived
// from it are never stored, and the keys it answers itself are never served from the maps.
const OperationContext* ExplicitIdentityContext() {
  const OperationContext* context = GetCurrentOperationContext();
  return context != nullptr && context->HasExplicitNames() ? context : nullptr;
}

void LogCachingOnce(bool enable_caching) {
  static std::atomic<bool> logged{false};
  // exchange returns the old value, so of several threads constructing mappings at once exactly
  // one sees false and logs.
  if (logged.exchange(true)) return;
  KLOG_INFO << "Caching of uid/gid to user/group name mappings is "
            << (enable_caching ? "enabled" : "disabled");
}

}  // namespace

CredentialsCacheUnix::CredentialsCacheUnix(bool enable_caching)
    : enable_caching_(enable_caching),
      credentials_(CredentialsStripes(), kCredentialsTableSize),
      last_flush_s_(Clock::Get()->GetRealtimeCoarseSeconds()) {
  LogCachingOnce(enable_caching);
}

CredentialsCacheUnix::~CredentialsCacheUnix() = default;

// Serves the uid's entry if it is young enough and was built for the same gid; otherwise builds
// the credentials anew and replaces it. There is one entry per uid, so callers that share a uid
// but differ in gid displace each other's.
pbrpc::UserCredentials CredentialsCacheUnix::Lookup(const CredentialsLookupRequest& request) {
  TraceScope trace("CredentialsCacheUnix::Lookup::begin", "CredentialsCacheUnix::Lookup::end");
  // Taken before the database calls, so time spent resolving counts against the entry's 300 s.
  const int64_t now_ns = Clock::Get()->SteadyCoarseNow();
  const bool use_cache = enable_caching_ && ExplicitIdentityContext() == nullptr;

  pbrpc::UserCredentials result;
  if (use_cache) {
    bool hit = false;
    credentials_.Read(request.uid, [&](const CachedCredentials& cached) {
      if (cached.created_ns + kCredentialsLifetimeNs >= now_ns &&
          static_cast<uint32_t>(cached.gid) == request.gid) {
        result = cached.credentials;
        hit = true;
      }
    });
    if (hit) return result;
  }

  std::vector<int32_t> supplementary_gids;
  request.supplementary_gids(&supplementary_gids);
  std::vector<std::string> groups;
  groups.reserve(supplementary_gids.size() + 1);
  // The primary group comes first in the result. Groups are resolved with deny_unknown false
  // whatever the policy; only the uid is subject to it. The qualified calls reach the uncached
  // free functions, not the members of the same name.
  groups.push_back(kelvane::GIDToGroupname(request.gid, /*deny_unknown=*/false));
  for (const int32_t gid : supplementary_gids) {
    groups.push_back(kelvane::GIDToGroupname(static_cast<uint32_t>(gid), /*deny_unknown=*/false));
  }

  bool deny_unknown;
  {
    // The policy is copied out so that the lock is released before the database call below.
    ShardedReaderLock lock(&mutex_);
    deny_unknown = DenyUnknownUnmutexed();
  }
  result.set_username(kelvane::UIDToUsername(request.uid, deny_unknown));
  for (std::string& group : groups) result.add_groups(std::move(group));

  if (use_cache) {
    // Reached only if nothing above threw. A flush of the name maps leaves these entries alone.
    credentials_.CreateAndOrUpdate(request.uid, [&](CachedCredentials* cached, bool /*created*/) {
      cached->credentials = result;
      cached->gid = static_cast<int32_t>(request.gid);
      cached->created_ns = now_ns;
    });
  }
  return result;
}

uint32_t CredentialsCacheUnix::UsernameToUID(const std::string& username) {
  return NameToId(&uids_by_name_, username, ExplicitIdentityContext() != nullptr,
                  [&username] { return kelvane::UsernameToUID(username); });
}

uint32_t CredentialsCacheUnix::GroupnameToGID(const std::string& groupname) {
  return NameToId(&gids_by_name_, groupname, ExplicitIdentityContext() != nullptr,
                  [&groupname] { return kelvane::GroupnameToGID(groupname); });
}

std::string CredentialsCacheUnix::UIDToUsername(uint32_t uid) {
  const OperationContext* context = ExplicitIdentityContext();
  // The context answers the caller's own uid, so a database name held in the map must not be
  // served for it.
  const bool own = context != nullptr && static_cast<uint32_t>(context->GetUid()) == uid;
  return IdToName(&usernames_by_uid_, uid, own, context != nullptr,
                  [uid](bool deny_unknown) { return kelvane::UIDToUsername(uid, deny_unknown); });
}

std::string CredentialsCacheUnix::GIDToGroupname(uint32_t gid) {
  const OperationContext* context = ExplicitIdentityContext();
  const bool own = context != nullptr && static_cast<uint32_t>(context->GetGid()) == gid;
  return IdToName(&groupnames_by_gid_, gid, own, context != nullptr,
                  [gid](bool deny_unknown) { return kelvane::GIDToGroupname(gid, deny_unknown); });
}

// Searches under the reader lock, again under the writer lock, then resolves with no lock held.
// With a last flush at second 1000, a lookup at 1030 still uses the maps, while one at 1031
// empties them first.
template <typename Resolve>
uint32_t CredentialsCacheUnix::NameToId(std::unordered_map<std::string, uint32_t>* map,
                                        const std::string& name, bool explicit_identity,
                                        const Resolve& resolve) {
  if (!enable_caching_ || explicit_identity) return resolve();
  const int64_t now_s = Clock::Get()->GetRealtimeCoarseSeconds();
  {
    ShardedReaderLock lock(&mutex_);
    if (last_flush_s_ + kNameMapsLifetimeS >= now_s) {
      const auto it = map->find(name);
      if (it != map->end()) return it->second;
    }
  }
  uint64_t generation;
  {
    ShardedWriterLock lock(&mutex_);
    // Both tests are repeated because another thread may have flushed the maps or stored this name
    // between the two locks.
    if (last_flush_s_ + kNameMapsLifetimeS >= now_s) {
      const auto it = map->find(name);
      if (it != map->end()) return it->second;
    } else {
      FlushNameMapsUnmutexed(now_s);
    }
    generation = flush_generation_;
  }
  const uint32_t id = resolve();
  ShardedWriterLock lock(&mutex_);
  // A changed generation means the maps were emptied during the resolution, so the answer may be
  // older than the flush and is returned without being stored. If two threads resolved the same
  // name, emplace keeps the id stored first.
  if (generation == flush_generation_) map->emplace(name, id);
  return id;
}

// Unlike NameToId, this path does not test the maps' age, so an entry can be served past 30 s
// until a name lookup flushes. With caching off the lock is still needed to read the policy.
template <typename Resolve>
std::string CredentialsCacheUnix::IdToName(std::unordered_map<uint32_t, std::string>* map,
                                           uint32_t id, bool own_id, bool explicit_identity,
                                           const Resolve& resolve) {
  bool deny_unknown;
  uint64_t generation;
  {
    ShardedReaderLock lock(&mutex_);
    if (enable_caching_ && !own_id) {
      const auto it = map->find(id);
      if (it != map->end()) return it->second;
    }
    deny_unknown = DenyUnknownUnmutexed();
    generation = flush_generation_;
  }
  std::string name = resolve(deny_unknown);
  if (enable_caching_ && !explicit_identity) {
    ShardedWriterLock lock(&mutex_);
    if (generation == flush_generation_) map->emplace(id, name);
  }
  return name;
}

// The four maps share one timestamp and one generation, so they have to be emptied together.
void CredentialsCacheUnix::FlushNameMapsUnmutexed(int64_t now_s) {
  uids_by_name_.clear();
  gids_by_name_.clear();
  usernames_by_uid_.clear();
  groupnames_by_gid_.clear();
  last_flush_s_ = now_s;
  ++flush_generation_;
}

CredentialsCache* CreateCredentialsCacheUnix(bool enable_caching) {
  return new CredentialsCacheUnix(enable_caching);
}

}  // namespace kelvane
