// The ioctl requests both POSIX adapters serve: the four Linux requests that read and set a
// file's immutable flag, kept by the metadata service in the stat's system attributes. Every
// other request, and a buffer whose size a request's rule refuses, is -EINVAL before any
// service call. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane {

class EffectiveVolumeAccess;

// Request numbers as the Linux kernel encodes them on 64-bit systems.
inline constexpr uint32_t kIoctlSetFlags = 0x40086602;    // FS_IOC_SETFLAGS
inline constexpr uint32_t kIoctlGetFlags = 0x80086601;    // FS_IOC_GETFLAGS
inline constexpr uint32_t kIoctlFsSetXattr = 0x401c5820;  // FS_IOC_FSSETXATTR
inline constexpr uint32_t kIoctlFsGetXattr = 0x801c581f;  // FS_IOC_FSGETXATTR
// FS_IMMUTABLE_FL in the flags int, FS_XFLAG_IMMUTABLE in struct fsxattr's fsx_xflags.
inline constexpr uint32_t kImmutableFlag = 0x10;
inline constexpr uint32_t kImmutableXflag = 0x8;
// sizeof(struct fsxattr).
inline constexpr size_t kFsxattrSize = 28;

// Runs `request` on the access's file; 0 or -EINVAL. The flags requests move exactly one int
// (the kernel and e2fsprogs pass an int whatever the request number says): SETFLAGS reads 4
// bytes of `in` (in_size >= 4), GETFLAGS writes 4 bytes of `out` (out_size >= 4) and leaves
// the rest of the buffer alone. FSSETXATTR and FSGETXATTR take exactly 28 bytes; FSGETXATTR
// zeroes them before it sets fsx_xflags. A null buffer the request needs is -EINVAL. An access
// without inode operations is KelvaneException (-5 in the adapters' frame); failures of the
// inode operations propagate.
int HandleIoctl(const EffectiveVolumeAccess& access, uint32_t request, const void* in, void* out,
                size_t in_size, size_t out_size);

}  // namespace kelvane
