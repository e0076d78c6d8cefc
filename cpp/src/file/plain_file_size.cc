// Allocated bytes, file-size records, flush, size validation and changed objects.
#include "file/plain_file.h"

#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {

void PlainFile::AbsorbSegmentAllocatedBytes(int64_t, const FileSizeRecord&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::MaybeUpdateFileSizeWithAllocatedBytes(FileSizeRecord*) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::Flush(bool) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

int64_t PlainFile::ValidateFileSize() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

int32_t PlainFile::GetChangedObjects(int64_t*, int64_t*, int32_t, uint8_t*, int32_t) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

int32_t PlainFile::GetNumberOfStripes() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::HandleNewFileSizeRecord(int64_t, const FileSizeRecord& record) {
  AbsorbFileSizeRecord(record);
}

}  // namespace kelvane
