/*
 * Mirrors one tenant's volume list and answers lookups and statfs from it. After Subscribe, each
 * list the subscription delivers goes to HandleVolumeList, which rebuilds the list and both lookup
 * tables through AddVolume under the exclusive lock. Lookups and GetVolumeList first wait for the
 * subscription to be current, then read under the shared lock. StatFs answers from its cache or
 * asks the registry about the listed UUIDs, folds the answer with AggregateVolumeStats and stores
 * the result.
 */
#include "volume/tenant_volumes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string_view>
#include <thread>

#include "base/kelvane_exception.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "rpc/rpc_control.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/client_settings.h"

namespace kelvane {

namespace {

// The registry's numbers are outside data: sums are taken wide and clamped, never overflowed.
int64_t ClampToInt64(__int128 value) {
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// The multi-volume root shows names as directory paths: no component may be empty, "." or
// "..".
bool IsUsableVolumeKey(const std::string& key) {
  // Checks one component per round: "a/b" passes as "a" and "b", while "a/" fails on the empty
  // piece after the slash, as does an empty key.
  size_t begin = 0;
  for (;;) {
    const size_t end = std::min(key.find('/', begin), key.size());
    const std::string_view component(key.data() + begin, end - begin);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == key.size()) return true;
    begin = end + 1;
  }
}

}  // namespace

dir::StatVolumeResponse::StatRecord AggregateVolumeStats(const dir::StatVolumeResponse& response) {
  const dir::StatVolumeResponse::StatRecord* first = nullptr;
  __int128 used_bytes = 0;
  __int128 inodes = 0;
  bool any_inodes = false;
  for (const dir::StatVolumeResponse::StatRecord& record : response.stat_record()) {
    // The block size of the first accepted record is the divisor further down, so zero must not
    // get through.
    if (record.bsize() <= 0) {
      KLOG_WARNING << "Skipping the statistics of volume " << record.fsid()
                   << " with block size " << record.bsize();
      continue;
    }
    if (first == nullptr) first = &record;
    // Widened before subtracting and multiplying, so extreme counts cannot overflow. With bsize
    // 4096, 100 blocks and 40 available, this adds 60 * 4096 = 245760 bytes.
    used_bytes += static_cast<__int128>(record.bsize()) *
                  (static_cast<__int128>(record.blocks()) - record.bavail());
    if (record.has_inodes()) {
      inodes += record.inodes();
      any_inodes = true;
    }
  }
  dir::StatVolumeResponse::StatRecord aggregate;
  // Without a usable record there is no block size to divide by.
  if (first == nullptr) return aggregate;
  aggregate = *first;
  if (any_inodes) aggregate.set_inodes(ClampToInt64(inodes));
  const __int128 available = response.logical_available_bytes();
  aggregate.set_bavail(ClampToInt64(available / aggregate.bsize()));
  // Bytes are summed before the division because volumes may differ in block size. With 1048576
  // bytes available, 655360 used and a first block size of 4096, bavail is 256 and blocks is 416.
  aggregate.set_blocks(ClampToInt64((available + used_bytes) / aggregate.bsize()));
  return aggregate;
}

// `subscription` may be null only when `volume_list_off` is true: otherwise the lookups,
// GetVolumeList and Subscribe dereference it unchecked.
TenantVolumes::TenantVolumes(dir::VolumeRegistry* volume_registry,
                             const std::string& client_uuid, const std::string& tenant,
                             bool volume_list_off, const std::string& mounted_volume_name,
                             ListCallback list_callback,
                             std::shared_ptr<VolumeListSubscription> subscription)
    : volume_registry_(volume_registry),
      volume_list_off_(volume_list_off),
      mounted_volume_name_(mounted_volume_name),
      client_uuid_(client_uuid),
      tenant_(tenant),
      list_callback_(std::move(list_callback)),
      subscription_(std::move(subscription)) {}

TenantVolumes::~TenantVolumes() {
  // The registered listener captures `this`, so it must be gone before the members are.
  if (subscription_ != nullptr) subscription_->UnregisterCallback(tenant_);
}

dir::VolumeNameMapping TenantVolumes::ResolveVolume(const std::string& name_or_uuid) {
  TraceScope trace("TenantVolumes::ResolveVolume::begin", "TenantVolumes::ResolveVolume::end");
  // Waited for before our lock: the wait may apply a list, which takes it exclusively.
  if (!volume_list_off_) subscription_->WaitUntilCurrent();
  ReaderLock lock(&mutex_);
  return FindVolumeUnmutexed(name_or_uuid);
}

std::string TenantVolumes::ResolveVolumeUuid(const std::string& name_or_uuid) {
  if (!volume_list_off_) subscription_->WaitUntilCurrent();
  ReaderLock lock(&mutex_);
  // The lookup returns a reference into the tables, so the UUID is copied out while the lock is
  // still held.
  return FindVolumeUnmutexed(name_or_uuid).uuid();
}

const dir::VolumeNameMapping& TenantVolumes::FindVolumeUnmutexed(
    const std::string& name_or_uuid) const {
  // Tested before the tables, since by_name_ still holds the first of the duplicates and would
  // answer with an arbitrary one.
  if (!ambiguous_mounted_name_.empty() && name_or_uuid == ambiguous_mounted_name_) {
    const std::string text = "Several volumes are accessible with name " + name_or_uuid +
                             ". Resolve duplicate volume names or mount by UUID";
    KLOG_ERROR << "Throwing as " << text;
    throw KelvaneException(text);
  }
  auto by_name = by_name_.find(name_or_uuid);
  if (by_name != by_name_.end()) return by_name->second;
  auto by_uuid = by_uuid_.find(name_or_uuid);
  if (by_uuid != by_uuid_.end()) return by_uuid->second;
  throw PosixErrorException(pbrpc::POSIX_ERROR_ENOENT, "No such volume " + name_or_uuid);
}

std::string TenantVolumes::GetTenant() { return tenant_; }

std::vector<dir::VolumeNameMapping> TenantVolumes::GetVolumeList() {
  if (volume_list_off_) return {};
  subscription_->WaitUntilCurrent();
  ReaderLock lock(&mutex_);
  return volume_list_;
}

bool TenantVolumes::IsVolumeListOutdated() {
  if (volume_list_off_) return false;
  return subscription_->IsOutdated();
}

void TenantVolumes::MarkOutdated() {
  if (subscription_ != nullptr) subscription_->MarkOutdated();
}

dir::StatVolumeResponse TenantVolumes::StatVolumes() {
  // Rounds 0 to 3 retry at once; from round 4 on each failure sleeps a second, and rounds 10, 20
  // and so on log a warning. The loop ends with an answer or with an error other than
  // ENTITY_NOT_FOUND.
  for (int64_t attempt = 0;; ++attempt) {
    dir::StatVolumeRequest request;
    // Read anew each round, so that a retry asks about the refreshed list and not the one that
    // just failed.
    for (const dir::VolumeNameMapping& mapping : GetVolumeList()) {
      request.add_volume_uuid(mapping.uuid());
    }
    kStatVolumeCallsMetric.Increment();
    RpcControl control;
    control.SetPriority(kVolumeRpcPriority.Get());
    dir::StatVolumeResponse response;
    try {
      volume_registry_->statVolume(&control, &request, &response);
      control.Wait();
      return response;
    } catch (const ErrorResponseException& error) {
      if (error.error_type() != pbrpc::ENTITY_NOT_FOUND) throw;
      // A listed volume vanished: the next list no longer holds it.
      MarkOutdated();
      if (attempt > 3) {
        if (attempt % 10 == 0) {
          KLOG_WARNING << attempt << " attempts to run statVolume did not succeed due to "
                       << error.what();
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
  }
}

dir::StatVolumeResponse::StatRecord TenantVolumes::StatFs() {
  if (auto cached = statfs_cache_.Get()) return *cached;
  const dir::StatVolumeResponse::StatRecord aggregate = AggregateVolumeStats(StatVolumes());
  statfs_cache_.Put(aggregate);
  return aggregate;
}

void TenantVolumes::Subscribe() {
  if (volume_list_off_) return;
  // Registered before the stream starts, so that the first list already finds its listener.
  subscription_->RegisterCallback(
      tenant_, [this](const VolumeListSubscription::VolumeTable& volumes) {
        HandleVolumeList(volumes);
      });
  subscription_->StartStreaming();
}

void TenantVolumes::HandleVolumeList(const VolumeListSubscription::VolumeTable& volumes) {
  // Held from the clearing to the end of the callback, so readers see the old list or the new one,
  // never a partial one. The callback must not call methods that take mutex_ again.
  WriterLock lock(&mutex_);
  volume_list_.clear();
  by_uuid_.clear();
  by_name_.clear();
  ambiguous_mounted_name_.clear();
  for (const auto& [uuid, mapping] : volumes) AddVolume(mapping);
  last_list_update_s_.store(Clock::Get()->GetSteadyCoarseSeconds());
  if (list_callback_) list_callback_(volume_list_);
}

void TenantVolumes::AddVolume(const dir::VolumeNameMapping& mapping) {
  std::string key = mapping.name();
  // With hierarchical volumes off, "a/b" is keyed as "a.b" and so collides with a volume really
  // named "a.b".
  if (!kHierarchicalVolumes.IsEnabled()) std::replace(key.begin(), key.end(), '/', '.');
  if (mapping.uuid().empty() || !IsUsableVolumeKey(key)) {
    KLOG_WARNING << "Ignoring volume " << mapping.uuid() << " with unusable name \""
                 << mapping.name() << "\" in the volume list of tenant " << tenant_;
    return;
  }
  // The first mapping visited keeps the key; a later one enters neither table, so its UUID does
  // not resolve either.
  if (by_name_.contains(key)) {
    if (mounted_volume_name_.empty()) {
      KLOG_ERROR << "Duplicate volume name " << mapping.name() << ". "
                 << "Dropping from volume list";
      kVolumeListNameConflictMetric.Increment();
    } else if (mounted_volume_name_ == mapping.name()) {
      // Refused when the name is resolved, on the caller's thread: a list may arrive on a
      // subscription thread, which must not see the exception.
      ambiguous_mounted_name_ = mapping.name();
    }
    return;
  }
  by_name_[key] = mapping;
  by_uuid_[mapping.uuid()] = mapping;
  // The listed copy carries the key as its name, while the mappings in the lookup tables keep the
  // registry's spelling.
  dir::VolumeNameMapping listed = mapping;
  listed.set_name(key);
  volume_list_.push_back(std::move(listed));
}

}  // namespace kelvane
