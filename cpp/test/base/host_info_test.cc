/*
 * Tests helpers that read another process's environment, send it a termination signal, find the
 * name of the Linux distribution and set the out-of-memory score. Real child processes serve as
 * targets, and files in a temporary directory stand in for system files where the helper takes a
 * path. Log capture checks that a failure is reported, and that cases which are no failure stay
 * silent.
 */
#include "base/host_info.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process_util.h"
#include "testing/log_capture.h"
#include "testing/scoped_child_process.h"

namespace kelvane {
namespace host_info_test {

// Gives each test a fresh directory, which is removed with its contents when the test ends.
class HostInfoTest : public ::testing::Test {
 protected:
  HostInfoTest() {
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/host_info_test.XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~HostInfoTest() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(path) << content;
    return path;
  }

  std::string Read(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  std::string dir_;
};

// A process that has exited and been reaped.
pid_t ExitedPid() {
  testing::ScopedChildProcess child({"/bin/true"}, {});
  // Until it is reaped, an exited child keeps its PID and can still be signalled, so the tests for
  // a missing process depend on this wait.
  child.Wait();
  return child.pid();
}

TEST_F(HostInfoTest, EnvironmentOfAnotherProcess) {
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> names;
    std::vector<std::string> values;
  };
  // Names must match whole, so AB=1 does not answer for A. The last of several settings wins
  // (A=3), only the first equals sign separates (B gives x=y), and values come in the order of the
  // names asked for. An unset name gives an empty string.
  const Case kCases[] = {
      {{"AB=1", "A=2"}, {"A"}, {"2"}},
      {{"A"}, {"A"}, {""}},
      {{"A=1", "B=x=y", "A=3"}, {"B", "A", "MISSING"}, {"x=y", "3", ""}},
      {{"SLURM_JOB_ID=17", "KELVANE_JOB_ID="}, {"SLURM_JOB_ID", "KELVANE_JOB_ID"}, {"17", ""}},
      {{}, {"A"}, {""}},
  };
  for (const Case& c : kCases) {
    testing::ScopedChildProcess child({"/bin/sleep", "1000"}, c.environment);
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(ReadProcessEnvironment(c.names, child.pid()), c.values);
  }
}

TEST_F(HostInfoTest, EnvironmentOfAnExitedProcessIsAnEmptyList) {
  pid_t pid = ExitedPid();
  testing::LogCapture log;
  // An empty list, not a list of empty strings, sets an unreadable process apart from one that
  // lacks the variable.
  EXPECT_TRUE(ReadProcessEnvironment({"A"}, pid).empty());
  EXPECT_EQ(log.Count("Unable to open /proc/" + std::to_string(pid) + "/environ"), 1);
}

TEST_F(HostInfoTest, KillProcessTerminatesAChild) {
  testing::ScopedChildProcess child({"/bin/sleep", "1000"}, {});
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(KillProcess(child.pid()), 0);
  int status = child.Wait();
  // WTERMSIG has a meaning only if the status says that a signal ended the child.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(HostInfoTest, KillProcessSparesItsOwnProcess) {
  testing::LogCapture log;
  // Declining to signal itself has its own return value and no log line, unlike the -1 and logged
  // error of a failed kill.
  EXPECT_EQ(KillProcess(GetPid()), EOPNOTSUPP);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(HostInfoTest, KillProcessRefusesGroupsAndEveryProcess) {
  // kill() would signal the own process group (0), every process (-1) or a group (-2).
  for (pid_t pid : {0, -1, -2}) {
    testing::LogCapture log;
    EXPECT_EQ(KillProcess(pid), -1) << pid;
    // 22 is EINVAL on Linux.
    EXPECT_EQ(log.Count("Could not kill process " + std::to_string(pid) + ": 22: "), 1);
  }
}

TEST_F(HostInfoTest, KillProcessOfAnExitedProcessFails) {
  pid_t pid = ExitedPid();
  testing::LogCapture log;
  EXPECT_EQ(KillProcess(pid), -1);
  // 3 is ESRCH, no such process.
  EXPECT_EQ(log.Count("Could not kill process " + std::to_string(pid) + ": 3: "), 1);
}

TEST_F(HostInfoTest, OsReleasePrettyName) {
  struct Case {
    const char* content;
    const char* name;
    bool format_warning;
  };
  // The first line that mentions PRETTY_NAME decides: the comment line in the fifth case gives a
  // warning and the fallback, although a well-formed line follows. An empty quoted name is a valid
  // result and does not bring the fallback, while a quote inside the name does.
  const Case kCases[] = {
      {"NAME=\"X\"\nPRETTY_NAME=\"Foo Linux 3 (bar)\"\nID=foo\n", "Foo Linux 3 (bar)", false},
      {"PRETTY_NAME=Foo\n", "Linux", true},
      {"PRETTY_NAME=\"\"\n", "", false},
      {"PRETTY_NAME=\"a\"b\"\n", "Linux", true},
      {"# PRETTY_NAME is read below\nPRETTY_NAME=\"Foo\"\n", "Linux", true},
      {"NAME=\"X\"\n", "Linux", false},
      {"", "Linux", false},
  };
  for (const Case& c : kCases) {
    std::string path = Write("os-release", c.content);
    testing::LogCapture log;
    EXPECT_EQ(GetOsReleasePrettyName("Linux", path), c.name) << c.content;
    EXPECT_EQ(log.Count("Unexpected format of " + path + ": "), c.format_warning ? 1 : 0)
        << c.content;
  }
  testing::LogCapture log;
  EXPECT_EQ(GetOsReleasePrettyName("Linux", dir_ + "/missing"), "Linux");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(HostInfoTest, LinuxDistributionIsThePrettyNameOfThisHost) {
  std::ifstream os_release("/etc/os-release");
  if (!os_release.is_open()) GTEST_SKIP() << "no /etc/os-release";
  std::string line;
  std::string expected;
  while (std::getline(os_release, line)) {
    if (line.rfind("PRETTY_NAME=\"", 0) == 0) {
      // The prefix has 13 characters and the closing quote is one more. PRETTY_NAME="Foo" has 17,
      // which leaves 17 - 14 = 3 for the name.
      expected = line.substr(13, line.size() - 14);
      break;
    }
  }
  ASSERT_FALSE(expected.empty());
  testing::LogCapture log;
  EXPECT_EQ(GetLinuxDistribution(), expected);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(HostInfoTest, OomScoreAdjRange) {
  std::string path = dir_ + "/oom_score_adj";
  for (int value : {1001, -1001}) {
    auto result = SetOomScoreAdj(value, path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "Illegal parameter for oom_score_adj which has to be between -1000 and 1000: " +
                  std::to_string(value));
    // The range check comes before the file is opened, so a refused value leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  std::ofstream(path) << "";
  // The limits themselves are allowed.
  ASSERT_TRUE(SetOomScoreAdj(-1000, path).has_value());
  EXPECT_EQ(Read(path), "-1000");
}

TEST_F(HostInfoTest, OomScoreAdjOpenFailure) {
  std::string path = dir_ + "/missing/oom_score_adj";
  auto result = SetOomScoreAdj(5, path);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Failed to open " + path + " to set it to 5. Error was: 2: No such file or directory");
}

TEST_F(HostInfoTest, OomScoreAdjOfThisProcess) {
  // Lowering the score can need privileges, writing back the current one does not. The text ends
  // in a newline, where std::stoi stops.
  std::string current = Read("/proc/self/oom_score_adj");
  ASSERT_FALSE(current.empty());
  // Writing the current value back changes nothing.
  EXPECT_TRUE(SetOomScoreAdj(std::stoi(current)).has_value());
  EXPECT_EQ(Read("/proc/self/oom_score_adj"), current);
}

}  // namespace host_info_test
}  // namespace kelvane
