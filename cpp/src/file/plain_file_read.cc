// Reads, prefetches and the discard of dirty data.
#include "file/plain_file.h"

#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {

int32_t PlainFile::Read(ReadResultView*, const Range&, bool, const FileIoCallback&, uint64_t, BlockMarkerView*) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

int64_t PlainFile::StartPrefetchObject(const Range&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::StartPrefetch(PrefetchOperation::Range) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::PreopenPrefetch(std::function<void()>) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

int64_t PlainFile::ReadDirtyAndDiscard(const Range&, ReadResultView*, BlockMarker*) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

}  // namespace kelvane
