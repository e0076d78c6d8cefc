/*
 * Checks the median of sorted 32-bit integers, including even sizes and sums beyond 32 bits, and
 * that unsorted input aborts.
 */
#include "base/math.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane {
namespace math_test {

TEST(GetMedianTest, MiddleOrRoundedUpMeanWithoutOverflow) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // Halves round toward positive infinity: {1, 3, 8, 9} has the mean 5.5 and gives 6, {-4, -1} has
  // -2.5 and gives -2.
  const struct {
    std::vector<int32_t> values;
    int32_t median;
  } cases[] = {
      {{7}, 7},
      {{1, 2}, 2},
      {{1, 2, 3}, 2},
      {{1, 3, 8, 9}, 6},
      {{-3, -1}, -2},
      {{-4, -1}, -2},
      // The sum of the two middle values does not fit into 32 bits.
      {{kMax - 1, kMax}, kMax},
      {{kMin, kMin}, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetMedian(c.values), c.median) << ::testing::PrintToString(c.values);
  }
}

TEST(GetMedianDeathTest, UnsortedInputIsACallersFault) {
  EXPECT_DEATH(GetMedian({3, 1, 2}),
               "Assertion has failed std::is_sorted\\(vec.begin\\(\\), vec.end\\(\\)\\)");
}

}  // namespace math_test
}  // namespace kelvane
