#include "posix/highlevel_adapter.h"

#include <cstdlib>

namespace kelvane {

// Placeholder bodies; the real ones follow.
int HighlevelAdapter::open(const char*, int, FileHandle**, int32_t*, bool, bool, const pbrpc::IoPolicy*, bool) { std::abort(); }
int HighlevelAdapter::openById(const char*, int64_t, int64_t, int, int64_t, FileHandle**, struct stat*, bool, bool, bool, const pbrpc::IoPolicy*, bool, int) { std::abort(); }
int HighlevelAdapter::createWithFileSizeEstimate(const char*, uint32_t, int, int64_t, FileHandle**, int32_t*, const char*, const pbrpc::IoPolicy*) { std::abort(); }
int HighlevelAdapter::create(const char*, uint32_t, int, FileHandle**, int32_t*, const char*) { std::abort(); }
FileHandle* HighlevelAdapter::openWithResponse(const pbrpc::openResponse&, int, bool, bool) { std::abort(); }
int HighlevelAdapter::read(ReadResultView*, uint64_t, int64_t, FileHandle*, const FileIoCallback&) { std::abort(); }
int64_t HighlevelAdapter::write(const char*, uint64_t, int64_t, bool, FileHandle*, const FileIoCallback&) { std::abort(); }
int HighlevelAdapter::flush(FileHandle*) { std::abort(); }
int HighlevelAdapter::fsync(FileHandle*, bool) { std::abort(); }
int HighlevelAdapter::ftruncate(int64_t, FileHandle*) { std::abort(); }
int HighlevelAdapter::fallocate(FileHandle*, bool, int64_t, int64_t, const FileIoCallback&) { std::abort(); }
int HighlevelAdapter::release(uint64_t, FileHandle**) { std::abort(); }
int HighlevelAdapter::merge(FileHandle*, int64_t, int64_t, int64_t) { std::abort(); }
int64_t HighlevelAdapter::MaybePushFileSizeToMetadata(FileHandle*) { std::abort(); }
int HighlevelAdapter::StatPath(const char*, struct stat*) { std::abort(); }
int HighlevelAdapter::StatHandle(FileHandle*, struct stat*) { std::abort(); }

}  // namespace kelvane
