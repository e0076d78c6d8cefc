// The freeze retry of the snapshotted file's reads, writes, syncs and flushes; included by
// the snapshotted file's sources only.
#pragma once

#include <cstdint>

#include "base/kelvane_exception.h"
#include "file/snapshotted_file.h"
#include "pbrpc/RPC.pb.h"

namespace kelvane {

// True for the errors that say the file was frozen under us (a snapshot was taken): the call
// has to move to the file's new overlay.
inline bool IsFreezeError(const ErrorResponseException& e) {
  return e.error_type() == pbrpc::FILE_IS_FROZEN || e.error_type() == pbrpc::FILE_IS_NOT_FROZEN;
}

// No bound on the attempts: every freeze error makes a new overlay (or finds one another
// caller made), and the service answers the new overlay's calls without that error.
template <typename Operation>
auto SnapshottedFile::RunWithFreezeRetry(Operation&& operation) -> decltype(operation()) {
  for (;;) {
    int32_t generation_seen = 0;
    try {
      ReaderLock lock(&file_io_mutex_);
      generation_seen = overlay_generation_;
      return operation();
    } catch (const ErrorResponseException& e) {
      if (!IsFreezeError(e)) throw;
    }
    // The shared lock is gone: the switch takes it exclusively.
    ReopenAfterFreeze(generation_seen);
  }
}

}  // namespace kelvane
