// Feeds arbitrary text to the parser of the dump upload's credentials file. It may accept
// only two words of the allowed characters, each inside the text's bounds of length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "util/minidump_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<kelvane::UploadCredentials> credentials =
      kelvane::ParseUploadCredentials(text);
  if (!credentials) return 0;
  const std::string& id = credentials->access_key_id;
  const std::string& secret = credentials->secret_access_key;
  if (id.empty() || secret.empty() || id.size() + secret.size() > size) std::abort();
  if (text.find(id) == std::string::npos || text.find(secret) == std::string::npos) std::abort();
  for (char c : id + secret) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c < 0x21 || c > 0x7e) std::abort();
  }
  return 0;
}
