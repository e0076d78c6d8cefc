// Namespace changes of the path adapter: removing, renaming and creating entries, by path
// (the parent is resolved, the name passed on) or by volume, parent id and name.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "file/file_handle.h"
#include "metadata/GlobalTypes.pb.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_frame.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

// A forced resolution always yields a volume; one without inode operations is an answer
// of the client core we cannot use.
InodeOperations& RequireInodeOperations(const EffectiveVolumeAccess& access) {
  if (access.inode_operations == nullptr) {
    ThrowUnusableAnswer("effective_volume_access.inode_operations: resolution gave no volume");
  }
  // The reference borrows from access and does not extend the volume's life, so access must
  // outlive its use.
  return *access.inode_operations;
}

// Id 0 stands for a missing id. The condition is the text of the rule that was broken and goes
// into the exception.
void RequireNonZeroId(const char* function, int64_t id, const char* condition) {
  if (id == 0) ThrowInvalidArgument(function, condition);
}

}  // namespace

// Resolves the parent only and passes the last component on as a name, so the entry itself is
// never resolved here. The other changes by path below work the same way.
int HighlevelAdapter::unlink(const char* path) {
  ScopedWatchedOperation operation(&watchdog_, kOpUnlink);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    std::string parent, name;
    SplitEntryPath(function, path, &parent, &name);
    // The root of the volume list is not allowed as a parent, and the volume is forced open
    // because the request below needs its inode operations.
    const EffectiveVolumeAccess access = Resolve(parent, /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/true);
    // Zero for both expected times and no tombstone make this the unconditional form;
    // conditionalUnlink passes the caller's values in the same places.
    RequireInodeOperations(access).Unlink(access.snapshot_version, access.file_or_directory_id,
                                          name, /*expected_atime=*/0, /*expected_ctime=*/0,
                                          /*create_metadata_tombstone=*/false);
    return 0;
  });
}

// Takes the parent by id, so no path is split or resolved. Id and name are checked before the
// volume is looked up, so bad arguments fail without that lookup.
int HighlevelAdapter::conditionalUnlink(const char* volume_name, int64_t parent_id,
                                        const char* name, int64_t expected_atime,
                                        int64_t expected_ctime, bool create_metadata_tombstone) {
  ScopedWatchedOperation operation(&watchdog_, kOpUnlink);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireNonZeroId(function, parent_id, "parent_id != 0");
    const std::string entry = RequireName(function, name);
    const std::shared_ptr<InodeOperations> volume = RequireVolume(function, volume_name);
    // There is no resolution to supply a snapshot version here, so it is fixed at 0, as in the
    // other calls by parent id in this file.
    volume->Unlink(/*snapshot_version=*/0, file_id_t(parent_id), entry, expected_atime,
                   expected_ctime, create_metadata_tombstone);
    return 0;
  });
}

// Goes through the parent like unlink, but sends a request of its own for directories. Whether the
// directory may be removed is left to DeleteDirectory; nothing is checked here beforehand.
int HighlevelAdapter::rmdir(const char* path) {
  ScopedWatchedOperation operation(&watchdog_, kOpRmdir);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    std::string parent, name;
    SplitEntryPath(function, path, &parent, &name);
    const EffectiveVolumeAccess access = Resolve(parent, false, true);
    RequireInodeOperations(access).DeleteDirectory(access.snapshot_version,
                                                   access.file_or_directory_id, name);
    return 0;
  });
}

// The form of rmdir for callers that already know the parent's id. It needs no path resolution and
// checks its arguments in the same order as conditionalUnlink.
int HighlevelAdapter::rmdirByParentAndName(const char* volume_name, int64_t parent_id,
                                           const char* name) {
  ScopedWatchedOperation operation(&watchdog_, kOpRmdir);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireNonZeroId(function, parent_id, "parent_id != 0");
    const std::string entry = RequireName(function, name);
    const std::shared_ptr<InodeOperations> volume = RequireVolume(function, volume_name);
    volume->DeleteDirectory(/*snapshot_version=*/0, file_id_t(parent_id), entry);
    return 0;
  });
}

namespace {

// Renames within one volume; -EXDEV, without a request, when the parents lie in different
// volumes (the caller copies instead).
int RenameInVolume(const EffectiveVolumeAccess& old_parent, const std::string& old_name,
                   const EffectiveVolumeAccess& new_parent, const std::string& new_name,
                   bool prepend_source_as_version) {
  InodeOperations& volume = RequireInodeOperations(old_parent);
  // The returned reference is not needed, only the check. Both parents must have a volume before
  // the comparison below, because two missing ones would compare as equal.
  RequireInodeOperations(new_parent);
  // Compares the volume objects themselves, not names. The code is returned and not thrown, so it
  // travels through RunInCatchChain as an ordinary result.
  if (old_parent.inode_operations != new_parent.inode_operations) return -EXDEV;
  // Only the old parent's snapshot version is sent, and it stands for both sides. An existing
  // target does not make the request fail, and the zero times put no condition on it.
  volume.Rename(old_parent.snapshot_version, old_parent.file_or_directory_id, old_name,
                new_parent.file_or_directory_id, new_name, /*fail_if_target_exists=*/false,
                /*expected_target_atime=*/0, /*expected_target_ctime=*/0,
                /*no_update_target_parent_directory_timestamps=*/false,
                /*create_metadata_tombstone_for_target=*/false, /*replace_all_links=*/false,
                prepend_source_as_version);
  return 0;
}

}  // namespace

// Passes its own __func__ down, so that errors raised in the shared RenamePaths name the method
// that was called.
int HighlevelAdapter::rename(const char* old_path, const char* new_path) {
  return RenamePaths(__func__, old_path, new_path, /*prepend_source_as_version=*/false);
}

// Exactly rename's request, with the source kept as a version of the target.
int HighlevelAdapter::prependAsVersion(const char* old_path, const char* new_path) {
  return RenamePaths(__func__, old_path, new_path, /*prepend_source_as_version=*/true);
}

// Common body of rename and prependAsVersion, which differ only in the name for messages and in
// the last flag. The watchdog records both as a rename.
int HighlevelAdapter::RenamePaths(const char* function, const char* old_path, const char* new_path,
                                  bool prepend_source_as_version) {
  ScopedWatchedOperation operation(&watchdog_, kOpRename);
  return RunInCatchChain(function, [&]() -> int {
    std::string old_parent, old_name, new_parent, new_name;
    SplitEntryPath(function, old_path, &old_parent, &old_name);
    // Both paths are split before either is resolved, so a malformed new path fails before a
    // volume is opened for the old one.
    SplitEntryPath(function, new_path, &new_parent, &new_name);
    // C++ leaves the order in which these arguments are evaluated open, so neither Resolve may
    // rely on the other having run. The two results live until RenameInVolume returns, which keeps
    // its borrowed volume reference valid.
    return RenameInVolume(Resolve(old_parent, false, true), old_name,
                          Resolve(new_parent, false, true), new_name, prepend_source_as_version);
  });
}

// Both parents are ids within the one named volume, so the -EXDEV case of rename cannot arise. The
// conditions on the target are passed through unchanged, and the source is never kept as a
// version.
int HighlevelAdapter::conditionalRename(
    const char* volume_name, int64_t parent_id, const char* name, int64_t new_parent_id,
    const char* new_name, bool fail_if_target_exists, int64_t expected_target_atime,
    int64_t expected_target_ctime, bool no_update_target_parent_directory_timestamps,
    bool create_metadata_tombstone_for_target, bool replace_all_links) {
  ScopedWatchedOperation operation(&watchdog_, kOpRename);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireNonZeroId(function, parent_id, "parent_id != 0");
    const std::string entry = RequireName(function, name);
    RequireNonZeroId(function, new_parent_id, "new_parent_id != 0");
    const std::string new_entry = RequireName(function, new_name);
    const std::shared_ptr<InodeOperations> volume = RequireVolume(function, volume_name);
    volume->Rename(/*snapshot_version=*/0, file_id_t(parent_id), entry, file_id_t(new_parent_id),
                   new_entry, fail_if_target_exists, expected_target_atime, expected_target_ctime,
                   no_update_target_parent_directory_timestamps,
                   create_metadata_tombstone_for_target, replace_all_links,
                   /*prepend_source_as_version=*/false);
    return 0;
  });
}

// Regular files are created by an exclusive open followed by a close; other types go to
// CreateSpecialFile.
int HighlevelAdapter::mknod(const char* path, mode_t mode, dev_t device) {
  ScopedWatchedOperation operation(&watchdog_, kOpMknod);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    std::string parent, name;
    SplitEntryPath(function, path, &parent, &name);
    const EffectiveVolumeAccess access = Resolve(parent, false, true);
    InodeOperations& volume = RequireInodeOperations(access);
    // The requests below fill in the new entry's attributes, but this method has no use for them
    // and drops them.
    pbrpc::Stat scratch;
    // S_IFMT keeps just the file type bits. Mode 0100644 leaves 0100000, which is S_IFREG, and
    // takes this branch; a FIFO's 0010644 leaves 0010000 and goes to CreateSpecialFile.
    if ((mode & S_IFMT) == S_IFREG) {
      OpenFileParameters parameters;
      parameters.snapshot_version = access.snapshot_version;
      parameters.parent_id = access.file_or_directory_id;
      parameters.name = name;
      // O_EXCL makes an existing name an error. With O_CREAT alone, the open would succeed on a
      // file that is already there, which mknod must not do.
      parameters.flags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
      parameters.mode = mode;
      parameters.umask = options_->umask_;
      parameters.stat = &scratch;
      std::unique_ptr<FileHandle> handle = volume.OpenFileWithTruncateSize(parameters);
      // Release closes and deletes the handle, also when the close fails.
      if (handle != nullptr) handle.release()->Release(nullptr);
      return 0;
    }
    // The mode keeps its type bits, since they tell the volume what to create. The umask travels
    // beside it and is not applied here.
    volume.CreateSpecialFile(access.snapshot_version, access.file_or_directory_id, name,
                             static_cast<int32_t>(mode), options_->umask_,
                             static_cast<int64_t>(device), &scratch);
    return 0;
  });
}

// Mode and umask are sent separately, as in mknod, so the mode is not masked on this side. The
// attributes returned for the new directory are discarded.
int HighlevelAdapter::mkdir(const char* path, mode_t mode) {
  ScopedWatchedOperation operation(&watchdog_, kOpMkdir);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    std::string parent, name;
    SplitEntryPath(function, path, &parent, &name);
    const EffectiveVolumeAccess access = Resolve(parent, false, true);
    pbrpc::Stat scratch;
    RequireInodeOperations(access).MakeDirectory(
        access.snapshot_version, access.file_or_directory_id, name, static_cast<int32_t>(mode),
        options_->umask_, &scratch);
    return 0;
  });
}

// Only link_path is split and resolved. The target is not looked up, so a link to a missing file
// can be created.
int HighlevelAdapter::symlink(const char* target, const char* link_path) {
  ScopedWatchedOperation operation(&watchdog_, kOpSymlink);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    // The target is stored as given: neither made absolute nor normalised.
    if (target == nullptr) ThrowInvalidArgument(function, "no link target");
    std::string parent, name;
    SplitEntryPath(function, link_path, &parent, &name);
    const EffectiveVolumeAccess access = Resolve(parent, false, true);
    pbrpc::Stat scratch;
    RequireInodeOperations(access).Symlink(access.snapshot_version, access.file_or_directory_id,
                                           name, target, &scratch);
    return 0;
  });
}

// The two paths are treated differently: the existing one is resolved in full, because the request
// needs the file's id, while the new one is resolved only up to its parent.
int HighlevelAdapter::link(const char* existing_path, const char* new_path) {
  ScopedWatchedOperation operation(&watchdog_, kOpLink);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string existing = TranslatePath(RequirePath(function, existing_path));
    std::string new_parent_path, new_name;
    SplitEntryPath(function, new_path, &new_parent_path, &new_name);
    const EffectiveVolumeAccess file = Resolve(existing, false, true);
    const EffectiveVolumeAccess new_parent = Resolve(new_parent_path, false, true);
    InodeOperations& volume = RequireInodeOperations(file);
    // Same order as in RenameInVolume: both sides must have a volume before they are compared, and
    // links across volumes give -EXDEV without a request.
    RequireInodeOperations(new_parent);
    if (file.inode_operations != new_parent.inode_operations) return -EXDEV;
    pbrpc::Stat scratch;
    // The new name comes before the new parent's id here, the reverse of the order in Rename. The
    // snapshot version is the one resolved for the existing file.
    volume.Link(file.snapshot_version, file.file_or_directory_id, new_name,
                new_parent.file_or_directory_id, &scratch);
    return 0;
  });
}

}  // namespace kelvane
