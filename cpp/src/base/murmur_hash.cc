#include "base/murmur_hash.h"

namespace kelvane {
namespace {

constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr int kShift = 47;

// Byte by byte, so that the result does not depend on the host's byte order or alignment.
uint64_t LoadLittleEndian(const unsigned char* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = count; i > 0; --i) {
    value = (value << 8) | bytes[i - 1];
  }
  return value;
}

}  // namespace

uint64_t MurmurHash64A(const void* data, size_t length, uint64_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint64_t hash = seed ^ (static_cast<uint64_t>(length) * kMul);
  const size_t block_end = length - length % 8;
  for (size_t offset = 0; offset < block_end; offset += 8) {
    uint64_t block = LoadLittleEndian(bytes + offset, 8);
    block *= kMul;
    block ^= block >> kShift;
    block *= kMul;
    hash ^= block;
    hash *= kMul;
  }
  if (length % 8 != 0) {
    hash ^= LoadLittleEndian(bytes + block_end, length % 8);
    hash *= kMul;
  }
  hash ^= hash >> kShift;
  hash *= kMul;
  hash ^= hash >> kShift;
  return hash;
}

}  // namespace kelvane
