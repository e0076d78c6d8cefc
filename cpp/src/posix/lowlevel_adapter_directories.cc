// Directory operations of the inode adapter: directory handles by kernel inode (opendir,
// readdir, releasedir) and the listing of the multi-volume root, whose entries are the volumes
// with their UUIDs.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/stat_utils.h"
#include "metadata/GlobalTypes.pb.h"
#include "posix/handle_operations.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/operation_frame.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_operations.h"

namespace kelvane {
namespace {

constexpr int32_t kReadPermission = 4;

}  // namespace

int LowlevelAdapter::opendir(const std::string& volume, uint64_t inode, DirectoryHandle** handle) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, inode, [&](uint64_t directory_inode) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpOpendir);
    const uint64_t internal = ToInternalInode(directory_inode);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      if (handle == nullptr) ThrowInvalidArgument(function, "no out pointer for the handle");
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true,
                       /*open_if_required=*/true, &access);
      const std::shared_ptr<InodeOperations>& operations = access.inode_operations;
      if (operations == nullptr) {
        // The multi-volume root is listed by the adapter itself; no service is asked.
        *handle = new FullDirectoryHandle(
            access.file_or_directory_id,
            [this, volume](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries,
                           int64_t* validity_ms, std::map<std::string, std::string>* uuids) {
              ReadDirMultiVolumeRoot(volume, entries, validity_ms, uuids);
            });
        return 0;
      }
      // The directory's attributes are refreshed while the permission is checked: the kernel
      // sees current times for a directory it lists.
      GetAttrRpc refresh;
      operations->GetAttrFromService(access.snapshot_version, access.file_or_directory_id, &refresh,
                                     /*exclude_posix_attrs=*/false,
                                     /*exclude_xattrs=*/true, /*exclude_acl=*/true);
      if (!options_->default_permissions_) {
        // Without default_permissions the kernel checks nothing, so listing needs read
        // permission here; a refusal must not leave the attribute request behind.
        try {
          operations->Access(access.snapshot_version, access.file_or_directory_id, kReadPermission);
        } catch (...) {
          refresh.control.CancelAndWait();
          throw;
        }
      }
      pbrpc::Stat unused_stat;
      operations->FinishGetAttrFromService(access.snapshot_version, access.file_or_directory_id,
                                           &refresh, &unused_stat, false, true, true);
      *handle = MakeVolumeDirectoryHandle(access,
                                          /*exclude_acl=*/!options_->IncludeAclsInReaddir())
                    .release();
      return 0;
    });
  });
}

int LowlevelAdapter::readdir(const std::string& volume, uint64_t inode, int64_t offset,
                             const DirectoryHandle::FillHelper& filler, DirectoryHandle* handle,
                             bool* readdir_completed) {
  ScopedWatchedOperation operation(&watchdog_, kOpReaddir);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (handle == nullptr) {
      ThrowInvalidArgument(function,
                           "dir_handle != nullptr: Crashing since readdir was executed on a "
                           "directory which was not opened. Id: " +
                               std::to_string(inode));
    }
    if (readdir_completed == nullptr) {
      ThrowInvalidArgument(function, "no out pointer for the completion");
    }
    const uint64_t internal = ToInternalInode(inode);
    *readdir_completed = false;
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true,
                     /*open_if_required=*/true, &access);
    // A volume's root gets a synthetic ".."; the multi-volume root lists its own. Inside a
    // named volume inode 1 is that volume's root.
    const bool multi_volume_root =
        multi_volume_ && internal == 1 && (volume.empty() || volume == kMultiVolumeRootName);
    const bool add_dotdot =
        access.file_or_directory_id == file_id_t(kRootDirectoryId) && !multi_volume_root;
    // Entries are converted exactly as lookups below this directory, kernel inodes included.
    const DirectoryHandle::ConvertStat convert_stat = [&](const char* name, const pbrpc::Stat& stat,
                                                          struct stat* out) {
      ConvertAfterLookup(volume, internal, name, access, /*volume_out=*/nullptr, stat, out,
                         /*timeout=*/nullptr);
    };
    handle->FillBuffer(convert_stat, offset, filler, add_dotdot, readdir_completed);
    return 0;
  });
}

int LowlevelAdapter::releasedir(DirectoryHandle** handle) {
  return ReleaseDirectoryHandle(&watchdog_, handle);
}

void LowlevelAdapter::ReadDirMultiVolumeRoot(
    const std::string& volume, std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms,
    std::map<std::string, std::string>* multi_volume_root_uuids) {
  // The volumes of a multi-tenant mount are not listed: they can only be named by UUID.
  std::vector<dir::VolumeNameMapping> volumes;
  if (!multi_tenant_) volumes = client_->ListVolumes(GetEffectiveTenant());
  ListVolumesAsDirectory(
      volumes,
      [&](const dir::VolumeNameMapping& item, std::vector<pbrpc::DirectoryEntry>* list) {
        PopulateMultiVolumeList(volume, item, list, multi_volume_root_uuids);
      },
      entries, validity_ms);
}

void LowlevelAdapter::PopulateMultiVolumeList(
    const std::string& volume, const dir::VolumeNameMapping& item,
    std::vector<pbrpc::DirectoryEntry>* entries,
    std::map<std::string, std::string>* multi_volume_root_uuids) {
  pbrpc::DirectoryEntry entry;
  entry.set_name(item.name());
  // One volume that cannot be asked must not fail the whole listing: a vanished one is left
  // out, any other failure leaves its name with an empty stat.
  try {
    std::string tenant = GetEffectiveTenant();
    bool unused_opened = false;
    const std::shared_ptr<InodeOperations> operations = client_->GetInodeOperations(
        item.name(), /*refresh_list=*/false, /*may_open=*/kKeepVolumesOpen.Get(),
        /*snapshot_version=*/0, &tenant, &unused_opened);
    if (operations != nullptr) {
      // The name may have been given to another volume since the list was read.
      if (operations->GetVolumeName() != item.uuid()) {
        ThrowUnusableAnswer("operations->GetVolumeUuid() == item.uuid(): " +
                            operations->GetVolumeName() + " vs " + item.ShortDebugString());
      }
      int32_t unused_timeout_s = 0;
      operations->GetAttr(/*snapshot_version=*/0, file_id_t(kRootDirectoryId),
                          entry.mutable_stbuf(), &unused_timeout_s, &unused_timeout_s);
    } else {
      // Not open and not to be opened by a listing.
      MakeSyntheticNobodyDirectoryStat(entry.mutable_stbuf());
    }
  } catch (const ErrorResponseException& e) {
    if (e.error_type() == pbrpc::ENTITY_NOT_FOUND) return;
    KLOG_WARNING << "Failed to retrieve metadata for volume " << item.uuid()
                 << " due to error: " << e.what();
    entry.clear_stbuf();
    entries->push_back(std::move(entry));
    return;
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOENT) return;
    KLOG_WARNING << "Failed to retrieve metadata for volume " << item.uuid()
                 << " due to error: " << e.what();
    entry.clear_stbuf();
    entries->push_back(std::move(entry));
    return;
  } catch (const KelvaneException& e) {
    KLOG_WARNING << "Failed to retrieve metadata for volume " << item.uuid()
                 << " due to unexpected error: " << e.what();
    entry.clear_stbuf();
    entries->push_back(std::move(entry));
    return;
  }
  entry.mutable_stbuf()->set_file_id(kRootDirectoryId);
  if (!volume.empty()) {
    if (multi_volume_root_uuids == nullptr) {
      ThrowInvalidArgument(__func__, "multi_volume_root_uuids != nullptr");
    }
    // The handle hands the UUID to the filler with the entry.
    multi_volume_root_uuids->emplace(item.name(), item.uuid());
  }
  entries->push_back(std::move(entry));
}

}  // namespace kelvane
