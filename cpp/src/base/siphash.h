// SipHash-2-4, the keyed hash that signs request headers: 8-byte output, or the 16-byte
// output of the published reference. Stateless and reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane {

// Hashes `inlen` bytes at `in` with the 16-byte key `k` (two little-endian words) into `out`;
// each 64-bit result word is written little-endian. `outlen` must be 8 or 16 (anything else
// is a fatal assertion). Returns 0.
int siphash(const void* in, size_t inlen, const void* k, uint8_t* out, size_t outlen);

}  // namespace kelvane
