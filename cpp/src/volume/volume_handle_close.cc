#include "volume/volume_handle.h"

#include <cstdlib>

#include "file/file_handle.h"
#include "file/file_info.h"

namespace kelvane {

void VolumeHandle::FileInfoDeleter::operator()(FileInfo*) const { std::abort(); }
void VolumeHandle::CloseFile(FileInfo*) { std::abort(); }
void VolumeHandle::DeleteFileOnClose(file_id_t, std::function<void()>) { std::abort(); }
void VolumeHandle::DeleteFileDataOnStorage(const pbrpc::FileStorageDescriptor&) { std::abort(); }

}  // namespace kelvane
