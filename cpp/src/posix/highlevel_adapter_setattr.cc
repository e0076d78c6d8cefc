#include "posix/highlevel_adapter.h"

#include <cstdlib>

namespace kelvane {

// Placeholder bodies; the real ones follow.
int HighlevelAdapter::truncate(const char*, int64_t) { std::abort(); }
int HighlevelAdapter::utime(const char*, const struct utimbuf*) { std::abort(); }
int HighlevelAdapter::utimens(const char*, const struct timespec[2]) { std::abort(); }
int HighlevelAdapter::chmod(const char*, int) { std::abort(); }
int HighlevelAdapter::chown(const char*, const std::string&, const std::string&) { std::abort(); }
int HighlevelAdapter::chown(const char*, uint32_t, uint32_t) { std::abort(); }

}  // namespace kelvane
