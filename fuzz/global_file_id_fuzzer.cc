// Global file ids of access capabilities ("<volume uuid>:<file id>") and the paths whose base
// names are taken. Rejections are PosixErrorException; an accepted id prints back to itself.
#include <string>

#include "base/kelvane_exception.h"
#include "file/helper.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = kelvane::fuzz::ToText(data, size);
  try {
    const auto [volume, file_id] = kelvane::ExtractGlobalFileId(text);
    kelvane::fuzz::Require(volume.find(':') == std::string::npos, "the volume has no colon");
    const auto again = kelvane::ExtractGlobalFileId(volume + ":" + std::to_string(file_id));
    kelvane::fuzz::Require(again.first == volume && again.second == file_id,
                           "a parsed id prints back to itself");
  } catch (const kelvane::PosixErrorException&) {
  }
  try {
    const std::string basename = kelvane::GetBasename(text);
    kelvane::fuzz::Require(
        text.size() >= basename.size() &&
            text.compare(text.size() - basename.size(), basename.size(), basename) == 0,
        "the base name ends the path");
  } catch (const kelvane::PosixErrorException&) {
  }
  return 0;
}
