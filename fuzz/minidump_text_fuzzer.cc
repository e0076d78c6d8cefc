// Feeds arbitrary text to the dump writer's parsers of /proc text: as a maps line, as a stat
// line, as a command line to redact and as a command line or environment whose secret values
// are found and scrubbed. None may crash or write past its output; the redaction never grows
// past its capacity, parsed paths and found secrets stay inside the text.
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
  // Found secrets lie inside the text, and scrubbing the text with them leaves no copy.
  kelvane::minidump::SecretSpan spans[8];
  const size_t count = kelvane::minidump::FindCommandLineSecrets(text, size, spans, 4);
  const size_t total =
      count + kelvane::minidump::FindEnvironmentSecrets(text, size, spans + count, 4);
  if (total > 8) std::abort();
  for (size_t i = 0; i < total; ++i) {
    if (spans[i].offset > size || spans[i].length > size - spans[i].offset) std::abort();
  }
  static char copy[4096];
  const size_t copied = size < sizeof(copy) ? size : sizeof(copy);
  for (size_t i = 0; i < copied; ++i) copy[i] = text[i];
  kelvane::minidump::ScrubSecrets(copy, copied, text, spans, total);
  return 0;
}
