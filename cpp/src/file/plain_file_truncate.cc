// Truncation on storage and the authoritative size from the metadata service.
#include "file/plain_file.h"

#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {

void PlainFile::Truncate(int64_t, int64_t) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::GetFileSizeAndTruncateEpoch(pbrpc::OSDWriteResponse*) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

}  // namespace kelvane
