// Feeds arbitrary text as a sysfs CPU list and as /proc/cpuinfo. Neither parse may crash or
// grow without bound; a malformed list is an exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "util/system_metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)kelvane::ParseCpuList(text, "fuzzer");
  } catch (const std::exception&) {
  }
  (void)kelvane::ParseCpuIdentity(text);
  return 0;
}
