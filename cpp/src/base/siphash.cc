/*
 * Computes a keyed hash: the key seeds four 64-bit state words, the input is mixed in eight bytes
 * at a time, and the state is folded into one or two result words. Loads and stores go through
 * little-endian helpers, so hosts of either byte order get the same result.
 */
#include "base/siphash.h"

#include <endian.h>

#include <cstring>

#include "util/logging.h"

namespace kelvane {
namespace {

// `b` must lie in 1..63, since a shift by the full 64 bits is undefined.
inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return le64toh(word);
}

inline void StoreLe64(uint8_t* p, uint64_t word) {
  word = htole64(word);
  std::memcpy(p, &word, sizeof(word));
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }

  void Compress(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }

  uint64_t Finalize(uint8_t marker) {
    v2 ^= marker;
    Round();
    Round();
    Round();
    Round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

int siphash(const void* in, size_t inlen, const void* k, uint8_t* out, size_t outlen) {
  KCHECK((outlen == 8) || (outlen == 16));
  const auto* key = static_cast<const uint8_t*>(k);
  const uint64_t k0 = LoadLe64(key);
  const uint64_t k1 = LoadLe64(key + 8);
  SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1};
  if (outlen == 16) {
    s.v1 ^= 0xee;
  }

  const auto* bytes = static_cast<const uint8_t*>(in);
  const size_t full = inlen - (inlen % 8);
  for (size_t i = 0; i < full; i += 8) {
    s.Compress(LoadLe64(bytes + i));
  }
  // The last block always exists: the remaining bytes and the length's low byte on top, even
  // when the input is a multiple of 8 long.
  uint64_t last = static_cast<uint64_t>(inlen) << 56;
  // For 10 input bytes `full` is 8, so bytes 8 and 9 land in bits 0..15 and the length 10 in bits
  // 56..63.
  for (size_t i = 0; i < inlen % 8; ++i) {
    last |= static_cast<uint64_t>(bytes[full + i]) << (8 * i);
  }
  s.Compress(last);

  StoreLe64(out, s.Finalize(outlen == 16 ? 0xee : 0xff));
  if (outlen == 16) {
    // The second word continues from the state the first Finalize left, so the two cannot be
    // swapped; marker 0 leaves v2 unchanged.
    s.v1 ^= 0xdd;
    StoreLe64(out + 8, s.Finalize(0));
  }
  return 0;
}

}  // namespace kelvane
