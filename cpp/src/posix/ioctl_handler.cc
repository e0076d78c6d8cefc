/*
 * Translates four ioctl requests into reads and writes of one immutable attribute on an already
 * resolved file. HandleIoctl checks the caller's buffer first, then a set request decodes its
 * first word and calls SetAttr, while a get request calls GetAttr and encodes the answer. Both
 * routes pass the same check for inode operations. Only the immutable bit is carried: other bits
 * are ignored on set and come back as 0 on get.
 */
#include "posix/ioctl_handler.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "posix/operation_frame.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

InodeOperations& RequireIoctlInodeOperations(const EffectiveVolumeAccess& access) {
  if (access.inode_operations == nullptr) {
    ThrowUnusableAnswer("No inode operations for file id " +
                        std::to_string(static_cast<uint64_t>(access.file_or_directory_id.get())) +
                        " of an ioctl");
  }
  return *access.inode_operations;
}

bool IsImmutable(const EffectiveVolumeAccess& access) {
  pbrpc::Stat stat;
  int32_t attribute_timeout_s = 0;
  int32_t entry_timeout_s = 0;
  RequireIoctlInodeOperations(access).GetAttr(access.snapshot_version, access.file_or_directory_id,
                                              &stat, &attribute_timeout_s, &entry_timeout_s);
  // Each level may be absent from the stat, and an absent one counts as not immutable.
  return stat.has_system_attrs() && stat.system_attrs().has_immutable() &&
         stat.system_attrs().immutable();
}

void SetImmutable(const EffectiveVolumeAccess& access, bool immutable) {
  pbrpc::Stat stat;
  // Stored for false as well, so that clearing the flag sends an explicit value under
  // SETATTR_IMMUTABLE.
  stat.mutable_system_attrs()->set_immutable(immutable);
  int32_t attribute_timeout_s = 0;
  RequireIoctlInodeOperations(access).SetAttr(
      access.snapshot_version, access.file_or_directory_id, &stat, pbrpc::SETATTR_IMMUTABLE,
      /*clear_special_capabilities=*/false, &attribute_timeout_s);
}

// The first 32-bit word of a caller's buffer (unaligned buffers are fine).
uint32_t ReadWord(const void* buffer) {
  uint32_t word = 0;
  std::memcpy(&word, buffer, sizeof(word));
  return word;
}

void WriteWord(void* buffer, uint32_t word) { std::memcpy(buffer, &word, sizeof(word)); }

}  // namespace

int HandleIoctl(const EffectiveVolumeAccess& access, uint32_t request, const void* in, void* out,
                size_t in_size, size_t out_size) {
  switch (request) {
    case kIoctlSetFlags:
      if (in == nullptr || in_size < sizeof(uint32_t)) return -EINVAL;
      // Only one bit matters: a word of 0x30 sets the flag, while 0x20 clears it.
      SetImmutable(access, (ReadWord(in) & kImmutableFlag) != 0);
      return 0;
    case kIoctlFsSetXattr:
      if (in == nullptr || in_size != kFsxattrSize) return -EINVAL;
      SetImmutable(access, (ReadWord(in) & kImmutableXflag) != 0);
      return 0;
    case kIoctlGetFlags:
      if (out == nullptr || out_size < sizeof(uint32_t)) return -EINVAL;
      WriteWord(out, IsImmutable(access) ? kImmutableFlag : 0);
      return 0;
    case kIoctlFsGetXattr: {
      if (out == nullptr || out_size != kFsxattrSize) return -EINVAL;
      // Fetched before the buffer is zeroed, so a failing GetAttr leaves the caller's bytes as
      // they were.
      const bool immutable = IsImmutable(access);
      std::memset(out, 0, kFsxattrSize);
      if (immutable) WriteWord(out, kImmutableXflag);
      return 0;
    }
    default:
      return -EINVAL;
  }
}

}  // namespace kelvane
