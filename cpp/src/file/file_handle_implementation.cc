// Placeholder bodies; replaced by the implementation.
#include "file/file_handle_implementation.h"

#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kelvane {

FileHandleImplementation::FileHandleImplementation(
    uint32_t flags, std::shared_ptr<FileInfo> file_info, std::shared_ptr<FileIO> file_io,
    AdvisoryLockManager* lock_manager, const std::shared_ptr<OpenFileInfo>& open_file_info)
    : flags_(flags), lock_manager_(lock_manager), open_file_info_(open_file_info) {
  std::abort();
}
FileHandleImplementation::~FileHandleImplementation() { std::abort(); }
int32_t FileHandleImplementation::Read(ReadResultView* view, const Range& range, const FileIoCallback& callback, BlockMarkerView* block_marker) { std::abort(); }
int64_t FileHandleImplementation::Write(const char* data, const Range& range, bool sync, bool pass_through, const FileIoCallback& callback) { std::abort(); }
void FileHandleImplementation::Merge(const Range& range, int64_t expected_truncate_epoch) { std::abort(); }
void FileHandleImplementation::Fsync(bool datasync) { std::abort(); }
void FileHandleImplementation::Flush() { std::abort(); }
void FileHandleImplementation::Truncate(int64_t length, bool clear_special_capabilities) { std::abort(); }
void FileHandleImplementation::Fallocate(bool zero_range, int64_t offset, int64_t length, const FileIoCallback& callback) { std::abort(); }
std::unique_ptr<osd::Lock> FileHandleImplementation::SetLock(uint64_t owner, int64_t offset, int64_t length, bool exclusive, bool wait) { std::abort(); }
osd::Lock FileHandleImplementation::TestLock(uint64_t owner, int64_t offset, int64_t length, bool exclusive) { std::abort(); }
void FileHandleImplementation::ReleaseLock(uint64_t owner, int64_t offset, int64_t length, bool exclusive) { std::abort(); }
std::unique_ptr<osd::Lock> FileHandleImplementation::SetShareModeLock(uint64_t owner, bool not_exclusive, bool shared_access, bool allow_deletion, bool request_write) { std::abort(); }
std::unique_ptr<osd::Lock> FileHandleImplementation::CheckShareModeLock(uint64_t owner) { std::abort(); }
void FileHandleImplementation::ReleaseLocksOfOwner(uint64_t owner) { std::abort(); }
void FileHandleImplementation::Release(std::string* path) { std::abort(); }
void FileHandleImplementation::Close() { std::abort(); }
std::unique_ptr<FileHandle> FileHandleImplementation::Duplicate() { std::abort(); }
std::string FileHandleImplementation::GetVolumeUuid() { std::abort(); }
file_id_t FileHandleImplementation::GetFileId() { std::abort(); }
std::string FileHandleImplementation::GetGlobalFileId() { std::abort(); }
pbrpc::OSDWriteResponse FileHandleImplementation::GetFileSizeAsWriteResponse() { std::abort(); }
bool FileHandleImplementation::GetClientXattr(const std::string& name, std::string* value) { std::abort(); }
int32_t FileHandleImplementation::GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t versions_length, uint8_t* bitmap, int32_t bitmap_length) { std::abort(); }
int64_t FileHandleImplementation::GetObjectSize() { std::abort(); }
int32_t FileHandleImplementation::GetNumberOfStorageFiles() { std::abort(); }
int64_t FileHandleImplementation::GetNumberOfAllocatedBytes() { std::abort(); }
int64_t FileHandleImplementation::MaybePushFileSizeToMetadata() { std::abort(); }
void FileHandleImplementation::CatchUp(int64_t offset, std::vector<int32_t>* report) { std::abort(); }
void FileHandleImplementation::GetRebuildState(int64_t segment_start_offset, google::protobuf::Message* state) { std::abort(); }
void FileHandleImplementation::RebuildObject(int64_t offset, int64_t first, int64_t second) { std::abort(); }
void FileHandleImplementation::RebuildStripes(int64_t offset, int64_t stripes) { std::abort(); }
int64_t FileHandleImplementation::ConvertEcEncryption(int64_t offset) { std::abort(); }
void FileHandleImplementation::CheckConsistencyAndRepair(int64_t segment_start_offset) { std::abort(); }
bool FileHandleImplementation::IsWritable() const { std::abort(); }
bool FileHandleImplementation::IsReadable() const { std::abort(); }
void FileHandleImplementation::CheckWritable(const char* message) const { std::abort(); }

}  // namespace kelvane
