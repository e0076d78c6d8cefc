// The extended-attribute and ACL operations of InodeOperations.
#include <cstdlib>

#include "volume/inode_operations.h"

namespace kelvane {

void InodeOperations::ListXattrs(int64_t /*snapshot_version*/, file_id_t /*file_id*/,
                                 pbrpc::XAttrs* /*xattrs*/) {
  std::abort();
}
void InodeOperations::SetXAttrs(int64_t /*snapshot_version*/, file_id_t /*file_id*/,
                                const std::vector<XAttrSetItem>& /*items*/) {
  std::abort();
}
bool InodeOperations::GetXAttr(int64_t /*snapshot_version*/, file_id_t /*file_id*/,
                               const std::string& /*name*/, std::string* /*value*/) {
  std::abort();
}
bool InodeOperations::GetXAttrSize(int64_t /*snapshot_version*/, file_id_t /*file_id*/,
                                   const std::string& /*name*/, int32_t* /*size*/) {
  std::abort();
}
void InodeOperations::RemoveXAttr(int64_t /*snapshot_version*/, file_id_t /*file_id*/,
                                  const std::string& /*name*/) {
  std::abort();
}
void InodeOperations::SetAcl(int64_t /*snapshot_version*/, file_id_t /*file_id*/,
                             const pbrpc::AccessControlList& /*acl*/) {
  std::abort();
}
void InodeOperations::GetAcl(int64_t /*snapshot_version*/, file_id_t /*file_id*/,
                             pbrpc::AccessControlList* /*acl*/) {
  std::abort();
}
bool InodeOperations::IsClientXattrName(const std::string& /*name*/) { std::abort(); }
bool InodeOperations::GetXAttrFromClient(file_id_t /*file_id*/, const std::string& /*name*/,
                                         std::string* /*value*/) {
  std::abort();
}
void InodeOperations::SetXAttrSingleItem(int64_t /*snapshot_version*/, file_id_t /*file_id*/,
                                         const std::string& /*name*/,
                                         std::string_view /*value*/, int32_t /*flags*/) {
  std::abort();
}

}  // namespace kelvane
