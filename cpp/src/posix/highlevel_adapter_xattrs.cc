// Extended attributes and ACLs by path: each operation resolves its path and hands the
// resolved object to an XAttrHandler, which interprets the names.
#include <cerrno>

#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_frame.h"
#include "posix/xattr_handler.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {

namespace {

// Rejects null before the conversion to std::string, which is undefined for a null pointer. An
// empty name passes and is left to the handler.
std::string RequirePathAttributeName(const char* function, const char* name) {
  if (name == nullptr) ThrowInvalidArgument(function, "no attribute name");
  return name;
}

}  // namespace

int HighlevelAdapter::getxattr(const char* path, const char* name, char* value, size_t size) {
  // Tested before anything else, so with attributes disabled even a null path or name gets -ENOSYS
  // and no operation is watched.
  if (options_->disable_xattrs_) return -ENOSYS;
  ScopedWatchedOperation operation(&watchdog_, kOpGetxattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    // Not const because GetXAttr takes a pointer to the string. It works on this copy, so the
    // caller's name stays untouched.
    std::string attribute = RequirePathAttributeName(function, name);
    // A null buffer is accepted only with size 0, the getxattr(2) way of asking how large a value
    // is.
    if (value == nullptr && size != 0) ThrowInvalidArgument(function, "no value buffer");
    // Reading an attribute allows the root of all volumes, while setxattr, listxattr and
    // removexattr pass false for it.
    const EffectiveVolumeAccess access = Resolve(effective_path,
                                                 /*allow_multi_volume_root=*/true,
                                                 /*force_volume_open=*/true);
    // The handler is given a pointer to access, so access must outlive it. Declared first, access
    // is destroyed last.
    XAttrHandler handler(client_, &access);
    return handler.GetXAttr(&attribute, value, size);
  });
}

// Hands the whole batch to one handler after a single resolution, so the items all go to the same
// resolved object. The handler's result is returned unchanged.
int HighlevelAdapter::setxattr(const char* path, const std::vector<XAttrSetItem>& items) {
  if (options_->disable_xattrs_) return -ENOSYS;
  ScopedWatchedOperation operation(&watchdog_, kOpSetxattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    const EffectiveVolumeAccess access = Resolve(effective_path,
                                                 /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/true);
    // Access keys are registered for the caller: the handler needs the user mapping.
    XAttrHandler handler(client_, &access, credentials_cache_.get());
    // The handler consumes its copy; the caller's items stay as they are.
    return handler.SetXAttrs(items);
  });
}

int HighlevelAdapter::listxattr(const char* path, char* list, size_t size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  ScopedWatchedOperation operation(&watchdog_, kOpListxattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    // As in getxattr, null is fine with size 0, which asks only for the length of the list.
    if (list == nullptr && size != 0) ThrowInvalidArgument(function, "no list buffer");
    const EffectiveVolumeAccess access = Resolve(effective_path,
                                                 /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/true);
    // The handler is not built without inode operations: a forced open that yields none is
    // reported here, with the path in the message.
    if (access.inode_operations == nullptr) {
      ThrowUnusableAnswer("No inode operations for " + effective_path +
                          " after opening its volume");
    }
    XAttrHandler handler(client_, &access);
    return handler.ListXAttr(list, size);
  });
}

int HighlevelAdapter::removexattr(const char* path, const char* name) {
  if (options_->disable_xattrs_) return -ENOSYS;
  ScopedWatchedOperation operation(&watchdog_, kOpRemovexattr);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    const std::string attribute = RequirePathAttributeName(function, name);
    // Does not force the volume open, unlike the other three attribute methods; the handler gets
    // the access as it was resolved.
    const EffectiveVolumeAccess access = Resolve(effective_path,
                                                 /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/false);
    XAttrHandler handler(client_, &access);
    return handler.RemoveXAttr(attribute);
  });
}

// Not subject to disable_xattrs_: setacl and getacl go on even when the attribute methods answer
// -ENOSYS.
int HighlevelAdapter::setacl(const char* path, const pbrpc::AccessControlList& acl) {
  ScopedWatchedOperation operation(&watchdog_, kOpSetacl);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    const EffectiveVolumeAccess access = Resolve(effective_path,
                                                 /*allow_multi_volume_root=*/false,
                                                 /*force_volume_open=*/true);
    XAttrHandler handler(client_, &access);
    // Failures have to arrive as exceptions, since reaching the return below is what makes the
    // result 0.
    handler.SetAcl(acl);
    return 0;
  });
}

int HighlevelAdapter::getacl(const char* path, pbrpc::AccessControlList* acl) {
  ScopedWatchedOperation operation(&watchdog_, kOpGetacl);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    const std::string effective_path = TranslatePath(RequirePath(function, path));
    // Tested ahead of the root case, so a null acl is an invalid argument even for "/".
    if (acl == nullptr) ThrowInvalidArgument(function, "no ACL to fill");
    // The directory of all volumes has no ACL of its own.
    if (multi_volume_ && effective_path == "/") return -ENOSYS;
    const EffectiveVolumeAccess access = Resolve(effective_path,
                                                 /*allow_multi_volume_root=*/true,
                                                 /*force_volume_open=*/false);
    XAttrHandler handler(client_, &access);
    // The handler's own code becomes the result, unlike the fixed 0 of setacl.
    return handler.GetAcl(acl, /*synthesize=*/true);
  });
}

}  // namespace kelvane
