// Locks and ioctl of the inode adapter: fcntl byte-range locks on an open file and the
// immutable-flag requests on an inode.
#include <cstddef>
#include <cstdint>
#include <string>

#include "posix/ioctl_handler.h"
#include "posix/lock_request.h"
#include "posix/lowlevel_adapter.h"
#include "posix/operation_frame.h"
#include "volume/effective_volume_access_factory.h"

namespace kelvane {

// Passes byte-range lock commands to an open handle and ioctl requests to the volume that owns an
// inode. Locking already has its handle, so it runs once; ioctl must resolve the inode first, so
// it goes through RunWithRevalidation and may run a second time with a replacement number.
int LowlevelAdapter::lock(uint64_t inode, FileHandle* fh, int command, struct flock* lock,
                          uint64_t owner) {
  ScopedWatchedOperation operation(&watchdog_, kOpLock);
  const uint64_t internal = ToInternalInode(inode);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    LockGrantedFunction granted;
    // Without a registered listener the function stays empty. Otherwise it adds the inode to each
    // granted range, because RunLockCommand reports only start and length.
    if (lock_granted_) {
      granted = [this, internal](int64_t start, int64_t length) {
        lock_granted_(internal, start, length);
      };
    }
    return RunLockCommand(function, fh, command, lock, owner, granted);
  });
}

int LowlevelAdapter::ioctl(const std::string& volume, uint64_t inode, uint32_t request,
                           uint32_t /*flags*/, const void* in_buf, void* out_buf, size_t in_size,
                           size_t out_size) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpIoctl);
    const uint64_t internal = ToInternalInode(ino);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      EffectiveVolumeAccess access;
      // The multi-volume root is refused, as it has no volume to handle the request.
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      return HandleIoctl(access, request, in_buf, out_buf, in_size, out_size);
    });
  });
}

}  // namespace kelvane
