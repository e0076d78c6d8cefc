// `EffectiveVolumeAccessFactory`: turns an absolute path into the volume (or multi-volume
// root) whose inode operations serve it and the file id the path names there, opening the
// volume on demand and walking the remaining components with lookups, entering nested volumes
// and snapshot directories on the way. It serves a client bound to one volume (paths relative
// to it), a multi-volume client (the first component names the volume) and a multi-tenant
// client (paths resolved from the multi-volume root).
//
// Shared by the path adapter's threads. The only state is the single volume's root access,
// filled by the first successful call (the adapter resolves its root while it starts) and
// read without a lock afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/strong_type.h"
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

  // Throws KelvaneException "Operation on multi-volume root not allowed" for "/" of a
  // multi-volume client unless allowed, "Failed opening the volume: <name>" and
  // "Open<path> has failed", and whatever the volume and metadata lookups throw.
  EffectiveVolumeAccess Create(OperationContext* context, const std::string& path,
                               bool allow_multi_volume_root, bool force_volume_open);
  EffectiveVolumeAccess Create(const std::string& path, bool allow_multi_volume_root,
                               bool force_volume_open) {
    return Create(nullptr, path, allow_multi_volume_root, force_volume_open);
  }
  EffectiveVolumeAccess Lookup(const std::string& path, bool force_volume_open);
  EffectiveVolumeAccess InitialOpenVolume(const std::string& path, bool force_volume_open,
                                          std::string* rest_of_path);

 private:
  const std::shared_ptr<ClientImplementation> client_;
  const bool multi_volume_;
  const bool multi_tenant_;
  EffectiveVolumeAccess root_access_;
  MultiVolumeAddressTranslator* const address_translator_;
};

// Path helpers of the path adapter. Paths are absolute ("/" or longer than one character);
// anything else is rejected with KelvaneException (the path comes from outside).
// "/vol/a/b" → "vol", "a/b"; "/" → "", "".
void SplitVolumeNamePath(const std::string& path, std::string* volume_name, std::string* rest);
// "/t/v/x/y" → "t", "v", "x/y".
void SplitTenantVolumePath(const std::string& path, std::string* first, std::string* second,
                           std::string* rest);
// "/a/b/" → "/a", "b"; "/a" → "", "a"; "/" → "", "".
void SplitPathFileName(const std::string& path, std::string* parent, std::string* file_name);
bool IsVolumeRootPath(const std::string& path, bool multi_tenant);

}  // namespace kelvane
