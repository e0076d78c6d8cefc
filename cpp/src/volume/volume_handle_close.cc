// Closing the files of a volume: the last reference's deleter closes the file, erases its table
// entries and wakes openers waiting for it; delete on close defers an unlinked file's deletion
// to its last close; a file's data is deleted on storage without an open file.
#include "volume/volume_handle.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "file/file_info.h"
#include "file/file_io.h"
#include "file/file_io_factory.h"
#include "file/plain_file.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "util/logging.h"
#include "util/open_file_info.h"
#include "volume/inode_operations.h"

namespace kelvane {

void VolumeHandle::FileInfoDeleter::operator()(FileInfo* file_info) const {
  if (file_info == nullptr) return;
  if (std::shared_ptr<VolumeHandle> live = weak_volume.lock()) {
    live->CloseFile(file_info);
    return;
  }
  // The volume's tables went with the volume; only the file itself is left to close.
  file_info->CloseFileInfo();
  delete file_info;
}

void VolumeHandle::CloseFile(FileInfo* file_info) {
  TouchLastUse();
  file_info->CloseFileInfo();
  if (std::shared_ptr<OpenFileInfo> open_file_info = file_info->GetOpenFileInfo()) {
    open_file_info->OnClose();
  }

  std::optional<file_id_t> file_id;
  try {
    file_id = file_info->GetFileId();
  } catch (const std::exception& error) {
    // The id came from a service answer; without a key there is no entry to erase.
    KLOG_ERROR << "Closing a file whose id cannot be read, its table entries stay: "
               << error.what();
  }
  if (file_id.has_value()) {
    InodeOperations* const inode_operations = StartedInodeOperations();
    if (inode_operations != nullptr) inode_operations->MarkFileClosed(*file_id);

    // Only an expired entry is this file's: a live one belongs to another FileInfo filed
    // under the same id (an overlay id that was open here already) and must stay.
    bool erased = false;
    const auto erase_closing_entry = [&] {
      open_file_table_->UpdateAndMaybeErase(*file_id, [&](std::weak_ptr<FileInfo>* entry) {
        erased = entry->expired();
        return erased;
      });
    };
    bool erased_under_path = false;
    const std::string link_path = file_info->GetLinkPath();
    if (!link_path.empty()) {
      path_table_->UpdateAndMaybeErase(link_path, [&](file_id_t* mapped_id) {
        if (*mapped_id == *file_id) {
          erase_closing_entry();
          erased_under_path = true;
          return true;
        }
        KLOG_INFO << link_path << " mapped to " << mapped_id->get() << " but file "
                  << file_id->get() << " was removed. file " << file_info->GetGlobalFileId();
        return false;
      });
    }
    if (!erased_under_path) erase_closing_entry();
    if (erased) {
      MutexLock lock(&close_mutex_);
      close_condition_.NotifyAll();
    }
  }
  delete file_info;
}

void VolumeHandle::DeleteFileOnClose(file_id_t file_id, std::function<void()> deleter) {
  KCHECK(deleter);
  std::shared_ptr<FileInfo> file_info = MaybeGetFileInfo(file_id, false);
  if (file_info == nullptr) {
    deleter();
    return;
  }
  file_info->SetOnCloseCallback(std::move(deleter));
  {
    MutexLock lock(&staged_files_mutex_);
    staged_files_.erase(file_info);
  }
  // When nothing else holds the file, this closes it here and the deleter runs.
  file_info.reset();
  TouchLastUse();
}

void VolumeHandle::DeleteFileDataOnStorage(const pbrpc::FileStorageDescriptor& descriptor) {
  pbrpc::openResponse response;
  *response.mutable_file_storage_descriptor() = descriptor;
  // Lives only for this call, so nothing would take up a renewal's answer; ending the
  // renewal at once keeps the holder from waiting for it.
  CredentialsHolder* holder_of_callback = nullptr;
  CredentialsHolder holder([&holder_of_callback](const pbrpc::FileAccessCapability& capability) {
    KLOG_WARNING << "Renewal of a transient file's capability skipped: "
                 << capability.global_file_id();
    holder_of_callback->RenewalFinished();
  });
  holder_of_callback = &holder;
  holder.UpdateFromOpenResponse(response);
  OsdClientFactory osd_client_factory(channel_factory_);
  FileIOFactory factory(this, /*file_info=*/nullptr, mrc_service_.get(), &osd_client_factory,
                        &holder, /*file_size_updater=*/nullptr, /*lock_manager=*/nullptr,
                        &delete_limiter_, FileIOFactory::InvalidateEntryCallback(),
                        /*no_data_access=*/false);
  std::unique_ptr<FileIO> file_io =
      factory.CreateFileIO(response, /*direct_io_requested=*/false, kNoSizeCheckOnOpen,
                           PagecacheStoreFunction());
  file_io->DeleteData();
}

}  // namespace kelvane
