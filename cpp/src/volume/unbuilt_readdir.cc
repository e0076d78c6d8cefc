// Placeholders until the directory reads are in; removed with them.
#include "base/kelvane_exception.h"
#include "volume/inode_operations.h"

namespace kelvane {

namespace {
// The attribute tells the compiler that control does not come back, so the value-returning
// ReadDirIncrementalChunk below needs no return statement.
[[noreturn]] void Unbuilt() { throw KelvaneException("not available yet"); }
}  // namespace

// The exception leaves before the callback is touched, so a caller sees no entry delivered ahead
// of the failure.
void InodeOperations::ReadDirIncremental(int64_t, file_id_t, bool, bool, bool, bool,
                                         const std::string&, int32_t, const ReadDirCallback&) {
  Unbuilt();
}
std::unique_ptr<ReadDirChunkResult> InodeOperations::ReadDirIncrementalChunk(
    int64_t, file_id_t, bool, bool, bool, bool, const std::string&, int32_t) {
  Unbuilt();
}
void InodeOperations::PrefetchReadDirChunk(int64_t, file_id_t, bool, bool, bool,
                                           const std::string&) {
  Unbuilt();
}

}  // namespace kelvane
