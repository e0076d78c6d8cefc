// Feeds arbitrary bytes as a readdir cursor of the metadata service to its decoder. It may
// refuse them but never end the process; an accepted cursor encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "volume/iteration_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = kelvane::fuzz::ToText(data, size);
  const auto cursor = kelvane::FromNetworkIterationCursor(bytes);
  if (!cursor) {
    kelvane::fuzz::Require(!bytes.empty() && bytes.size() <= kelvane::FILE_ID_SIZE,
                           "only short forms are refused");
    kelvane::fuzz::Require(!cursor.error().empty(), "a refusal says why");
    return 0;
  }
  kelvane::fuzz::Require(cursor->empty() == bytes.empty(), "empty only for no bytes");
  if (cursor->empty()) return 0;
  kelvane::fuzz::Require(
      kelvane::ToNetworkIterationCursor(cursor->directory_id(), cursor->name()) == bytes,
      "round trip");
  return 0;
}
