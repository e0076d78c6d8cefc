#include "posix/path_translation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/kelvane_exception.h"

namespace kelvane {
namespace path_translation_test {

// The errno and message of what `call` throws; 0 and "" when it returns.
template <typename Call>
std::pair<int, std::string> FailureOf(Call call) {
  try {
    call();
  } catch (const PosixErrorException& e) {
    return {e.posix_errno(), e.what()};
  }
  return {0, ""};
}

TEST(NormalizePathTest, NormalizesComponents) {
  const struct {
    std::string input;
    std::string expected;
  } kCases[] = {
      {"/a/./b//c/", "/a/b/c"},
      {"a/b", "/a/b"},
      {"/a/..", "/"},
      {"", "/"},
      {"/", "/"},
      {"///", "/"},
      {"/././/.", "/"},
      {"/a/b/../c", "/a/c"},
      {"/a/../b/../c/", "/c"},
      {"/...", "/..."},
      {"/a/.hidden/..x", "/a/.hidden/..x"},
      {"x", "/x"},
      {"/ab/cd/../../ef/gh", "/ef/gh"},
      {"/ab/cd/../ef/./../gh/", "/ab/gh"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NormalizePath(c.input), c.expected) << "input \"" << c.input << "\"";
  }
}

TEST(NormalizePathTest, RefusesClimbingAboveTheRootAndNulBytes) {
  const struct {
    std::string input;
    std::string message;
  } kCases[] = {
      {"/..", "Invalid path /.."},
      {"..", "Invalid path .."},
      {"/a/../..", "Invalid path /a/../.."},
      {"a/../../b", "Invalid path a/../../b"},
      {"/a/./../../", "Invalid path /a/./../../"},
      // NUL bytes cannot pass to the services; the message shows them.
      {std::string("/a\0b", 4), "Invalid path /a\\0b"},
      {std::string("\0", 1), "Invalid path \\0"},
  };
  for (const auto& c : kCases) {
    const auto [error, message] = FailureOf([&] { NormalizePath(c.input); });
    EXPECT_EQ(error, EINVAL) << c.message;
    EXPECT_EQ(message, c.message);
  }
}

TEST(TranslatePathTest, PlacesTheNormalisedPathBelowThePrefix) {
  const struct {
    std::string prefix;
    std::string path;
    std::string expected;
  } kCases[] = {
      {"/sub", "/x/../y", "/sub/y"},
      {"/sub", "x", "/sub/x"},
      {"/sub", "/", "/sub"},
      {"/sub", "", "/sub"},
      {"/sub/", "//x//", "/sub/x"},
      // The caller's path can name nothing beside the prefix: no "/subx", no "/other".
      {"/sub", "x/../../subx", ""},
      {"/sub", "../other", ""},
      {"/sub", "/..", ""},
      {"", "x", "/x"},
      {"", "/x", "/x"},
      {"", "/", "/"},
      // A multi-tenant prefix holds tenant and volume without a leading slash.
      {"tenant/vol", "/a", "/tenant/vol/a"},
      {"/a/./b/", "c", "/a/b/c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("prefix \"" + c.prefix + "\", path \"" + c.path + "\"");
    if (c.expected.empty()) {
      EXPECT_EQ(FailureOf([&] { TranslatePath(c.prefix, c.path); }).first, EINVAL);
    } else {
      EXPECT_EQ(TranslatePath(c.prefix, c.path), c.expected);
    }
  }
}

// A normal path joins the prefix as TranslatePath would place it, including the root and the
// empty parent of a top-level name.
TEST(TranslatePathTest, JoinsANormalPathLikeTranslatePath) {
  const struct {
    std::string prefix;
    std::string normal;
  } kCases[] = {
      {"", "/x/y"},     {"", "/"},           {"", ""},          {"/sub", "/x"},
      {"/sub", "/"},    {"/sub", ""},        {"/sub/", "/x/y"}, {"tenant/vol", "/a"},
      {"/a/../", "/x"}, {"/a/b/../..", "/"}, {"/a/./b/", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("prefix \"" + c.prefix + "\", path \"" + c.normal + "\"");
    EXPECT_EQ(TranslateNormalPath(c.prefix, c.normal), TranslatePath(c.prefix, c.normal));
    EXPECT_EQ(TranslateNormalPath(c.prefix, c.normal), NormalizePath(c.prefix + "/" + c.normal));
  }
  EXPECT_EQ(FailureOf([] { TranslateNormalPath("/..", "/x"); }).first, EINVAL);
}

}  // namespace path_translation_test
}  // namespace kelvane
