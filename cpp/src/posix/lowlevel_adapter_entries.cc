// Entry operations of the inode adapter: creating, linking, removing, renaming entries and
// reading symbolic links, with directories and objects named by kernel inode numbers. The
// creating operations answer like a lookup (stat with kernel inode, two timeouts); they do not
// touch the lookup counts, which are the embedding layer's business.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "metadata/GlobalTypes.pb.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/operation_frame.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"

namespace kelvane {
namespace {

// mknod of a regular file creates it exclusively through the create path.
constexpr uint32_t kCreateExclusiveFlags =
    pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;

// The null check has to come first, because building a std::string from a null pointer is
// undefined. An empty text passes; what becomes the message of the exception.
std::string RequireText(const char* function, const char* text, const char* what) {
  if (text == nullptr) ThrowInvalidArgument(function, what);
  return text;
}

// Callers run this before they look up the volume, so a missing output pointer is refused while
// nothing has been created yet.
void RequireEntryReply(const char* function, const struct stat* stbuf, const int* attribute_timeout,
                       const int* entry_timeout) {
  if (stbuf == nullptr || attribute_timeout == nullptr || entry_timeout == nullptr) {
    ThrowInvalidArgument(function, "the entry reply needs a stat and both timeouts");
  }
}

}  // namespace

// Shared ending of mknod, mkdir and symlink. The timeouts are set first, because ConvertEntryStat
// is then given the attribute timeout as well and works on the value already stored there.
void LowlevelAdapter::ReplyWithEntry(const EffectiveVolumeAccess& parent_access,
                                     const pbrpc::Stat& stat, const std::string& volume,
                                     uint64_t parent_internal, struct stat* stbuf,
                                     int* attribute_timeout, int* entry_timeout) {
  EntryTimeouts(parent_access, attribute_timeout, entry_timeout);
  ConvertEntryStat(parent_access, stat, volume, parent_internal, stbuf, attribute_timeout);
}

// With a volume string the inode already is the file id: volume "v" and inode 42 give 42. Without
// one it is a global inode and the translator splits it; name and version are dropped, since
// callers take these from the lookup of the other object.
file_id_t LowlevelAdapter::FileIdInVolume(const std::string& volume, uint64_t internal_inode) {
  if (!volume.empty()) return file_id_t(static_cast<int64_t>(internal_inode));
  std::string unused_name;
  int64_t unused_version = 0;
  file_id_t file_id{0};
  translator_->GetPartitionedAddress(global_ino_t(internal_inode), &unused_name, &unused_version,
                                     &file_id);
  return file_id;
}

// The translator is asked only when the volume string is empty, as only then are the two numbers
// global inodes.
bool LowlevelAdapter::InSameVolume(const std::string& volume, uint64_t a, uint64_t b) const {
  // With a volume string both are plain file ids of that volume.
  return !volume.empty() || translator_->IsInSamePartition(global_ino_t(a), global_ino_t(b));
}

// Regular files go through Create, and all other types through CreateSpecialFile. Both fill the
// same stat, so the reply is built once for either way. The multi-volume root is refused as
// parent.
int LowlevelAdapter::mknod(const std::string& volume, uint64_t parent, const char* name,
                           uint32_t mode, uint64_t rdev, struct stat* stbuf, int* attribute_timeout,
                           int* entry_timeout) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, parent, [&](uint64_t parent_inode) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpMknod);
    const uint64_t internal = ToInternalInode(parent_inode);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      const std::string entry = RequireText(function, name, "no entry name");
      RequireEntryReply(function, stbuf, attribute_timeout, entry_timeout);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      InodeOperations* operations = RequireVolumeOperations(access);
      pbrpc::Stat stat;
      // Only the type bits decide: 0100644 & S_IFMT is S_IFREG and takes the create path, while a
      // FIFO with 0010644 takes the other. A mode without type bits also goes to
      // CreateSpecialFile.
      if ((mode & S_IFMT) == S_IFREG) {
        // Create may report a directory entry that is no longer valid; the callback passes it on
        // with copies of the volume and parent it was reached through.
        const InodeOperations::InvalidateEntryCallback forward_invalidation =
            [this, volume, internal](file_id_t directory_id, const std::string& invalidated) {
              ForwardEntryInvalidation(volume, internal, directory_id.get(), invalidated);
            };
        // The exclusive flag makes an existing name an error instead of opening the file behind
        // it, as mknod requires.
        std::unique_ptr<FileHandle> handle = operations->Create(
            access.snapshot_version, access.file_or_directory_id, entry, kCreateExclusiveFlags,
            /*direct_io_requested=*/false, mode, options_->umask_, forward_invalidation, &stat,
            /*page_cache_mode=*/nullptr);
        // mknod leaves nothing open: Release closes and deletes the handle, also when the
        // close fails.
        if (handle != nullptr) handle.release()->Release(nullptr);
      } else {
        // No handle results from this branch, so there is nothing to release.
        operations->CreateSpecialFile(access.snapshot_version, access.file_or_directory_id, entry,
                                      static_cast<int32_t>(mode), options_->umask_,
                                      static_cast<int64_t>(rdev), &stat);
      }
      ReplyWithEntry(access, stat, volume, internal, stbuf, attribute_timeout, entry_timeout);
      return 0;
    });
  });
}

// Inside a volume this creates a directory. On the multi-volume root it always ends in an error,
// and the lookup by name only decides which one.
int LowlevelAdapter::mkdir(const std::string& volume, uint64_t parent, const char* name,
                           uint32_t mode, struct stat* stbuf, int* attribute_timeout,
                           int* entry_timeout) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, parent, [&](uint64_t parent_inode) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpMkdir);
    const uint64_t internal = ToInternalInode(parent_inode);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      const std::string entry = RequireText(function, name, "no entry name");
      RequireEntryReply(function, stbuf, attribute_timeout, entry_timeout);
      EffectiveVolumeAccess access;
      // The root is allowed here, unlike in mknod and symlink, so that the code below can choose
      // the error for it.
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true,
                       /*open_if_required=*/true, &access);
      if (access.inode_operations != nullptr) {
        pbrpc::Stat stat;
        access.inode_operations->MakeDirectory(access.snapshot_version, access.file_or_directory_id,
                                               entry, static_cast<int32_t>(mode), options_->umask_,
                                               &stat);
        ReplyWithEntry(access, stat, volume, internal, stbuf, attribute_timeout, entry_timeout);
        return 0;
      }
      // The entries of the multi-volume root are the volumes, and mkdir never creates one. A
      // volume made elsewhere a moment ago counts, so the list is refreshed; an existing one
      // is opened on the way.
      EffectiveVolumeAccess existing;
      // An existing volume name ends in EEXIST, a name whose lookup throws a PosixErrorException
      // in EPERM. Exceptions of other types are not caught here and reach the catch chain with
      // their own meaning.
      try {
        GetVolumeByNameOrUuid(entry, /*refresh=*/true, /*open_if_required=*/true, &existing);
      } catch (const PosixErrorException&) {
        // Replaces whatever errno the lookup gave; an ENOENT from it would tell the caller of
        // mkdir that the parent is missing.
        throw PosixErrorException(EPERM, "mkdir not allowed on multi-volume root");
      }
      // A lookup that succeeds without operations does not prove that the volume exists, so it
      // must not be reported as EEXIST.
      if (existing.inode_operations == nullptr) {
        ThrowUnusableAnswer("effective_volume_access.inode_operations: volume " + entry +
                            " resolved without inode operations");
      }
      throw PosixErrorException(EEXIST, "Volume exists");
    });
  });
}

// parent and name say where the link is created, and target is only the text it holds. Nothing
// here looks the target up, so a link to a missing object can be created.
int LowlevelAdapter::symlink(const char* target, const std::string& volume, uint64_t parent,
                             const char* name, struct stat* stbuf, int* attribute_timeout,
                             int* entry_timeout) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, parent, [&](uint64_t parent_inode) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpSymlink);
    const uint64_t internal = ToInternalInode(parent_inode);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      // The target is stored as given: neither made absolute nor normalised.
      const std::string link_target = RequireText(function, target, "no link target");
      const std::string entry = RequireText(function, name, "no entry name");
      RequireEntryReply(function, stbuf, attribute_timeout, entry_timeout);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      pbrpc::Stat stat;
      // The entry name comes before the target here, the reverse of this method's own order. Both
      // are strings, so swapping them would compile: target "../a" with name "b" must create entry
      // b that points to ../a.
      RequireVolumeOperations(access)->Symlink(access.snapshot_version, access.file_or_directory_id,
                                               entry, link_target, &stat);
      ReplyWithEntry(access, stat, volume, internal, stbuf, attribute_timeout, entry_timeout);
      return 0;
    });
  });
}

// Here inode is the existing object and new_parent the directory that receives the name. The
// volume is found through the object, so access describes the file and not a parent as in the
// other creating operations. The body runs once, without the revalidation wrapper.
int LowlevelAdapter::link(const std::string& volume, uint64_t inode, uint64_t new_parent,
                          const char* new_name, struct stat* stbuf, int* attribute_timeout,
                          int* entry_timeout) {
  ScopedWatchedOperation operation(&watchdog_, kOpLink);
  const char* const function = __func__;
  const uint64_t internal = ToInternalInode(inode);
  const uint64_t new_parent_internal = ToInternalInode(new_parent);
  return RunInCatchChain(function, [&]() -> int {
    const std::string entry = RequireText(function, new_name, "no entry name");
    RequireEntryReply(function, stbuf, attribute_timeout, entry_timeout);
    // Has to precede the comparison, which may use the translator before any volume lookup has
    // been made.
    RequireStarted(function);
    // A link between volumes cannot exist; the caller copies instead.
    if (!InSameVolume(volume, internal, new_parent_internal)) return -EXDEV;
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                     /*open_if_required=*/true, &access);
    // The link request needs the bare file id of the directory; both objects are known to be in
    // one volume by now, so the id is valid next to the file's own.
    const file_id_t new_parent_id = FileIdInVolume(volume, new_parent_internal);
    pbrpc::Stat stat;
    RequireVolumeOperations(access)->Link(access.snapshot_version, access.file_or_directory_id,
                                          entry, new_parent_id, &stat);
    // ReplyWithEntry is not used because the identity check has to stand before the conversion. If
    // file 42 was linked and the stat says 43, the call fails here and stbuf is not filled, though
    // the service has already answered the link request.
    EntryTimeouts(access, attribute_timeout, entry_timeout);
    // The answer must describe the linked object, or the kernel would see another file.
    if (access.file_or_directory_id != file_id_t(static_cast<int64_t>(stat.file_id()))) {
      ThrowUnusableAnswer(
          "effective_volume_access.file_or_directory_id == stat.file_id(): link "
          "of file " +
          std::to_string(access.file_or_directory_id.get()) + " answered with file " +
          std::to_string(stat.file_id()));
    }
    // The new directory is passed as parent, since the answer describes the entry under its new
    // name.
    ConvertEntryStat(access, stat, volume, new_parent_internal, stbuf, attribute_timeout);
    return 0;
  });
}

// Differs from rmdir only in the request it hands to RemoveEntry. In both, access refers to the
// parent directory and entry names the object to remove.
int LowlevelAdapter::unlink(const std::string& volume, uint64_t parent, const char* name) {
  return RemoveEntry(kOpUnlink, __func__, volume, parent, name,
                     [](InodeOperations* operations, const EffectiveVolumeAccess& access,
                        const std::string& entry) {
                       operations->Unlink(access.snapshot_version, access.file_or_directory_id,
                                          entry, /*expected_atime=*/0, /*expected_ctime=*/0,
                                          /*create_metadata_tombstone=*/false);
                     });
}

// DeleteDirectory gets the parent and the name, not the file id of the directory that is to go.
int LowlevelAdapter::rmdir(const std::string& volume, uint64_t parent, const char* name) {
  return RemoveEntry(kOpRmdir, __func__, volume, parent, name,
                     [](InodeOperations* operations, const EffectiveVolumeAccess& access,
                        const std::string& entry) {
                       operations->DeleteDirectory(access.snapshot_version,
                                                   access.file_or_directory_id, entry);
                     });
}

// Common frame of unlink and rmdir: it checks the name, finds the parent's volume and runs the
// given body inside the catch chain, so the body reports failure by throwing. function is handed
// in because __func__ here would name RemoveEntry instead of the operation called. There is no
// revalidation wrapper, so the body runs once.
int LowlevelAdapter::RemoveEntry(int kind, const char* function, const std::string& volume,
                                 uint64_t parent, const char* name, const RemoveBody& remove) {
  ScopedWatchedOperation operation(&watchdog_, kind);
  const uint64_t internal = ToInternalInode(parent);
  return RunInCatchChain(function, [&]() -> int {
    const std::string entry = RequireText(function, name, "no entry name");
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                     /*open_if_required=*/true, &access);
    // RequireVolumeOperations hands the body a usable pointer, so the lambdas call through it
    // without a check of their own.
    remove(RequireVolumeOperations(access), access, entry);
    return 0;
  });
}

// Only the old parent is looked up; the new one contributes just its file id, which is why both
// must be in the same volume. An existing target does not make the call fail, as
// fail_if_target_exists is false. Like link, it runs once without the revalidation wrapper.
int LowlevelAdapter::rename(const std::string& volume, uint64_t parent, const char* name,
                            uint64_t new_parent, const char* new_name) {
  ScopedWatchedOperation operation(&watchdog_, kOpRename);
  const char* const function = __func__;
  const uint64_t internal = ToInternalInode(parent);
  const uint64_t new_parent_internal = ToInternalInode(new_parent);
  return RunInCatchChain(function, [&]() -> int {
    const std::string entry = RequireText(function, name, "no entry name");
    const std::string new_entry = RequireText(function, new_name, "no new entry name");
    // Both names are checked before this, so a null name is refused whatever state the adapter is
    // in.
    RequireStarted(function);
    // EXDEV is the answer on which tools such as mv fall back to copying and deleting. It is
    // returned directly, before any volume is looked up.
    if (!InSameVolume(volume, internal, new_parent_internal)) return -EXDEV;
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                     /*open_if_required=*/true, &access);
    // Only the old parent's snapshot version counts: a rename stays inside one version.
    RequireVolumeOperations(access)->Rename(
        access.snapshot_version, access.file_or_directory_id, entry,
        FileIdInVolume(volume, new_parent_internal), new_entry, /*fail_if_target_exists=*/false,
        /*expected_target_atime=*/0, /*expected_target_ctime=*/0,
        /*no_update_target_parent_directory_timestamps=*/false,
        /*create_metadata_tombstone_for_target=*/false, /*replace_all_links=*/false,
        /*prepend_source_as_version=*/false);
    return 0;
  });
}

// Hands the link text to the caller in a buffer from malloc, which therefore has to be freed with
// free and not delete. *out is set only on success, so after an error there is nothing to free.
int LowlevelAdapter::readlink(const std::string& volume, uint64_t inode, char** out) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, inode, [&](uint64_t link_inode) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpReadlink);
    const uint64_t internal = ToInternalInode(link_inode);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      if (out == nullptr) ThrowInvalidArgument(function, "no out pointer for the link target");
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      std::string target;
      // The target is first read into a string, because its length is needed to size the buffer.
      RequireVolumeOperations(access)->ReadLink(access.snapshot_version,
                                                access.file_or_directory_id, &target);
      // The caller frees the buffer; like the C string it is, it ends at the first NUL.
      char* buffer = static_cast<char*>(std::malloc(target.size() + 1));
      // Thrown rather than returned, so that it takes the same way through the catch chain as the
      // other errors; nothing has been allocated that would need freeing.
      if (buffer == nullptr) throw PosixErrorException(ENOMEM, "no memory for the link target");
      // The extra byte is for the terminator: "abc" has size 3 and gets 4 bytes. The text is an
      // argument to "%s" and not the format itself, so a percent sign in a link target is copied
      // as it is.
      std::snprintf(buffer, target.size() + 1, "%s", target.c_str());
      *out = buffer;
      return 0;
    });
  });
}

}  // namespace kelvane
