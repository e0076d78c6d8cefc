// Volume names with an access context in front ("ctx@vol"), as callers name them. Every
// rejection is a KelvaneException; an accepted name is the context and the volume joined
// again, and the volume part holds no '@'.
#include <string>

#include "base/kelvane_exception.h"
#include "fuzz_support.h"
#include "volume/client_implementation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name = kelvane::fuzz::ToText(data, size);
  kelvane::ParsedVolumeName parsed;
  try {
    parsed = kelvane::ClientImplementation::ParseVolumeNameWithAccessContext(name);
  } catch (const kelvane::KelvaneException&) {
    return 0;
  }
  kelvane::fuzz::Require(parsed.volume_name.find('@') == std::string::npos,
                         "no '@' in the volume name");
  if (parsed.access_context.empty()) {
    kelvane::fuzz::Require(parsed.volume_name == name, "a name without context is unchanged");
  } else {
    kelvane::fuzz::Require(parsed.access_context[0] == '@', "the context starts with '@'");
    kelvane::fuzz::Require(parsed.access_context.substr(1) + "@" + parsed.volume_name == name,
                           "context and volume make up the name");
  }
  return 0;
}
