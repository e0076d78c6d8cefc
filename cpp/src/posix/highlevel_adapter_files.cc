// Files by handle: the opens that hand a FileHandle to the caller, the data and size
// operations through it, and its release. Each is a thin frame around one call of the volume's
// inode operations or of the handle.
//
// How the adapter's open values reach OpenFileParameters (the create-and-open call's inputs in
// their documented order): snapshot version, file id, parent id, name, flags (SYSTEM_V_FCNTL),
// direct I/O, mode, umask; attributes and truncate size (never set here); estimated file size;
// start time (`mount_time_ms`); stat; attribute time-out; page-cache mode; then the flags
// `no_request_if_open` (never set here), `do_placement_if_missing`, `no_encryption_keys`,
// `no_atime_update`; the data callback (no field: the adapter passes none); the I/O policy
// override; `merge_io_policy_override`, `may_retry_open` and `preopen` (never set here),
// `file_size_validation`; `open_by_id_mode`; and a caller's text, which the parameters have no
// field for (createWithFileSizeEstimate accepts it and drops it). openWithResponse's two flags
// are `may_retry_open` and `file_size_validation`.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "file/helper.h"
#include "posix/fuse_options.h"
#include "posix/handle_operations.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_frame.h"
#include "posix/posix_helper.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

// What open() without a mode creates with, before the caller's umask.
constexpr uint32_t kDefaultCreateMode = 0666;

InodeOperations* RequireFileInodeOperations(const EffectiveVolumeAccess& access) {
  if (access.inode_operations == nullptr) {
    ThrowUnusableAnswer("effective_volume_access.inode_operations");
  }
  return access.inode_operations.get();
}

void RequireHandle(const char* function, const FileHandle* fh, const char* message) {
  if (fh == nullptr) ThrowInvalidArgument(function, message);
}

void RequireOutHandle(const char* function, FileHandle** fh) {
  if (fh == nullptr) ThrowInvalidArgument(function, "no place for the file handle");
}

// The values every open of the adapter shares; without `stat` and `attribute_timeout_s` the
// open copies no stat out (for callers that read none).
OpenFileParameters BaseOpenParameters(int flags, int64_t start_time_ms,
                                      pbrpc::Stat* stat = nullptr,
                                      int32_t* attribute_timeout_s = nullptr) {
  OpenFileParameters parameters;
  parameters.flags = static_cast<uint32_t>(ConvertOpenFlagsToSystemV(flags));
  parameters.direct_io_requested = (flags & O_DIRECT) != 0;
  parameters.mount_time_ms = start_time_ms;
  parameters.stat = stat;
  parameters.attribute_timeout_s = attribute_timeout_s;
  return parameters;
}

// The handle an open call returned; none can only come from a flag the adapter never sets.
std::unique_ptr<FileHandle> RequireOpenedPathHandle(std::unique_ptr<FileHandle> handle) {
  if (handle == nullptr) ThrowUnusableAnswer("The open returned no file handle");
  return handle;
}

// A create of `name` in the resolved parent directory.
void SetCreateTarget(const EffectiveVolumeAccess& parent, const std::string& name, uint32_t mode,
                     int32_t umask, OpenFileParameters* parameters) {
  parameters->snapshot_version = parent.snapshot_version;
  parameters->parent_id = parent.file_or_directory_id;
  parameters->name = name;
  parameters->mode = mode;
  parameters->umask = umask;
}

}  // namespace

EffectiveVolumeAccess HighlevelAdapter::ResolveOpenTarget(const char* function, const char* path,
                                                          bool create, std::string* name) {
  std::string effective_path;
  if (create) {
    SplitEntryPath(function, path, &effective_path, name);
  } else {
    effective_path = TranslatePath(RequirePath(function, path));
  }
  return Resolve(effective_path, /*allow_multi_volume_root=*/false, /*force_volume_open=*/true);
}

int HighlevelAdapter::open(const char* path, int flags, FileHandle** fh, int32_t* page_cache_mode,
                           bool a, bool b, const pbrpc::IoPolicy* io_policy, bool c) {
  ScopedWatchedOperation operation(&watchdog_, kOpOpen);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireOutHandle(function, fh);
    const bool create = (flags & O_CREAT) != 0;
    std::string name;
    const EffectiveVolumeAccess access = ResolveOpenTarget(function, path, create, &name);
    InodeOperations* volume = RequireFileInodeOperations(access);

    OpenFileParameters parameters = BaseOpenParameters(flags, start_time_ms_);
    if (create) {
      // open(2) with O_CREAT and no mode: 0666 less the caller's umask, as a local open
      // would create it (mode 0 would make a file nobody may open).
      SetCreateTarget(access, name, kDefaultCreateMode, options_->umask_, &parameters);
    } else {
      parameters.snapshot_version = access.snapshot_version;
      parameters.file_id = access.file_or_directory_id;
    }
    parameters.page_cache_mode = page_cache_mode;
    parameters.no_encryption_keys = b;
    parameters.no_atime_update = a;
    parameters.io_policy_override = io_policy;
    parameters.file_size_validation = c ? 1 : 0;
    *fh = RequireOpenedPathHandle(volume->OpenFileWithTruncateSize(parameters)).release();
    return 0;
  });
}

int HighlevelAdapter::openById(const char* volume_name, int64_t file_id, int64_t snapshot_version,
                               int flags, int64_t estimated_file_size, FileHandle** fh,
                               struct stat* stbuf, bool a, bool b, bool c,
                               const pbrpc::IoPolicy* io_policy, bool d, int e) {
  ScopedWatchedOperation operation(&watchdog_, kOpOpen);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (file_id < 1) ThrowInvalidArgument(function, "file_id != 0");
    RequireOutHandle(function, fh);
    const std::shared_ptr<InodeOperations> volume = RequireVolume(function, volume_name);

    pbrpc::Stat stat;
    int32_t attribute_timeout_s = 0;
    OpenFileParameters parameters =
        BaseOpenParameters(flags, start_time_ms_, &stat, &attribute_timeout_s);
    parameters.snapshot_version = snapshot_version;
    parameters.file_id = file_id_t(file_id);
    parameters.estimated_file_size = estimated_file_size;
    parameters.do_placement_if_missing = a;
    parameters.no_encryption_keys = c;
    parameters.no_atime_update = b;
    parameters.io_policy_override = io_policy;
    parameters.file_size_validation = d ? 1 : 0;
    parameters.open_by_id_mode = e;
    std::unique_ptr<FileHandle> handle =
        RequireOpenedPathHandle(volume->OpenFileWithTruncateSize(parameters));
    // Converted before the handle is handed out: a stat we cannot use closes the file again.
    if (stbuf != nullptr) ConvertKelvaneStatToUnix(credentials_cache_.get(), stat, stbuf);
    *fh = handle.release();
    return 0;
  });
}

int HighlevelAdapter::createWithFileSizeEstimate(const char* path, uint32_t mode, int flags,
                                                 int64_t estimated_file_size, FileHandle** fh,
                                                 int32_t* page_cache_mode, const char* /*text*/,
                                                 const pbrpc::IoPolicy* io_policy) {
  ScopedWatchedOperation operation(&watchdog_, kOpCreate);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireOutHandle(function, fh);
    std::string name;
    const EffectiveVolumeAccess access = ResolveOpenTarget(function, path, /*create=*/true, &name);
    InodeOperations* volume = RequireFileInodeOperations(access);

    OpenFileParameters parameters = BaseOpenParameters(flags, start_time_ms_);
    SetCreateTarget(access, name, mode, options_->umask_, &parameters);
    // Below 1 the inode operations send no estimate.
    parameters.estimated_file_size = estimated_file_size;
    parameters.page_cache_mode = page_cache_mode;
    parameters.io_policy_override = io_policy;
    *fh = RequireOpenedPathHandle(volume->OpenFileWithTruncateSize(parameters)).release();
    return 0;
  });
}

int HighlevelAdapter::create(const char* path, uint32_t mode, int flags, FileHandle** fh,
                             int32_t* page_cache_mode, const char* text) {
  return createWithFileSizeEstimate(path, mode, flags, /*estimated_file_size=*/-1, fh,
                                    page_cache_mode, text, /*io_policy=*/nullptr);
}

FileHandle* HighlevelAdapter::openWithResponse(const pbrpc::openResponse& response, int flags,
                                               bool a, bool b) {
  const std::string& global_file_id =
      response.file_storage_descriptor().access_capability().global_file_id();
  // PosixErrorException EIO for an id that is not "<volume>:<file id>".
  const auto [volume_name, file_id] = ExtractGlobalFileId(global_file_id);
  const std::shared_ptr<InodeOperations> volume = GetVolumeInodeOperations(volume_name);
  if (volume == nullptr) {
    throw PosixErrorException(
        EINVAL, "Unknown volume " + volume_name + " of the open answer for " + global_file_id);
  }
  pbrpc::Stat stat;
  int32_t attribute_timeout_s = 0;
  OpenFileParameters parameters =
      BaseOpenParameters(flags, /*start_time_ms=*/0, &stat, &attribute_timeout_s);
  parameters.file_id = file_id_t(static_cast<int64_t>(file_id));
  parameters.may_retry_open = a;
  parameters.file_size_validation = b ? 1 : 0;
  return RequireOpenedPathHandle(
             volume->OpenFromResponse(parameters, response, pbrpc::UserCredentials()))
      .release();
}

int HighlevelAdapter::read(ReadResultView* result, uint64_t size, int64_t offset, FileHandle* fh,
                           const FileIoCallback& callback) {
  ScopedWatchedOperation operation(&watchdog_, kOpRead, OfferStart::kToIo);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (result == nullptr) ThrowInvalidArgument(function, "result != nullptr");
    RequireHandle(function, fh, "Crashing since read() was called on a file which was not opened.");
    // The count comes back as an int.
    if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      ThrowInvalidArgument(function, "read size " + std::to_string(size) + " too large");
    }
    return fh->Read(result, Range(offset, static_cast<int64_t>(size)), callback,
                    /*block_marker=*/nullptr);
  });
}

int64_t HighlevelAdapter::write(const char* buf, uint64_t size, int64_t offset, bool sync,
                                FileHandle* fh, const FileIoCallback& callback) {
  ScopedWatchedOperation operation(&watchdog_, kOpWrite);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int64_t {
    if (buf == nullptr) ThrowInvalidArgument(function, "buf != nullptr");
    RequireHandle(function, fh,
                  "Crashing since write() was executed on a file which was not opened.");
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      ThrowInvalidArgument(function, "write size " + std::to_string(size) + " too large");
    }
    return fh->Write(buf, Range(offset, static_cast<int64_t>(size)), sync,
                     /*pass_through=*/false, callback);
  });
}

int HighlevelAdapter::flush(FileHandle* fh) {
  ScopedWatchedOperation operation(&watchdog_, kOpFlush);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireHandle(function, fh,
                  "Crashing since flush() was called on a file which was not opened.");
    fh->Flush();
    return 0;
  });
}

int HighlevelAdapter::fsync(FileHandle* fh, bool datasync) {
  return SyncFileHandle(&watchdog_, fh, datasync);
}

int HighlevelAdapter::ftruncate(int64_t new_size, FileHandle* fh) {
  ScopedWatchedOperation operation(&watchdog_, kOpFtruncate);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireHandle(function, fh,
                  "Crashing since truncate() was executed on a file which was not opened.");
    fh->Truncate(new_size, /*clear_special_capabilities=*/false);
    return 0;
  });
}

int HighlevelAdapter::fallocate(FileHandle* fh, bool zero_range, int64_t offset, int64_t length,
                                const FileIoCallback& callback) {
  ScopedWatchedOperation operation(&watchdog_, kOpFallocate);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireHandle(function, fh, "fallocate() was called on a file which was not opened.");
    fh->Fallocate(zero_range, offset, length, callback);
    return 0;
  });
}

int HighlevelAdapter::release(uint64_t lock_owner, FileHandle** fh) {
  ScopedWatchedOperation operation(&watchdog_, kOpRelease);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (fh == nullptr || *fh == nullptr) {
      ThrowInvalidArgument(function,
                           "Crashing since release() was called on a file which was not opened.");
    }
    // The caller's pointer is cleared first: whatever fails below, the handle is gone.
    FileHandle* const handle = std::exchange(*fh, nullptr);
    std::exception_ptr lock_error;
    {
      ScopedRpcRetryMode retry_mode(kRetryInteractive);
      try {
        handle->ReleaseLocksOfOwner(lock_owner);
      } catch (const KelvaneException& e) {
        KLOG_WARNING << "Failed to release all locks of owner " << lock_owner << " for file "
                     << handle->GetGlobalFileId() << " because " << e.what();
      } catch (...) {
        lock_error = std::current_exception();
      }
    }
    // Closes and deletes the handle, also when the close fails.
    handle->Release(/*path=*/nullptr);
    if (lock_error) std::rethrow_exception(lock_error);
    return 0;
  });
}

int HighlevelAdapter::merge(FileHandle* fh, int64_t begin, int64_t end,
                            int64_t expected_truncate_epoch) {
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireHandle(function, fh, "merge() was called on a file which was not opened.");
    if (end < begin) {
      ThrowInvalidArgument(function, "merge range [" + std::to_string(begin) + ", " +
                                         std::to_string(end) + "] ends before it begins");
    }
    fh->Merge(Range(begin, end - begin), expected_truncate_epoch);
    return 0;
  });
}

int64_t HighlevelAdapter::MaybePushFileSizeToMetadata(FileHandle* fh) {
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int64_t {
    RequireHandle(function, fh,
                  "MaybePushFileSizeToMetadata() was called on a file which was not opened.");
    return fh->MaybePushFileSizeToMetadata();
  });
}

int HighlevelAdapter::StatPath(const char* path, struct stat* stbuf) {
  const char* const function = __func__;
  int result = RunInCatchChain(function, [&]() -> int {
    if (stbuf == nullptr) ThrowInvalidArgument(function, "no stat buffer");
    return 0;
  });
  pbrpc::Stat stat;
  if (result == 0) {
    result = getattr(path, /*force_volume_open=*/false, /*exclude_posix_attrs=*/false,
                     /*exclude_xattrs=*/true, /*exclude_acl=*/true, &stat);
  }
  if (result != 0) return result;
  return RunInCatchChain(function, [&]() -> int {
    ConvertKelvaneStatToUnix(credentials_cache_.get(), stat, stbuf);
    return 0;
  });
}

int HighlevelAdapter::StatHandle(FileHandle* fh, struct stat* stbuf) {
  const char* const function = __func__;
  std::string volume_uuid;
  file_id_t file_id{0};
  int result = RunInCatchChain(function, [&]() -> int {
    RequireHandle(function, fh, "StatHandle() was called on a file which was not opened.");
    if (stbuf == nullptr) ThrowInvalidArgument(function, "no stat buffer");
    file_id = fh->GetFileId();
    volume_uuid = fh->GetVolumeUuid();
    return 0;
  });
  pbrpc::Stat stat;
  if (result == 0) {
    result = getattrById(volume_uuid.c_str(), /*snapshot_version=*/0, file_id.get(), &stat);
  }
  if (result != 0) return result;
  return RunInCatchChain(function, [&]() -> int {
    ConvertKelvaneStatToUnix(credentials_cache_.get(), stat, stbuf);
    return 0;
  });
}

}  // namespace kelvane
