// Placeholder bodies; replaced by the implementation.
#include "file/file_info.h"

#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kelvane {

FileInfo::FileInfo(VolumeInterface* volume, pbrpc::MRCService* mrc_service,
                   OsdClientFactory* osd_client_factory, DeleteFileLimiter* delete_file_limiter,
                   const std::string& global_file_id, const std::string& file_name,
                   file_id_t parent_id, const std::string& client_uuid,
                   const std::string& link_path,
                   CredentialsHolder::TriggerRenewalCallback capability_renewal,
                   std::shared_ptr<OpenFileInfo> open_file_info, CachedSizeCallback cached_size_cb,
                   bool no_data_access, bool no_atime_update,
                   FileIOFactory::InvalidateEntryCallback invalidate_entry)
    : lock_manager_(client_uuid, global_file_id),
      volume_(volume),
      mrc_service_(mrc_service),
      osd_client_factory_(osd_client_factory),
      delete_file_limiter_(delete_file_limiter),
      credentials_(std::move(capability_renewal)),
      no_data_access_(no_data_access),
      no_atime_update_(no_atime_update),
      file_io_factory_(volume, this, mrc_service, osd_client_factory, &credentials_, nullptr,
                       &lock_manager_, delete_file_limiter, std::move(invalidate_entry),
                       no_data_access) {
  std::abort();
}
FileInfo::~FileInfo() { std::abort(); }
std::unique_ptr<FileHandle> FileInfo::CreateFileHandle(const pbrpc::openResponse& open_response, uint32_t open_flags, bool direct_io_requested, int32_t validation_mode, const pbrpc::UserCredentials& credentials, bool may_retry_open, bool preopen, std::function<void()> preopen_callback, const PagecacheStoreFunction& pagecache_store_cb) { std::abort(); }
std::unique_ptr<FileHandle> FileInfo::MaybeCreateFileHandleFromOpenState( const std::string& user_name, uint32_t open_flags, bool no_handle, const PagecacheStoreFunction& pagecache_store_cb, bool ignore_other_holders) { std::abort(); }
std::unique_ptr<FileHandle> FileInfo::DuplicateFileHandle(const FileHandleImplementation& handle) { std::abort(); }
std::unique_ptr<FileHandle> FileInfo::CreateFileHandle( const pbrpc::openResponse& response, uint32_t open_flags, bool direct_io_requested, int32_t validation_mode, const pbrpc::UserCredentials& credentials, bool may_retry_open, bool preopen, std::function<void()> preopen_callback) { std::abort(); }
std::unique_ptr<FileHandle> FileInfo::MaybeCreateFileHandleFromOpenState( const std::string& user_name, uint32_t open_flags, bool no_handle, bool ignore_other_holders) { std::abort(); }
void FileInfo::SetPath(const std::string& path) { std::abort(); }
std::shared_ptr<FileIO> FileInfo::GetFileIO() { std::abort(); }
std::shared_ptr<FileIO> FileInfo::LockFileIO() { std::abort(); }
void FileInfo::Reconfigure(const pbrpc::openResponse& open_response) { std::abort(); }
int64_t FileInfo::GetFileSize() { std::abort(); }
void FileInfo::GetClientFileSize(pbrpc::OSDWriteResponse* size, int64_t* mtime_ns, bool skip_refresh) { std::abort(); }
std::string FileInfo::GetGlobalFileId() const { std::abort(); }
file_id_t FileInfo::GetFileId() const { std::abort(); }
std::string FileInfo::GetVolumeUuid() const { std::abort(); }
pbrpc::FileAccessCapability FileInfo::GetFileAccessCapability() { std::abort(); }
std::pair<pbrpc::UserCredentials, int64_t> FileInfo::GetLastSuccessfulOpenParameters() { std::abort(); }
void FileInfo::ForgetAccessModes() { std::abort(); }
std::string FileInfo::AccessModeKey(const pbrpc::UserCredentials& credentials) { std::abort(); }
std::shared_ptr<FileIO> FileInfo::OwnFileIO(std::unique_ptr<FileIO> file_io) { std::abort(); }
void FileInfo::ReleaseFileIO(FileIO* file_io) { std::abort(); }
std::shared_ptr<FileIO> FileInfo::WaitForFileIO(MutexLock* lock) { std::abort(); }
void FileInfo::RecordOpenCredentials(const pbrpc::UserCredentials& credentials, const pbrpc::openResponse& open_response) { std::abort(); }
void FileInfo::AcquireImplicitLockOnOpen(const pbrpc::openResponse& open_response) { std::abort(); }
void FileInfo::ConfigureLockManager(FileIO* file_io, const pbrpc::IoPolicy& io_policy) { std::abort(); }
void FileInfo::StoreIoPolicySettings(const pbrpc::IoPolicy& io_policy) { std::abort(); }

}  // namespace kelvane
