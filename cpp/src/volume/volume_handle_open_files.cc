// The open-file tables of a volume: one FileInfo per open file id (created on first open,
// waited for while it closes), the path table of files opened by path, the staged files and
// the open-file list, and the moves of their entries on rename, unlink and snapshot.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/helper.h"
#include "options/options.h"
#include "util/logging.h"
#include "util/open_file_table_status_page.h"
#include "volume/filename_prefetch_engine.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_options.h"

namespace kelvane {

namespace {

constexpr char kLowlevelLinkPath[] = "(lowlevel-file)";

file_id_t FileIdOf(const std::string& global_file_id) {
  return file_id_t(static_cast<int64_t>(ExtractFileIdFromGlobalFileId(global_file_id)));
}

}  // namespace

std::shared_ptr<FileInfoInterface> VolumeHandle::GetFileInfoOrCreate(
    const std::string& global_file_id, file_id_t optional_parent_id, const std::string* path,
    bool preopen, const std::string& file_name, bool file_was_created,
    PrefetchCallback prefetch_callback, bool deferred_writeback, bool no_data_access,
    bool no_atime_update, InvalidateEntryCallback invalidate_entry) {
  const file_id_t key = FileIdOf(global_file_id);
  const std::shared_ptr<VolumeHandle> self = shared_from_this();
  const std::weak_ptr<VolumeHandle> weak_self = self;

  // Runs under the id's open-file-table stripe (and the path's stripe, when there is one).
  auto create = [&]() -> std::shared_ptr<FileInfo> {
    std::optional<std::string> registered_path;
    if (path != nullptr) registered_path = *path;
    std::shared_ptr<OpenFileInfo> open_file_info =
        OpenFileTableStatusPage::GetInstance()->RegisterOpenFile(
            global_file_id, optional_parent_id.get(), registered_path, file_was_created,
            options_->registry_addresses_);
    const std::string link_path = path != nullptr ? *path : kLowlevelLinkPath;
    // Both callbacks may outlive the volume (a FileInfo released after it closes by itself).
    auto renew = [weak_self](const pbrpc::FileAccessCapability& capability) {
      if (std::shared_ptr<VolumeHandle> volume = weak_self.lock()) {
        volume->RenewCredentials(capability);
      }
    };
    auto cached_size = [weak_self, link_path](file_id_t file_id,
                                              const pbrpc::OSDWriteResponse& response,
                                              int64_t mtime_ns) {
      std::shared_ptr<VolumeHandle> volume = weak_self.lock();
      if (volume == nullptr) return;
      InodeOperations* const inode_operations = volume->StartedInodeOperations();
      if (inode_operations != nullptr) {
        inode_operations->UpdateStatFromOSDWriteResponse(file_id, link_path, response, mtime_ns);
      }
    };
    auto file_info = std::make_unique<FileInfo>(
        this, mrc_service_.get(), osd_client_factory_.get(), &delete_limiter_, global_file_id,
        file_name, optional_parent_id, client_uuid_, link_path, std::move(renew),
        std::move(open_file_info), std::move(cached_size), no_data_access, no_atime_update,
        invalidate_entry);
    // Wrapped with a deleter that knows no volume first: should the wrapping fail, the file
    // is closed and deleted at once without reaching for the stripes this thread holds.
    std::shared_ptr<FileInfo> owned(file_info.release(), FileInfoDeleter{this, {}});
    std::get_deleter<FileInfoDeleter>(owned)->weak_volume = weak_self;
    return owned;
  };

  std::shared_ptr<FileInfo> result;
  bool created = false;
  while (result == nullptr) {
    std::optional<MutexLock> close_lock;
    std::exception_ptr failure;
    auto find_or_create = [&] {
      open_file_table_->CreateAndOrUpdate(
          key, [&](std::weak_ptr<FileInfo>* entry, bool new_entry) {
            if (!new_entry) {
              result = entry->lock();
              // Closing: the close erases the entry under this stripe and then notifies under
              // the close mutex, so taking it here loses no wake-up.
              if (result == nullptr) close_lock.emplace(&close_mutex_);
              return;
            }
            try {
              result = create();
              *entry = result;
              created = true;
            } catch (...) {
              failure = std::current_exception();
            }
          });
    };
    if (path != nullptr) {
      path_table_->CreateAndOrUpdate(
          *path,
          [&](file_id_t* value, bool new_path) {
            if (!new_path) {
              KLOG_INFO << "File path collision of path " << *path << " overwriting file id "
                        << value->get() << " with file id " << key.get()
                        << ". This usually happens with highly concurrent "
                        << "Open/Rename/Delete workloads that work on same "
                        << "files.";
              GetVolumeHandleMetrics().concurrent_rename_path_map_collision.Increment();
              *value = key;
            }
            find_or_create();
          },
          key);
    } else {
      find_or_create();
    }
    if (failure != nullptr) {
      if (path != nullptr) {
        path_table_->UpdateAndMaybeErase(*path,
                                         [&](file_id_t* value) { return *value == key; });
      }
      AbandonCreation(key);
      std::rethrow_exception(failure);
    }
    if (close_lock.has_value()) WaitForClose(&*close_lock);
  }

  if (created) {
    MutexLock lock(&open_file_list_mutex_);
    open_file_list_.push_back(result);
    ++open_file_list_size_;
  }

  const int force_staged = kForceStagedFiles.Get();
  const bool stage = (deferred_writeback && force_staged == -1) || preopen || force_staged == 1;
  {
    MutexLock lock(&staged_files_mutex_);
    if (stage) {
      if (created) staged_files_.insert(result);
    } else {
      staged_files_.erase(result);
    }
  }
  if (!preopen) RecordOpenForPrefetch(optional_parent_id, file_name, prefetch_callback);
  return result;
}

void VolumeHandle::RecordOpenForPrefetch(file_id_t parent_id, const std::string& file_name,
                                         const PrefetchCallback& prefetch_callback) {
  if (!prefetch_callback || parent_id.get() < 1 || file_name.empty()) return;
  std::shared_ptr<FilenamePrefetchEngine> engine = GetFilenamePrefetchEngine();
  if (engine == nullptr) return;
  try {
    engine->RecordOpen(parent_id, file_name, /*prefetch_completed=*/false, prefetch_callback);
  } catch (const std::exception& e) {
    // Prefetching is a guess: the application's open goes on regardless.
    KLOG_INFO << "File-name prefetch after opening " << file_name << " in volume "
              << volume_uuid_ << " failed: " << e.what();
  }
}

void VolumeHandle::AbandonCreation(file_id_t file_id) {
  // Nobody else fills an entry that exists without a file (it looks like a closing one), so
  // the entry is still the one the failed creation made.
  open_file_table_->UpdateAndMaybeErase(
      file_id, [](std::weak_ptr<FileInfo>* entry) { return entry->expired(); });
  MutexLock lock(&close_mutex_);
  close_condition_.NotifyAll();
}

void VolumeHandle::WaitForClose(MutexLock* lock) {
  VolumeHandleMetrics& metrics = GetVolumeHandleMetrics();
  metrics.blocked_waiting_for_close.Increment();
  metrics.current_blocked_waiting_for_close.IncrementBy(1);
  close_condition_.Wait(lock);
  metrics.current_blocked_waiting_for_close.DecrementBy(1);
}

std::shared_ptr<FileInfo> VolumeHandle::LookUpFileInfo(file_id_t file_id, bool wait) {
  while (true) {
    std::shared_ptr<FileInfo> result;
    std::optional<MutexLock> close_lock;
    open_file_table_->Read(file_id, [&](const std::weak_ptr<FileInfo>& entry) {
      result = entry.lock();
      if (result == nullptr && wait) close_lock.emplace(&close_mutex_);
    });
    if (!close_lock.has_value()) return result;
    WaitForClose(&*close_lock);
  }
}

std::shared_ptr<FileInfo> VolumeHandle::MaybeGetFileInfo(file_id_t file_id, bool wait) {
  return LookUpFileInfo(file_id, wait);
}

std::shared_ptr<FileInfo> VolumeHandle::MaybeGetFileInfo(const std::string& path, bool wait) {
  file_id_t file_id(0);
  if (!path_table_->Find(path, &file_id)) return nullptr;
  return LookUpFileInfo(file_id, wait);
}

std::unique_ptr<FileHandle> VolumeHandle::OpenFromOpenFile(
    file_id_t file_id, const std::string& user_name, uint32_t open_flags, bool no_handle,
    bool* found, PrefetchCallback prefetch_callback,
    const PagecacheStoreFunction& pagecache_store_cb, bool ignore_other_holders) {
  if (found != nullptr) *found = false;
  // A truncating open always goes to the metadata service.
  if ((open_flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) != 0) return nullptr;
  std::shared_ptr<FileInfo> file_info = LookUpFileInfo(file_id, /*wait=*/true);
  if (file_info == nullptr) return nullptr;
  if (found != nullptr) *found = true;
  std::unique_ptr<FileHandle> handle = file_info->MaybeCreateFileHandleFromOpenState(
      user_name, open_flags, no_handle, pagecache_store_cb, ignore_other_holders);
  // An open served from a pre-opened file continues the run the engine follows.
  if (handle != nullptr && !no_handle) {
    RecordOpenForPrefetch(file_info->GetParentId(), file_info->GetFileName(), prefetch_callback);
  }
  return handle;
}

std::unique_ptr<FileHandle> VolumeHandle::OpenFromOpenFile(
    const std::string& path, const std::string& user_name, uint32_t open_flags, bool no_handle,
    bool* found, PrefetchCallback prefetch_callback,
    const PagecacheStoreFunction& pagecache_store_cb) {
  if (found != nullptr) *found = false;
  if ((open_flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) != 0) return nullptr;
  file_id_t file_id(0);
  if (!path_table_->Find(path, &file_id)) return nullptr;
  return OpenFromOpenFile(file_id, user_name, open_flags, no_handle, found,
                          std::move(prefetch_callback), pagecache_store_cb,
                          /*ignore_other_holders=*/false);
}

bool VolumeHandle::MergeOpenFileSize(file_id_t file_id, bool skip_refresh,
                                     pbrpc::OSDWriteResponse* size_record, int64_t* mtime_ns) {
  std::shared_ptr<FileInfo> file_info = LookUpFileInfo(file_id, /*wait=*/true);
  if (file_info == nullptr) return false;
  file_info->GetClientFileSize(size_record, mtime_ns, skip_refresh);
  return true;
}

bool VolumeHandle::MergeOpenFileSize(const std::string& path, bool skip_refresh,
                                     pbrpc::OSDWriteResponse* size_record, int64_t* mtime_ns) {
  file_id_t file_id(0);
  if (!path_table_->Find(path, &file_id)) return false;
  return MergeOpenFileSize(file_id, skip_refresh, size_record, mtime_ns);
}

void VolumeHandle::ApplySetAttrToOpenFile(file_id_t file_id, int64_t mtime_ns) {
  std::shared_ptr<FileInfo> file_info = LookUpFileInfo(file_id, /*wait=*/false);
  if (file_info != nullptr) file_info->SetNewMtimeNs(mtime_ns);
}

void VolumeHandle::ApplySetAttrToOpenFile(const std::string& path, int64_t mtime_ns) {
  file_id_t file_id(0);
  if (path_table_->Find(path, &file_id)) ApplySetAttrToOpenFile(file_id, mtime_ns);
}

void VolumeHandle::ForgetAccessModes(file_id_t file_id) {
  std::shared_ptr<FileInfo> file_info = LookUpFileInfo(file_id, /*wait=*/false);
  if (file_info != nullptr) file_info->ForgetAccessModes();
}

// Hard links let one FileInfo be known under several paths while it keeps the link path it
// was opened with; so link paths change only where they still name the renamed path.
void VolumeHandle::RenamePath(const std::string& path, const std::string& new_path) {
  if (path == new_path) return;
  file_id_t source_id(0);
  if (path_table_->Find(path, &source_id)) {
    // Released after the stripes: the last reference would close the file, which takes them.
    std::shared_ptr<FileInfo> destination;
    std::shared_ptr<FileInfo> source;
    path_table_->CreateAndOrUpdate(
        new_path,
        [&](file_id_t* value, bool new_entry) {
          if (!new_entry && *value != source_id) {
            destination = LookUpFileInfo(*value, /*wait=*/false);
            if (destination != nullptr) destination->UpdateLinkPath(new_path, "");
          }
          source = LookUpFileInfo(source_id, /*wait=*/false);
          if (source != nullptr) source->UpdateLinkPath(path, new_path);
          *value = source_id;
        },
        source_id);
    // A concurrent open may have filed another file under the old path meanwhile.
    path_table_->UpdateAndMaybeErase(path, [&](file_id_t* value) { return *value == source_id; });
    return;
  }
  file_id_t destination_id(0);
  if (!path_table_->Erase(new_path, &destination_id)) return;
  std::shared_ptr<FileInfo> destination = LookUpFileInfo(destination_id, /*wait=*/false);
  if (destination != nullptr) destination->UpdateLinkPath(new_path, "");
}

void VolumeHandle::NotifyUnlink(const std::string& path) {
  if (!path.empty()) {
    file_id_t file_id(0);
    if (!path_table_->Erase(path, &file_id)) return;
    std::shared_ptr<FileInfo> file_info = LookUpFileInfo(file_id, /*wait=*/false);
    // Another hard link of the file may still be its link path.
    if (file_info != nullptr) file_info->UpdateLinkPath(path, "");
  }
  if (!options_->in_metadata_or_storage_service_) {
    OpenFileTableStatusPage::GetInstance()->RegisterDelete(volume_uuid_);
  }
}

void VolumeHandle::AddSnapshot(const std::string& global_file_id, const std::string& path,
                               const pbrpc::openResponse& overlay) {
  const std::string& new_global_file_id =
      overlay.file_storage_descriptor().access_capability().global_file_id();
  const file_id_t new_key = FileIdOf(new_global_file_id);
  const file_id_t old_key = FileIdOf(global_file_id);

  std::weak_ptr<FileInfo> file_info;
  const bool was_open = open_file_table_->Erase(old_key, &file_info);
  OpenFileTableStatusPage::GetInstance()->RegisterNewFileId(global_file_id, new_global_file_id);
  if (!was_open) {
    // An empty entry would stand for a file that never finishes closing.
    KLOG_ERROR << "Snapshot of file " << global_file_id << " that is not open here; overlay "
               << new_global_file_id << " not filed";
  } else if (!open_file_table_->Insert(new_key, file_info)) {
    KLOG_ERROR << "Overlay " << new_global_file_id << " of file " << global_file_id
               << " is already open here; both stay open";
  }
  if (!path.empty() && path != kLowlevelLinkPath) {
    path_table_->Update(path, [&](file_id_t* value) {
      if (*value == old_key) *value = new_key;
    });
  }
  InodeOperations* const inode_operations = StartedInodeOperations();
  if (inode_operations != nullptr) inode_operations->AbsorbNewSnapshot(old_key, overlay.stat());
}

int64_t VolumeHandle::GetOpenFileTableSize() const { return open_file_table_->size(); }

size_t VolumeHandle::GetOpenFileListSize() {
  MutexLock lock(&open_file_list_mutex_);
  return open_file_list_.size();
}

size_t VolumeHandle::GetStagedFileCount() {
  MutexLock lock(&staged_files_mutex_);
  return staged_files_.size();
}

bool VolumeHandle::IsStaged(const FileInfo* file_info) {
  // The table hashes and compares by address: a non-owning alias finds the entry.
  const std::shared_ptr<FileInfo> key(std::shared_ptr<FileInfo>(),
                                      const_cast<FileInfo*>(file_info));
  MutexLock lock(&staged_files_mutex_);
  return staged_files_.contains(key);
}

}  // namespace kelvane
