// Service address lists ("pbrpcs://reg1:7861,reg2,[fe80::1%eth0]:7862"). Every rejection is
// an InvalidURLException; a parsed list has a port for each host.
#include <string>

#include "base/kelvane_exception.h"
#include "fuzz_support.h"
#include "options/pbrpc_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvane::PbrpcUrl url;
  try {
    url.ParseAddresses(kelvane::fuzz::ToText(data, size), "pbrpc", 7861);
  } catch (const kelvane::InvalidURLException&) {
  }
  kelvane::fuzz::Require(url.servers().size() == url.ports().size(), "a port for each host");
  kelvane::fuzz::Require(url.GetAddresses().size() == url.servers().size(),
                         "an address for each host");
  return 0;
}
