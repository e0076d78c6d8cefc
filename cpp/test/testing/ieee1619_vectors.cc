/*
 * Turns pairs of hex digits into raw bytes, so "0aff" gives two bytes.
 */
#include "testing/ieee1619_vectors.h"

namespace kelvane::testing {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace kelvane::testing
