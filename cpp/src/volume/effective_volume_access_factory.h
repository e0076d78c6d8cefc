// `EffectiveVolumeAccessFactory`: turns an absolute path into the volume (or multi-volume
// root) whose inode operations serve it and the file id the path names there, opening the
// volume on demand and walking the remaining components with lookups, entering nested volumes
// and snapshot directories on the way. It serves a client bound to one volume (paths relative
// to it), a multi-volume client (the first component names the volume) and a multi-tenant
// client (paths resolved from the multi-volume root).
//
// Shared by the path adapter's threads; all methods are thread-safe. The only state is the
// single volume's root access: filled once, by the first successful call of a single-volume
// factory (the adapter resolves its root while it starts), under `root_mutex_`, and published
// through `root_cached_`; from then on it is only read, without a lock, for the factory's
// life. Multi-volume and multi-tenant factories cache nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/strong_type.h"
#include "threads/mutex.h"
#include "volume/inode_operations.h"

namespace kelvane {

class ClientImplementation;
class MultiVolumeAddressTranslator;
class OperationContext;

// A resolved object: the inode operations that serve it (null when none), the tenant handed
// in and out of the volume lookup, its id there (1 for a volume root, 0 when unresolved) and
// the snapshot version it lives in.
class EffectiveVolumeAccess {
 public:
  std::shared_ptr<InodeOperations> inode_operations;
  std::string tenant;
  file_id_t file_or_directory_id{0};
  int64_t snapshot_version = 0;
};

class EffectiveVolumeAccessFactory {
 public:
  EffectiveVolumeAccessFactory(std::shared_ptr<ClientImplementation> client, bool multi_volume,
                               bool multi_tenant);

  // Sets the context's (else the thread's current context's) tenant domain to the client's,
  // if the client has one. Throws KelvaneException "Operation on multi-volume root not
  // allowed" for "/" of a multi-volume client unless allowed, "Failed opening the volume:
  // <name>", "Open<path> has failed", for a path that is not absolute, and for a lookup
  // answer without a file id; and whatever the volume and metadata lookups throw.
  EffectiveVolumeAccess Create(OperationContext* context, const std::string& path,
                               bool allow_multi_volume_root, bool force_volume_open);
  EffectiveVolumeAccess Create(const std::string& path, bool allow_multi_volume_root,
                               bool force_volume_open) {
    return Create(nullptr, path, allow_multi_volume_root, force_volume_open);
  }
  // Opens the path's volume and walks the rest. A volume that is not found (or, without
  // force, a multi-volume path naming only a volume) gives an access without inode operations
  // and id 0 (its tenant as the volume lookup left it); with force that is the error
  // "Open<path> has failed".
  EffectiveVolumeAccess Lookup(const std::string& path, bool force_volume_open);
  // The access of the volume (or multi-volume root) that `path` starts in and, in
  // *rest_of_path, what remains to walk there. A single-volume factory's first path names its
  // volume ("/vol"); once that root is cached, every path lies inside the volume.
  EffectiveVolumeAccess InitialOpenVolume(const std::string& path, bool force_volume_open,
                                          std::string* rest_of_path);

 private:
  const std::shared_ptr<ClientImplementation> client_;
  const bool multi_volume_;
  const bool multi_tenant_;
  Mutex root_mutex_;
  // Written once under root_mutex_ before root_cached_ is set; read-only afterwards.
  EffectiveVolumeAccess root_access_;
  std::atomic<bool> root_cached_{false};
  MultiVolumeAddressTranslator* const address_translator_;
};

// Path helpers of the path adapter; pure functions. Paths come from the Java caller and must
// be absolute (start with "/"): an empty or relative path is rejected with KelvaneException.
// "/vol/a/b" → "vol", "a/b"; "/" → "", "".
void SplitVolumeNamePath(const std::string& path, std::string* volume_name, std::string* rest);
// "/t/v/x/y" → "t", "v", "x/y".
void SplitTenantVolumePath(const std::string& path, std::string* first, std::string* second,
                           std::string* rest);
// "/a/b/" → "/a", "b"; "/a" → "", "a"; "/" → "", "".
void SplitPathFileName(const std::string& path, std::string* parent, std::string* file_name);
bool IsVolumeRootPath(const std::string& path, bool multi_tenant);

}  // namespace kelvane
