/*
 * Runs the sync and directory-release operations on open handles. Each opens its watchdog scope
 * before entering the catch chain, so the watch also covers turning a failure into the returned
 * errno. The null checks sit inside the chain because their exceptions would otherwise reach the
 * caller.
 */
#include "posix/handle_operations.h"

#include "file/file_handle.h"
#include "posix/directory_handle.h"
#include "posix/operation_frame.h"

namespace kelvane {

int SyncFileHandle(AdapterWatchdog* watchdog, FileHandle* fh, bool datasync) {
  ScopedWatchedOperation operation(watchdog, datasync ? kOpFdatasync : kOpFsync);
  const char* const function = "fsync";
  return RunInCatchChain(function, [&]() -> int {
    if (fh == nullptr) {
      ThrowInvalidArgument(function,
                           "Crashing since fsync() was called on a file which was not opened.");
    }
    fh->Fsync(datasync);
    return 0;
  });
}

int ReleaseDirectoryHandle(AdapterWatchdog* watchdog, DirectoryHandle** handle) {
  ScopedWatchedOperation operation(watchdog, kOpReleasedir);
  const char* const function = "releasedir";
  return RunInCatchChain(function, [&]() -> int {
    if (handle == nullptr || *handle == nullptr) {
      ThrowInvalidArgument(function, "dir_handle != nullptr && *dir_handle != nullptr");
    }
    // Nulling the caller's pointer after the delete makes a second release fail with -22 instead
    // of deleting twice.
    delete *handle;
    *handle = nullptr;
    return 0;
  });
}

}  // namespace kelvane
