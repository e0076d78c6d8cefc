/*
 * Checks that a UUID is accepted only as 36 characters: lower-case hex digits in groups of 8, 4,
 * 4, 4 and 12, joined by hyphens, with nothing around them. The row with a moved hyphen has the
 * right length, so counting characters alone would not refuse it.
 */
#include "base/is_uuid.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace is_uuid_test {

TEST(IsUuidTest, AcceptsOnlyTheLowerCaseCanonicalForm) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f6789", true},
      {"0123ABCD-4567-89EF-0A1B-2C3D4E5F6789", false},
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f678", false},
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f6789\n", false},
      {" 0123abcd-4567-89ef-0a1b-2c3d4e5f6789", false},
      {"{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}", false},
      {"0123abcd4567-89ef-0a1b-2c3d-4e5f6789", false},
      {"0123abcd-4567-89ef-0a1g-2c3d4e5f6789", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, IsUuid(c.text)) << '"' << c.text << '"';
}

}  // namespace is_uuid_test
}  // namespace kelvane
