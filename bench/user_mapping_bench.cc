// The host user mapping against the obvious alternatives, both sides in one run:
//  - hits from 8 threads, as a readdir's owner conversions (10,000 entries: user and group
//    name of each) and as RPC credentials per call, against a standard map of the same
//    names behind one mutex;
//  - a miss (caching off: every call resolves) against a bare getpwuid_r of the same user.
// Uses the host's own user database; the users are the first few of its passwd entries.
// Rates are totals over all threads (items_per_second).
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "acls/system_user_mapping_unix.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"

namespace kelvane {
namespace {

constexpr int kReaddirEntries = 10000;
constexpr int kThreads = 8;

struct Owner {
  uint32_t uid;
  uint32_t gid;
};

// Up to eight users of the host's passwd database, with their primary groups.
const std::vector<Owner>& Owners() {
  static const std::vector<Owner>* const owners = [] {
    auto* list = new std::vector<Owner>();
    setpwent();
    while (struct passwd* entry = getpwent()) {
      list->push_back({entry->pw_uid, entry->pw_gid});
      if (list->size() == 8) break;
    }
    endpwent();
    if (list->empty()) list->push_back({0, 0});
    return list;
  }();
  return *owners;
}

// The owner of each readdir entry.
const std::vector<Owner>& Entries() {
  static const std::vector<Owner>* const entries = [] {
    auto* list = new std::vector<Owner>();
    const std::vector<Owner>& owners = Owners();
    for (int i = 0; i < kReaddirEntries; ++i) list->push_back(owners[(i * 7) % owners.size()]);
    return list;
  }();
  return *entries;
}

CredentialsLookupRequest Request(const Owner& owner) {
  CredentialsLookupRequest request;
  request.uid = owner.uid;
  request.gid = owner.gid;
  request.supplementary_gids = [](std::vector<int32_t>*) {};
  return request;
}

// The mapping, warmed with every owner.
CredentialsCache* WarmMapping() {
  static CredentialsCache* const mapping = [] {
    CredentialsCache* cache = CreateCredentialsCacheUnix(true);
    pbrpc::VolumeSecurityConfiguration configuration;
    configuration.set_user_and_group_mapping_policy(
        pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
    cache->SetVolumeSecurityConfiguration(configuration);
    for (const Owner& owner : Owners()) {
      cache->UIDToUsername(owner.uid);
      cache->GIDToGroupname(owner.gid);
      cache->Lookup(Request(owner));
    }
    return cache;
  }();
  return mapping;
}

// The baseline: the same answers in standard maps behind one mutex.
class LockedMaps {
 public:
  LockedMaps() {
    CredentialsCache* mapping = WarmMapping();
    for (const Owner& owner : Owners()) {
      usernames_[owner.uid] = mapping->UIDToUsername(owner.uid);
      groupnames_[owner.gid] = mapping->GIDToGroupname(owner.gid);
      credentials_[owner.uid] = mapping->Lookup(Request(owner));
    }
  }
  std::string UIDToUsername(uint32_t uid) {
    MutexLock lock(&mutex_);
    return usernames_.find(uid)->second;
  }
  std::string GIDToGroupname(uint32_t gid) {
    MutexLock lock(&mutex_);
    return groupnames_.find(gid)->second;
  }
  pbrpc::UserCredentials Lookup(const Owner& owner) {
    MutexLock lock(&mutex_);
    return credentials_.find(owner.uid)->second;
  }

 private:
  Mutex mutex_;
  // guarded by mutex_:
  std::unordered_map<uint32_t, std::string> usernames_;
  std::unordered_map<uint32_t, std::string> groupnames_;
  std::unordered_map<uint32_t, pbrpc::UserCredentials> credentials_;
};

LockedMaps& Baseline() {
  static LockedMaps* const maps = new LockedMaps();
  return *maps;
}

template <typename M>
void ReaddirOwners(benchmark::State& state, M* mapping) {
  const std::vector<Owner>& entries = Entries();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const Owner& owner : entries) {
      bytes += mapping->UIDToUsername(owner.uid).size();
      bytes += mapping->GIDToGroupname(owner.gid).size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * 2 * kReaddirEntries);
}

template <typename M>
void CredentialsPerCall(benchmark::State& state, M* mapping) {
  const std::vector<Owner>& entries = Entries();
  size_t groups = 0;
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const Owner& owner = entries[i++ % entries.size()];
    if constexpr (std::is_same_v<M, LockedMaps>) {
      groups += static_cast<size_t>(mapping->Lookup(owner).groups_size());
    } else {
      groups += static_cast<size_t>(mapping->Lookup(Request(owner)).groups_size());
    }
  }
  benchmark::DoNotOptimize(groups);
  state.SetItemsProcessed(state.iterations());
}

void BM_ReaddirOwners_Mapping(benchmark::State& state) { ReaddirOwners(state, WarmMapping()); }
void BM_ReaddirOwners_LockedStdMap(benchmark::State& state) { ReaddirOwners(state, &Baseline()); }
void BM_LookupHits_Mapping(benchmark::State& state) { CredentialsPerCall(state, WarmMapping()); }
void BM_LookupHits_LockedStdMap(benchmark::State& state) { CredentialsPerCall(state, &Baseline()); }

// A miss through the whole path: the mapping with caching off resolves on every call.
void BM_UidMiss_Mapping(benchmark::State& state) {
  static CredentialsCache* const uncached = [] {
    CredentialsCache* cache = CreateCredentialsCacheUnix(false);
    pbrpc::VolumeSecurityConfiguration configuration;
    configuration.set_user_and_group_mapping_policy(
        pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
    cache->SetVolumeSecurityConfiguration(configuration);
    return cache;
  }();
  const uint32_t uid = Owners().front().uid;
  size_t bytes = 0;
  for (auto _ : state) bytes += uncached->UIDToUsername(uid).size();
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_UidMiss_BareGetpwuid(benchmark::State& state) {
  const uint32_t uid = Owners().front().uid;
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  size_t bytes = 0;
  for (auto _ : state) {
    struct passwd entry {};
    struct passwd* result = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
      bytes += std::string(result->pw_name).size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReaddirOwners_Mapping)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_ReaddirOwners_LockedStdMap)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_LookupHits_Mapping)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_LookupHits_LockedStdMap)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_UidMiss_Mapping);
BENCHMARK(BM_UidMiss_BareGetpwuid);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
