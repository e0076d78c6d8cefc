// The namespaces of extended-attribute names: which names are the system's, which are the
// file system's own "kelvane." attributes (also reachable as "user.kelvane."), and the one
// spelling each name is stored under. The inode operations and the adapters' attribute handler
// share them. Stateless; thread-safe.
#pragma once

#include <string>

namespace kelvane {

// Begins "system." or is "com.apple.system.Security".
bool IsSystemXAttrName(const std::string& name);
// Begins "kelvane." or "user.kelvane.".
bool IsKelvaneXAttrName(const std::string& name);
// Drops a leading "user."; other names come back unchanged.
std::string StripUserNamespace(const std::string& name);
// "user.kelvane.X" is "kelvane.X"; other names unchanged.
std::string NormalizeXAttrName(const std::string& name);

}  // namespace kelvane
