// The IO policy of a file's stored open state, read by its handles (fsync behaviour).
#include "file/file_info.h"

namespace kelvane {

pbrpc::IoPolicy FileInfo::GetEffectiveIoPolicy() const {
  MutexLock lock(&state_mutex_);
  if (!open_state_.has_value()) return pbrpc::IoPolicy();
  return open_state_->effective_io_policy();
}

}  // namespace kelvane
