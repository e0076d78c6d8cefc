/*
 * Pins the arithmetic of a half-open range: 8192 plus 4096 ends at 12288, so 12287 is the last
 * position inside.
 */
#include "base/range.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelvane {
namespace range_test {

TEST(RangeTest, IsBeginAndLength) {
  const Range range(8192, 4096);
  EXPECT_EQ(range.End(), 12288);
  EXPECT_EQ(range.last(), 12287);
  EXPECT_TRUE(range.contains(Range(12288, 0)));
  EXPECT_TRUE(range.contains(Range(8192, 4096)));
  EXPECT_FALSE(range.contains(Range(8191, 2)));
  EXPECT_TRUE(range.IsAligned(4096));
  // The start is a multiple of 8192, but the length is not.
  EXPECT_FALSE(range.IsAligned(8192));
  std::ostringstream text;
  text << range;
  EXPECT_EQ(text.str(), "Range{8192,4096}");
  EXPECT_EQ(Range(5, 0).last(), 4);
}

}  // namespace range_test
}  // namespace kelvane
