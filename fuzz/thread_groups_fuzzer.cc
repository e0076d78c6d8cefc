// The text of a thread's status file. Never throws; groups are granted only when the file's
// "Uid:" and "Gid:" lines name the asked ids, and never include the primary group.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "acls/system_user_mapping_unix.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = kelvane::fuzz::ToText(data, size);
  std::vector<int32_t> groups;
  kelvane::ParseThreadGroups(1000, 24, text, &groups);
  for (const int32_t gid : groups) kelvane::fuzz::Require(gid != 24, "primary group excluded");
  if (!groups.empty()) {
    kelvane::fuzz::Require(text.find("Uid:\t") != std::string::npos &&
                               text.find("Gid:\t") != std::string::npos &&
                               text.find("Groups:\t") != std::string::npos,
                           "groups only with the id lines");
  }
  // Ids the file does not name grant nothing.
  std::vector<int32_t> none;
  kelvane::ParseThreadGroups(4000000000u, 24, text, &none);
  if (text.find("4000000000") == std::string::npos) {
    kelvane::fuzz::Require(none.empty(), "another uid's file grants nothing");
  }
  return 0;
}
