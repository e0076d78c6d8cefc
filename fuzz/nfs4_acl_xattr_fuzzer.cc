// Feeds arbitrary bytes as a "system.nfs4_acl" value being set. A refused value is fine; an
// accepted one must go the whole way a set and a later read take (stored form, shown form,
// blob) for a file and for a directory, and the blob shown must be accepted again.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "acls/nfs4_acl_xattr.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

void SetAndShow(const kelvane::pbrpc::AccessControlList& parsed, bool is_directory) {
  kelvane::pbrpc::AccessControlList stored;
  kelvane::ConvertNfs4AclToAcl(parsed, &stored, is_directory);
  kelvane::pbrpc::AccessControlList shown;
  kelvane::ConvertAclToNfs4Acl(stored, &shown, is_directory);
  size_t announced = 0;
  Require(kelvane::GetNfs4AclXattrSize(&shown, &announced));
  size_t size = 0;
  std::unique_ptr<uint8_t[]> blob = kelvane::ConvertAclToNfs4Xattr(shown, &size);
  Require(blob != nullptr);
  Require(size <= announced);
  kelvane::pbrpc::AccessControlList reread;
  Require(kelvane::ParseNfs4AclXattr(blob.get(), size, &reread));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvane::pbrpc::AccessControlList parsed;
  if (!kelvane::ParseNfs4AclXattr(data, size, &parsed)) return 0;
  SetAndShow(parsed, /*is_directory=*/false);
  SetAndShow(parsed, /*is_directory=*/true);
  return 0;
}
