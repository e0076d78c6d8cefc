// Placeholders until the attribute operations are in; removed with them.
#include "base/kelvane_exception.h"
#include "volume/inode_operations.h"

namespace kelvane {

namespace {
// Marked noreturn so that the members below with a result type need no return statement. The
// unnamed namespace gives it internal linkage, so another source file can define the same name
// without a clash at link time.
[[noreturn]] void Unbuilt() { throw KelvaneException("not available yet"); }
}  // namespace

dir::StatVolumeResponse::StatRecord InodeOperations::StatFS() { Unbuilt(); }
void InodeOperations::Access(int64_t, file_id_t, int32_t) { Unbuilt(); }
// The throw comes before any write through the pointers, so the caller's variables keep the values
// they had.
void InodeOperations::GetAttr(int64_t, file_id_t, pbrpc::Stat*, int32_t*, int32_t*, bool*) {
  Unbuilt();
}
void InodeOperations::GetAttrs(int64_t, file_id_t, pbrpc::Stat*, bool, bool, bool) {
  Unbuilt();
}
void InodeOperations::SetAttr(int64_t, file_id_t, pbrpc::Stat*, int32_t, bool, int32_t*) {
  Unbuilt();
}
LookupResult InodeOperations::Lookup(int64_t, file_id_t, const std::string&) { Unbuilt(); }
void InodeOperations::GetAttrFromService(int64_t, file_id_t, GetAttrRpc*, bool, bool, bool) {
  Unbuilt();
}
void InodeOperations::FinishGetAttrFromService(int64_t, file_id_t, GetAttrRpc*, pbrpc::Stat*,
                                               bool, bool, bool) {
  Unbuilt();
}
LookupResult InodeOperations::LookupInternal(int64_t, file_id_t, const std::string&, bool) {
  Unbuilt();
}
// The caller gets an exception, neither true nor false, so nothing can be concluded about the
// inode.
bool InodeOperations::RevalidateInode(int64_t, file_id_t, pbrpc::Stat*,
                                      std::pair<file_id_t, std::string>*) {
  Unbuilt();
}
void InodeOperations::GetAttrHelper(int64_t, file_id_t, pbrpc::Stat*, bool, bool, bool,
                                    int32_t*, int32_t*) {
  Unbuilt();
}

}  // namespace kelvane
