// Attribute reads of the path adapter: getattr, getattrById, fgetattr, access, readlink and
// statfs.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/kelvane_exception.h"
#include "file/stat_utils.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_frame.h"
#include "posix/posix_helper.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

// Access(2) mask bit for searching a directory.
constexpr int32_t kSearchPermission = 1;

}  // namespace

// Lets callers that resolve without forcing a volume open use the result: after it returns,
// access.inode_operations may be dereferenced. It reports failure by throwing, so call it inside
// RunInCatchChain, as fgetattr does.
void HighlevelAdapter::RequireOpenVolume(const char* function, const EffectiveVolumeAccess& access,
                                         const std::string& effective_path) {
  if (access.inode_operations != nullptr) return;
  // The object may exist, so ENOENT would mislead the caller; EIO says we cannot serve it now.
  KLOG_WARNING << function << ": no open volume serves " << effective_path;
  throw PosixErrorException(EIO, "No open volume serves " + effective_path);
}

// Tests and resolves the translated path, never the raw one. The answer comes from one of three
// places: a synthetic root stat, a synthetic directory when resolution yields no inode operations,
// or GetAttrs of the volume that serves the path.
int HighlevelAdapter::getattr(const char* path, bool force_volume_open, bool exclude_posix_attrs,
                              bool exclude_xattrs, bool exclude_acl, pbrpc::Stat* stat) {
  ScopedWatchedOperation operation(&watchdog_, kOpGetattr);
  // Taken outside the lambda because __func__ inside it would name the lambda's call operator, and
  // the messages would lose the method's name.
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (stat == nullptr) ThrowInvalidArgument(function, "stat != nullptr");
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    // Drops fields left from an earlier use of the message. It follows the path checks, so a path
    // rejected there leaves the caller's stat as it was.
    stat->Clear();
    // Answered before the first Resolve, so a stat of a virtual root neither looks up nor opens a
    // volume.
    if (multi_volume_ && IsVolumeRootPath(effective_path, options_->multi_tenant_)) {
      MakeSyntheticRootStat(stat);
      return 0;
    }
    // The metadata cache may hold this stat from another user's call: ask whether this caller
    // may search the parent, as the metadata service would before answering. The answer is
    // cached per user. Virtual parents (the multi-volume root, a tenant) have no permissions.
    if (effective_path != "/") {
      std::string parent, name;
      SplitPathFileName(effective_path, &parent, &name);
      // An entry directly under the root can split into an empty parent; it is spelled "/" so that
      // the root test and Resolve below see a proper path.
      if (parent.empty()) parent = "/";
      if (!(multi_volume_ && IsVolumeRootPath(parent, options_->multi_tenant_))) {
        const EffectiveVolumeAccess parent_access =
            Resolve(parent, /*allow_multi_volume_root=*/true, force_volume_open);
        if (parent_access.inode_operations != nullptr) {
          // The call's result is not used, so a refusal can stop getattr only by throwing. It has
          // to come before GetAttrs, which may answer from the cache.
          parent_access.inode_operations->Access(parent_access.snapshot_version,
                                                 parent_access.file_or_directory_id,
                                                 kSearchPermission);
        }
      }
    }
    const EffectiveVolumeAccess access =
        Resolve(effective_path, /*allow_multi_volume_root=*/true, force_volume_open);
    // A path without inode operations succeeds here with a placeholder directory, where fgetattr
    // fails with EIO instead. The placeholder's id is set after the helper has filled the stat.
    if (access.inode_operations == nullptr) {
      MakeSyntheticNobodyDirectoryStat(stat);
      stat->set_file_id(1);
      return 0;
    }
    access.inode_operations->GetAttrs(access.snapshot_version, access.file_or_directory_id, stat,
                                      exclude_posix_attrs, exclude_xattrs, exclude_acl);
    // Works on the attributes just fetched, so it must follow GetAttrs. The synthetic answers
    // return earlier and do not pass through it.
    RaiseSizeToReadThroughLimit(stat);
    return 0;
  });
}

// Addresses the file by volume name and id, so there is no path to translate or resolve. Both
// argument checks come before the volume lookup, and stat is cleared only once the volume has been
// found.
int HighlevelAdapter::getattrById(const char* volume_name, int64_t snapshot_version,
                                  int64_t file_id, pbrpc::Stat* stat) {
  ScopedWatchedOperation operation(&watchdog_, kOpGetattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (file_id == 0) ThrowInvalidArgument(function, "file_id != 0");
    if (stat == nullptr) ThrowInvalidArgument(function, "stat != nullptr");
    const std::shared_ptr<InodeOperations> volume = RequireVolume(function, volume_name);
    int32_t timeout_s = 0;
    stat->Clear();
    // GetAttr needs two timeout outputs; neither is used here, so the same variable takes both.
    volume->GetAttr(snapshot_version, file_id_t(file_id), stat, &timeout_s, &timeout_s);
    RaiseSizeToReadThroughLimit(stat);
    return 0;
  });
}

// Works from the path despite its name, as it receives no handle. The caller's stbuf is written
// only in the last step, so an earlier failure leaves it untouched.
int HighlevelAdapter::fgetattr(const char* path, struct stat* stbuf) {
  ScopedWatchedOperation operation(&watchdog_, kOpGetattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (stbuf == nullptr) ThrowInvalidArgument(function, "stbuf != nullptr");
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/false);
    // The resolution above does not force the volume open, so missing operations are possible and
    // must be ruled out before the dereference below.
    RequireOpenVolume(function, access, effective_path);
    pbrpc::Stat stat;
    int32_t timeout_s = 0;
    access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     &timeout_s, &timeout_s);
    ConvertKelvaneStatToUnix(credentials_cache_.get(), stat, stbuf);
    return 0;
  });
}

int HighlevelAdapter::access(const char* path, int mask) {
  ScopedWatchedOperation operation(&watchdog_, kOpAccess);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/true,
                                                 /*force_volume_open=*/false);
    // Without inode operations (the multi-volume root) there is nobody to ask: granted.
    if (access.inode_operations != nullptr) {
      // The mask is handed on unchanged. The method returns 0 whenever this call returns, so a
      // denial has to arrive as an exception.
      access.inode_operations->Access(access.snapshot_version, access.file_or_directory_id, mask);
    }
    return 0;
  });
}

// Differs from readlink(2): the result is always NUL-terminated on success, and the return value
// is 0, not the number of bytes. A target that does not fit is cut without an error.
int HighlevelAdapter::readlink(const char* path, char* buffer, size_t size) {
  ScopedWatchedOperation operation(&watchdog_, kOpReadlink);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (buffer == nullptr) ThrowInvalidArgument(function, "buffer != nullptr");
    // No room for the NUL.
    if (size == 0) ThrowInvalidArgument(function, "size > 0");
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/true);
    // The volume was forced open, so missing operations count as an unusable answer here, not as
    // the EIO of a volume that is merely closed.
    if (access.inode_operations == nullptr) {
      ThrowUnusableAnswer("No inode operations for " + effective_path +
                          " after opening its volume");
    }
    std::string target;
    access.inode_operations->ReadLink(access.snapshot_version, access.file_or_directory_id,
                                      &target);
    // Size 0 was rejected above, so size - 1 cannot wrap around. With size 8, a 10-byte target
    // gives length 7 and the NUL at index 7; a 3-byte target gives length 3 and the NUL at index
    // 3.
    const size_t length = std::min(size - 1, target.size());
    std::memcpy(buffer, target.data(), length);
    buffer[length] = '\0';
    return 0;
  });
}

int HighlevelAdapter::statfs(const char* path, struct statvfs* stbuf) {
  ScopedWatchedOperation operation(&watchdog_, kOpStatvfs);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (stbuf == nullptr) ThrowInvalidArgument(function, "stbuf != nullptr");
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/true,
                                                 /*force_volume_open=*/true);
    // The figures describe a whole volume, so neither the file id nor the snapshot version is
    // passed. Where no volume serves the path, as at the multi-volume root, the client is asked
    // for the current tenant's figures.
    const dir::StatVolumeResponse::StatRecord record = access.inode_operations != nullptr
                                                           ? access.inode_operations->StatFS()
                                                           : client_->StatFs(GetEffectiveTenant());
    FillStatvfs(record, stbuf);
    return 0;
  });
}

}  // namespace kelvane
