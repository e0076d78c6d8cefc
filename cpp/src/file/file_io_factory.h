// `FileIOFactory`: makes the FileIO objects of one file. Every FileIO it hands out is a
// SnapshottedFile wrapping the file's own FileIO: a CloudFile when the open response names
// an external location, a PlainFile otherwise. Holds only pointers to the file's
// collaborators (owned by the FileInfo and the volume). Thread-safe (no state of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/strong_type.h"
#include "file/file_io.h"
#include "file/plain_file.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace kelvane {

class AdvisoryLockManager;
class CredentialsHolder;
class DeleteFileLimiter;
class FileInfo;
class FileSizeUpdater;
class OsdClientFactory;
class VolumeInterface;

// A file at an external location for `open_response`, which must name one with its URL,
// type and id and carry a storage descriptor with a capability (PosixErrorException EIO
// otherwise: the answer comes from the metadata service).
std::unique_ptr<FileIO> CreateCloudFile(const FileIOCreationContext& context,
                                        const pbrpc::openResponse& open_response);

class FileIOFactory {
 public:
  // Called once per hard link of a newly adopted overlay: (parent id, name).
  using InvalidateEntryCallback = std::function<void(file_id_t, const std::string&)>;

  FileIOFactory(VolumeInterface* volume, FileInfo* file_info, pbrpc::MRCService* mrc_service,
                OsdClientFactory* osd_client_factory, CredentialsHolder* credentials_holder,
                FileSizeUpdater* file_size_updater, AdvisoryLockManager* lock_manager,
                DeleteFileLimiter* delete_file_limiter, InvalidateEntryCallback invalidate_entry,
                bool no_data_access);

  // A SnapshottedFile over a CloudFile (external location) or a PlainFile with
  // `open_response` applied. Failures pass on; nothing is left behind. `shared_response`,
  // when set, holds `open_response` and keeps it unchanged: the file may keep parts of it
  // instead of copies.
  std::unique_ptr<FileIO> CreateFileIO(
      const pbrpc::openResponse& open_response, bool direct_io_requested, int32_t validation_mode,
      const PagecacheStoreFunction& pagecache_store_cb,
      const std::shared_ptr<const pbrpc::openResponse>& shared_response = nullptr);
  // The bare PlainFile of a new overlay (not wrapped), `open_response` applied.
  std::unique_ptr<FileIO> CreatePlainFileIO(
      const pbrpc::openResponse& open_response, bool direct_io_requested, int32_t validation_mode,
      const PagecacheStoreFunction& pagecache_store_cb,
      const std::shared_ptr<const pbrpc::openResponse>& shared_response = nullptr);

 private:
  FileIOCreationContext Context() const;

  VolumeInterface* const volume_;
  FileInfo* const file_info_;
  pbrpc::MRCService* const mrc_service_;
  OsdClientFactory* const osd_client_factory_;
  CredentialsHolder* const credentials_holder_;
  FileSizeUpdater* const file_size_updater_;
  AdvisoryLockManager* const lock_manager_;
  DeleteFileLimiter* const delete_file_limiter_;
  const InvalidateEntryCallback invalidate_entry_;
  const bool no_data_access_;
};

}  // namespace kelvane
