/*
 * Checks the table-driven CRC-32 functions against published values and a slow bitwise reference.
 * Seeded random buffers are run through both at lengths and offsets around the block loop, and the
 * copying and zero-extending variants are compared with the reference over the equivalent plain
 * buffer.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kelvane {
namespace crc32_test {

// Bit-at-a-time CRC-32, independent of the tables under test.
uint32_t Reference(const uint8_t* data, size_t length) {
  // The state starts as all ones and is inverted at the end, so zero bytes give ~0xFFFFFFFF = 0,
  // as the published case for empty input expects.
  uint32_t state = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    state ^= data[i];
    // Bits are taken lowest first: the state shifts right, and the reflected polynomial is mixed
    // in whenever a one falls out.
    for (int bit = 0; bit < 8; ++bit) state = (state >> 1) ^ ((state & 1) ? 0xEDB88320u : 0);
  }
  return ~state;
}

// The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Around the 320 bytes where the 64-byte loop starts, and its multiples.
const int32_t kLengths[] = {0,   1,   3,   4,   15,  16,  17,  63,   64,   255,  256,
                            319, 320, 321, 383, 384, 385, 447, 1000, 4099, 65543};

TEST(Crc32Test, PublishedCheckValues) {
  EXPECT_EQ(Crc32("", 0), 0u);
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
  EXPECT_EQ(Crc32("abc", -1), 0u);
}

TEST(Crc32Test, TablesFollowThePolynomial) {
  Crc32TableSet set;
  EXPECT_EQ(set.polynomial, 0xEDB88320u);
  EXPECT_EQ(set.tables[0][1], 0x77073096u);
  // 0x80 shifts right seven times to 1 without meeting the polynomial; the eighth step drops that
  // one and leaves exactly the polynomial.
  EXPECT_EQ(set.tables[0][128], 0xEDB88320u);
  EXPECT_EQ(set.tables[0][255], 0x2D02EF8Du);
  // Table k advances over a byte followed by k zero bytes.
  for (int k = 1; k < 16; ++k) {
    const uint32_t previous = set.tables[k - 1][0x5A];
    EXPECT_EQ(set.tables[k][0x5A], (previous >> 8) ^ set.tables[0][previous & 0xFF]) << k;
  }
}

TEST(Crc32Test, AgreesWithReferenceAroundTheBlockLoop) {
  // The longest case, 65543 bytes at offset 3, ends at 65546 and so stays inside these 65600
  // bytes.
  const std::vector<uint8_t> data = RandomBytes(65536 + 64, 1);
  for (int32_t length : kLengths) {
    for (int offset : {0, 1, 3}) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " offset " << offset);
      EXPECT_EQ(Crc32(data.data() + offset, length), Reference(data.data() + offset, length));
    }
  }
}

TEST(Crc32Test, AndCopyLeavesAnExactCopy) {
  const std::vector<uint8_t> data = RandomBytes(65536 + 64, 2);
  for (int32_t length : kLengths) {
    SCOPED_TRACE(length);
    // Guard bytes on both sides catch a copy that runs over.
    std::vector<uint8_t> destination(length + 2, 0xA5);
    EXPECT_EQ(Crc32AndCopy(destination.data() + 1, data.data() + 1, length),
              Reference(data.data() + 1, length));
    EXPECT_TRUE(std::equal(data.begin() + 1, data.begin() + 1 + length, destination.begin() + 1));
    EXPECT_EQ(destination.front(), 0xA5);
    EXPECT_EQ(destination.back(), 0xA5);
  }
}

TEST(Crc32Test, WithZerosEqualsTheCrcOfTheZeroPaddedBuffer) {
  const std::vector<uint8_t> data = RandomBytes(1000, 3);
  for (int32_t length : {0, 5, 320, 1000}) {
    for (int32_t zeros : {-3, 0, 1, 319, 1500}) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " zeros " << zeros);
      std::vector<uint8_t> padded(data.begin(), data.begin() + length);
      // A negative count stands for no padding, so -3 must give the same CRC as 0.
      padded.resize(padded.size() + std::max(zeros, 0), 0);
      EXPECT_EQ(Crc32WithZeros(data.data(), length, zeros),
                Reference(padded.data(), padded.size()));
    }
  }
}

}  // namespace crc32_test
}  // namespace kelvane
