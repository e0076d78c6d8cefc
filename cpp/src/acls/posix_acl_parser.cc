#include "acls/posix_acl_parser.h"

#include <cstdlib>

namespace kelvane {

int PosixAclParser::ParseAccessAcl(pbrpc::AccessControlList* /*acl*/, const void* /*blob*/,
                                   size_t /*size*/, bool /*is_directory*/,
                                   CredentialsCache* /*credentials_cache*/) {
  std::abort();
}
int PosixAclParser::ParseDefaultAcl(pbrpc::AccessControlList* /*acl*/, const void* /*blob*/,
                                    size_t /*size*/, bool /*is_directory*/,
                                    CredentialsCache* /*credentials_cache*/) {
  std::abort();
}
void PosixAclParser::TakeAccessEntries(pbrpc::AccessControlList* /*acl*/,
                                       const pbrpc::AccessControlList& /*current*/) {
  std::abort();
}
void PosixAclParser::TakeDefaultEntries(pbrpc::AccessControlList* /*acl*/,
                                        const pbrpc::AccessControlList& /*current*/) {
  std::abort();
}

int ConvertAclToPosixXattr(const pbrpc::AccessControlList& /*acl*/, int32_t /*kind*/,
                           void* /*buffer*/, size_t /*size*/, bool /*is_directory*/,
                           CredentialsCache* /*credentials_cache*/,
                           const std::string& /*description*/, const std::string& /*domain*/) {
  std::abort();
}
int GetPosixAclXattrSize(const pbrpc::AccessControlList& /*acl*/, int32_t /*kind*/,
                         CredentialsCache* /*credentials_cache*/,
                         const std::string& /*domain*/) {
  std::abort();
}
pbrpc::AccessControlList CompleteDefaultAcl(const pbrpc::AccessControlList& /*acl*/) {
  std::abort();
}
uint32_t PrincipalToUid(const pbrpc::AccessControlList::AccessControlEntry& /*entry*/,
                        CredentialsCache* /*credentials_cache*/, const std::string& /*domain*/) {
  std::abort();
}

}  // namespace kelvane
