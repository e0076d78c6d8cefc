// Helpers of a mount command around the adapter's options: the short usage, the mount point's
// real path, whether the kernel module's configuration lets other users in, and the module's
// argument list. Report through log lines and return values; thread-safe (no state).
#pragma once

#include <list>
#include <string>

namespace kelvane {

class ClientImplementation;
class FuseOptions;

// The usage lines and a hint to the full help.
std::string GetShortUsage();

// Replaces `mount_point` by its real path. Returns 0, or the errno of the failed resolution
// (logged; `mount_point` is left as it was).
int NormalizeMountPoint(std::string* mount_point);

// Whether "/etc/fuse.conf" has "user_allow_other" outside a comment. False (and a warning)
// when it cannot be read.
bool CheckFuseConfAllowsOther();

// The arguments for the kernel module: no access times, the file system's name and type.
std::list<std::string> BuildFuseArguments(const FuseOptions& options);

// The tenant an adapter's operations act for: the client's tenant domain, or "" without one.
// KelvaneException (and an Error line) before the adapter has a client.
std::string GetEffectiveTenantOf(const ClientImplementation* client);

}  // namespace kelvane
