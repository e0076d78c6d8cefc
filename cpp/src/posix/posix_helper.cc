#include "posix/posix_helper.h"

#include <fcntl.h>

#include <algorithm>

#include "metadata/GlobalTypes.pb.h"
#include "posix/operation_frame.h"
#include "rpc/secret_replace_printer.h"
#include "volume/credentials_cache.h"

namespace kelvane {

void ConvertKelvaneStatToUnix(CredentialsCache* credentials_cache, const pbrpc::Stat& stat,
                              struct stat* out) {
  if (!stat.has_posix_attrs() || !stat.has_file_id()) {
    ThrowUnusableAnswer("Stat without " +
                        std::string(stat.has_posix_attrs() ? "file id" : "POSIX attributes") +
                        ": " + rpc::MessageToMaskedText(stat, /*single_line=*/true));
  }
  const pbrpc::PosixAttributes& posix = stat.posix_attrs();
  const pbrpc::SystemAttributes& system = stat.system_attrs();
  out->st_ino = static_cast<ino_t>(stat.file_id());
  out->st_nlink = static_cast<nlink_t>(static_cast<int64_t>(posix.nlinks()));
  out->st_mode = static_cast<mode_t>(posix.mode());
  if (credentials_cache != nullptr) {
    out->st_uid = credentials_cache->UsernameToUID(posix.owner());
    out->st_gid = credentials_cache->GroupnameToGID(posix.group());
  }
  out->st_rdev = static_cast<dev_t>(posix.rdev());
  const int64_t size =
      system.remote_file_stub_size() > 0 ? system.remote_file_stub_size() : posix.size();
  out->st_size = std::max(system.read_through_limit(), size);
  out->st_blksize = static_cast<blksize_t>(static_cast<int64_t>(posix.block_size()));
  const int64_t allocated = posix.has_allocated_bytes() ? posix.allocated_bytes() : out->st_size;
  out->st_blocks = (allocated + 511) / 512;
  out->st_atim = {static_cast<time_t>(posix.atime_s()), 0};
  out->st_mtim = {static_cast<time_t>(posix.mtime_s()), 0};
  out->st_ctim = {static_cast<time_t>(posix.ctime_s()), 0};
}

int ConvertOpenFlagsToSystemV(int flags) {
  int result = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
  if (flags & O_WRONLY) result |= pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;
  if (flags & O_RDWR) result |= pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
  if (flags & O_APPEND) result |= pbrpc::SYSTEM_V_FCNTL_H_O_APPEND;
  if (flags & O_CREAT) result |= pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
  if (flags & O_TRUNC) result |= pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;
  if (flags & O_EXCL) result |= pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
  if (flags & (O_SYNC | O_DSYNC)) result |= pbrpc::SYSTEM_V_FCNTL_H_O_SYNC;
  if (flags & O_DIRECT) result |= pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT;
  return result;
}

}  // namespace kelvane
