// Shared pieces of the fuzz targets: every target is a libFuzzer entry function that feeds one
// input to a parser of outside text and stops the process (a fault) when the parser ends it,
// throws something it does not document, or breaks the invariant the target checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvane::fuzz {

inline std::string ToText(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Ends the run with a message when an invariant of the parsed result does not hold.
inline void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace kelvane::fuzz
