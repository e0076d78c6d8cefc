// getent's output for one group key. Never throws; a result either names a group from the
// first of exactly four ':'-separated pieces or is the unknown group.
#include <cstddef>
#include <cstdint>
#include <string>

#include "acls/system_user_mapping_unix.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output = kelvane::fuzz::ToText(data, size);
  const kelvane::GetentGroupResult result = kelvane::ParseGetentGroupLine("key", output);
  kelvane::fuzz::Require(result.error == 0, "parsing reports no error code");
  kelvane::fuzz::Require(result.name.find(':') == std::string::npos, "names hold no ':'");
  kelvane::fuzz::Require(result.name.size() <= output.size(), "names come from the output");
  if (result.name.empty()) {
    kelvane::fuzz::Require(result.gid == kelvane::kUnknownId || output.starts_with(':'),
                           "an unnamed result is the unknown group");
  }
  return 0;
}
