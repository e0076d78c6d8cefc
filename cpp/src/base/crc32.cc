#include "base/crc32.h"

#include <isa-l.h>

#include <cstring>

#include "base/crc_zero_extension.h"

namespace kelvane {
namespace {

constexpr uint32_t kCrc32Polynomial = 0xEDB88320;  // IEEE 802.3, bit-reflected
// The 64-byte loop runs while this much remains, so its prefetch stays inside the buffer.
constexpr int32_t kBlockLoopMinimum = 320;
constexpr int32_t kPrefetchDistance = 256;
// From here on ISA-L's folding kernel beats the tables (same values).
constexpr int32_t kIsalMinimum = 64;

const Crc32TableSet& Tables() {
  static const Crc32TableSet tables;
  return tables;
}

inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;  // little-endian host
}

inline uint32_t ByteStep(const Crc32TableSet& t, uint32_t state, uint8_t byte) {
  return (state >> 8) ^ t.tables[0][(state ^ byte) & 0xFF];
}

// The raw state after `length` bytes of `source`, copied to `destination` when kCopy.
// Advances the state over 16 bytes at once: the last byte indexes table 0, the first table 15.
template <bool kCopy>
inline uint32_t Step16(const Crc32TableSet& t, uint32_t state, uint8_t* destination,
                       const uint8_t* source) {
  const auto& tb = t.tables;
  const uint32_t w0 = LoadWord(source) ^ state;
  const uint32_t w1 = LoadWord(source + 4);
  const uint32_t w2 = LoadWord(source + 8);
  const uint32_t w3 = LoadWord(source + 12);
  if constexpr (kCopy) std::memcpy(destination, source, 16);
  return tb[15][w0 & 0xFF] ^ tb[14][(w0 >> 8) & 0xFF] ^ tb[13][(w0 >> 16) & 0xFF] ^
         tb[12][w0 >> 24] ^ tb[11][w1 & 0xFF] ^ tb[10][(w1 >> 8) & 0xFF] ^
         tb[9][(w1 >> 16) & 0xFF] ^ tb[8][w1 >> 24] ^ tb[7][w2 & 0xFF] ^ tb[6][(w2 >> 8) & 0xFF] ^
         tb[5][(w2 >> 16) & 0xFF] ^ tb[4][w2 >> 24] ^ tb[3][w3 & 0xFF] ^ tb[2][(w3 >> 8) & 0xFF] ^
         tb[1][(w3 >> 16) & 0xFF] ^ tb[0][w3 >> 24];
}

template <bool kCopy>
uint32_t Update(const Crc32TableSet& t, uint32_t state, uint8_t* destination, const uint8_t* source,
                int32_t length) {
  while (length >= kBlockLoopMinimum) {
    __builtin_prefetch(source + kPrefetchDistance);
    for (int round = 0; round < 4; ++round) {
      state = Step16<kCopy>(t, state, destination, source);
      source += 16;
      if constexpr (kCopy) destination += 16;
    }
    length -= 64;
  }
  // The tail in 16-byte steps too: the same tables, so the same result as byte steps.
  while (length >= 16) {
    state = Step16<kCopy>(t, state, destination, source);
    source += 16;
    if constexpr (kCopy) destination += 16;
    length -= 16;
  }
  for (int32_t i = 0; i < length; ++i) {
    if constexpr (kCopy) destination[i] = source[i];
    state = ByteStep(t, state, source[i]);
  }
  return state;
}

}  // namespace

Crc32TableSet::Crc32TableSet() : polynomial(kCrc32Polynomial) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t entry = i;
    for (int bit = 0; bit < 8; ++bit) entry = (entry >> 1) ^ ((entry & 1) ? polynomial : 0);
    tables[0][i] = entry;
  }
  for (int k = 1; k < 16; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t previous = tables[k - 1][i];
      tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
}

// The raw state after `length` bytes, starting from the initial all-ones state.
static uint32_t RawCrc32(const void* buffer, int32_t length) {
  if (length >= kIsalMinimum) {
    // ISA-L takes and returns finished CRCs: 0 stands for the all-ones start.
    return ~crc32_gzip_refl(0, static_cast<const unsigned char*>(buffer),
                            static_cast<uint64_t>(length));
  }
  return Update<false>(Tables(), 0xFFFFFFFFu, nullptr, static_cast<const uint8_t*>(buffer),
                       length);
}

uint32_t Crc32(const void* buffer, int32_t length) { return ~RawCrc32(buffer, length); }

uint32_t Crc32AndCopy(void* destination, const void* source, int32_t length) {
  const Crc32TableSet& t = Tables();
  return ~Update<true>(t, 0xFFFFFFFFu, static_cast<uint8_t*>(destination),
                       static_cast<const uint8_t*>(source), length);
}

uint32_t Crc32WithZeros(const void* buffer, int32_t length, int32_t zero_count) {
  const uint32_t state = RawCrc32(buffer, length);
  if (zero_count <= 0) return ~state;
  static const CrcZeroExtension zeros(kCrc32Polynomial);
  return ~zeros.Extend(state, static_cast<uint64_t>(zero_count));
}

}  // namespace kelvane
