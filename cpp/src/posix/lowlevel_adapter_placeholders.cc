// Placeholders of the inode adapter's operations until each topic's file defines them.
// Every group is removed whole by the change that builds its topic.
#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "posix/lowlevel_adapter.h"
#include "volume/client_implementation.h"
#include "rpc/rpc_channel_factory.h"

namespace kelvane {

// ==== Lifecycle and volumes (lowlevel_adapter.cc) ====

void LowlevelAdapter::start() { std::abort(); }
void LowlevelAdapter::stop() { std::abort(); }
void LowlevelAdapter::MountVolume() { std::abort(); }
int LowlevelAdapter::lookup_path(const std::string& path, struct stat* stbuf, std::string* volume) { std::abort(); }
void LowlevelAdapter::GetVolumeByNameOrUuid(const std::string& name_or_uuid, bool refresh,
                             bool open_if_required, EffectiveVolumeAccess* out) { std::abort(); }
void LowlevelAdapter::GetVolumeByInode(const std::string& volume, uint64_t internal_inode,
                        bool allow_multi_volume_root, bool open_if_required,
                        EffectiveVolumeAccess* out) { std::abort(); }
std::string LowlevelAdapter::GetEffectiveTenant() { std::abort(); }
void LowlevelAdapter::SetClient(std::shared_ptr<ClientImplementation> client) { std::abort(); }
void LowlevelAdapter::SetInvalidateInodeCallback(InvalidateInodeCallback callback) { std::abort(); }
void LowlevelAdapter::SetLockGrantedCallback(LockGrantedCallback callback) { std::abort(); }
void LowlevelAdapter::SetInvalidateEntryCallback(InvalidateEntryCallback callback) { std::abort(); }
bool LowlevelAdapter::RegisterAsService(const std::string& address, int port) { std::abort(); }
std::string LowlevelAdapter::GetVolumeTenant(const std::string& volume) { std::abort(); }
CredentialsCache* LowlevelAdapter::GetCredentialsCache(const EffectiveVolumeAccess& access) { std::abort(); }
void LowlevelAdapter::ReportPlatformBug(const std::string& text) { std::abort(); }

// ==== end of Lifecycle and volumes (lowlevel_adapter.cc) ====

// ==== Lookup, lookup counts and revalidation (lowlevel_adapter_lookup.cc) ====

void LowlevelAdapter::increment_lookup_count(const std::string& volume, uint64_t inode, uint64_t count) { std::abort(); }
uint64_t LowlevelAdapter::decrement_lookup_count(const std::string& volume, uint64_t inode, uint64_t count) { std::abort(); }
int LowlevelAdapter::forget_multi(const std::vector<ForgetEntry>& entries) { std::abort(); }
uint64_t LowlevelAdapter::GetLookupCount(const std::string& volume, uint64_t inode) { std::abort(); }
int LowlevelAdapter::lookup(const std::string& volume, uint64_t parent, const char* name, struct stat* stbuf,
             std::string* volume_out, int* attribute_timeout, int* entry_timeout) { std::abort(); }
void LowlevelAdapter::ConvertAfterLookup(const std::string& volume, uint64_t parent_internal, const char* name,
                          const EffectiveVolumeAccess& parent_access,
                          const std::string* volume_out, const pbrpc::Stat& stat,
                          struct stat* stbuf, int* timeout) { std::abort(); }
int LowlevelAdapter::RunWithRevalidation(const std::string& volume, uint64_t inode, const InodeBody& body) { std::abort(); }
uint64_t LowlevelAdapter::RevalidateId(const std::string& volume, uint64_t inode) { std::abort(); }

// ==== end of Lookup, lookup counts and revalidation (lowlevel_adapter_lookup.cc) ====

// ==== Files (lowlevel_adapter_files.cc) ====

int LowlevelAdapter::open(const std::string& volume, uint64_t inode, int flags, FileHandle** fh,
           struct stat* stbuf, int* attribute_timeout, int32_t* page_cache_mode,
           const OpenDataCallback& data_callback, const pbrpc::IoPolicy* io_policy, bool a,
           bool b, bool c) { std::abort(); }
int LowlevelAdapter::create(const std::string& volume, uint64_t parent, const char* name, uint32_t mode,
             int flags, FileHandle** fh, struct stat* stbuf, int* attribute_timeout,
             int* entry_timeout, int32_t* page_cache_mode) { std::abort(); }
int LowlevelAdapter::read(ReadResultView* result, uint64_t size, int64_t offset, FileHandle* fh) { std::abort(); }
int64_t LowlevelAdapter::write(const char* buf, uint64_t size, int64_t offset, FileHandle* fh, bool sync,
                bool flag, const FileIoCallback& callback) { std::abort(); }
int LowlevelAdapter::flush(FileHandle* fh, uint64_t lock_owner) { std::abort(); }
int LowlevelAdapter::fsync(FileHandle* fh, bool datasync) { std::abort(); }
int LowlevelAdapter::release(FileHandle** fh) { std::abort(); }
int LowlevelAdapter::release(FileHandle** fh, uint64_t lock_owner) { std::abort(); }
int LowlevelAdapter::ftruncate(const std::string& volume, uint64_t inode, bool clear, struct stat* stbuf,
                FileHandle* fh, int* attribute_timeout) { std::abort(); }
int LowlevelAdapter::fallocate(FileHandle* fh, bool zero_range, int64_t offset, int64_t length) { std::abort(); }
void LowlevelAdapter::ForwardEntryInvalidation(const std::string& volume, uint64_t bound_internal_inode,
                                uint64_t directory_file_id, const std::string& name) { std::abort(); }
void LowlevelAdapter::ConvertEntryStat(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                        const std::string& volume, uint64_t parent_internal, struct stat* stbuf,
                        int* attribute_timeout) { std::abort(); }

// ==== end of Files (lowlevel_adapter_files.cc) ====

// ==== Attributes (lowlevel_adapter_attributes.cc) ====

int LowlevelAdapter::getattr(const std::string& volume, uint64_t inode, struct stat* stbuf, int* timeout,
              bool* volume_attributes) { std::abort(); }
int LowlevelAdapter::setattr(const std::string& volume, uint64_t inode, struct stat* attributes, int to_set,
              bool clear, FileHandle* fh, int* timeout) { std::abort(); }
int LowlevelAdapter::truncate(const std::string& volume, uint64_t inode, bool clear, struct stat* attributes,
               int* timeout) { std::abort(); }
int LowlevelAdapter::access(const std::string& volume, uint64_t inode, int mask) { std::abort(); }
int LowlevelAdapter::statfs(const std::string& volume, uint64_t inode, struct statvfs* out) { std::abort(); }

// ==== end of Attributes (lowlevel_adapter_attributes.cc) ====

// ==== Entries (lowlevel_adapter_entries.cc) ====

int LowlevelAdapter::mknod(const std::string& volume, uint64_t parent, const char* name, uint32_t mode,
            uint64_t rdev, struct stat* stbuf, int* attribute_timeout, int* entry_timeout) { std::abort(); }
int LowlevelAdapter::mkdir(const std::string& volume, uint64_t parent, const char* name, uint32_t mode,
            struct stat* stbuf, int* attribute_timeout, int* entry_timeout) { std::abort(); }
int LowlevelAdapter::symlink(const char* target, const std::string& volume, uint64_t parent, const char* name,
              struct stat* stbuf, int* attribute_timeout, int* entry_timeout) { std::abort(); }
int LowlevelAdapter::link(const std::string& volume, uint64_t inode, uint64_t new_parent, const char* new_name,
           struct stat* stbuf, int* attribute_timeout, int* entry_timeout) { std::abort(); }
int LowlevelAdapter::unlink(const std::string& volume, uint64_t parent, const char* name) { std::abort(); }
int LowlevelAdapter::rmdir(const std::string& volume, uint64_t parent, const char* name) { std::abort(); }
int LowlevelAdapter::rename(const std::string& volume, uint64_t parent, const char* name, uint64_t new_parent,
             const char* new_name) { std::abort(); }
int LowlevelAdapter::readlink(const std::string& volume, uint64_t inode, char** out) { std::abort(); }

// ==== end of Entries (lowlevel_adapter_entries.cc) ====

// ==== Directories (lowlevel_adapter_directories.cc) ====

int LowlevelAdapter::opendir(const std::string& volume, uint64_t inode, DirectoryHandle** handle) { std::abort(); }
int LowlevelAdapter::readdir(const std::string& volume, uint64_t inode, int64_t offset,
              const DirectoryHandle::FillHelper& filler, DirectoryHandle* handle,
              bool* readdir_completed) { std::abort(); }
int LowlevelAdapter::releasedir(DirectoryHandle** handle) { std::abort(); }
void LowlevelAdapter::ReadDirMultiVolumeRoot(const std::string& volume, std::vector<pbrpc::DirectoryEntry>* entries,
                              int64_t* validity_ms,
                              std::map<std::string, std::string>* multi_volume_root_uuids) { std::abort(); }
void LowlevelAdapter::PopulateMultiVolumeList(const std::string& volume, const dir::VolumeNameMapping& item,
                               std::vector<pbrpc::DirectoryEntry>* entries,
                               std::map<std::string, std::string>* multi_volume_root_uuids) { std::abort(); }

// ==== end of Directories (lowlevel_adapter_directories.cc) ====

}  // namespace kelvane
