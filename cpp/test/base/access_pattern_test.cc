/*
 * Checks that AccessPatternName gives each value from 0 to 3 its own name, and that the values
 * just outside, -1 and 4, share one text for invalid input.
 */
#include "base/access_pattern.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace access_pattern_test {

TEST(AccessPatternTest, NamesEveryValueAndRejectsOthers) {
  struct Case {
    int32_t value;
    const char* name;
  };
  const Case cases[] = {
      {0, "Undecided"},
      {1, "Random"},
      {2, "ExpectingSequential"},
      {3, "Sequential"},
      {-1, "Invalid AccessPattern"},
      {4, "Invalid AccessPattern"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(AccessPatternName(static_cast<AccessPattern>(c.value)), c.name) << c.value;
  }
}

}  // namespace access_pattern_test
}  // namespace kelvane
