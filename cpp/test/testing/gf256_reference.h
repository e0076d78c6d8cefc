// An independent reference for erasure-code tests: arithmetic in GF(2^8) with the polynomial
// 0x11d by shift and add, and the Cauchy coefficients of a k + m code, computed without the
// coding library so that its results can be checked against them.
#pragma once

#include <cstdint>

namespace kelvane::testing {

uint8_t GfMul(uint8_t a, uint8_t b);
// The multiplicative inverse; 0 for 0.
uint8_t GfInv(uint8_t a);
// The coefficient of data stripe `i` in parity stripe `p` of a code with `k` data stripes:
// 1 / ((k + p) xor i).
uint8_t CauchyCoefficient(int32_t k, int32_t p, int32_t i);

}  // namespace kelvane::testing
