#include "posix/highlevel_adapter.h"

#include <cstdlib>

namespace kelvane {

// Placeholder bodies; the real ones follow.
int HighlevelAdapter::getxattr(const char*, const char*, char*, size_t) { std::abort(); }
int HighlevelAdapter::setxattr(const char*, const std::vector<XAttrSetItem>&) { std::abort(); }
int HighlevelAdapter::listxattr(const char*, char*, size_t) { std::abort(); }
int HighlevelAdapter::removexattr(const char*, const char*) { std::abort(); }
int HighlevelAdapter::setacl(const char*, const pbrpc::AccessControlList&) { std::abort(); }
int HighlevelAdapter::getacl(const char*, pbrpc::AccessControlList*) { std::abort(); }

}  // namespace kelvane
