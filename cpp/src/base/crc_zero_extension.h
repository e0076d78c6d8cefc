// Appending zero bytes to a running CRC in O(log n) steps: the raw register of a reflected
// CRC after n more zero bytes is the register times x^(8n) modulo the polynomial in GF(2), so
// trailing zeros need neither a zeroed buffer nor a byte loop. Used by the CRC-32 and CRC-32C
// functions of base/. Immutable after construction; all methods are thread-safe.
#pragma once

#include <cstdint>

namespace kelvane {

class CrcZeroExtension {
 public:
  // `reflected_polynomial`: 0xEDB88320 for CRC-32, 0x82F63B78 for CRC-32C.
  explicit CrcZeroExtension(uint32_t reflected_polynomial);

  // The raw register (no initial or final complement applied) after `zero_bytes` more zero
  // bytes; `state` unchanged for 0.
  uint32_t Extend(uint32_t state, uint64_t zero_bytes) const;

 private:
  // a * b modulo the polynomial, both in reflected form.
  uint32_t MultiplyModulo(uint32_t a, uint32_t b) const;

  const uint32_t polynomial_;
  // powers_[k] = x^(8 * 2^k) modulo the polynomial.
  uint32_t powers_[64];
};

}  // namespace kelvane
