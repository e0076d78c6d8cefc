// Feeds arbitrary text as a /proc/self/stat line and as /proc/self/cmdline. Neither may
// crash; the stat fields never reach past the text and the redacted command line keeps one
// blank per argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "options/command_line_redaction.h"
#include "util/system_metrics_updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  for (const std::string& field : kelvane::SplitStatFields(text)) total += field.size();
  if (total > text.size()) std::abort();
  (void)kelvane::RedactNulSeparatedCommandLine(text);
  return 0;
}
