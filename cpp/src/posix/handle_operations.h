// Operations on open handles that both POSIX adapters run alike: each is one whole watched
// operation inside the catch chain, so the adapters' members only forward to them. Thread-safe
// as far as the handles are.
#pragma once

#include "posix/operation_watchdog.h"

namespace kelvane {

class DirectoryHandle;
class FileHandle;

// fsync (datasync: fdatasync) of an open file: 0 or a negative errno; a null handle is -22.
int SyncFileHandle(AdapterWatchdog* watchdog, FileHandle* fh, bool datasync);
// Deletes the directory handle and nulls *handle: 0; a null pointer or handle is -22.
int ReleaseDirectoryHandle(AdapterWatchdog* watchdog, DirectoryHandle** handle);

}  // namespace kelvane
