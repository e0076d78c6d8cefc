// Volume addresses ("pbrpcs://regA:7861,regB/vol/a/b"). Every rejection is an
// InvalidURLException; a parsed path is empty or starts with '/'.
#include <string>

#include "base/kelvane_exception.h"
#include "fuzz_support.h"
#include "options/volume_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvane::VolumeUrl url;
  try {
    url.ParseVolumeUrl(kelvane::fuzz::ToText(data, size), "pbrpc", 7861);
  } catch (const kelvane::InvalidURLException&) {
    return 0;
  }
  kelvane::fuzz::Require(url.path().empty() || url.path()[0] == '/', "path starts with '/'");
  kelvane::fuzz::Require(url.addresses().servers().size() == url.addresses().ports().size(),
                         "a port for each host");
  return 0;
}
