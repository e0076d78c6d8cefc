// Size texts ("512M", "2g") and "key = value" lines. Rejections are std::invalid_argument or
// std::out_of_range; a parsed size is never negative.
#include <stdexcept>
#include <string>

#include "base/string_util.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = kelvane::fuzz::ToText(data, size);
  try {
    kelvane::fuzz::Require(kelvane::ParseSize(text) >= 0, "sizes are not negative");
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  try {
    kelvane::SplitKeyValue(text);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
