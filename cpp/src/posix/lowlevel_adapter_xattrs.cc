// Extended attributes and ACLs of the inode adapter: each operation resolves (volume, inode)
// and hands the result to an XAttrHandler, which interprets the names.
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "acls/acl_model.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/operation_frame.h"
#include "posix/xattr_handler.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/multi_volume_operations.h"

namespace kelvane {

namespace {

// Only null is refused, since building a std::string from a null pointer is undefined; an empty
// name passes through to the handler. The refusal is an exception, so callers must be inside
// RunInCatchChain for it to come back as -22 instead of leaving the operation.
std::string RequireAttributeName(const char* function, const char* name) {
  if (name == nullptr) ThrowInvalidArgument(function, "name != nullptr");
  return name;
}

}  // namespace

// The layers matter from the outside in: RunWithRevalidation supplies the inode id, the watched
// operation times the run, and the catch chain turns whatever the innermost body throws into a
// negative errno. A result of zero or more is the handler's own.
int LowlevelAdapter::getxattr(const std::string& volume, uint64_t inode, const char* name,
                              char* value, size_t size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  // Taken here because __func__ inside a lambda names the lambda's operator(), which would make
  // the log lines useless.
  const char* const function = __func__;
  // The body works on `ino`, the id it is handed, and not on the captured `inode`; using the
  // latter would bypass any id that revalidation substitutes.
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    // Declared outside the catch chain, so the time spent mapping and logging a failure still
    // belongs to the operation. Being inside the lambda, it starts and ends with each run of the
    // body.
    ScopedWatchedOperation operation(&watchdog_, kOpGetxattr);
    const uint64_t internal = ToInternalInode(ino);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      std::string attribute = RequireAttributeName(function, name);
      // A null buffer with size 0 is the usual xattr query for the needed length and must pass; a
      // null buffer with size 64, say, ends as -EINVAL.
      if (value == nullptr && size != 0) ThrowInvalidArgument(function, "no value buffer");
      // Without kept-open volumes, reading an ACL must not open a volume: the kernel asks for
      // ACLs on every access check, and a closed volume has none to give (-ENODATA).
      const bool open_if_required = kKeepVolumesOpen.Get() || !IsAclXattrName(attribute);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true, open_if_required,
                       &access);
      XAttrHandler handler(client_, &access);
      // The name is passed by pointer to a local copy, so the caller's `name` stays as it was even
      // if the handler rewrites it.
      return handler.GetXAttr(&attribute, value, size);
    });
  });
}

int LowlevelAdapter::setxattr(const std::string& volume, uint64_t inode, const char* name,
                              const char* value, size_t size, int flags) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    const uint64_t internal = ToInternalInode(ino);
    if (options_->disable_xattrs_) return -ENOSYS;
    ScopedWatchedOperation operation(&watchdog_, kOpSetxattr);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      // The handler takes a batch; this call is a batch of exactly one item.
      std::vector<XAttrSetItem> items(1);
      items[0].name = RequireAttributeName(function, name);
      if (value == nullptr && size != 0) ThrowInvalidArgument(function, "no value buffer");
      // The view points into the caller's buffer without copying, so that buffer must outlive
      // SetXAttrs. The explicit size keeps zero bytes in binary values: "a\0b" with size 3 stays
      // three bytes. A null value, possible here only with size 0, becomes an empty one.
      items[0].value = value == nullptr ? std::string_view() : std::string_view(value, size);
      items[0].flags = flags;
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true,
                       /*open_if_required=*/true, &access);
      // Access keys are registered for the caller: the handler needs the user mapping.
      XAttrHandler handler(client_, &access, credentials_cache_.get());
      return handler.SetXAttrs(std::move(items));
    });
  });
}

int LowlevelAdapter::listxattr(const std::string& volume, uint64_t inode, char* list, size_t size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  const char* const function = __func__;
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpListxattr);
    const uint64_t internal = ToInternalInode(ino);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      // Checked before the volume is resolved, so a null list with a nonzero size is -EINVAL even
      // on the multi-volume root, while null with size 0 asks for the length.
      if (list == nullptr && size != 0) ThrowInvalidArgument(function, "no list buffer");
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true,
                       /*open_if_required=*/true, &access);
      // The multi-volume root has no attributes of its own.
      if (access.inode_operations == nullptr) return 0;
      XAttrHandler handler(client_, &access);
      return handler.ListXAttr(list, size);
    });
  });
}

// Unlike the get, set and list operations, removal does not admit the multi-volume root:
// GetVolumeByInode is told to resolve only inodes that belong to a volume.
int LowlevelAdapter::removexattr(const std::string& volume, uint64_t inode, const char* name) {
  if (options_->disable_xattrs_) return -ENOSYS;
  const char* const function = __func__;
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    const uint64_t internal = ToInternalInode(ino);
    ScopedWatchedOperation operation(&watchdog_, kOpRemovexattr);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      const std::string attribute = RequireAttributeName(function, name);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      XAttrHandler handler(client_, &access);
      return handler.RemoveXAttr(attribute);
    });
  });
}

// Works on the structured ACL message instead of an encoded attribute value, and does not consult
// disable_xattrs_, so it keeps working when the attribute operations answer -ENOSYS. `synthesize`
// goes to the handler unchanged.
int LowlevelAdapter::getacl(const std::string& volume, uint64_t inode,
                            pbrpc::AccessControlList* acl, bool synthesize) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpGetacl);
    const uint64_t internal = ToInternalInode(ino);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      if (acl == nullptr) ThrowInvalidArgument(function, "acl != nullptr");
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      XAttrHandler handler(client_, &access);
      return handler.GetAcl(acl, synthesize);
    });
  });
}

int LowlevelAdapter::setacl(const std::string& volume, uint64_t inode,
                            const pbrpc::AccessControlList& acl) {
  const char* const function = __func__;
  return RunWithRevalidation(volume, inode, [&](uint64_t ino) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpSetacl);
    const uint64_t internal = ToInternalInode(ino);
    return RunInCatchChain(function, EnoentIsStale(volume, internal), [&]() -> int {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/false,
                       /*open_if_required=*/true, &access);
      XAttrHandler handler(client_, &access);
      // SetAcl's result is not used: a failure reaches the caller only as an exception through the
      // catch chain, so getting past this line means success.
      handler.SetAcl(acl);
      return 0;
    });
  });
}

}  // namespace kelvane
