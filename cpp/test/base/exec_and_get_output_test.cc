#include "base/exec_and_get_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_cleanup.h"

namespace kelvane {
namespace exec_and_get_output_test {

using std::chrono::seconds;

struct OutcomeCase {
  const char* name;
  std::vector<std::string> command;
  seconds timeout;
  const char* stdout_text;
  const char* stderr_text;
  int status;
};

TEST(ExecAndGetOutputTest, ReportsOutputsAndHowTheProgramEnded) {
  const OutcomeCase cases[] = {
      {"silent success", {"/bin/true"}, seconds(0), "", "", 0},
      {"exit status", {"/bin/sh", "-c", "exit 3"}, seconds(0), "", "", 3},
      {"bare name from PATH", {"sh", "-c", "echo out; echo err >&2; exit 7"}, seconds(10),
       "out\n", "err\n", 7},
      {"killed by a signal", {"/bin/sh", "-c", "echo before; kill -9 $$"}, seconds(10),
       "before\n", "", 128 + SIGKILL},
      {"no limit waits for the end", {"/bin/sh", "-c", "/bin/sleep 0.3; echo done"}, seconds(0),
       "done\n", "", 0},
      {"stderr after stdout ended", {"/bin/sh", "-c", "exec >&-; /bin/sleep 0.3; echo late >&2"},
       seconds(10), "", "late\n", 0},
      {"exit after both streams ended", {"/bin/sh", "-c", "exec >&- 2>&-; /bin/sleep 0.3; exit 5"},
       seconds(10), "", "", 5},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOutput output = ExecAndGetOutput(c.command, c.timeout);
    EXPECT_EQ(c.stdout_text, output.stdout_text);
    EXPECT_EQ(c.stderr_text, output.stderr_text);
    EXPECT_EQ(c.status, output.status);
  }
}

TEST(ExecAndGetOutputTest, ProgramThatCannotStartReportsItsErrno) {
  struct Case {
    std::vector<std::string> command;
    int status;
    const char* stderr_text;
  } cases[] = {
      {{"kelvane-no-such-program", "-x"},
       ENOENT,
       "Failed executing command kelvane-no-such-program -x: 2: No such file or directory\n"},
      {{"/nonexistent/kelvane-program"},
       ENOENT,
       "Failed executing command /nonexistent/kelvane-program: 2: No such file or directory\n"},
      {{"/etc/passwd"}, EACCES, "Failed executing command /etc/passwd: 13: Permission denied\n"},
      // Only absolute paths run; a relative one would depend on the working directory.
      {{"bin/true"}, EINVAL, "Failed executing command bin/true: 22: Invalid argument\n"},
  };
  for (const Case& c : cases) {
    ExecOutput output = ExecAndGetOutput(c.command, seconds(10));
    EXPECT_EQ(c.status, output.status) << c.command[0];
    EXPECT_EQ(c.stderr_text, output.stderr_text);
    EXPECT_EQ("", output.stdout_text);
  }
}

TEST(ExecAndGetOutputTest, CollectsMoreThanAPipeHoldsOnBothStreams) {
  // Standard error fills up first, so a runner that waited for standard output would block.
  ExecOutput output = ExecAndGetOutput(
      {"/bin/sh", "-c", "yes e | head -c 300000 >&2; yes o | head -c 200000"}, seconds(60));
  EXPECT_EQ(0, output.status);
  ASSERT_EQ(200000u, output.stdout_text.size());
  ASSERT_EQ(300000u, output.stderr_text.size());
  std::string lines_o, lines_e;
  for (int i = 0; i < 100000; ++i) lines_o += "o\n";
  for (int i = 0; i < 150000; ++i) lines_e += "e\n";
  EXPECT_TRUE(output.stdout_text == lines_o);
  EXPECT_TRUE(output.stderr_text == lines_e);
}

TEST(ExecAndGetOutputTest, ChildSeesOnlyTheStandardDescriptors) {
  int inheritable = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 3);
  // ls, a child of the shell, lists the shell's descriptors as the runner left them.
  ExecOutput output = ExecAndGetOutput({"/bin/sh", "-c", "ls /proc/$$/fd"}, seconds(10));
  close(inheritable);
  EXPECT_EQ(0, output.status) << output.stderr_text;
  // Standard input is inherited as it is, and may be closed where the tests run.
  EXPECT_TRUE(output.stdout_text == "0\n1\n2\n" || output.stdout_text == "1\n2\n")
      << output.stdout_text;
}

TEST(ExecAndGetOutputTest, ProgramStartsWithNoBlockedOrIgnoredSignals) {
  // As a caller inside a JVM may be: SIGTERM blocked in the thread, SIGPIPE ignored.
  sigset_t block_term, previous_mask;
  sigemptyset(&block_term);
  sigaddset(&block_term, SIGTERM);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &block_term, &previous_mask));
  struct sigaction ignore = {};
  struct sigaction previous_action = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &previous_action));
  ScopedCleanup restore([&] {
    sigaction(SIGPIPE, &previous_action, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  });

  // The shell reports its own state as it was at the start.
  ExecOutput output = ExecAndGetOutput(
      {"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/$$/status | cut -f 2"}, seconds(10));
  ASSERT_EQ(0, output.status) << output.stderr_text;
  std::istringstream masks(output.stdout_text);
  uint64_t blocked = 0;
  uint64_t ignored = 0;
  ASSERT_TRUE(masks >> std::hex >> blocked >> ignored) << output.stdout_text;
  // The C library keeps the signals below SIGRTMIN to itself and ignores them in the child.
  for (int signal_number = 32; signal_number < SIGRTMIN; ++signal_number) {
    ignored &= ~(uint64_t{1} << (signal_number - 1));
  }
  EXPECT_EQ(0u, blocked) << output.stdout_text;
  EXPECT_EQ(0u, ignored) << output.stdout_text;
}

TEST(ExecAndGetOutputTest, EmptyCommandIsFatal) {
  EXPECT_DEATH(ExecAndGetOutput({}, seconds(0)), "Assertion has failed command.size\\(\\) > 0");
}

// Each program records its process id in a file and then overruns a one-second limit.
class ExecTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvane-exec-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string pid_file() const { return dir_ + "/pid"; }

  pid_t RecordedPid() const {
    std::ifstream in(pid_file());
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::string dir_;
};

TEST_F(ExecTimeoutTest, OverrunningProgramIsEndedAndReaped) {
  struct Case {
    const char* name;
    const char* script;  // "%F" stands for the pid file
  } cases[] = {
      {"sleeps", "echo $$ > %F; exec /bin/sleep 60"},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > %F; exec /bin/sleep 60"},
      {"closed its streams first", "exec >&- 2>&-; echo $$ > %F; exec /bin/sleep 60"},
      {"writes without pause", "echo $$ > %F; exec /usr/bin/yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file());
    std::string script = c.script;
    script.replace(script.find("%F"), 2, pid_file());
    ExecOutput output = ExecAndGetOutput({"/bin/sh", "-c", script}, seconds(1));
    EXPECT_EQ(ETIMEDOUT, output.status);
    EXPECT_EQ("", output.stdout_text);
    EXPECT_EQ("", output.stderr_text);
    pid_t pid = RecordedPid();
    ASSERT_GT(pid, 0);
    // Our own child that is neither running nor a zombie: waitpid knows it no more.
    int wait_status = 0;
    EXPECT_EQ(-1, waitpid(pid, &wait_status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    EXPECT_EQ(-1, kill(pid, 0));
  }
}

}  // namespace exec_and_get_output_test
}  // namespace kelvane
