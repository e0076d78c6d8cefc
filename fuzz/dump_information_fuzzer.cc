// Feeds arbitrary environment text to what the dump's information section makes of it: the
// redaction of secret Java options and the escaping of JSON string bodies. Neither may crash;
// an escaped body holds no control character and no unescaped quote, and a redacted text is
// single words separated by single spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/break_pad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string redacted = kelvane::RedactOptionText(text);
  if (!redacted.empty() && (redacted.front() == ' ' || redacted.back() == ' ')) std::abort();
  for (size_t i = 0; i < redacted.size(); ++i) {
    const char c = redacted[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0') std::abort();
    if (c == ' ' && i > 0 && redacted[i - 1] == ' ') std::abort();
  }
  const std::string escaped = kelvane::EscapeJsonString(text);
  bool escaping = false;
  for (const char c : escaped) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
    if (c == '"' && !escaping) std::abort();
    escaping = !escaping && c == '\\';
  }
  if (escaping) std::abort();
  return 0;
}
