#include "posix/xattr_handler.h"

#include <cstdlib>

#include "posix/fuse_options.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access_factory.h"

namespace kelvane {

// Placeholder bodies; the real ones follow.
bool IsSystemXAttrName(const std::string&) { std::abort(); }
bool IsKelvaneXAttrName(const std::string&) { std::abort(); }
std::string StripUserNamespace(const std::string&) { std::abort(); }
std::string NormalizeXAttrName(const std::string&) { std::abort(); }

XAttrHandler::XAttrHandler(std::shared_ptr<ClientImplementation> client,
                           const EffectiveVolumeAccess* access, CredentialsCache* credentials_cache)
    : client_(std::move(client)),
      options_(nullptr),
      effective_volume_access_(access),
      credentials_cache_(credentials_cache) {}
XAttrHandler::XAttrHandler(std::shared_ptr<ClientImplementation> client,
                           const EffectiveVolumeAccess* access)
    : XAttrHandler(std::move(client), access, nullptr) {}

int XAttrHandler::GetXAttr(std::string*, char*, size_t) { std::abort(); }
int XAttrHandler::SetXAttrs(std::vector<XAttrSetItem>) { std::abort(); }
int XAttrHandler::RemoveXAttr(const std::string&) { std::abort(); }
int XAttrHandler::ListXAttr(char*, size_t) { std::abort(); }
void XAttrHandler::SetAcl(const pbrpc::AccessControlList&) { std::abort(); }
int XAttrHandler::GetAcl(pbrpc::AccessControlList*, bool) { std::abort(); }
int XAttrHandler::GetNfs4Acl(pbrpc::AccessControlList*) { std::abort(); }
bool XAttrHandler::IsDirectory() { std::abort(); }
uint32_t XAttrHandler::GetPosixMode() { std::abort(); }
int XAttrHandler::SetAccessKey(const char*, size_t) { std::abort(); }
int XAttrHandler::Classify(const std::string&, XAttrKind*) { std::abort(); }
int XAttrHandler::AclType(const std::string&) { std::abort(); }

}  // namespace kelvane
