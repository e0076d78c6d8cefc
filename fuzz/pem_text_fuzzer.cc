// PEM text from configuration sections. Normalising never throws and a normalised text stays
// as it is.
#include <string>

#include "fuzz_support.h"
#include "net/pem_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string once = kelvane::rpc::NormalizePem(kelvane::fuzz::ToText(data, size));
  kelvane::fuzz::Require(kelvane::rpc::NormalizePem(once) == once, "normalising is idempotent");
  return 0;
}
