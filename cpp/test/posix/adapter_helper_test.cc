/*
 * Exercises the helpers that prepare a FUSE mount: resolving the mount point, building the mount
 * arguments and reading /etc/fuse.conf for user_allow_other. The first tests call the helpers in
 * this process and count log lines through LogCapture. The fuse.conf check needs a different /etc
 * per case, so its test starts this same binary again from a shell, in a mount namespace with an
 * overlay over /etc. The expectations travel to that child in two environment variables, and the
 * verdict comes back as exit status and output.
 */
#include "posix/adapter_helper.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/string_util.h"
#include "posix/fuse_options.h"
#include "testing/log_capture.h"
#include "testing/scoped_environment_variable.h"
#include "testing/scoped_temp_dir.h"

namespace kelvane {
namespace adapter_helper_test {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The parent sets this to "1" or "0" before it starts the child; the child compares it with the
// helper's return value.
constexpr char kExpectVariable[] = "KELVANE_TEST_FUSE_CONF_ALLOWS";
constexpr char kExpectLogVariable[] = "KELVANE_TEST_FUSE_CONF_LOG";
// Must match the suite and name of the disabled test below, because it is the child's gtest
// filter.
constexpr char kChildTest[] = "AdapterHelperTest.DISABLED_FuseConfCheckInChild";
// The child's exit status when the overlay could not be mounted.
constexpr int kNoOverlay = 97;

TEST(AdapterHelperTest, ShortUsageIsTheUsageAndAHintToTheHelp) {
  EXPECT_EQ(GetShortUsage(), std::string(kMountUsageText) +
                                 "\nFor complete list of options, please specify -h or "
                                 "--help.\n");
}

TEST(AdapterHelperTest, MountPointBecomesItsRealPath) {
  testing::ScopedTempDir dir;
  // The temporary directory may itself lie behind a symlink. Without canonical() the expected path
  // could differ from the real path that NormalizeMountPoint returns.
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(root / "real");
  std::filesystem::create_directory_symlink(root / "real", root / "link");
  // A link to itself cannot be resolved, which produces the ELOOP case.
  std::filesystem::create_symlink(root / "loop", root / "loop");
  dir.WriteFile("file", "");
  const std::string real = (root / "real").string();
  struct Case {
    std::string mount_point;
    int error;
    std::string result;  // empty: unchanged
  };
  // In the second case ".." leads back to the root, the link is followed and the trailing slash
  // goes, so both spellings end at <root>/real. "file/sub" gives ENOTDIR, not ENOENT, because
  // "file" is a regular file.
  const Case cases[] = {
      {root / "link", 0, real},
      {(root / "real/../link/").string(), 0, real},
      {root / "missing", ENOENT, ""},
      {root / "file/sub", ENOTDIR, ""},
      {root / "loop", ELOOP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount_point);
    testing::LogCapture capture;
    std::string mount_point = c.mount_point;
    EXPECT_EQ(NormalizeMountPoint(&mount_point), c.error);
    EXPECT_EQ(mount_point, c.result.empty() ? c.mount_point : c.result);
    // Counting the bare prefix first proves that a failure logs one line in total; the count below
    // then ties the errno text to that line.
    EXPECT_EQ(capture.Count("Cannot use mount point: "), c.error == 0 ? 0 : 1);
    if (c.error != 0) {
      EXPECT_EQ(capture.Count("Cannot use mount point: " + ErrnoToString(c.error)), 1);
    }
  }
}

TEST(AdapterHelperTest, FuseArgumentsNameTheFileSystem) {
  struct Case {
    std::string volume_url;
    bool highlevel;
    bool no_fsname_prefix;
    std::list<std::string> arguments;
  };
  // FUSE separates mount options by commas, so the commas of a registry list become "|" in fsname:
  // "a:7861,b:7861,c/vol" turns into "a:7861|b:7861|c/vol". The last case shows both flags:
  // highlevel adds attr_timeout=0, and no_fsname_prefix drops "kelvane@". The order of the
  // arguments is compared too.
  const Case cases[] = {
      {"localhost/vol", false, false,
       {"-onoatime", "-ofsname=kelvane@localhost/vol", "-osubtype=kelvane"}},
      {"a:7861,b:7861,c/vol", false, false,
       {"-onoatime", "-ofsname=kelvane@a:7861|b:7861|c/vol", "-osubtype=kelvane"}},
      {"localhost/vol", true, true,
       {"-onoatime", "-oattr_timeout=0", "-ofsname=localhost/vol", "-osubtype=kelvane"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume_url);
    FuseOptions options;
    options.volume_url_ = c.volume_url;
    options.highlevel_ = c.highlevel;
    options.no_fsname_prefix_ = c.no_fsname_prefix;
    EXPECT_THAT(BuildFuseArguments(options), ElementsAreArray(c.arguments));
  }
}

TEST(AdapterHelperTest, FuseArgumentsAnnounceCachedIdMappingsOnlyWhenOn) {
  for (const bool cache_mappings : {true, false}) {
    SCOPED_TRACE(cache_mappings);
    FuseOptions options;
    options.cache_mappings_ = cache_mappings;
    testing::LogCapture capture;
    // The arguments are ignored here; the announcement in the log is what the test looks at.
    BuildFuseArguments(options);
    EXPECT_EQ(capture.Count("Caching mappings from uid/gid to user/group name and group "
                            "membership temporarily."),
              cache_mappings ? 1 : 0);
  }
}

// Run only by FuseConfDecidesWhetherOthersMayUseTheMount, in a mount namespace whose /etc
// holds the case's file; the expectations come in the environment.
TEST(AdapterHelperTest, DISABLED_FuseConfCheckInChild) {
  const char* allows = getenv(kExpectVariable);
  const char* log = getenv(kExpectLogVariable);
  ASSERT_TRUE(allows != nullptr && log != nullptr) << "started without expectations";
  testing::LogCapture capture;
  EXPECT_EQ(CheckFuseConfAllowsOther(), std::string(allows) == "1");
  // An empty expectation means silence: with the option enabled, no log line may mention
  // fuse.conf.
  if (*log == '\0') {
    EXPECT_EQ(capture.Count("fuse.conf"), 0);
  } else {
    EXPECT_EQ(capture.Count(log), 1);
  }
}

TEST(AdapterHelperTest, FuseConfDecidesWhetherOthersMayUseTheMount) {
  // Probes with a harmless command first, so that a host without the needed privileges skips the
  // test instead of failing it.
  if (system("unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mount namespaces are not permitted here (unshare -m failed)";
  }
  // Resolved in the parent, because inside the shell /proc/self/exe would name the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string not_allowed =
      "/etc/fuse.conf does not contain option user_allow_other. Other users won't be able to "
      "access the mount point.";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool allows;
    std::string log;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false,
       "Could not check /etc/fuse.conf: " + ErrnoToString(ENOENT) +
           ". The mount point may be inaccessible for other users"},
      {"enabled", "user_allow_other\n", true, ""},
      {"enabled before a comment", "mount_max = 1000\n  user_allow_other  # others\n", true, ""},
      {"last line without newline", "mount_max = 1000\nuser_allow_other", true, ""},
      {"commented out", "# user_allow_other\n", false, not_allowed},
      {"after a comment mark", "mount_max = 1000 # user_allow_other\n", false, not_allowed},
      {"empty", "", false, not_allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    // overlayfs needs its upper and work directories on the same file system, so both lie in one
    // temporary directory.
    const std::string upper = dir.path() + "/upper";
    const std::string work = dir.path() + "/work";
    std::filesystem::create_directory(upper);
    std::filesystem::create_directory(work);
    // A missing file is a whiteout where the host has one.
    std::string prepare = "[ ! -e /etc/fuse.conf ] || mknod " + upper + "/fuse.conf c 0 0";
    // A file in the upper layer hides the host's own. `true` then merely keeps the && chain of the
    // command going.
    if (c.content.has_value()) {
      dir.WriteFile("upper/fuse.conf", *c.content);
      prepare = "true";
    }
    testing::ScopedEnvironmentVariable allows(kExpectVariable, c.allows ? "1" : "0");
    testing::ScopedEnvironmentVariable log(kExpectLogVariable, c.log);
    // The script stands in single quotes, so none of its parts may contain one; the expected log
    // has an apostrophe and travels in the environment instead. `exec` makes the test's exit
    // status the shell's, and a failed set-up exits with 97, apart from the 1 of a failed test.
    const std::string command =
        "unshare -m sh -c '(" + prepare + " && mount -t overlay overlay -o lowerdir=/etc," +
        "upperdir=" + upper + ",workdir=" + work + " /etc) || exit " +
        std::to_string(kNoOverlay) + "; exec " + self + " --gtest_also_run_disabled_tests" +
        " --gtest_filter=" + kChildTest + "' 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    // Reads to the end before pclose, so that the child cannot block on a full pipe.
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), child)) > 0;) output.append(buffer, n);
    const int status = pclose(child);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    // Skipping returns from the whole test, so the remaining cases are not tried either.
    if (WEXITSTATUS(status) == kNoOverlay) {
      GTEST_SKIP() << "an overlay on /etc cannot be mounted here: " << output;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // The exit status alone is not enough: a filter that matches no test can also exit with 0.
    EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test.")) << output;
  }
}

}  // namespace adapter_helper_test
}  // namespace kelvane
