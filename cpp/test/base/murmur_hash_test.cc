#include "base/murmur_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace kelvane {
namespace murmur_hash_test {

using namespace std::string_view_literals;

// Expected values computed apart from this code; they also equal the standard library's
// murmur-based byte hash of this toolchain, which is what the derived UUIDs were built on.
TEST(MurmurHashTest, KnownValuesCoverEveryTailLength) {
  struct Case {
    std::string_view text;
    uint64_t with_string_seed;
    uint64_t with_zero_seed;
  };
  const Case kCases[] = {
      {""sv, 0x553e93901e462a6eULL, 0x0ULL},
      {"a"sv, 0x454ddee488c1ed6bULL, 0x71717d2d36b6b11ULL},
      {"ab"sv, 0x4c4da6cd289c737bULL, 0x62be85b2fe53d1f8ULL},
      {"abcdefg"sv, 0xdeee6830a3af82afULL, 0x241aa52b0a62005dULL},
      {"abcdefgh"sv, 0x783db3e38db898bbULL, 0xafdb0257ff41aa98ULL},
      {"abcdefghi"sv, 0xb4ec9257851c8aafULL, 0xc9b9d84356146ac2ULL},
      {"hello, world"sv, 0x428b89efd7b2ebd2ULL, 0x9659ad0699a8465fULL},
      {"0123456789abcdef"sv, 0x934b0d760642ed86ULL, 0x93a92d1a91a24bc7ULL},
      // High bytes and an embedded NUL: bytes are unsigned and the length is not strlen.
      {"\xff\x80\x00\x7f\x01"sv, 0x1660f337623000beULL, 0xa7c3a601114ead55ULL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(MurmurHash64A(c.text), c.with_string_seed);
    EXPECT_EQ(MurmurHash64A(c.text.data(), c.text.size(), 0), c.with_zero_seed);
  }
}

TEST(MurmurHashTest, CombineStepKnownValues) {
  static_assert(MurmurHashCombine(0, 0) == 0xe6546b64ULL);
  EXPECT_EQ(MurmurHashCombine(0, 1), 0xbbddcb5b9bc10e60ULL);
  EXPECT_EQ(MurmurHashCombine(0x1234567890abcdefULL, 0xfedcba0987654321ULL), 0x604fd483743d0c15ULL);
}

}  // namespace murmur_hash_test
}  // namespace kelvane
