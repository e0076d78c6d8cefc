// Whole-file operations over all segments: sync, size polls, erasure-coding refresh, the post-lock refresh, freeze, delete, catch-up, and the lost-lock policy.
#include "file/plain_file.h"

#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {

bool FileSizePollThrottle::ShouldPoll() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::Sync(bool) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::UpdateFileSizeFromStorage() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::UpdateEcState() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::OnLockAcquired() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::Freeze() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::DeleteData() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::CatchUpAll() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

FileSizePollThrottle::FileSizePollThrottle(int64_t open_time_ms) : open_time_ms_(open_time_ms) {}

void PlainFile::EnforceLostLockPolicy() {}

}  // namespace kelvane
