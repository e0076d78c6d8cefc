#include "posix/highlevel_adapter.h"

#include <cstdlib>

namespace kelvane {

// Placeholder bodies; the real ones follow.
int HighlevelAdapter::CatchUp(FileHandle*, int64_t, const std::vector<int32_t>&) { std::abort(); }
int HighlevelAdapter::GetRebuildState(FileHandle*, int64_t, google::protobuf::Message*) { std::abort(); }
int HighlevelAdapter::RebuildObject(FileHandle*, int64_t, int64_t, const std::vector<int32_t>&) { std::abort(); }
int HighlevelAdapter::RebuildStripes(FileHandle*, int64_t, const std::vector<int32_t>&) { std::abort(); }
int HighlevelAdapter::CovertEcEncrpytion(FileHandle*, int64_t) { std::abort(); }
int HighlevelAdapter::CheckConsistencyAndRepair(FileHandle*, int64_t) { std::abort(); }
int HighlevelAdapter::GetChangedObjects(const char*, FileHandle*, int64_t*, int64_t*, int32_t, uint8_t*, int32_t) { std::abort(); }
int64_t HighlevelAdapter::GetObjectSize(const char*, FileHandle*) { std::abort(); }
int HighlevelAdapter::GetNumberOfStorageFiles(const char*, FileHandle*) { std::abort(); }
int64_t HighlevelAdapter::GetNumberOfAllocatedBytes(FileHandle*) { std::abort(); }
int HighlevelAdapter::DeleteFileData(const char*, const pbrpc::FileStorageDescriptor&) { std::abort(); }

}  // namespace kelvane
