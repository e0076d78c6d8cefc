#include "posix/highlevel_adapter.h"

#include <cstdlib>

namespace kelvane {

// Placeholder bodies; the real ones follow.
int HighlevelAdapter::opendir(const char*, DirectoryHandle**) { std::abort(); }
int HighlevelAdapter::readdir(const std::string&, int64_t, const DirectoryHandle::FillHelper&, DirectoryHandle*) { std::abort(); }
int HighlevelAdapter::releasedir(DirectoryHandle**) { std::abort(); }
int HighlevelAdapter::readdir(const std::string&, const std::string&, int, bool, bool, bool, bool, pbrpc::DirectoryEntries**) { std::abort(); }
void HighlevelAdapter::ReadDirVolumeList(std::vector<pbrpc::DirectoryEntry>*, int64_t*) { std::abort(); }

}  // namespace kelvane
