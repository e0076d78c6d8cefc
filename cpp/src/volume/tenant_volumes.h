// `TenantVolumes`: the client's cache of one tenant's volumes, mirroring the registry's volume
// list through a VolumeListSubscription: lookups by name (with '/' replaced by '.' unless
// hierarchical volumes are on) and by UUID, the list itself, and the aggregated statfs of the
// tenant's volumes for the multi-volume root.
//
// Owned by the client's tenants table from its first use until shutdown. Thread-safe: the
// tables are guarded by a reader-writer lock, the statfs cache by its own
// mutex (never held across the registry call).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/DIRVOLUMES.pb.h"
#include "threads/mutex.h"
#include "volume/statfs_cache.h"
#include "volume/volume_list_subscription.h"

namespace kelvane {

namespace dir {
class VolumeRegistry;
}  // namespace dir

class TenantVolumes {
 public:
  using ListCallback = std::function<void(const std::vector<dir::VolumeNameMapping>&)>;

  // `volume_registry` is not owned. `list_callback` may be empty; it runs with the tables'
  // lock held after each applied list.
  TenantVolumes(dir::VolumeRegistry* volume_registry, const std::string& client_uuid,
                const std::string& tenant, bool volume_list_off,
                const std::string& mounted_volume_name, ListCallback list_callback,
                std::shared_ptr<VolumeListSubscription> subscription);
  // Unregisters its listener (the tenant name) from the subscription.
  virtual ~TenantVolumes();
  TenantVolumes(const TenantVolumes&) = delete;
  TenantVolumes& operator=(const TenantVolumes&) = delete;

  // By name, then by UUID; PosixErrorException ENOENT "No such volume " + name. The mounted
  // volume's name, when the last list held it twice, throws KelvaneException "Several volumes
  // are accessible with name ...".
  virtual dir::VolumeNameMapping ResolveVolume(const std::string& name_or_uuid);
  // The UUID ResolveVolume's mapping holds, with the same errors, without copying the
  // mapping: every open and create resolves its volume.
  virtual std::string ResolveVolumeUuid(const std::string& name_or_uuid);
  virtual std::string GetTenant();
  std::vector<dir::VolumeNameMapping> GetVolumeList();
  bool IsVolumeListOutdated();
  void MarkOutdated();
  dir::StatVolumeResponse StatVolumes();
  dir::StatVolumeResponse::StatRecord StatFs();
  // Registers the listener and starts the stream, unless the volume list is off.
  void Subscribe();

 private:
  friend class TenantVolumesTestPeer;

  // The subscription's listener: replaces the tables with `volumes` and hands the new list to
  // the list callback. Never throws for the list's content.
  void HandleVolumeList(const VolumeListSubscription::VolumeTable& volumes);
  // Caller holds mutex_ exclusively. Names with an empty, "." or ".." component are skipped
  // (and logged), as are mappings without UUID.
  void AddVolume(const dir::VolumeNameMapping& mapping);
  // ResolveVolume's lookup and errors; caller holds mutex_, shared or exclusive.
  const dir::VolumeNameMapping& FindVolumeUnmutexed(const std::string& name_or_uuid) const;

  dir::VolumeRegistry* const volume_registry_;
  const bool volume_list_off_;
  const std::string mounted_volume_name_;
  const std::string client_uuid_;
  const std::string tenant_;
  ReaderWriterMutex mutex_;
  std::vector<dir::VolumeNameMapping> volume_list_;
  std::unordered_map<std::string, dir::VolumeNameMapping> by_uuid_;
  std::unordered_map<std::string, dir::VolumeNameMapping> by_name_;
  // The mounted volume's name when the last list held it more than once; else empty.
  std::string ambiguous_mounted_name_;
  std::atomic<int64_t> last_list_update_s_{0};
  const ListCallback list_callback_;
  const std::shared_ptr<VolumeListSubscription> subscription_;
  StatfsCache statfs_cache_;
};

// Sums the records of a statVolume answer into the statfs of a multi-volume root: the first
// usable record's bsize, fsid and namemax; the inodes of the records that carry them (unset
// when none does); available and total blocks from the logical free bytes and each record's
// used bytes, in the first record's block size. Records with a block size of 0 or less are
// skipped (and logged); totals beyond 64 bits are clamped. No usable record gives an empty
// record.
dir::StatVolumeResponse::StatRecord AggregateVolumeStats(const dir::StatVolumeResponse& response);

}  // namespace kelvane
