#include "volume/volume_handle.h"

#include <cstdlib>

#include "file/file_handle.h"
#include "file/file_info.h"

namespace kelvane {

std::shared_ptr<FileInfoInterface> VolumeHandle::GetFileInfoOrCreate(const std::string&, file_id_t, const std::string*, bool, const std::string&, bool, PrefetchCallback, bool, bool, bool, InvalidateEntryCallback) { std::abort(); }
std::shared_ptr<FileInfo> VolumeHandle::MaybeGetFileInfo(file_id_t, bool) { std::abort(); }
std::shared_ptr<FileInfo> VolumeHandle::MaybeGetFileInfo(const std::string&, bool) { std::abort(); }
std::unique_ptr<FileHandle> VolumeHandle::OpenFromOpenFile(file_id_t, const std::string&, uint32_t, bool, bool*, PrefetchCallback, bool) { std::abort(); }
std::unique_ptr<FileHandle> VolumeHandle::OpenFromOpenFile(const std::string&, const std::string&, uint32_t, bool, bool*, PrefetchCallback) { std::abort(); }
bool VolumeHandle::MergeOpenFileSize(file_id_t, bool, pbrpc::OSDWriteResponse*, int64_t*) { std::abort(); }
bool VolumeHandle::MergeOpenFileSize(const std::string&, bool, pbrpc::OSDWriteResponse*, int64_t*) { std::abort(); }
void VolumeHandle::ApplySetAttrToOpenFile(file_id_t, int64_t) { std::abort(); }
void VolumeHandle::ApplySetAttrToOpenFile(const std::string&, int64_t) { std::abort(); }
void VolumeHandle::ForgetAccessModes(file_id_t) { std::abort(); }
void VolumeHandle::RenamePath(const std::string&, const std::string&) { std::abort(); }
void VolumeHandle::NotifyUnlink(const std::string&) { std::abort(); }
void VolumeHandle::AddSnapshot(const std::string&, const std::string&, const pbrpc::openResponse&) { std::abort(); }
int64_t VolumeHandle::GetOpenFileTableSize() const { std::abort(); }
size_t VolumeHandle::GetOpenFileListSize() { std::abort(); }
size_t VolumeHandle::GetStagedFileCount() { std::abort(); }
bool VolumeHandle::IsStaged(const FileInfo*) { std::abort(); }

}  // namespace kelvane
