/*
 * Serves fcntl lock commands on an open file. RunLockCommand checks its arguments and the range,
 * then either lets AnswerGetLock rewrite the caller's flock with the conflicting holder, or sets
 * or releases a lock according to l_type. Bad pointers and commands are thrown, while a refused
 * range or lock type is logged and returned as a negative errno.
 */
#include "posix/lock_request.h"

#include <cerrno>
#include <cstdio>

#include "data/STORAGESERVICE.pb.h"
#include "file/advisory_lock_manager.h"
#include "file/file_handle.h"
#include "posix/operation_frame.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// The file layer's ranges start at an offset and run a length (-1: to the end); whence
// SEEK_CUR and SEEK_END need a position and a size we do not know here.
int CheckLockRange(FileHandle* fh, const struct flock& lock) {
  if (lock.l_whence != SEEK_SET) {
    KLOG_ERROR << "Tried locking a file range for file " << fh->GetGlobalFileId()
               << " with l_whence != SEEK_SET,"
               << " which is not supported by Kelvane at the moment,"
               << " returning -EINVAL. " << FlockToString(lock);
    return -EINVAL;
  }
  // -1 and 0 pass, -2 is the first length refused.
  if (lock.l_len < -1) {
    KLOG_ERROR << "Tried locking a file range for file " << fh->GetGlobalFileId()
               << " with an offset that is outside of the possible range. "
               << " Returning -EINVAL. " << FlockToString(lock);
    return -EINVAL;
  }
  return 0;
}

void AnswerGetLock(FileHandle* fh, struct flock* lock, uint64_t owner) {
  const osd::Lock holder =
      fh->TestLock(owner, lock->l_start, lock->l_len, /*exclusive=*/lock->l_type == F_WRLCK);
  const uint64_t holder_owner = GetLocalOwnerId(holder.owner_id(), fh->GetGlobalFileId());
  // An answer that carries the caller's own id means no other owner is in the way. Only l_type
  // changes then; the range stays as asked.
  if (holder_owner == owner) {
    lock->l_type = F_UNLCK;
    return;
  }
  lock->l_type = holder.exclusive() ? F_WRLCK : F_RDLCK;
  lock->l_start = holder.offset();
  // fcntl writes "to the end" as 0, so a holder at offset 100 with length -1 is reported as
  // l_start 100, l_len 0. l_whence is already SEEK_SET, as CheckLockRange let nothing else
  // through.
  lock->l_len = holder.length() == -1 ? 0 : holder.length();
  lock->l_pid = static_cast<pid_t>(holder_owner);
}

}  // namespace

std::string FlockToString(const struct flock& lock) {
  return "struct flock{l_type=" + std::to_string(lock.l_type) +
         ", l_whence=" + std::to_string(lock.l_whence) +
         ", l_start=" + std::to_string(lock.l_start) + ", l_len=" + std::to_string(lock.l_len) +
         ", l_pid=" + std::to_string(lock.l_pid) + "}";
}

int RunLockCommand(const char* function, FileHandle* fh, int command, struct flock* lock,
                   uint64_t owner, const LockGrantedFunction& granted) {
  // Must precede CheckLockRange, which reads the flock and asks the handle for its file id when it
  // logs.
  if (fh == nullptr) ThrowInvalidArgument(function, "fh != nullptr");
  if (lock == nullptr) ThrowInvalidArgument(function, "lock != nullptr");
  if (command != F_GETLK && command != F_SETLK && command != F_SETLKW) {
    ThrowInvalidArgument(function, "Unknown lock command " + std::to_string(command));
  }
  if (const int refused = CheckLockRange(fh, *lock); refused != 0) return refused;
  if (command == F_GETLK) {
    AnswerGetLock(fh, lock, owner);
    return 0;
  }
  switch (lock->l_type) {
    case F_RDLCK:
    case F_WRLCK:
      // A refused lock arrives as an exception.
      fh->SetLock(owner, lock->l_start, lock->l_len, /*exclusive=*/lock->l_type == F_WRLCK,
                  /*wait=*/command == F_SETLKW);
      // Reached only if SetLock did not throw. An empty function is skipped, since calling it
      // would throw.
      if (granted) granted(lock->l_start, lock->l_len);
      return 0;
    case F_UNLCK:
      fh->ReleaseLock(owner, lock->l_start, lock->l_len, /*exclusive=*/false);
      return 0;
    default:
      KLOG_ERROR << "Unknown flock->l_type set:" << lock->l_type;
      return -EIO;
  }
}

}  // namespace kelvane
