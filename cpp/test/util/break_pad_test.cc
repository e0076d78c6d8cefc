// The crash handler's switch, directory and file rules, each in a subject process of its own
// (the environment switch and the home directory are process-wide), and the dump files it
// leaves, read back with lldb.
#include "util/break_pad.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "base/sanitizers.h"
#include "dump_test_support.h"
#include "util/dump_directory.h"
#include "util/logging.h"

namespace kelvane::util::break_pad_test {

using dump_test_support::RunSubject;
using dump_test_support::ScratchDirectory;

std::vector<std::string> DumpFilesIn(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".dmp") files.push_back(entry.path().string());
  }
  return files;
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

TEST(BreakPadTest, DefaultDirectoryIsCreatedPrivateUnderHome) {
  const ScratchDirectory home;
  const auto run = RunSubject({"breakpad", "-"}, {"HOME=" + home.path()});
  const std::string directory = home.path() + "/.kelvane/minidumps";
  EXPECT_NE(run.output.find("Breakpad initialized (dumping to " + directory +
                            ") but not catching signals"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(ModeOf(directory), 0700u);
  EXPECT_EQ(ModeOf(home.path() + "/.kelvane"), 0700u);
}

TEST(BreakPadTest, EmptyDisableVariableSwitchesCrashReportingOff) {
  const ScratchDirectory home;
  const std::string asked = home.path() + "/asked";
  const auto run =
      RunSubject({"breakpad", asked}, {"HOME=" + home.path(), "KELVANE_DISABLE_BREAKPAD="});
  EXPECT_NE(run.output.find("Breakpad disabled by environment variable KELVANE_DISABLE_BREAKPAD"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("directory: " + asked + "\n"), std::string::npos) << run.output;
  EXPECT_FALSE(Exists(asked));
  EXPECT_FALSE(Exists(home.path() + "/.kelvane"));
}

// Without a dump directory the dump goes to a private file of the temporary directory, and
// the log says where.
void ExpectTemporaryDump(const dump_test_support::SubjectRun& run, const std::string& temporary) {
  const auto files = DumpFilesIn(temporary);
  ASSERT_EQ(files.size(), 1u) << run.output;
  const std::string name = std::filesystem::path(files[0]).filename();
  EXPECT_TRUE(std::regex_match(
      name, std::regex("kelvane-client-" + std::to_string(run.pid) + "-(0|[1-9][0-9]*)\\.dmp")))
      << name;
  EXPECT_EQ(ModeOf(files[0]), 0600u);
  EXPECT_NE(run.output.find("Dumped minidump to \"" + files[0] +
                            "\" . You have to manually send it to Kelvane for analysis."),
            std::string::npos)
      << run.output;
  EXPECT_NE(dump_test_support::ReadWithLldb(files[0]).backtrace.find("WriteMinidumpNow"),
            std::string::npos);
}

TEST(BreakPadTest, DisabledHandlerDumpsIntoTheTemporaryDirectory) {
  const ScratchDirectory temporary;
  const auto run = RunSubject({"breakpad", "-", "now"},
                              {"TMPDIR=" + temporary.path(), "KELVANE_DISABLE_BREAKPAD="});
  ExpectTemporaryDump(run, temporary.path());
}

TEST(BreakPadTest, SharedDirectoryIsRefusedAndDumpsGoToTheTemporaryDirectory) {
  const ScratchDirectory temporary;
  const ScratchDirectory base;
  const std::string shared = base.path() + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const auto run = RunSubject({"breakpad", shared, "now"}, {"TMPDIR=" + temporary.path()});
  EXPECT_NE(run.output.find("The path " + shared + " for storing minidump files is refused"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(DumpFilesIn(shared).empty());
  ExpectTemporaryDump(run, temporary.path());
}

TEST(BreakPadTest, ExistingPrivateDirectoryTakesTheDump) {
  const ScratchDirectory directory;
  ASSERT_EQ(chmod(directory.path().c_str(), 0700), 0);
  const auto run = RunSubject({"breakpad", directory.path(), "now"});
  EXPECT_NE(run.output.find("Breakpad initialized (dumping to " + directory.path() + ")"),
            std::string::npos);
  const auto files = DumpFilesIn(directory.path());
  ASSERT_EQ(files.size(), 1u) << run.output;
  EXPECT_TRUE(std::regex_match(std::filesystem::path(files[0]).filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}\\.dmp")));
  EXPECT_EQ(ModeOf(files[0]), 0600u);
}

// Planted names are never written through: links to a victim, dangling links, other files.
TEST(BreakPadTest, DumpFilesAreCreatedExclusively) {
  const ScratchDirectory directory;
  const std::string victim = directory.path() + "/victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(symlink(victim.c_str(), (directory.path() + "/link.dmp").c_str()), 0);
  ASSERT_EQ(
      symlink((directory.path() + "/target").c_str(), (directory.path() + "/dangling.dmp").c_str()),
      0);
  std::ofstream(directory.path() + "/plain.dmp") << "older";
  for (const char* name : {"link.dmp", "dangling.dmp", "plain.dmp"}) {
    EXPECT_EQ(CreateExclusiveDumpFile(AT_FDCWD, (directory.path() + "/" + name).c_str()), -EEXIST)
        << name;
  }
  EXPECT_FALSE(Exists(directory.path() + "/target"));
  std::ifstream victim_file(victim);
  std::string content;
  victim_file >> content;
  EXPECT_EQ(content, "precious");
}

class LogCapture : public LogHook {
 public:
  void OnLogLine(const std::string& line) override { lines_ += line + "\n"; }
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
};

class BreakPadDumpTest : public ::testing::Test {
 protected:
  void SetUp() override { Logging::Get()->SetLogHook(&capture_); }
  void TearDown() override { Logging::Get()->SetLogHook(nullptr); }
  LogCapture capture_;
};

TEST_F(BreakPadDumpTest, FullDirectoryTakesNoFurtherDump) {
  const ScratchDirectory directory;
  ASSERT_EQ(chmod(directory.path().c_str(), 0700), 0);
  for (int i = 0; i < kMaxUnsentDumps; ++i) {
    std::ofstream(directory.path() + "/old-" + std::to_string(i) + ".dmp") << "x";
  }
  int hook_runs = 0;
  BreakPad crash_handler(directory.path(), false, false, [&] { ++hook_runs; });
  crash_handler.WriteMinidumpNow();
  EXPECT_EQ(DumpFilesIn(directory.path()).size(), size_t{kMaxUnsentDumps});
  EXPECT_NE(capture_.lines().find("already holds 32 unsent minidumps"), std::string::npos)
      << capture_.lines();
  EXPECT_EQ(hook_runs, 0);
  // One sent away: room again.
  std::filesystem::rename(directory.path() + "/old-0.dmp",
                          directory.path() + "/old-0.dmp.processed");
  crash_handler.WriteMinidumpNow();
  EXPECT_EQ(DumpFilesIn(directory.path()).size(), size_t{kMaxUnsentDumps});
  EXPECT_EQ(hook_runs, 1);
}

TEST_F(BreakPadDumpTest, CreateDumpChoosesDescriptorOrDirectoryAndNeverNothing) {
  const ScratchDirectory directory;
  ASSERT_EQ(chmod(directory.path().c_str(), 0700), 0);
  int hook_runs = 0;
  BreakPad crash_handler(directory.path(), false, false, [&] { ++hook_runs; });
  // fd 0 is not a descriptor to dump into: the directory takes it.
  crash_handler.CreateDump(directory.path(), 0);
  EXPECT_EQ(DumpFilesIn(directory.path()).size(), 1u);
  const std::string file = directory.path() + "/given";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GT(fd, 0);
  crash_handler.CreateDump("", fd);
  close(fd);
  EXPECT_EQ(dump_test_support::RunCommand("head -c 4 '" + file + "'"), "MDMP");
  EXPECT_EQ(hook_runs, 2);
  crash_handler.CreateDump("", -1);
  EXPECT_EQ(hook_runs, 2);
  EXPECT_NE(capture_.lines().find("neither a dump directory nor an open file was given"),
            std::string::npos);
}

// The signal path, in a subject that then dies of its fault.
TEST(BreakPadTest, CaughtSignalLeavesADumpAndTakesItsDefaultAction) {
#if defined(KELVANE_THREAD_SANITIZER)
  // That runtime keeps the kernel's handlers to itself: a handler's return to the default
  // action reaches only the runtime, which ends the process its own way.
  GTEST_SKIP() << "the thread sanitizer's runtime owns the process's signal handlers";
#endif
  const ScratchDirectory directory;
  ASSERT_EQ(chmod(directory.path().c_str(), 0700), 0);
  const auto run = RunSubject({"crash", directory.path()});
  ASSERT_TRUE(WIFSIGNALED(run.wait_status)) << run.output;
  EXPECT_EQ(WTERMSIG(run.wait_status), SIGSEGV);
  EXPECT_NE(run.output.find("catching: 1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Breakpad initialized (dumping to " + directory.path() + ")\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("hook: ran"), std::string::npos) << run.output;
  const auto files = DumpFilesIn(directory.path());
  ASSERT_EQ(files.size(), 1u);
  const auto view = dump_test_support::ReadWithLldb(files[0]);
  EXPECT_NE(view.backtrace.find("CrashInSubject"), std::string::npos) << view.backtrace;
  EXPECT_NE(view.threads.find("SIGSEGV"), std::string::npos) << view.threads;
}

}  // namespace kelvane::util::break_pad_test
