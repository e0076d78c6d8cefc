// Erasure-coding maintenance of one segment.
#include "file/plain_file.h"

#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {

void PlainFile::CatchUp(int64_t, std::vector<int32_t>*) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::GetRebuildState(int64_t, google::protobuf::Message*) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::RebuildObject(int64_t, int64_t, int64_t) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::RebuildStripes(int64_t, int64_t) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

int64_t PlainFile::ConvertEcEncryption(int64_t) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::CheckConsistencyAndRepair(int64_t) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

}  // namespace kelvane
