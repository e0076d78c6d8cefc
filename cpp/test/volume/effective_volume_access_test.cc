#include "volume/effective_volume_access_factory.h"

#include <gtest/gtest.h>

#include <string>

#include "base/kelvane_exception.h"

namespace kelvane {
namespace {

TEST(VolumePathSplitTest, SplitsVolumeNameFromRest) {
  struct Case {
    std::string path;
    std::string volume;
    std::string rest;
  };
  const Case cases[] = {
      {"/", "", ""},
      {"/vol", "vol", ""},
      {"/vol/", "vol", ""},
      {"/vol/a/b", "vol", "a/b"},
      {"/vol//a", "vol", "/a"},  // empty components are left to the walk
      {"//a", "", "a"},
      {"/ctx@vol/a", "ctx@vol", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string volume = "stale", rest = "stale";
    SplitVolumeNamePath(c.path, &volume, &rest);
    EXPECT_EQ(volume, c.volume);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(VolumePathSplitTest, SplitsTenantVolumeAndRest) {
  struct Case {
    std::string path;
    std::string first;
    std::string second;
    std::string rest;
  };
  const Case cases[] = {
      {"/", "", "", ""},
      {"/t", "t", "", ""},
      {"/t/", "t", "", ""},
      {"/t/v", "t", "v", ""},
      {"/t/v/x/y", "t", "v", "x/y"},
      {"/t//x", "t", "", "x"},
      {"//x/y", "", "", "x/y"},  // without a first name the rest stays whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string first = "stale", second = "stale", rest = "stale";
    SplitTenantVolumePath(c.path, &first, &second, &rest);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(VolumePathSplitTest, SplitsParentFromFileName) {
  struct Case {
    std::string path;
    std::string parent;
    std::string name;
  };
  const Case cases[] = {
      {"/", "", ""},
      {"/a", "", "a"},
      {"/a/", "", "a"},
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a", "b"},  // one trailing slash is ignored
      {"/a/b//", "/a/b", ""},
      {"//", "", ""},
      {"/a//b", "/a/", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string parent = "stale", name = "stale";
    SplitPathFileName(c.path, &parent, &name);
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(name, c.name);
  }
}

TEST(VolumePathSplitTest, KnowsVolumeRootPaths) {
  struct Case {
    std::string path;
    bool multi_tenant;
    bool root;
  };
  const Case cases[] = {
      {"/", false, true},     {"/", true, true},      {"/t", false, false},
      {"/t", true, true},     {"/t/", true, false},   {"/t/v", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.multi_tenant ? " multi-tenant" : ""));
    EXPECT_EQ(IsVolumeRootPath(c.path, c.multi_tenant), c.root);
  }
}

// The Java caller hands in the paths: a relative or empty one is an error, never the end of
// the process.
TEST(VolumePathSplitTest, RejectsPathsThatAreNotAbsolute) {
  for (const std::string path : {"", "a", "ab", "a/b", "vol/"}) {
    SCOPED_TRACE(path);
    std::string a, b, c;
    EXPECT_THROW(SplitVolumeNamePath(path, &a, &b), KelvaneException);
    EXPECT_THROW(SplitTenantVolumePath(path, &a, &b, &c), KelvaneException);
    EXPECT_THROW(SplitPathFileName(path, &a, &b), KelvaneException);
    EXPECT_THROW(IsVolumeRootPath(path, true), KelvaneException);
  }
  std::string a, b;
  try {
    SplitPathFileName("x", &a, &b);
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_EQ(std::string(e.what()),
              "path.length() > 0 && path[0] == '/' has failed: not an absolute path: \"x\"");
  }
}

}  // namespace
}  // namespace kelvane
