#include "posix/highlevel_adapter.h"

#include <cstdlib>

namespace kelvane {

// Placeholder bodies; the real ones follow.
int HighlevelAdapter::getattr(const char*, bool, bool, bool, bool, pbrpc::Stat*) { std::abort(); }
int HighlevelAdapter::getattrById(const char*, int64_t, int64_t, pbrpc::Stat*) { std::abort(); }
int HighlevelAdapter::fgetattr(const char*, struct stat*) { std::abort(); }
int HighlevelAdapter::access(const char*, int) { std::abort(); }
int HighlevelAdapter::readlink(const char*, char*, size_t) { std::abort(); }
int HighlevelAdapter::statfs(const char*, struct statvfs*) { std::abort(); }

}  // namespace kelvane
