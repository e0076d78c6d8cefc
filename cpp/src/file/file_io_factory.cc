// Placeholder bodies; replaced by the implementation.
#include "file/file_io_factory.h"

#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kelvane {
std::unique_ptr<FileIO> CreateCloudFile(const FileIOCreationContext& context, const pbrpc::openResponse& open_response) { std::abort(); }

FileIOFactory::FileIOFactory(VolumeInterface* volume, FileInfo* file_info,
                             pbrpc::MRCService* mrc_service,
                             OsdClientFactory* osd_client_factory,
                             CredentialsHolder* credentials_holder,
                             FileSizeUpdater* file_size_updater,
                             AdvisoryLockManager* lock_manager,
                             DeleteFileLimiter* delete_file_limiter,
                             InvalidateEntryCallback invalidate_entry, bool no_data_access)
    : volume_(volume),
      file_info_(file_info),
      mrc_service_(mrc_service),
      osd_client_factory_(osd_client_factory),
      credentials_holder_(credentials_holder),
      file_size_updater_(file_size_updater),
      lock_manager_(lock_manager),
      delete_file_limiter_(delete_file_limiter),
      invalidate_entry_(std::move(invalidate_entry)),
      no_data_access_(no_data_access) {}
std::unique_ptr<FileIO> FileIOFactory::CreateFileIO(const pbrpc::openResponse& open_response, bool direct_io_requested, int32_t validation_mode, const PagecacheStoreFunction& pagecache_store_cb) { std::abort(); }
std::unique_ptr<FileIO> FileIOFactory::CreatePlainFileIO(const pbrpc::openResponse& open_response, bool direct_io_requested, int32_t validation_mode, const PagecacheStoreFunction& pagecache_store_cb) { std::abort(); }
FileIOCreationContext FileIOFactory::Context() const { std::abort(); }

}  // namespace kelvane
