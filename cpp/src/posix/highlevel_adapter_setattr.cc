// Attribute changes of the path adapter: truncate, utime, utimens, chmod and chown.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "acls/credentials_cache.h"
#include "base/kelvane_exception.h"
#include "file/helper.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_frame.h"
#include "posix/posix_helper.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

// All bits set, 4294967295: the chown(2) value for an id that should stay as it is. The uid/gid
// form of chown tests for it before any name lookup.
constexpr uint32_t kKeepId = static_cast<uint32_t>(-1);
// Exclusive upper bound for tv_nsec: 999999999 passes, 1000000000 is refused.
constexpr int64_t kNanosecondsPerSecond = 1000000000;

int64_t NowSeconds() { return TimeSync::GetInstance()->GetGlobalTimeS(); }

// A forced resolution always yields inode operations; anything else is an answer we cannot use.
void RequireSetattrInodeOperations(const EffectiveVolumeAccess& access, const std::string& path) {
  // chmod and both chown forms dereference the pointer right after this check, so a null has to
  // end here as an exception for RunInCatchChain.
  if (access.inode_operations == nullptr) {
    ThrowUnusableAnswer("No inode operations for " + path + " after opening its volume");
  }
}

// Owner alone gives SETATTR_UID, both give the two bits combined. Neither would give 0, but both
// chown forms return before that case arises.
int32_t OwnershipMask(bool owner, bool group) {
  return (owner ? pbrpc::SETATTR_UID : 0) | (group ? pbrpc::SETATTR_GID : 0);
}

}  // namespace

int HighlevelAdapter::truncate(const char* path, int64_t new_size) {
  ScopedWatchedOperation operation(&watchdog_, kOpTruncate);
  // Taken outside the lambda because __func__ inside it would name the lambda's call operator
  // instead of truncate.
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/false);
    // Resolution did not force the volume open, so this check has to come before inode_operations
    // is dereferenced.
    RequireOpenVolume(function, access, effective_path);
    access.inode_operations->Truncate(access.file_or_directory_id, new_size,
                                      /*clear_special_capabilities=*/false);
    return 0;
  });
}

int HighlevelAdapter::utime(const char* path, const struct utimbuf* times) {
  ScopedWatchedOperation operation(&watchdog_, kOpSetattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    pbrpc::Stat stat;
    InitializeSetAttrStat(&stat);
    // Read once so that both times get the same second when the caller passes no times. With times
    // given, the 0 is never used.
    const int64_t now = times == nullptr ? NowSeconds() : 0;
    SetStatAccessTime(times == nullptr ? now : static_cast<int64_t>(times->actime), &stat);
    SetStatModificationTime(times == nullptr ? now : static_cast<int64_t>(times->modtime), &stat);
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/false);
    RequireOpenVolume(function, access, effective_path);
    int32_t timeout_s = 0;
    // The mask confines the change to the two times. timeout_s only fills the out-parameter and is
    // dropped.
    access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME,
                                     /*clear_special_capabilities=*/false, &timeout_s);
    return 0;
  });
}

// Checks both entries, then builds a stat and a mask that hold only the times to change. For {{0,
// UTIME_OMIT}, {100, 0}} the access time is skipped, the modification time becomes 100 and the
// mask is SETATTR_MTIME alone.
int HighlevelAdapter::utimens(const char* path, const struct timespec times[2]) {
  ScopedWatchedOperation operation(&watchdog_, kOpSetattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    // As utimensat(2): no times means both now; only UTIME_NOW means now (a tv_sec of 0 is the
    // epoch); UTIME_OMIT leaves a time as it is; other tv_nsec values must be nanoseconds.
    const struct timespec both_now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    const struct timespec* wanted = times != nullptr ? times : both_now;
    // Both entries are checked before anything is sent, so a bad second entry cannot leave the
    // first one applied.
    for (int i = 0; i < 2; ++i) {
      const long nsec = wanted[i].tv_nsec;
      // The two special values lie outside 0 to 999999999, so they must be exempted or the range
      // test would refuse them.
      if (nsec != UTIME_NOW && nsec != UTIME_OMIT && (nsec < 0 || nsec >= kNanosecondsPerSecond)) {
        ThrowInvalidArgument(function, "tv_nsec out of range: " + std::to_string(nsec));
      }
    }
    const bool set_access = wanted[0].tv_nsec != UTIME_OMIT;
    const bool set_modification = wanted[1].tv_nsec != UTIME_OMIT;
    // Nothing to change: success without resolving the path, and no SetAttr with an empty mask.
    if (!set_access && !set_modification) return 0;

    pbrpc::Stat stat;
    InitializeSetAttrStat(&stat);
    int32_t mask = 0;
    const int64_t now = NowSeconds();
    // Yields whole seconds: tv_nsec only decides whether now applies, so {7, 900000000} gives 7.
    // The captured now gives two UTIME_NOW entries the same time.
    auto seconds = [now](const struct timespec& time) -> int64_t {
      return time.tv_nsec == UTIME_NOW ? now : static_cast<int64_t>(time.tv_sec);
    };
    if (set_access) {
      SetStatAccessTime(seconds(wanted[0]), &stat);
      mask |= pbrpc::SETATTR_ATIME;
    }
    if (set_modification) {
      SetStatModificationTime(seconds(wanted[1]), &stat);
      mask |= pbrpc::SETATTR_MTIME;
    }
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/false);
    RequireOpenVolume(function, access, effective_path);
    int32_t timeout_s = 0;
    access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     mask, /*clear_special_capabilities=*/false, &timeout_s);
    return 0;
  });
}

int HighlevelAdapter::chmod(const char* path, int mode) {
  ScopedWatchedOperation operation(&watchdog_, kOpSetattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    pbrpc::Stat stat;
    SetStatMode(mode, &stat);
    // Unlike truncate and the time setters, chmod and chown force the volume open, so the check
    // that follows is RequireSetattrInodeOperations and not RequireOpenVolume.
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/true);
    RequireSetattrInodeOperations(access, effective_path);
    int32_t timeout_s = 0;
    access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     pbrpc::SETATTR_MODE, /*clear_special_capabilities=*/false,
                                     &timeout_s);
    return 0;
  });
}

// An empty name leaves that side alone. Owner "root" with an empty group fills only the owner and
// sends SETATTR_UID.
int HighlevelAdapter::chown(const char* path, const std::string& owner, const std::string& group) {
  ScopedWatchedOperation operation(&watchdog_, kOpSetattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    if (owner.empty() && group.empty()) return 0;
    pbrpc::Stat stat;
    InitializeSetAttrStat(&stat);
    if (!owner.empty()) SetStatOwner(owner, &stat);
    if (!group.empty()) SetStatGroup(group, &stat);
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/true);
    RequireSetattrInodeOperations(access, effective_path);
    int32_t timeout_s = 0;
    // The mask repeats the emptiness tests that filled the stat. The two must stay in step, or
    // SetAttr would be told to apply a field that was never set.
    access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     OwnershipMask(!owner.empty(), !group.empty()),
                                     /*clear_special_capabilities=*/false, &timeout_s);
    return 0;
  });
}

// Turns ids into names, then sends them as the name form does. uid 1000 with gid 4294967295 looks
// up one user name, sends SETATTR_UID and leaves the group alone.
int HighlevelAdapter::chown(const char* path, uint32_t uid, uint32_t gid) {
  ScopedWatchedOperation operation(&watchdog_, kOpSetattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    if (uid == kKeepId && gid == kKeepId) return 0;
    // Resolved before the stat is filled, the reverse of the name form, because the mapping that
    // supplies the names comes from the volume.
    const EffectiveVolumeAccess access = Resolve(effective_path, /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/true);
    RequireSetattrInodeOperations(access, effective_path);
    // Ids are named by the volume's own user mapping, not the adapter's.
    CredentialsCache* mapping = access.inode_operations->GetSecurityConfiguration();
    if (mapping == nullptr)
      ThrowUnusableAnswer("Volume of " + effective_path + " has no user mapping");
    pbrpc::Stat stat;
    InitializeSetAttrStat(&stat);
    // Each lookup is guarded so that the keep value is never handed to the mapping as if it were a
    // real id.
    if (uid != kKeepId) SetStatOwner(mapping->UIDToUsername(uid), &stat);
    if (gid != kKeepId) SetStatGroup(mapping->GIDToGroupname(gid), &stat);
    int32_t timeout_s = 0;
    access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     OwnershipMask(uid != kKeepId, gid != kKeepId),
                                     /*clear_special_capabilities=*/false, &timeout_s);
    return 0;
  });
}

}  // namespace kelvane
