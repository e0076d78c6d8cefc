#include "file/stat_utils.h"

#include "base/kelvane_exception.h"

namespace kelvane {

void ApplyOSDWriteResponseToStat(const pbrpc::OSDWriteResponse& response, int64_t mtime_ns,
                                 const std::string& volume_uuid, pbrpc::Stat* stat) {
  if (!stat->has_posix_attrs() || !stat->has_system_attrs()) {
    throw KelvaneException("stat is missing attributes, volume_uuid: " + volume_uuid +
                           " stat: " + stat->ShortDebugString());
  }
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  if (response.has_size_in_bytes() && response.has_truncate_epoch()) {
    const int64_t stat_epoch = stat->system_attrs().truncate_epoch();
    const int64_t response_epoch = response.truncate_epoch();
    if (stat_epoch < response_epoch ||
        (stat_epoch == response_epoch && response.size_in_bytes() >= posix->size())) {
      posix->set_size(response.size_in_bytes());
      stat->mutable_system_attrs()->set_truncate_epoch(response_epoch);
      if (response.has_allocated_size_in_bytes()) {
        posix->set_allocated_bytes(response.allocated_size_in_bytes());
      }
    }
  }
  if (mtime_ns > 0) posix->set_mtime_s(mtime_ns / 1000000000);
}

}  // namespace kelvane
