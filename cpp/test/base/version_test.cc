/*
 * Checks the build's version strings and the prefix rule that separates development builds from
 * releases, then the strong integer types, whose conversion rules are asserted at compile time.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/strong_type.h"

namespace kelvane {
namespace version_test {

// Read by a static initialiser of this test program: the strings exist already.
const std::string kVersionAtLoad = GetShortVersion();

TEST(VersionTest, StringsHaveTheirForms) {
  EXPECT_EQ(kVersionAtLoad, "4.7");
  EXPECT_EQ(GetShortVersion(), "4.7");
  // regex_match must cover the whole string, so text before or after the 11 lower-case hex digits
  // in parentheses fails.
  EXPECT_TRUE(std::regex_match(GetVersion(), std::regex(R"(4\.7 \([0-9a-f]{11}\))")))
      << GetVersion();
  EXPECT_FALSE(GetPackageOsName().empty());
  EXPECT_TRUE(IsReleaseBuild());
}

TEST(VersionTest, TrunkPrefixMarksDevelopmentBuilds) {
  // The trailing space belongs to the prefix and case matters: "trunk version" without the space
  // counts as a release, as does an empty string.
  struct Case {
    const char* version;
    bool release;
  } cases[] = {{"trunk version ", false},  {"trunk version 4.8 (abc)", false},
               {"trunk version", true},    {"Trunk version 4.8", true},
               {"", true},                 {"4.7 (0123456789a)", true}};
  for (const Case& c : cases) EXPECT_EQ(IsReleaseVersion(c.version), c.release) << c.version;
}

void TakesFileId(file_id_t) {}
// Turns a refused implicit conversion into false instead of a compile error, so rejections can be
// asserted too.
template <typename T>
concept AcceptedAsFileId = requires(T value) { TakesFileId(value); };

TEST(StrongTypeTest, DistinctTypesCompareAndHashByValue) {
  static_assert(AcceptedAsFileId<file_id_t>);
  static_assert(!AcceptedAsFileId<steady_ms_t>);
  static_assert(!AcceptedAsFileId<int64_t>);
  static_assert(sizeof(file_id_t) == sizeof(int64_t));
  EXPECT_EQ(file_id_t(5), file_id_t(5));
  EXPECT_NE(file_id_t(5), file_id_t(6));
  EXPECT_EQ(std::hash<file_id_t>()(file_id_t(5)), 5u);
  EXPECT_EQ(std::hash<global_ino_t>()(global_ino_t(7)), std::hash<global_ino_t>()(global_ino_t(7)));
}

}  // namespace version_test
}  // namespace kelvane
