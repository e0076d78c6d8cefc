// Values of the access-key extended attribute, as a user writes them. The parser throws only
// PosixErrorException(EINVAL); what it accepts is a valid key.
#include <cerrno>

#include "base/kelvane_exception.h"
#include "fuzz_support.h"
#include "rpc/access_key_repository.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const kelvane::rpc::AccessKey key =
        kelvane::rpc::ParseAccessKey(kelvane::fuzz::ToText(data, size));
    kelvane::fuzz::Require(kelvane::rpc::IsValidAccessKeyId(key.key_id), "valid key id");
    kelvane::fuzz::Require(kelvane::rpc::IsValidAccessKeySecret(key.secret), "valid secret");
    kelvane::fuzz::Require(!kelvane::rpc::IsAccessContext(key.context), "bare context name");
  } catch (const kelvane::PosixErrorException& e) {
    kelvane::fuzz::Require(e.posix_errno() == EINVAL, "EINVAL");
  }
  return 0;
}
