// The mount command's arguments given as text: blank-separated words and one word per line,
// parsed and validated as an adapter's options. Every rejection is an
// InvalidCommandLineParametersException.
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "fuzz_support.h"
#include "posix/fuse_options.h"

namespace {

void ParseAndValidate(const std::vector<std::string>& words) {
  kelvane::FuseOptions options;
  try {
    options.ParseOptionList(words);
    // The full parse derives the registry from the volume address; give one so that the
    // mount-option checks behind the base validation run.
    if (options.registry_addresses_.empty()) {
      options.registry_addresses_.push_back("pbrpc://localhost:7861");
    }
    options.Validate();
  } catch (const kelvane::InvalidCommandLineParametersException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = kelvane::fuzz::ToText(data, size);
  ParseAndValidate(kelvane::SplitString(text, " ", true));
  ParseAndValidate(kelvane::SplitString(text, "\n", false));
  return 0;
}
