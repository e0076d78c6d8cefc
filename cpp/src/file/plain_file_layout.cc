// Layouts: the effective settings of a segment, reconfiguration and segment keys.
#include "file/plain_file.h"

#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {

bool IsValidFileLayout(const pbrpc::Segment&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

bool IsValidFileLayout(const pbrpc::FileStorageDescriptor&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

const pbrpc::OnDiskFormat& GetEffectiveOnDiskFormat(const pbrpc::FileStorageDescriptor&, const pbrpc::Segment&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

const pbrpc::DistributionSchema& GetEffectiveDistribution(const pbrpc::FileStorageDescriptor&, const pbrpc::Segment&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

int32_t GetEffectiveReplicationFactor(const pbrpc::FileStorageDescriptor&, const pbrpc::FileLayout&, int) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::Reconfigure(const pbrpc::openResponse&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::Reconfigure(const pbrpc::FileLayout&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::ReconfigureSegment(const pbrpc::FileLayout&, int, bool, std::optional<pbrpc::DistributionSchema>*) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::MaybeReconfigure(const pbrpc::FileLayout&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

void PlainFile::ReconfigureAsync(const pbrpc::FileLayout&) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

}  // namespace kelvane
