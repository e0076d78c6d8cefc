// Attribute operations of the inode adapter: getattr, setattr, truncate, access and statfs.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "acls/credentials_cache.h"
#include "base/kelvane_exception.h"
#include "file/stat_utils.h"
#include "posix/lowlevel_adapter.h"
#include "posix/operation_frame.h"
#include "posix/posix_helper.h"
#include "time/time_sync.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/lowlevel_metadata_cache_entry.h"
#include "volume/multivolume_address_translator.h"

namespace kelvane {
namespace {

// The setattr flag word of the embedding layer.
constexpr int kSetMode = 1;
// Each flag is a bit of its own, so one word can ask for several changes: 8 | 32 = 40 means a new
// size and a given modification time.
constexpr int kSetOwner = 2;
constexpr int kSetGroup = 4;
constexpr int kSetSize = 8;
constexpr int kSetAccessTime = 16;
constexpr int kSetModificationTime = 32;
// The two "now" bits take their time from the clock, not from the caller's struct stat. That is
// why kValueBits leaves them out, and why a call with only 128 or 256 set may pass null
// attributes.
constexpr int kSetAccessTimeNow = 128;
constexpr int kSetModificationTimeNow = 256;
constexpr int kSetChangeTime = 512;
// The bits that take a value from the caller's struct stat.
constexpr int kValueBits =
    kSetMode | kSetOwner | kSetGroup | kSetAccessTime | kSetModificationTime | kSetChangeTime;

// The changes of the flag word in `stat`; returns the request's mask. Applied in table order,
// so "now" overrides a given time.
int32_t ConvertSetattrToStat(CredentialsCache* mapping, const struct stat& attributes, int to_set,
                             pbrpc::Stat* stat) {
  // The mask tells the service which fields of the stat count. A field is set and its bit added
  // together; without the bit the value would not be announced. kSetSize has no branch here
  // because setattr handles the size beforehand.
  int32_t mask = 0;
  if (to_set & kSetMode) {
    SetStatMode(static_cast<int>(attributes.st_mode), stat);
    mask |= pbrpc::SETATTR_MODE;
  }
  // The stat carries owner and group as names, so the numeric ids go through the credentials cache
  // of the volume being addressed.
  if (to_set & kSetOwner) {
    SetStatOwner(mapping->UIDToUsername(attributes.st_uid), stat);
    mask |= pbrpc::SETATTR_UID;
  }
  if (to_set & kSetGroup) {
    SetStatGroup(mapping->GIDToGroupname(attributes.st_gid), stat);
    mask |= pbrpc::SETATTR_GID;
  }
  // The clock is read at most once, so access and modification time get the same value when both
  // are set to "now", and it is not read at all when neither asks for it.
  const int64_t now = (to_set & (kSetAccessTimeNow | kSetModificationTimeNow)) != 0
                          ? TimeSync::GetInstance()->GetGlobalTimeS()
                          : 0;
  // Only whole seconds are passed on: 1000.9 s is sent as 1000.
  if (to_set & kSetAccessTime) {
    SetStatAccessTime(static_cast<int64_t>(attributes.st_atim.tv_sec), stat);
    mask |= pbrpc::SETATTR_ATIME;
  }
  if (to_set & kSetModificationTime) {
    SetStatModificationTime(static_cast<int64_t>(attributes.st_mtim.tv_sec), stat);
    mask |= pbrpc::SETATTR_MTIME;
  }
  // With 16 | 128 = 144 the given time has already been stored and is overwritten here; adding the
  // same mask bit twice changes nothing.
  if (to_set & kSetAccessTimeNow) {
    SetStatAccessTime(now, stat);
    mask |= pbrpc::SETATTR_ATIME;
  }
  if (to_set & kSetModificationTimeNow) {
    SetStatModificationTime(now, stat);
    mask |= pbrpc::SETATTR_MTIME;
  }
  if (to_set & kSetChangeTime) {
    SetStatChangeTime(static_cast<int64_t>(attributes.st_ctim.tv_sec), stat);
    mask |= pbrpc::SETATTR_CTIME;
  }
  return mask;
}

}  // namespace

// Resolves the inode to a volume, asks that volume for the attributes and converts them for the
// kernel. When the lookup yields no inode operations and the object has the root's file id, a
// synthetic directory is returned instead. The caller's buffers are written at the very end, so a
// failing call leaves them as they were.
int LowlevelAdapter::getattr(const std::string& volume, uint64_t inode, struct stat* stbuf,
                             int* timeout, bool* volume_attributes) {
  const char* const function = __func__;
  // The body works on the inode handed to it as ino, not on the outer one, so the lookup and the
  // reported st_ino agree on every run.
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpGetattr);
    const uint64_t internal = ToInternalInode(ino);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      if (stbuf == nullptr) ThrowInvalidArgument(function, "statbuf != nullptr");
      if (timeout == nullptr) ThrowInvalidArgument(function, "timeout != nullptr");
      // Addressing by global inode, the multi-volume root and inode 1 open no volume: a
      // kernel walking the volume list must not open every volume it passes.
      const bool open_if_required =
          !volume.empty() && volume != kMultiVolumeRootName && internal != 1;
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true, open_if_required,
                       &access);
      // Only a root may answer as a placeholder directory until its volume opens; any other
      // object would turn into a directory under the kernel.
      if (access.inode_operations == nullptr &&
          access.file_or_directory_id != file_id_t(kRootDirectoryId)) {
        // The first lookup may have been told not to open the volume. For example, global inode
        // 4711 with an empty volume string gives open_if_required = false; if that yields no
        // operations and the file id is not the root's, the lookup is repeated with opening
        // forced.
        GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true,
                         /*open_if_required=*/true, &access);
        if (access.inode_operations == nullptr) {
          ThrowUnusableAnswer("No inode operations for inode " + std::to_string(internal) +
                              " after opening its volume");
        }
      }
      pbrpc::Stat stat;
      int attribute_timeout = 0;
      bool from_volume = false;
      if (access.inode_operations != nullptr) {
        int32_t entry_timeout = 0;
        access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id,
                                         &stat, &attribute_timeout, &entry_timeout, &from_volume);
      } else {
        // The placeholder gets a timeout of 1 second, so that the kernel soon asks again and can
        // see the real root once the volume is open.
        MakeSyntheticNobodyDirectoryStat(&stat);
        attribute_timeout = 1;
      }
      stat.set_file_id(static_cast<int64_t>(ino));
      // A timeout of 0 keeps the kernel from reusing these attributes for a later request.
      if (CallerHasExplicitNames()) attribute_timeout = 0;
      // Conversion starts from a copy of the caller's struct, so fields it does not set keep their
      // values and an exception in it leaves *stbuf unchanged.
      struct stat converted = *stbuf;
      ConvertKelvaneStatToUnix(GetCredentialsCache(access), stat, &converted);
      // The number is set again after the conversion, so the kernel gets back exactly the inode it
      // asked about, not the internal one.
      converted.st_ino = static_cast<ino_t>(ino);
      *stbuf = converted;
      *timeout = attribute_timeout;
      // This output is optional, unlike the other two; truncate passes null for it.
      if (volume_attributes != nullptr) *volume_attributes = from_volume;
      return 0;
    });
  });
}

// Works in up to two steps: the size through truncate or ftruncate, then one SetAttr for all other
// bits. With to_set = 8 | 1 = 9 the file is truncated first and the mode is sent afterwards. The
// steps are not atomic: if the second fails, the new size stays.
int LowlevelAdapter::setattr(const std::string& volume, uint64_t inode, struct stat* attributes,
                             int to_set, bool clear, FileHandle* fh, int* timeout) {
  const char* const function = __func__;
  // The truncation refills the attributes: the values to set are taken before it.
  struct stat wanted {};
  // With null attributes the copy stays zeroed; the check below refuses null as soon as a value
  // bit is set, so these zeros are not sent as values.
  if (attributes != nullptr) wanted = *attributes;
  // The size first, as its own operations (each with its own retry); nothing else is sent
  // when it fails.
  if (to_set & kSetSize) {
    const int truncated = fh != nullptr ? ftruncate(volume, inode, clear, attributes, fh, timeout)
                                        : truncate(volume, inode, clear, attributes, timeout);
    // For to_set = 8 nothing is left and the truncation has already filled attributes and timeout;
    // for 9 the remaining 1 leads on to SetAttr.
    if (truncated != 0 || (to_set & ~kSetSize) == 0) return truncated;
  }
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpSetattr);
    const uint64_t internal = ToInternalInode(ino);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      if (timeout == nullptr) ThrowInvalidArgument(function, "timeout != nullptr");
      if (attributes == nullptr && (to_set & kValueBits) != 0) {
        ThrowInvalidArgument(function, "attributes != nullptr");
      }
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      InodeOperations* operations = RequireVolumeOperations(access);
      CredentialsCache* mapping = GetCredentialsCache(access);
      pbrpc::Stat stat;
      // Reads the copy taken at the start, since *attributes may by now hold what the truncation
      // reported.
      const int32_t mask = ConvertSetattrToStat(mapping, wanted, to_set, &stat);
      int32_t attribute_timeout = 0;
      // The same stat object carries the changes in and is converted below as the reply.
      operations->SetAttr(access.snapshot_version, access.file_or_directory_id, &stat, mask, clear,
                          &attribute_timeout);
      if (CallerHasExplicitNames()) attribute_timeout = 0;
      if (attributes != nullptr) {
        struct stat converted = *attributes;
        ConvertKelvaneStatToUnix(mapping, stat, &converted);
        converted.st_ino = static_cast<ino_t>(ino);
        *attributes = converted;
      }
      *timeout = attribute_timeout;
      return 0;
    });
  });
}

// attributes serves both ways: st_size is the requested length on entry, and after success the
// whole struct holds the attributes read back by getattr.
int LowlevelAdapter::truncate(const std::string& volume, uint64_t inode, bool clear,
                              struct stat* attributes, int* timeout) {
  const char* const function = __func__;
  const int result = RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpTruncate);
    const uint64_t internal = ToInternalInode(ino);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      if (attributes == nullptr) ThrowInvalidArgument(function, "attributes != nullptr");
      if (timeout == nullptr) ThrowInvalidArgument(function, "timeout != nullptr");
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      // The callback holds its own copies of volume and internal, so it does not depend on the
      // lifetime of this call's locals.
      RequireVolumeOperations(access)->Truncate(
          access.file_or_directory_id, static_cast<int64_t>(attributes->st_size), clear,
          [this, volume, internal](file_id_t directory, const std::string& name) {
            ForwardEntryInvalidation(volume, internal, static_cast<uint64_t>(directory.get()),
                                     name);
          });
      return 0;
    });
  });
  // After a failed truncation the attributes are not read, so st_size still holds the requested
  // length.
  if (result != 0) return result;
  // Runs after the truncating operation has ended, because getattr brings its own watchdog entry
  // and retry. If it fails, its error is returned although the file already has the new length.
  return getattr(volume, inode, attributes, timeout, /*volume_attributes=*/nullptr);
}

// Reports success unless something throws: the volume's Access signals a refusal by exception,
// which the catch chain turns into the return value.
int LowlevelAdapter::access(const std::string& volume, uint64_t inode, int mask) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpAccess);
    const uint64_t internal = ToInternalInode(ino);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true,
                       /*open_if_required=*/true, &access);
      // The multi-volume root has no permissions to check.
      if (access.inode_operations != nullptr) {
        access.inode_operations->Access(access.snapshot_version, access.file_or_directory_id, mask);
      }
      return 0;
    });
  });
}

// Takes the numbers from the volume when the inode leads to one, otherwise from the client for the
// whole tenant. Unlike the other operations here it runs once, without the revalidation wrapper.
int LowlevelAdapter::statfs(const std::string& volume, uint64_t inode, struct statvfs* out) {
  ScopedWatchedOperation operation(&watchdog_, kOpStatvfs);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (out == nullptr) ThrowInvalidArgument(function, "out != nullptr");
    const uint64_t internal = ToInternalInode(inode);
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true,
                     /*open_if_required=*/true, &access);
    dir::StatVolumeResponse::StatRecord record;
    if (access.inode_operations != nullptr) {
      record = access.inode_operations->StatFS();
    } else if (multi_tenant_) {
      // A multi-tenant root belongs to no tenant: nothing to count.
      std::memset(out, 0, sizeof(*out));
      return 0;
    } else {
      const std::string tenant = GetEffectiveTenant();  // throws without a client
      record = client_->StatFs(tenant);
      translator_->TakeMappingChanged();
    }
    // Volume and tenant records have the same type, so both are converted in this one place.
    FillStatvfs(record, out);
    return 0;
  });
}

}  // namespace kelvane
