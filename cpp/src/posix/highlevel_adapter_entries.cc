#include "posix/highlevel_adapter.h"

#include <cstdlib>

namespace kelvane {

// Placeholder bodies; the real ones follow.
int HighlevelAdapter::unlink(const char*) { std::abort(); }
int HighlevelAdapter::conditionalUnlink(const char*, int64_t, const char*, int64_t, int64_t, bool) { std::abort(); }
int HighlevelAdapter::rmdir(const char*) { std::abort(); }
int HighlevelAdapter::rmdirByParentAndName(const char*, int64_t, const char*) { std::abort(); }
int HighlevelAdapter::rename(const char*, const char*) { std::abort(); }
int HighlevelAdapter::prependAsVersion(const char*, const char*) { std::abort(); }
int HighlevelAdapter::conditionalRename(const char*, int64_t, const char*, int64_t, const char*, bool, int64_t, int64_t, bool, bool, bool) { std::abort(); }
int HighlevelAdapter::mknod(const char*, mode_t, dev_t) { std::abort(); }
int HighlevelAdapter::mkdir(const char*, mode_t) { std::abort(); }
int HighlevelAdapter::symlink(const char*, const char*) { std::abort(); }
int HighlevelAdapter::link(const char*, const char*) { std::abort(); }

}  // namespace kelvane
