// Placeholders until the namespace operations are in; removed with them.
#include "base/kelvane_exception.h"
#include "volume/inode_operations.h"

namespace kelvane {

namespace {
// Being noreturn, it lets DeleteDirectory end without a return value. KelvaneException is thrown
// without a POSIX error code, so a handler for PosixErrorException should not be counted on to
// catch it.
[[noreturn]] void Unbuilt() { throw KelvaneException("not available yet"); }
}  // namespace

void InodeOperations::ReadLink(int64_t, file_id_t, std::string*) { Unbuilt(); }
void InodeOperations::Symlink(int64_t, file_id_t, const std::string&, const std::string&,
                              pbrpc::Stat*) {
  Unbuilt();
}
void InodeOperations::CreateSpecialFile(int64_t, file_id_t, const std::string&, int32_t,
                                        int32_t, int64_t, pbrpc::Stat*) {
  Unbuilt();
}
void InodeOperations::Link(int64_t, file_id_t, const std::string&, file_id_t, pbrpc::Stat*) {
  Unbuilt();
}
void InodeOperations::Unlink(int64_t, file_id_t, const std::string&, int64_t, int64_t, bool) {
  Unbuilt();
}
// Throws before looking at either name, so source and target stay as they were.
void InodeOperations::Rename(int64_t, file_id_t, const std::string&, file_id_t,
                             const std::string&, bool, int64_t, int64_t, bool, bool, bool,
                             bool) {
  Unbuilt();
}
void InodeOperations::MakeDirectory(int64_t, file_id_t, const std::string&, int32_t, int32_t,
                                    pbrpc::Stat*) {
  Unbuilt();
}
file_id_t InodeOperations::DeleteDirectory(int64_t, file_id_t, const std::string&) {
  Unbuilt();
}
// The credentials arrive by value in a unique_ptr: the caller has given them up, and they are
// destroyed even though the call throws.
void InodeOperations::ForgetAndDeleteData(file_id_t, file_id_t, const std::string&, bool,
                                          std::unique_ptr<pbrpc::UserCredentials>) {
  Unbuilt();
}

}  // namespace kelvane
