// Placeholders until the open and snapshot operations are in; removed with them.
#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "file/file_info_interface.h"
#include "volume/inode_operations.h"

namespace kelvane {

namespace {
// Every member below ends here, whatever its result type; noreturn tells the compiler that control
// does not come back, so no dummy handle or response has to be made up.
[[noreturn]] void Unbuilt() { throw KelvaneException("not available yet"); }
}  // namespace

// No FileHandle comes into being, so after the exception the caller has nothing to close.
std::unique_ptr<FileHandle> InodeOperations::Open(int64_t, file_id_t, uint32_t, bool, int64_t,
                                                  int32_t*, bool, const pbrpc::IoPolicy*,
                                                  bool) {
  Unbuilt();
}
std::unique_ptr<FileHandle> InodeOperations::OpenWithAttributes(
    int64_t, file_id_t, uint32_t, bool, int64_t, pbrpc::Stat*, int32_t*, int32_t*,
    const pbrpc::IoPolicy*, bool, bool) {
  Unbuilt();
}
// The invalidation callback is not invoked and neither output pointer is written before the throw.
std::unique_ptr<FileHandle> InodeOperations::Create(int64_t, file_id_t, const std::string&,
                                                    uint32_t, bool, uint32_t, int32_t,
                                                    const InvalidateEntryCallback&,
                                                    pbrpc::Stat*, int32_t*) {
  Unbuilt();
}
// Throws without sending anything, so no open state arises from this call.
pbrpc::openResponse InodeOperations::SendOpenRequest(const pbrpc::CreateOrOpenRequest&,
                                                     const pbrpc::UserCredentials&) {
  Unbuilt();
}
void InodeOperations::Truncate(file_id_t, int64_t, bool, const InvalidateEntryCallback&) {
  Unbuilt();
}
// The overload without a callback throws by itself and does not forward to the one above; a change
// to one leaves the other as it is.
void InodeOperations::Truncate(file_id_t, int64_t, bool) { Unbuilt(); }
std::unique_ptr<FileHandle> InodeOperations::OpenFileWithTruncateSize(
    const OpenFileParameters&) {
  Unbuilt();
}
// No mode value is returned, so a caller must not go on as if one had been chosen.
int32_t InodeOperations::DecidePageCacheMode(file_id_t, const pbrpc::openResponse&,
                                             const pbrpc::Stat&, int64_t, bool, bool,
                                             const pbrpc::OSDWriteResponse&) {
  Unbuilt();
}
void InodeOperations::InvalidateEntry(int64_t, file_id_t, const std::string&,
                                      const InvalidateEntryCallback&) {
  Unbuilt();
}
void InodeOperations::SetSnapshotDirectoryId(file_id_t) { Unbuilt(); }
void InodeOperations::AbsorbNewSnapshot(file_id_t, const pbrpc::Stat&) { Unbuilt(); }
void InodeOperations::DeleteFileData(const pbrpc::FileStorageDescriptor&) { Unbuilt(); }

}  // namespace kelvane
