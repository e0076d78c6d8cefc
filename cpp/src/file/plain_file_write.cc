// Writes and the write-pattern gauges.
#include "file/plain_file.h"

#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {

int64_t PlainFile::Write(const char*, const Range&, bool, bool, const FileIoCallback&, bool, bool, const std::optional<int64_t>&, uint64_t) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::UpdateWritePatternGauges() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

}  // namespace kelvane
