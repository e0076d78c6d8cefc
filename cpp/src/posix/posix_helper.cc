/*
 * Translates field by field between protobuf messages and the structs of the Linux calls, in both
 * directions: stat and volume answers are copied out into caller-owned structs, while open flags
 * and attribute changes go into protocol form. Nothing is kept between calls, so the functions can
 * be called in any order. Only the stat conversion can reject its input; the attribute setters
 * share one clamping helper for their nanosecond copies.
 */
#include "posix/posix_helper.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "acls/credentials_cache.h"
#include "base/secret_replace_printer.h"
#include "metadata/GlobalTypes.pb.h"
#include "posix/operation_frame.h"

namespace kelvane {
namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000;
// The most seconds whose nanoseconds fit 64 unsigned bits.
constexpr uint64_t kMaxNanosecondSeconds = UINT64_MAX / kNanosecondsPerSecond;

// The cast comes before the clamp, so a negative count turns into a huge unsigned one and the
// product can never wrap. For example, 5 gives 5000000000, while -1 becomes 2^64 - 1, is cut to
// 18446744073 and gives 18446744073000000000.
uint64_t SaturatedNanoseconds(int64_t seconds) {
  return std::min(static_cast<uint64_t>(seconds), kMaxNanosecondSeconds) * kNanosecondsPerSecond;
}

}  // namespace

void ConvertKelvaneStatToUnix(CredentialsCache* credentials_cache, const pbrpc::Stat& stat,
                              struct stat* out) {
  // Checked before the first write, so a rejected stat leaves `out` untouched. When both parts are
  // absent, the message names only the POSIX attributes.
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
  // A stub size above 0 replaces the POSIX size even when it is smaller; the read-through limit
  // then acts as a lower bound. With size 0, stub 4096 and limit 1000 the result is 4096.
  const int64_t size =
      system.remote_file_stub_size() > 0 ? system.remote_file_stub_size() : posix.size();
  out->st_size = std::max(system.read_through_limit(), size);
  out->st_blksize = static_cast<blksize_t>(static_cast<int64_t>(posix.block_size()));
  // The fallback reads st_size, so it must stay below that assignment. The division rounds up: 513
  // bytes take 2 blocks, 512 take 1 and 0 take none.
  const int64_t allocated = posix.has_allocated_bytes() ? posix.allocated_bytes() : out->st_size;
  out->st_blocks = (allocated + 511) / 512;
  out->st_atim = {static_cast<time_t>(posix.atime_s()), 0};
  out->st_mtim = {static_cast<time_t>(posix.mtime_s()), 0};
  out->st_ctim = {static_cast<time_t>(posix.ctime_s()), 0};
}

int ConvertOpenFlagsToSystemV(int flags) {
  // Read-only is the absence of the write bits in Linux flags, so it is the starting value and not
  // a test.
  int result = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
  if (flags & O_WRONLY) result |= pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;
  if (flags & O_RDWR) result |= pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
  if (flags & O_APPEND) result |= pbrpc::SYSTEM_V_FCNTL_H_O_APPEND;
  if (flags & O_CREAT) result |= pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
  if (flags & O_TRUNC) result |= pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;
  if (flags & O_EXCL) result |= pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
  // O_DSYNC alone also asks for the full O_SYNC bit, the stronger of the two guarantees.
  if (flags & (O_SYNC | O_DSYNC)) result |= pbrpc::SYSTEM_V_FCNTL_H_O_SYNC;
  if (flags & O_DIRECT) result |= pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT;
  return result;
}

void FillStatvfs(const dir::StatVolumeResponse::StatRecord& record, struct statvfs* out) {
  constexpr uint64_t kUnlimitedFiles = std::numeric_limits<int64_t>::max();
  out->f_bsize = static_cast<uint32_t>(record.bsize());
  out->f_frsize = static_cast<uint32_t>(record.bsize());
  out->f_blocks = static_cast<fsblkcnt_t>(record.blocks());
  // Both free counts come from `bavail`, so f_bfree and f_bavail never differ.
  out->f_bfree = static_cast<fsblkcnt_t>(record.bavail());
  out->f_bavail = static_cast<fsblkcnt_t>(record.bavail());
  out->f_files = kUnlimitedFiles;
  // With 10 used inodes this gives 2^63 - 11.
  out->f_ffree = record.has_inodes() ? kUnlimitedFiles - static_cast<uint64_t>(record.inodes())
                                     : kUnlimitedFiles;
  out->f_namemax = static_cast<unsigned long>(static_cast<int64_t>(record.namemax()));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void SetStatMode(int mode, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_mode(mode);
  stat->set_obsolete_mode(static_cast<uint32_t>(mode));
}
void SetStatOwner(const std::string& owner, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_owner(owner);
  stat->set_obsolete_user_id(owner);
}
void SetStatGroup(const std::string& group, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_group(group);
  stat->set_obsolete_group_id(group);
}
// Only the nanosecond copy is clamped; the seconds are passed on as given, so beyond the limit the
// two fields disagree.
void SetStatAccessTime(int64_t seconds, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_atime_s(seconds);
  stat->set_obsolete_atime_ns(SaturatedNanoseconds(seconds));
}
void SetStatModificationTime(int64_t seconds, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_mtime_s(seconds);
  stat->set_obsolete_mtime_ns(SaturatedNanoseconds(seconds));
}
void SetStatChangeTime(int64_t seconds, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_ctime_s(seconds);
  stat->set_obsolete_ctime_ns(SaturatedNanoseconds(seconds));
}
#pragma GCC diagnostic pop

}  // namespace kelvane
