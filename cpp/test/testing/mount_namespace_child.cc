/*
 * Re-executes the running test binary under unshare with a filter for the current test, then
 * judges the child by its exit status and its JSON results. An environment variable marks the
 * child, which is how the same test body tells the two processes apart.
 */
#include "testing/mount_namespace_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_child_process.h"
#include "testing/scoped_temp_dir.h"

extern char** environ;

namespace kelvane::testing {

namespace {
// Only the presence of this variable is tested, so any value, even an empty one, marks a process
// as the child.
constexpr char kMountNamespaceChildVariable[] = "KELVANE_MOUNT_NAMESPACE_CHILD";
constexpr char kUnsharePath[] = "/usr/bin/unshare";
}  // namespace

bool IsMountNamespaceChild() { return getenv(kMountNamespaceChildVariable) != nullptr; }

void RunCurrentTestInMountNamespace() {
  // GTEST_SKIP and the ASSERT macros return from this function only, so the calling test body must
  // itself return afterwards.
  if (access(kUnsharePath, X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(test, nullptr);
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();

  // readlink does not terminate the text with a null, so the path is later built from the returned
  // length.
  std::vector<char> self(4096);
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(length, 0);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // The child runs just this test: no shard, filter or results file of the parent.
    if (std::string(*variable).rfind("GTEST_", 0) == 0) continue;
    environment.emplace_back(*variable);
  }
  environment.push_back(std::string(kMountNamespaceChildVariable) + "=1");
  ScopedTempDir dir;
  const std::string results = dir.path() + "/results.json";
  ScopedChildProcess child({kUnsharePath, "-m", "--propagation", "private",
                            std::string(self.data(), static_cast<size_t>(length)),
                            "--gtest_filter=" + name, "--gtest_output=json:" + results},
                           environment);
  ASSERT_GT(child.pid(), 0);
  const int status = child.Wait();
  // A child ended by a signal has no exit code, so this must hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << name << " failed in the child; its output is above";
  // The child's results prove that the test ran there, not that the filter matched nothing.
  const std::string report = ScopedTempDir::ReadFile(results);
  // These are plain text searches that rely on how GoogleTest lays out its JSON, including the
  // space after the colon and the trailing comma.
  EXPECT_NE(report.find("\"tests\": 1,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"failures\": 0,"), std::string::npos) << report;
}

}  // namespace kelvane::testing
