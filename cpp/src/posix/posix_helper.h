// The conversions both adapters share: the metadata service's `Stat` to a Linux struct stat,
// Linux open flags to the protocol's `SYSTEM_V_FCNTL` bits, a volume's statistics to a struct
// statvfs, and the fields of an attribute change. Pure functions; thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <string>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"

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

// Block and file counts of a volume's statistics: the volume has no file limit (f_files is
// 2^63 - 1, f_ffree that less the used inodes when the record counts them). f_favail, f_fsid
// and f_flag stay as the caller left them.
void FillStatvfs(const dir::StatVolumeResponse::StatRecord& record, struct statvfs* out);

// The fields of an attribute change. Each sets the POSIX attribute and the retired top-level
// field beside it, for services that read only that one. Times are whole seconds; the retired
// nanosecond fields saturate at the largest second count whose nanoseconds fit 64 unsigned
// bits (negative seconds, taken unsigned, saturate too).
void SetStatMode(int mode, pbrpc::Stat* stat);
void SetStatOwner(const std::string& owner, pbrpc::Stat* stat);
void SetStatGroup(const std::string& group, pbrpc::Stat* stat);
void SetStatAccessTime(int64_t seconds, pbrpc::Stat* stat);
void SetStatModificationTime(int64_t seconds, pbrpc::Stat* stat);
void SetStatChangeTime(int64_t seconds, pbrpc::Stat* stat);

}  // namespace kelvane
