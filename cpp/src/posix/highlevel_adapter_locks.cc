// Locks and ioctl of the path adapter: fcntl byte-range locks on an open file and the
// immutable-flag requests on a file named by its path.
#include <cstddef>
#include <cstdint>

#include "posix/highlevel_adapter.h"
#include "posix/ioctl_handler.h"
#include "posix/lock_request.h"
#include "posix/operation_frame.h"
#include "volume/effective_volume_access_factory.h"

namespace kelvane {

int HighlevelAdapter::lock(const char* /*path*/, FileHandle* fh, uint64_t owner, int command,
                           struct flock* lock) {
  ScopedWatchedOperation operation(&watchdog_, kOpLock);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    return RunLockCommand(function, fh, command, lock, owner, /*granted=*/{});
  });
}

int HighlevelAdapter::ioctl(const char* path, uint32_t request, void* data) {
  ScopedWatchedOperation operation(&watchdog_, kOpIoctl);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/true,
                                                 /*force_volume_open=*/false);
    RequireOpenVolume(function, access, effective_path);
    // The kernel's encoding of the argument's size.
    const size_t size = (request >> 16) & 0x3fff;
    return HandleIoctl(access, request, data, data, size, size);
  });
}

}  // namespace kelvane
