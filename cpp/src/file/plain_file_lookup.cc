// Segment lookup and allocation, and the range of an implicit lock.
#include "file/plain_file.h"

#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {

Range PlainFile::GetLockRange(int64_t, int64_t) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

bool PlainFile::CheckIfFirstOrLastSegmentBlockPartiallyLocked(const Range&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

PlainFile::SegmentLookup PlainFile::GetAndFetchSegment(int64_t offset, bool, bool, bool) {
  ReaderLock layout_lock(&layout_lock_);
  return FindSegment(offset);
}

}  // namespace kelvane
