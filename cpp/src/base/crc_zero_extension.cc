/*
 * Appends zero bytes to a CRC register by multiplying it with powers of x that the constructor
 * prepares by repeated squaring.
 */
#include "base/crc_zero_extension.h"

namespace kelvane {
namespace {
constexpr uint32_t kOne = 0x80000000u;  // x^0 in reflected form
constexpr uint32_t kX = 0x40000000u;    // x^1
}  // namespace

CrcZeroExtension::CrcZeroExtension(uint32_t reflected_polynomial)
    : polynomial_(reflected_polynomial) {
  uint32_t power = kX;
  for (int i = 0; i < 3; ++i) power = MultiplyModulo(power, power);  // x^8: one zero byte
  for (uint32_t& entry : powers_) {
    entry = power;
    power = MultiplyModulo(power, power);
  }
}

uint32_t CrcZeroExtension::MultiplyModulo(uint32_t a, uint32_t b) const {
  uint32_t product = 0;
  for (uint32_t bit = kOne; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) {
      product ^= b;
      if ((a & (bit - 1)) == 0) break;
    }
    // Multiplies b by x: the low bit stands for x^31, so shifting it out leaves x^32 to reduce.
    b = (b & 1) != 0 ? (b >> 1) ^ polynomial_ : b >> 1;
  }
  return product;
}

uint32_t CrcZeroExtension::Extend(uint32_t state, uint64_t zero_bytes) const {
  for (int k = 0; zero_bytes != 0; ++k, zero_bytes >>= 1) {
    // Five zero bytes (binary 101) use powers_[0] and powers_[2]: x^8 * x^32 = x^40.
    if ((zero_bytes & 1) != 0) state = MultiplyModulo(powers_[k], state);
  }
  return state;
}

}  // namespace kelvane
