// Feeds arbitrary text to the dump writer's parsers of /proc text: as a maps line, as a stat
// line and as a command line to redact. None may crash or write past its output; the
// redaction never grows past its capacity and parsed paths stay inside the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "util/minidump_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  kelvane::minidump::MapsLine line;
  if (kelvane::minidump::ParseMapsLine(text, size, &line)) {
    if (line.path < text || line.path + line.path_length > text + size) std::abort();
  }
  uint64_t start = 0;
  uint64_t end = 0;
  (void)kelvane::minidump::ParseStatArgumentRange(text, size, &start, &end);
  static char out[512];
  const size_t capacity = size % sizeof(out);
  if (kelvane::minidump::RedactDumpCommandLine(text, size, out, capacity) > capacity) {
    std::abort();
  }
  return 0;
}
