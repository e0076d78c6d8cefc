// `MultiVolumeOperations`: the inode operations of the read-only multi-volume root. With
// hierarchical volumes on, a multi-volume client shows its tenant's volumes as one directory
// tree: the root, a directory per tenant (with tenant hierarchy), directories for names that
// contain '/', and at the leaves the volumes' own root directories. Lookups that reach a volume
// hand the caller over to that volume (LookupResult::VOLUME); everything that would change the
// tree is refused.
//
// Created by the client object, always owned by shared pointers. The tree is rebuilt from
// every list the client's own tenant subscription delivers. Thread-safe: `volumes_mutex_`
// (exclusive for updates, shared for reads) guards the tree; the list is made current before
// that lock is taken; `statfs_mutex_` is never held across the registry call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "metadata/MRCHIGHLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "threads/mutex.h"
#include "volume/inode_operations.h"
#include "volume/volume_list_subscription.h"

namespace kelvane {

class ClientImplementation;
class Options;
class PrefetchExclusionCache;

class MultiVolumeOperations : public InodeOperations {
 public:
  // Pointers are not owned and must outlive the object; `prefetch_exclusion` may be null.
  MultiVolumeOperations(Options* options, dir::VolumeRegistry* volume_registry,
                        ClientImplementation* client,
                        std::shared_ptr<VolumeListSubscription> subscription,
                        const std::string& name, PrefetchExclusionCache* prefetch_exclusion);
  // Unregisters its listener from the subscription.
  ~MultiVolumeOperations() override;

  // Listens to the subscription and starts its stream.
  void Start();
  // The subscription's listener: rebuilds the tree from the whole list.
  void OnVolumeList(const VolumeListSubscription::VolumeTable& volumes);
};

}  // namespace kelvane
