// CRC-32 (IEEE 802.3, the polynomial of zlib and Ethernet): object checksums of the object
// cache and hashes of entry names. Short inputs use 16 lookup tables, longer ones ISA-L's
// folding kernel; trailing zeros are appended arithmetically, in O(log n). The tables are
// built on first use under the thread-safe initialisation of statics; all functions are
// thread-safe.
#pragma once

#include <cstdint>

namespace kelvane {

// The reflected polynomial followed by 16 tables; table k advances the state over a byte that
// is followed by k more bytes.
struct Crc32TableSet {
  Crc32TableSet();

  uint32_t polynomial;
  uint32_t tables[16][256];
};

// The standard CRC-32 (initial value all ones, final complement); 0 for no bytes.
// A negative length counts as no bytes.
uint32_t Crc32(const void* buffer, int32_t length);
// The CRC-32 of `source`, copying its bytes to `destination` on the way. The ranges must not
// overlap.
uint32_t Crc32AndCopy(void* destination, const void* source, int32_t length);
// The CRC-32 of the buffer followed by `zero_count` zero bytes (none when <= 0).
uint32_t Crc32WithZeros(const void* buffer, int32_t length, int32_t zero_count);

}  // namespace kelvane
