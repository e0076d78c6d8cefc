/*
 * Multiplies bytes in GF(2^8) bit by bit and finds inverses by trying every nonzero byte.
 */
#include "testing/gf256_reference.h"

namespace kelvane::testing {

uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    const bool carry = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    // Reduces the bit shifted out: 0x80 doubled becomes 0x00, then 0x1d.
    if (carry) a ^= 0x1d;
    b >>= 1;
  }
  return product;
}

uint8_t GfInv(uint8_t a) {
  for (int x = 1; x < 256; ++x) {
    if (GfMul(a, static_cast<uint8_t>(x)) == 1) return static_cast<uint8_t>(x);
  }
  return 0;
}

uint8_t CauchyCoefficient(int32_t k, int32_t p, int32_t i) {
  return GfInv(static_cast<uint8_t>((k + p) ^ i));
}

}  // namespace kelvane::testing
