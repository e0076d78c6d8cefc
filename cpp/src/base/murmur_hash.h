// MurmurHash64A (64-bit Murmur hash 2) and its 64-bit hash-combine step, written out so that
// values derived from them (such as the client UUID) stay the same across builds and standard
// libraries. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvane {

// The seed under which texts are hashed for the client UUID.
inline constexpr uint64_t kMurmurStringSeed = 0xc70f6907ULL;

// MurmurHash64A of `length` bytes at `data`: little-endian 8-byte blocks, the 1 to 7 tail
// bytes folded in as one little-endian value.
uint64_t MurmurHash64A(const void* data, size_t length, uint64_t seed);

inline uint64_t MurmurHash64A(std::string_view text, uint64_t seed = kMurmurStringSeed) {
  return MurmurHash64A(text.data(), text.size(), seed);
}

// Mixes `value` into `seed` with the 64-bit hash-combine step; returns the new seed.
constexpr uint64_t MurmurHashCombine(uint64_t seed, uint64_t value) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  value *= kMul;
  value ^= value >> 47;
  value *= kMul;
  seed ^= value;
  seed *= kMul;
  seed += 0xe6546b64ULL;
  return seed;
}

}  // namespace kelvane
