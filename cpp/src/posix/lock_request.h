// The fcntl byte-range lock requests (F_GETLK, F_SETLK, F_SETLKW) that both POSIX adapters
// pass to an open file, in the one form both serve: ranges from the start of the file
// (l_whence SEEK_SET) with a length of -1 or more (0 and -1: to the end of the file).
// Stateless; runs on the caller's thread inside the caller's operation frame.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kelvane {

class FileHandle;

// "struct flock{l_type=1, l_whence=0, l_start=0, l_len=10, l_pid=0}".
std::string FlockToString(const struct flock& lock);

// Called after a lock was granted with the request's (l_start, l_len); no lock of ours held.
using LockGrantedFunction = std::function<void(int64_t, int64_t)>;

// Runs one lock command on `fh` for `owner`: 0, -EINVAL for an unknown command, a null
// handle or flock, l_whence other than SEEK_SET or l_len below -1 (an Error line with the
// flock; the handle is not called), -EIO for an unknown l_type. F_GETLK answers F_UNLCK when
// only `owner` holds the range, else the holder's type, range (-1 reported as 0) and local
// owner id as l_pid. `granted` (may be empty) follows a granted F_SETLK/F_SETLKW. Failures of
// the file handle (a refused lock among them) propagate for the caller's catch chain.
int RunLockCommand(const char* function, FileHandle* fh, int command, struct flock* lock,
                   uint64_t owner, const LockGrantedFunction& granted);

}  // namespace kelvane
