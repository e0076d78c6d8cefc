// Directory listing of the path adapter: directory handles (opendir, readdir by handle,
// releasedir), chunks by cursor for the Java bridge, and the virtual root's volume list.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/stat_utils.h"
#include "posix/handle_operations.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_frame.h"
#include "posix/posix_helper.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace kelvane {
namespace {

// Access(2) mask bit for reading, which for a directory means listing its names.
constexpr int32_t kDirectoryReadPermission = 4;

// Cached listings are shared by all users of the client, so every listing asks whether this
// caller may read the directory, whatever default_permissions says; the answer is cached per
// user.
void CheckListingPermission(const EffectiveVolumeAccess& access) {
  // A virtual directory has no volume that could judge the caller, so its listing goes ahead
  // unchecked. Otherwise the check below can stop the listing only by throwing, as its result is
  // not used.
  if (access.inode_operations == nullptr) return;
  access.inode_operations->Access(access.snapshot_version, access.file_or_directory_id,
                                  kDirectoryReadPermission);
}

}  // namespace

// On success the caller owns *handle and gives it back through releasedir. The out pointer is
// written last, so a failure leaves it unchanged.
int HighlevelAdapter::opendir(const char* path, DirectoryHandle** handle) {
  ScopedWatchedOperation operation(&watchdog_, kOpOpendir);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (handle == nullptr) ThrowInvalidArgument(function, "no out pointer for the handle");
    const std::string effective = TranslatePath(RequirePath(function, path));
    const EffectiveVolumeAccess access = Resolve(effective, /*allow_multi_volume_root=*/true,
                                                 /*force_volume_open=*/true);
    CheckListingPermission(access);
    // Holds the new handle until release() passes it to the caller; an exception before that point
    // frees it.
    std::unique_ptr<DirectoryHandle> created;
    if (access.inode_operations == nullptr) {
      // The callback captures this adapter, so the handle must not be used after the adapter is
      // gone. It ignores the directory id and the map, since the volume list depends only on the
      // tenant.
      created = std::make_unique<FullDirectoryHandle>(
          access.file_or_directory_id,
          [this](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms,
                 std::map<std::string, std::string>*) { ReadDirVolumeList(entries, validity_ms); });
    } else {
      // The option says whether to include ACLs and the parameter whether to exclude them, hence
      // the negation.
      created = MakeVolumeDirectoryHandle(access,
                                          /*exclude_acl=*/!options_->IncludeAclsInReaddir());
    }
    *handle = created.release();
    return 0;
  });
}

// The entries come from the handle; the path is resolved again only to learn whether the directory
// is a volume's root. Read permission was checked in opendir and is not asked for again here.
int HighlevelAdapter::readdir(const std::string& path, int64_t offset,
                              const DirectoryHandle::FillHelper& filler, DirectoryHandle* handle) {
  ScopedWatchedOperation operation(&watchdog_, kOpReaddir);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (handle == nullptr) {
      ThrowInvalidArgument(function,
                           "dir_handle != nullptr: Crashing since readdir was executed on a "
                           "directory which was not opened. Path: " +
                               path);
    }
    // Only the directory id is read from this result, so missing inode operations do no harm and
    // the volume need not be forced open.
    const EffectiveVolumeAccess access = Resolve(TranslatePath(path), true,
                                                 /*force_volume_open=*/false);
    // The root of a volume gets a synthetic ".." first.
    const bool add_dotdot = access.file_or_directory_id == file_id_t(kRootDirectoryId);
    // The lambda takes a copy of the raw pointer, so it depends on the credentials cache and not
    // on the adapter. The cache must stay alive while FillBuffer runs.
    CredentialsCache* credentials_cache = credentials_cache_.get();
    const DirectoryHandle::ConvertStat convert_stat =
        [credentials_cache](const char*, const pbrpc::Stat& stat, struct stat* out) {
          ConvertKelvaneStatToUnix(credentials_cache, stat, out);
        };
    bool completed = false;
    // Entries reach the caller through the filler, starting at the offset. The completion flag is
    // not passed on: the method returns 0 whether or not it gets set.
    handle->FillBuffer(convert_stat, offset, filler, add_dotdot, &completed);
    return 0;
  });
}

// Counterpart of opendir. The watchdog is passed down because no watched operation is started
// here.
int HighlevelAdapter::releasedir(DirectoryHandle** handle) {
  return ReleaseDirectoryHandle(&watchdog_, handle);
}

// Keeps no state between calls: each one resolves the path and checks the permission again, and
// the caller passes the returned cursor into the next. On success the caller owns *entries.
int HighlevelAdapter::readdir(const std::string& path, const std::string& cursor, int limit,
                              bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                              bool bypass_cache, pbrpc::DirectoryEntries** entries) {
  ScopedWatchedOperation operation(&watchdog_, kOpReaddir);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (entries == nullptr) ThrowInvalidArgument(function, "no out pointer for the entries");
    const std::string effective = TranslatePath(path);
    const EffectiveVolumeAccess access = Resolve(effective, true, true);
    CheckListingPermission(access);
    // Entries go straight into the answer: a listing is copied once, out of the cache.
    auto result = std::make_unique<pbrpc::DirectoryEntries>();
    // Used by the two sources that deliver a whole listing at once; the incremental source leaves
    // it empty.
    std::vector<pbrpc::DirectoryEntry> collected;
    std::string next_cursor;
    int64_t unused_validity_ms = 0;
    const std::shared_ptr<InodeOperations>& volume = access.inode_operations;
    // Only this branch honours cursor and limit. The other two return the complete listing in one
    // answer and leave next_cursor empty.
    if (volume != nullptr && volume->uses_incremental_readdir()) {
      // The cap keeps a huge limit from reserving memory up front: 100000 reserves 4096 slots, 10
      // reserves 10. The test keeps zero and negative limits away from Reserve.
      if (limit > 0) result->mutable_entries()->Reserve(std::min(limit, 4096));
      // One chunk at most; it is cut at `limit` entries and continues at the first entry cut.
      volume->ReadDirIncremental(access.snapshot_version, access.file_or_directory_id,
                                 exclude_posix_attrs, exclude_xattrs, exclude_acl, bypass_cache,
                                 cursor, limit,
                                 [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t,
                                     bool is_last, const std::string& cursor_after) {
                                   // With limit 2 and entries a, b, c, the first two are added; at
                                   // c the size is already 2, so c becomes the cursor and false
                                   // ends the walk. The next call then starts at c, which was not
                                   // returned yet.
                                   if (result->entries_size() >= limit) {
                                     next_cursor = entry.name();
                                     return false;
                                   }
                                   *result->add_entries() = entry;
                                   // Reached only when the chunk's last entry was itself added, so
                                   // this cannot overwrite the name stored by a cut.
                                   if (is_last) next_cursor = cursor_after;
                                   return true;
                                 });
    } else if (volume != nullptr) {
      volume->ReadDirFullDirectory(access.file_or_directory_id, &collected, &unused_validity_ms,
                                   /*volume_uuids=*/nullptr);
    } else {
      // Only the root of a multi-volume adapter is virtual.
      if (!multi_volume_ || effective != "/") {
        // Fails instead of returning an empty listing, which would look like an existing directory
        // without entries.
        ThrowInvalidArgument(function, "path == \"/\": no volume serves " + path);
      }
      ReadDirVolumeList(&collected, &unused_validity_ms);
    }
    for (pbrpc::DirectoryEntry& entry : collected) *result->add_entries() = std::move(entry);
    // Adjusts the copies in the answer, not the cached entries, and applies the same rule as
    // getattr so that a listing and a stat agree on size.
    for (pbrpc::DirectoryEntry& entry : *result->mutable_entries()) {
      RaiseSizeToReadThroughLimit(entry.mutable_stbuf());
    }
    result->set_iteration_cursor(next_cursor);
    *entries = result.release();
    return 0;
  });
}

// Serves both the handle made by opendir for a virtual directory and the listing by cursor, so a
// change here shows in both.
void HighlevelAdapter::ReadDirVolumeList(std::vector<pbrpc::DirectoryEntry>* entries,
                                         int64_t* validity_ms) {
  // Has to stay ahead of the use of client_ below, because its exception is what guards against a
  // missing client.
  const std::string tenant = GetEffectiveTenant();  // throws before the client exists
  ListVolumesAsDirectory(
      client_->ListVolumes(tenant),
      [](const dir::VolumeNameMapping& mapping, std::vector<pbrpc::DirectoryEntry>* list) {
        pbrpc::DirectoryEntry& entry = list->emplace_back();
        entry.set_name(mapping.name());
        MakeSyntheticNobodyDirectoryStat(entry.mutable_stbuf());
        // Every volume gets the same id, that of a root directory, so entries of this list can be
        // told apart only by name.
        entry.mutable_stbuf()->set_file_id(kRootDirectoryId);
      },
      entries, validity_ms);
}

}  // namespace kelvane
