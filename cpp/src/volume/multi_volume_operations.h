// `MultiVolumeOperations`: the inode operations of the read-only multi-volume root. With
// hierarchical volumes on, a multi-volume client shows its tenant's volumes as one directory
// tree: the root, a directory per tenant (with tenant hierarchy), directories for names that
// contain '/', and at the leaves the volumes' own root directories. Lookups that reach a volume
// hand the caller over to that volume (LookupResult::VOLUME); everything that would change the
// tree is refused with PosixErrorException (EPERM, ENODATA for reading extended attributes).
//
// Created by the client object, always owned by shared pointers. The tree is rebuilt from
// every list the client's own tenant subscription delivers. Thread-safe: `volumes_mutex_`
// (exclusive for updates, shared for reads) guards the tree; the list is made current, and
// volumes are opened, while no lock of this object is held; the statfs cache is never locked
// across the registry call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/global_constant.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "threads/mutex.h"
#include "volume/inode_operations.h"
#include "volume/statfs_cache.h"
#include "volume/volume_list_subscription.h"

namespace kelvane {

class ClientImplementation;
class Options;
class PrefetchExclusionCache;

// "keep_volumes_open": listing the root opens the listed volumes to show their root
// attributes; also read by the inode adapter.
extern GlobalConstant<bool> kKeepVolumesOpen;

class MultiVolumeOperations : public InodeOperations {
 public:
  // Seconds the kernel may keep an attribute or an entry of the tree.
  static constexpr int32_t kTimeoutS = 10;
  // Validity of a root listing in milliseconds.
  static constexpr int64_t kListingValidityMs = 10000;

  // Pointers are not owned and must outlive the object; `client` may be null while
  // "keep_volumes_open" is off, `subscription` may be null (the tree then changes only
  // through OnVolumeList), `prefetch_exclusion` may be null.
  MultiVolumeOperations(Options* options, dir::VolumeRegistry* volume_registry,
                        ClientImplementation* client,
                        std::shared_ptr<VolumeListSubscription> subscription,
                        const std::string& name, PrefetchExclusionCache* prefetch_exclusion);
  // Unregisters its listener from the subscription.
  ~MultiVolumeOperations() override;

  // Listens to the subscription and starts its stream.
  void Start();
  // The subscription's listener: rebuilds the tree from the whole list. Mappings without UUID
  // or whose path has an empty, "." or ".." component are skipped (and logged).
  void OnVolumeList(const VolumeListSubscription::VolumeTable& volumes);

  // ---- The inode operations of the tree; ids are directory ids ----

  // Statfs of the volumes in the tree, cached for "mount_statfs_ttl_s". Throws the registry
  // call's error; a volume unknown to the registry makes the list current and retries once.
  dir::StatVolumeResponse::StatRecord StatFS() override;
  void ReadLink(int64_t snapshot_version, file_id_t file_id, std::string* target) override;
  void Symlink(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
               const std::string& target, pbrpc::Stat* stat) override;
  void CreateSpecialFile(int64_t snapshot_version, file_id_t parent_id,
                         const std::string& name, int32_t mode, int32_t umask, int64_t rdev,
                         pbrpc::Stat* stat) override;
  void Link(int64_t snapshot_version, file_id_t file_id, const std::string& new_name,
            file_id_t new_parent_id, pbrpc::Stat* stat) override;
  // Grants every access.
  void Access(int64_t snapshot_version, file_id_t file_id, int32_t flags) override;
  std::unique_ptr<FileHandle> Open(int64_t snapshot_version, file_id_t file_id, uint32_t flags,
                                   bool direct_io_requested, int64_t mount_time_ms,
                                   int32_t* page_cache_mode, bool no_atime_update,
                                   const pbrpc::IoPolicy* io_policy_override,
                                   bool no_encryption_keys) override;
  std::unique_ptr<FileHandle> OpenWithAttributes(
      int64_t snapshot_version, file_id_t file_id, uint32_t flags, bool direct_io_requested,
      int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attribute_timeout_s,
      int32_t* page_cache_mode, const pbrpc::IoPolicy* io_policy_override,
      bool merge_io_policy_override, bool no_encryption_keys) override;
  std::unique_ptr<FileHandle> Create(int64_t snapshot_version, file_id_t parent_id,
                                     const std::string& name, uint32_t flags,
                                     bool direct_io_requested, uint32_t mode, int32_t umask,
                                     const InvalidateEntryCallback& invalidate_entry,
                                     pbrpc::Stat* stat, int32_t* page_cache_mode) override;
  void Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities,
                const InvalidateEntryCallback& invalidate_entry) override;
  void Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities) override;
  // The directory's stat; ENOENT "No such multi-volume directory <id>" for an unknown id.
  void GetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
               int32_t* attribute_timeout_s, int32_t* entry_timeout_s,
               bool* flag = nullptr) override;
  void GetAttrs(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl) override;
  void SetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat, int32_t to_set,
               bool clear_special_capabilities, int32_t* attribute_timeout_s) override;
  void Unlink(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
              int64_t expected_atime, int64_t expected_ctime,
              bool create_metadata_tombstone) override;
  void Rename(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
              file_id_t new_parent_id, const std::string& new_name, bool fail_if_target_exists,
              int64_t expected_target_atime, int64_t expected_target_ctime,
              bool no_update_target_parent_directory_timestamps,
              bool create_metadata_tombstone_for_target, bool replace_all_links,
              bool prepend_source_as_version) override;
  // Never succeeds: EEXIST "Volume exists" for a known name, else EPERM.
  void MakeDirectory(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                     int32_t mode, int32_t umask, pbrpc::Stat* stat) override;
  file_id_t DeleteDirectory(int64_t snapshot_version, file_id_t parent_id,
                            const std::string& name) override;
  bool uses_incremental_readdir() override { return false; }
  // The whole directory: ".", ".." and the children; empty for an unknown id. With
  // "keep_volumes_open" each volume is opened (through the client, with no lock of this
  // object held) and shows its root's attributes; a failure to open throws.
  void ReadDirFullDirectory(file_id_t directory_id, std::vector<pbrpc::DirectoryEntry>* entries,
                            int64_t* validity_ms,
                            std::map<std::string, std::string>* volume_uuids) override;
  // Never called (uses_incremental_readdir is false): throws KelvaneException.
  void ReadDirIncremental(int64_t snapshot_version, file_id_t directory_id,
                          bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                          bool bypass_cache, const std::string& cursor, int32_t limit,
                          const ReadDirCallback& callback) override;
  // No extended attributes: leaves *xattrs as it is.
  void ListXattrs(int64_t snapshot_version, file_id_t file_id, pbrpc::XAttrs* xattrs) override;
  void SetXAttrs(int64_t snapshot_version, file_id_t file_id,
                 const std::vector<XAttrSetItem>& items) override;
  bool GetXAttr(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                std::string* value) override;
  bool GetXAttrSize(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                    int32_t* size) override;
  void RemoveXAttr(int64_t snapshot_version, file_id_t file_id,
                   const std::string& name) override;
  void SetAcl(int64_t snapshot_version, file_id_t file_id,
              const pbrpc::AccessControlList& acl) override;
  // An empty ACL.
  void GetAcl(int64_t snapshot_version, file_id_t file_id,
              pbrpc::AccessControlList* acl) override;
  // STAT for a directory, VOLUME (UUID, root id 1) for a volume; ENOENT
  // "No such volume path <parent>:<name>" otherwise.
  LookupResult Lookup(int64_t snapshot_version, file_id_t parent_id,
                      const std::string& name) override;
  // The tree is not in a metadata cache: always false.
  bool LookupCachedIds(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                       file_id_t* child_id, int64_t* child_snapshot_version) override;
  // Lookup.
  LookupResult LookupAfterCachedIdsMiss(int64_t snapshot_version, file_id_t parent_id,
                                        const std::string& name) override;
  void GetAttrFromService(int64_t snapshot_version, file_id_t file_id, GetAttrRpc* rpc,
                          bool exclude_posix_attrs, bool exclude_xattrs,
                          bool exclude_acl) override;
  void FinishGetAttrFromService(int64_t snapshot_version, file_id_t requested_file_id,
                                GetAttrRpc* rpc, pbrpc::Stat* stat, bool exclude_posix_attrs,
                                bool exclude_xattrs, bool exclude_acl) override;

 private:
  struct Child {
    std::string volume_uuid;  // empty for a directory
    pbrpc::DirectoryEntry entry;  // a directory's name and stat; empty for a volume
    bool seen = false;
  };
  struct DirectoryNode {
    int64_t parent_id = 0;
    std::unordered_map<std::string, Child> children;
  };

  // Waits for the first list, or refetches an old one, unless the volume list is off. Called
  // with no lock of this object held: a fetched list arrives through OnVolumeList.
  void MakeListCurrent();
  // Caller holds volumes_mutex_ exclusively; `components` are non-empty and valid.
  void EstablishPathUnmutexed(const std::vector<std::string>& components,
                              const std::string& volume_uuid);
  // Caller holds volumes_mutex_ exclusively.
  void SweepUnseenUnmutexed();
  // UUIDs of the volumes now in the tree. Takes volumes_mutex_ shared.
  std::vector<std::string> CurrentVolumeUuids();
  // One statVolume of the volumes now in the tree; throws the call's error.
  dir::StatVolumeResponse StatVolumes();
  // The stat of a directory of the tree.
  static void FillDirectoryStat(int64_t directory_id, pbrpc::Stat* stat);

  const bool no_volume_list_;
  dir::VolumeRegistry* const volume_registry_;
  const std::shared_ptr<VolumeListSubscription> volume_list_subscription_;
  ClientImplementation* const client_;

  ReaderWriterMutex volumes_mutex_;
  int64_t next_directory_id_;                                 // guarded by volumes_mutex_
  std::unordered_map<int64_t, DirectoryNode> volume_tree_;    // guarded by volumes_mutex_
  // One entry per volume UUID ever listed; the entry's name is the UUID.
  std::unordered_map<std::string, pbrpc::DirectoryEntry> volumes_by_uuid_;  // guarded likewise

  StatfsCache statfs_cache_;
};

}  // namespace kelvane
