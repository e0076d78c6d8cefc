// The conversions both adapters share: the metadata service's `Stat` to a Linux struct stat,
// and Linux open flags to the protocol's `SYSTEM_V_FCNTL` bits. Pure functions; thread-safe.
#pragma once

#include <sys/stat.h>

#include "metadata/MRCLOWLEVEL.pb.h"

namespace kelvane {

class CredentialsCache;

// Writes st_ino, st_nlink, st_mode, st_rdev, st_size, st_blksize, st_blocks and the three
// times (whole seconds); st_uid and st_gid only with a cache (owner and group names mapped
// through it). Every other field stays as the caller left it. st_size is the larger of
// `read_through_limit` and the remote stub size (when above 0) or the size; st_blocks counts
// 512-byte blocks of `allocated_bytes` when present, else of st_size. A stat without POSIX
// attributes or file id is a service answer we cannot use: KelvaneException (-5 in the frame).
void ConvertKelvaneStatToUnix(CredentialsCache* credentials_cache, const pbrpc::Stat& stat,
                              struct stat* out);

// The protocol's flag word of Linux open flags; flags without a protocol bit are dropped.
int ConvertOpenFlagsToSystemV(int flags);

}  // namespace kelvane
