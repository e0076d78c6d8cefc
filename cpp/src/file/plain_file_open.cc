// The open sequence: size check and repair at open, reopen, the archive rule.
#include "file/plain_file.h"

#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {

void PlainFile::OpenWithPrefetch(uint32_t, const pbrpc::openResponse&, bool, const std::shared_ptr<OpenFileInfo>&, bool, std::function<void()>) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::Reopen(uint32_t, const pbrpc::openResponse&, const FileSizeRecord&, const std::shared_ptr<OpenFileInfo>&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::Open(uint32_t, const pbrpc::openResponse&, bool, bool, const std::shared_ptr<OpenFileInfo>&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::ApplyArchiveRule(const pbrpc::openResponse&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::InitializeFileSize(uint32_t, const pbrpc::openResponse&, bool, bool) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::FindEofSegment(int64_t, int64_t, int64_t*, std::vector<bool>*) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

FileSizeRecord PlainFile::ComputeEndOfFileRecord() {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

}  // namespace kelvane
