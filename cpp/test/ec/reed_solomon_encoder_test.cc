// The Reed-Solomon coder against vectors computed without ISA-L, and its repair of every
// erasure pattern it can repair.
#include "ec/reed_solomon_encoder.h"

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "testing/gf256_reference.h"

namespace kelvane {
namespace reed_solomon_encoder_test {

using ::kelvane::testing::GfMul;

// A row of k data blocks and m parity blocks of `size` bytes with pointer arrays.
struct Row {
  // The pointers aim into the vectors of `blocks`, which is declared first and so is built before
  // this body runs. They hold while no block is resized; a copied Row would still point into its
  // source.
  Row(int k, int m, int size) : blocks(k + m, std::vector<uint8_t>(size)) {
    for (int i = 0; i < k; ++i) data.push_back(blocks[i].data());
    for (int i = 0; i < m; ++i) coding.push_back(blocks[k + i].data());
  }
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t*> data;
  std::vector<uint8_t*> coding;
};

TEST(ReedSolomonEncoderTest, MatrixAndParityMatchTheCauchyRule) {
  ReedSolomonEncoder coder(4, 2, 16);
  // The first 16 bytes are the identity, so the two parity rows follow at 16. The coefficient of
  // parity p and data block j is the GF(256) inverse of (4 + p) XOR j: the first row inverts 4, 5,
  // 6, 7 and the second 5, 4, 7, 6, hence the same four values in another order.
  const std::vector<uint8_t> expected_rows = {0x47, 0xa7, 0x7a, 0xba, 0xa7, 0x47, 0xba, 0x7a};
  EXPECT_EQ(std::vector<uint8_t>(coder.encode_matrix() + 16, coder.encode_matrix() + 24),
            expected_rows);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_EQ(coder.encode_matrix()[i * 4 + j], i == j ? 1 : 0);
  }
  Row row(4, 2, 16);
  // With data bytes 1, 2, 3, 4 the first parity byte is 0x47 ^ 0x53 ^ 0x8e ^ 0xd2 = 0x48 and the
  // second 0xa7 ^ 0x8e ^ 0xd3 ^ 0xf5 = 0x0f.
  for (int i = 0; i < 4; ++i) std::fill(row.blocks[i].begin(), row.blocks[i].end(), i + 1);
  coder.Encode(row.data.data(), row.coding.data());
  EXPECT_EQ(row.blocks[4], std::vector<uint8_t>(16, 0x48));
  EXPECT_EQ(row.blocks[5], std::vector<uint8_t>(16, 0x0f));
}

TEST(ReedSolomonEncoderTest, TwoPlusOneParityIsTheCauchyCombination) {
  ReedSolomonEncoder coder(2, 1, 256);
  Row row(2, 1, 256);
  // The first block runs through all 256 byte values. So does the second, since the cast keeps 255
  // - 3b modulo 256 and 3 is odd: b = 86 gives -3, stored as 253.
  for (int b = 0; b < 256; ++b) {
    row.blocks[0][b] = static_cast<uint8_t>(b);
    row.blocks[1][b] = static_cast<uint8_t>(255 - b * 3);
  }
  coder.Encode(row.data.data(), row.coding.data());
  for (int b = 0; b < 256; ++b) {
    ASSERT_EQ(row.blocks[2][b], GfMul(0x8e, row.blocks[0][b]) ^ GfMul(0xf4, row.blocks[1][b]));
  }
}

TEST(ReedSolomonEncoderTest, LargerCodesMatchTheRuleOnRandomData) {
  std::mt19937 random(7);
  for (auto [k, m] : {std::pair{8, 3}, std::pair{10, 4}}) {
    ReedSolomonEncoder coder(k, m, 64);
    Row row(k, m, 64);
    for (int i = 0; i < k; ++i) {
      for (uint8_t& byte : row.blocks[i]) byte = static_cast<uint8_t>(random());
    }
    coder.Encode(row.data.data(), row.coding.data());
    for (int p = 0; p < m; ++p) {
      for (int b = 0; b < 64; ++b) {
        uint8_t expected = 0;
        for (int j = 0; j < k; ++j) {
          expected ^= GfMul(testing::CauchyCoefficient(k, p, j), row.blocks[j][b]);
        }
        ASSERT_EQ(row.blocks[k + p][b], expected) << k << "+" << m << " parity " << p;
      }
    }
  }
}

// Calls `visit` with every ascending subset of 0..n-1 of at most `max_size` elements.
void ForEachPattern(int n, int max_size, const std::function<void(const std::vector<int>&)>& visit) {
  std::vector<int> pattern;
  std::function<void(int)> step = [&](int next) {
    // Each subset is visited before it is extended: n = 3 and max_size = 2 give {}, {0}, {0,1},
    // {0,2}, {1}, {1,2}, {2}. The visitor sees the shared vector, which changes after it returns.
    visit(pattern);
    if (static_cast<int>(pattern.size()) == max_size) return;
    for (int i = next; i < n; ++i) {
      pattern.push_back(i);
      step(i + 1);
      pattern.pop_back();
    }
  };
  step(0);
}

TEST(ReedSolomonEncoderTest, RepairsEveryPatternOfUpToMErasuresBitExactly) {
  std::mt19937 random(11);
  for (int k : {2, 4, 8, 10}) {
    for (int m = 1; m <= 4; ++m) {
      ReedSolomonEncoder coder(k, m, 32);
      Row row(k, m, 32);
      for (int i = 0; i < k; ++i) {
        for (uint8_t& byte : row.blocks[i]) byte = static_cast<uint8_t>(random());
      }
      coder.Encode(row.data.data(), row.coding.data());
      const std::vector<std::vector<uint8_t>> original = row.blocks;
      int patterns = 0;
      ForEachPattern(k + m, m, [&](const std::vector<int>& erased) {
        // Overwriting the erased blocks keeps the check from passing on bytes left in place. A
        // good repair restores the whole row, so the next pattern starts from intact blocks.
        for (int block : erased) std::fill(row.blocks[block].begin(), row.blocks[block].end(), 0xee);
        ASSERT_TRUE(coder.Repair(erased, row.data.data(), row.coding.data()));
        ASSERT_EQ(row.blocks, original) << k << "+" << m << " pattern of " << erased.size();
        ++patterns;
      });
      // The empty pattern and the k + m single erasures already exceed k + m, so the bound holds
      // for m = 1 too; 10+4 gives 1471 patterns.
      EXPECT_GT(patterns, k + m);
    }
  }
}

TEST(ReedSolomonEncoderTest, TooManyErasuresChangeNoBuffer) {
  ReedSolomonEncoder coder(4, 2, 32);
  Row row(4, 2, 32);
  for (int i = 0; i < 6; ++i) std::fill(row.blocks[i].begin(), row.blocks[i].end(), 0x10 + i);
  const std::vector<std::vector<uint8_t>> before = row.blocks;
  // Three erasures are one more than the two parity blocks can make up for.
  EXPECT_FALSE(coder.Repair({0, 3, 5}, row.data.data(), row.coding.data()));
  EXPECT_EQ(row.blocks, before);
  EXPECT_TRUE(coder.Repair({}, row.data.data(), row.coding.data()));
  EXPECT_EQ(row.blocks, before);
}

TEST(ReedSolomonEncoderTest, CachedPatternsGiveTheSameResultAsFreshOnes) {
  // More patterns than the coder keeps, each repaired twice in turn.
  ReedSolomonEncoder coder(8, 3, 64);
  Row row(8, 3, 64);
  std::mt19937 random(5);
  for (int i = 0; i < 8; ++i) {
    for (uint8_t& byte : row.blocks[i]) byte = static_cast<uint8_t>(random());
  }
  coder.Encode(row.data.data(), row.coding.data());
  const std::vector<std::vector<uint8_t>> original = row.blocks;
  // Blocks 8 to 10 are parity, so the list mixes lost data, lost parity and both: {1, 9} loses
  // data block 1 and the second parity block. A pattern comes back only after the six others.
  const std::vector<std::vector<int>> patterns = {{0}, {1, 9}, {2, 3, 10}, {8}, {4, 5}, {0, 7, 8}, {6}};
  for (int pass = 0; pass < 3; ++pass) {
    for (const std::vector<int>& erased : patterns) {
      for (int block : erased) std::fill(row.blocks[block].begin(), row.blocks[block].end(), 0);
      ASSERT_TRUE(coder.Repair(erased, row.data.data(), row.coding.data()));
      ASSERT_EQ(row.blocks, original);
    }
  }
}

TEST(ReedSolomonEncoderDeathTest, UnsortedErasuresAreABrokenInvariant) {
  ReedSolomonEncoder coder(4, 2, 32);
  Row row(4, 2, 32);
  // Two erasures are within what two parity blocks can repair, so the order alone stops the call.
  // EXPECT_DEATH runs it in a child process.
  EXPECT_DEATH(coder.Repair({3, 1}, row.data.data(), row.coding.data()),
               "Repair requires list of erased_blocks to be sorted");
}

}  // namespace reed_solomon_encoder_test
}  // namespace kelvane
