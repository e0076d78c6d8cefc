// Option sources given as text: the environment variable's blank-separated list and an
// argument vector (one argument per line). Every rejection is an
// InvalidCommandLineParametersException.
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "fuzz_support.h"
#include "options/options.h"

namespace {

void ParseTokens(const std::vector<std::string>& tokens) {
  kelvane::Options options;
  try {
    options.ParseOptionList(tokens);
  } catch (const kelvane::InvalidCommandLineParametersException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = kelvane::fuzz::ToText(data, size);
  ParseTokens(kelvane::SplitString(text, " ", true));
  ParseTokens(kelvane::SplitString(text, "\n", false));
  return 0;
}
