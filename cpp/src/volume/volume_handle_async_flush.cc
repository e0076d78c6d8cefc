#include "volume/volume_handle.h"

#include <cstdlib>

#include "file/file_handle.h"
#include "file/file_info.h"

namespace kelvane {

bool VolumeHandle::MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo>, std::shared_ptr<FileIO>) { std::abort(); }
void VolumeHandle::AsyncFlushFinished(int64_t, int64_t) { std::abort(); }
int64_t VolumeHandle::GetOldestAsyncFlushAgeMs() { std::abort(); }

}  // namespace kelvane
