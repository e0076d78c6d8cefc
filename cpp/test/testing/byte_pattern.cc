/*
 * Each byte depends only on its index modulo 29, so index 30 holds seed + 1.
 */
#include "testing/byte_pattern.h"

namespace kelvane::testing {

std::string Pattern(char seed, int64_t size) {
  std::string text(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    text[static_cast<size_t>(i)] = static_cast<char>(seed + i % 29);
  }
  return text;
}

}  // namespace kelvane::testing
