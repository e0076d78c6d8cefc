/*
 * Runs the process helpers against real process state and compares them with what system calls and
 * /proc report. Two guard types undo changes: one restores an environment variable, the other
 * deletes a scratch directory holding hand-written input files. Affinity changes are made in
 * short-lived threads, since Linux keeps affinity per thread and the test thread must stay as it
 * was.
 */
#include "base/process_util.h"

#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/cpu_set.h"
#include "testing/scoped_child_process.h"

namespace kelvane {
namespace process_util_test {

// Sets (or, with nullopt, unsets) an environment variable for one test.
class ScopedEnv {
 public:
  // The old value is copied before setenv(), which may invalidate the pointer from getenv(). A
  // variable that was unset stays nullopt, distinct from one that was set but empty.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) old_ = old;
    if (value.has_value()) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_.has_value()) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the tests here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp() overwrites the X characters in place, so this has to be a writable array rather
    // than a pointer to a literal.
    char pattern[] = "/tmp/process_util_test.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string path = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content can be read once
    // the path is returned. An existing file of that name is overwritten.
    std::ofstream(path) << content;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ProcessUtilTest, CachedPidIsThePidInEveryThread) {
  EXPECT_EQ(GetCachedPid(), GetPid());
  EXPECT_EQ(GetCachedPid(), GetCachedPid());
  pid_t in_thread = 0;
  // A thread that has not asked before must also get the process id, not its own thread id.
  std::thread([&] { in_thread = GetCachedPid(); }).join();
  EXPECT_EQ(in_thread, GetPid());
}

TEST(ProcessUtilTest, CachedPidIsReadAgainInAForkedChild) {
  const pid_t parent = GetCachedPid();  // cached in this thread before the fork
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit() keeps the child from running the parent's exit handlers. Its exit code carries the
  // verdict, as a failed expectation in the child would not reach the parent.
  if (child == 0) _exit(GetCachedPid() == getpid() && getpid() != parent ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw its parent's pid";
  EXPECT_EQ(GetCachedPid(), parent);
}

TEST(ProcessUtilTest, KernelReleaseNumbers) {
  struct Case {
    const char* release;
    std::vector<int> numbers;
  };
  // Empty parts are skipped ("3..10" gives 3 and 10) and text after a part's digits is dropped
  // ("0-rc1" gives 0). A part without leading digits, or one too big for an int such as
  // 99999999999, ends the list but keeps the numbers before it.
  const Case kCases[] = {
      {"5.15.0-91-generic", {5, 15, 0}},
      {"6.8.0-rc1", {6, 8, 0}},
      {"4.18", {4, 18}},
      {"abc", {}},
      {"", {}},
      {"3..10", {3, 10}},
      {"5.99999999999.1", {5}},
      {"5.x.1", {5}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseKernelRelease(c.release), c.numbers) << c.release;
  }
  std::vector<int> running = GetKernelVersion();
  ASSERT_GE(running.size(), 2u);
  EXPECT_GE(running[0], 3);
}

TEST(ProcessUtilTest, HomeDirectoryPrefersHomeEvenWhenEmpty) {
  {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(GetHomeDirectory(), "/some/where");
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(GetHomeDirectory(), "");
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    struct passwd* entry = getpwuid(getuid());
    EXPECT_EQ(GetHomeDirectory(), entry != nullptr ? entry->pw_dir : "");
  }
}

TEST(ProcessUtilTest, UserNameMatchesTheEffectiveUser) {
  // The effective user counts here, whereas the home directory test looks up the real one; the two
  // differ in a set-user-ID program.
  struct passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(GetCurrentUserName(), entry->pw_name);
  EXPECT_EQ(IsRoot(), geteuid() == 0);
}

TEST(ProcessUtilTest, SystemdActiveWhenInvocationIdIsSetEvenEmpty) {
  {
    ScopedEnv id("INVOCATION_ID", "");
    EXPECT_TRUE(IsSystemdActive());
  }
  {
    ScopedEnv id("INVOCATION_ID", std::nullopt);
    EXPECT_FALSE(IsSystemdActive());
  }
}

TEST(ProcessUtilTest, OsDescriptionHoldsTheKernelRelease) {
  std::string description = GetOsDescription();
  EXPECT_EQ(description.rfind("Linux ", 0), 0u) << description;
  std::ifstream release_file("/proc/sys/kernel/osrelease");
  std::string release;
  std::getline(release_file, release);
  // The spaces on both sides make the release match as a whole word, not as part of a longer one.
  EXPECT_NE(description.find(" " + release + " "), std::string::npos) << description;
}

TEST(ProcessUtilTest, UmaskIsReadWithoutChangingTheMask) {
  TempDir dir;
  struct Case {
    const char* status;
    std::optional<mode_t> mask;
  };
  // The digits are octal, so "0027" is 23 in decimal. No line, no digits, the non-octal 89 and a
  // value above 0777 all give nullopt.
  const Case kCases[] = {
      {"Name:\tx\nUmask:\t0027\nState:\tR\n", 027},
      {"Umask:\t0000\n", 0},
      {"Umask:\t0777\n", 0777},
      {"Name:\tx\nState:\tR\n", std::nullopt},
      {"Umask:\t\n", std::nullopt},
      {"Umask:\t0089\n", std::nullopt},
      {"Umask:\t77777\n", std::nullopt},
  };
  for (const Case& c : kCases) {
    std::string path = dir.Write("status", c.status);
    EXPECT_EQ(ReadUmaskFromStatusFile(path), c.mask) << c.status;
  }
  EXPECT_EQ(ReadUmaskFromStatusFile(dir.Write("status", "Umask:\t0027\n")), 027);

  // umask() can report the mask only by replacing it, so the old value is put back at once.
  mode_t actual = umask(022);
  umask(actual);
  // A status line wins over the real mask; without one the real mask is taken.
  EXPECT_EQ(GetProcessUmask(dir.Write("status", "Umask:\t0007\n")), 07u);
  EXPECT_EQ(GetProcessUmask(dir.Write("status", "Name:\tx\n")), actual);
  // The suffix turns the path into one that does not exist, which tests the unreadable file apart
  // from the file without a Umask line.
  EXPECT_EQ(GetProcessUmask(dir.Write("status", "") + ".missing"), actual);
  EXPECT_EQ(GetProcessUmask(), actual);
  EXPECT_TRUE(ReadUmaskFromStatusFile("/proc/self/status").has_value())
      << "the kernel shows no Umask line";
}

TEST(ProcessUtilTest, ProcessNameOfAChild) {
  testing::ScopedChildProcess child({"/bin/sleep", "1000"}, {});
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(GetProcessCommand(child.pid()), "/bin/sleep");
  EXPECT_EQ(GetProcessNameByPid(child.pid()), "sleep");
}

TEST(ProcessUtilTest, ProcessNameOfAnExitedProcessIsEmpty) {
  pid_t pid;
  {
    testing::ScopedChildProcess child({"/bin/true"}, {});
    ASSERT_GT(child.pid(), 0);
    pid = child.pid();
    child.Wait();
  }
  EXPECT_EQ(GetProcessCommand(pid), "");
  EXPECT_EQ(GetProcessNameByPid(pid), "");
}

TEST(ProcessUtilTest, PinToAllOnlineCoresUndoesAPin) {
  // The kernel keeps a thread inside its cgroup's CPU set, so the cores the process may use
  // at the start are what the pin must give back, not every online core.
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  // Finds the lowest CPU the process may use; with CPUs 2 and 3 allowed, that is 2.
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &before)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  // A thread of its own, so that the test thread's affinity stays as it was.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    PinToAllOnlineCores();
    cpu_set_t now;
    CPU_ZERO(&now);
    ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      // Checked in one direction only: the pin may also add CPUs that the process was not using at
      // the start.
      if (CPU_ISSET(cpu, &before)) EXPECT_TRUE(CPU_ISSET(cpu, &now)) << cpu;
    }
  }).join();
}

TEST(ProcessUtilTest, PinToAllOnlineCoresFollowsTheOnlineList) {
  const std::vector<int> usable = GetUsableCpus();
  if (usable.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
  TempDir dir;
  // Online CPUs with a gap between them: not 0 to n - 1.
  const std::vector<int> gap{usable.front(), usable.back()};
  const std::string gap_list =
      dir.Write("gap", std::to_string(gap[0]) + "," + std::to_string(gap[1]) + "\n");
  const std::string bad_list = dir.Write("bad", "0-\n");
  // A well-formed list, unlike the one before, so it is refused for the CPU it names.
  const std::string absent_cpu = dir.Write("absent", std::to_string(kMaxCpuId) + "\n");
  std::thread([&] {
    ASSERT_TRUE(PinToAllOnlineCores(gap_list).has_value());
    EXPECT_EQ(GetUsableCpus(), gap);
    // Failures leave the affinity as it was.
    EXPECT_FALSE(PinToAllOnlineCores(bad_list).has_value());
    EXPECT_FALSE(PinToAllOnlineCores(dir.path() + "/missing").has_value());
    EXPECT_FALSE(PinToAllOnlineCores(absent_cpu).has_value());
    EXPECT_EQ(GetUsableCpus(), gap);
  }).join();
}

TEST(ProcessUtilTest, IncomingCoreOfANonSocketIsMinusOne) {
  // No descriptor is -1, so the lookup must fail, and -1 cannot be mistaken for core 0.
  EXPECT_EQ(GetIncomingCoreForSocket(-1), -1);
}

}  // namespace process_util_test
}  // namespace kelvane
