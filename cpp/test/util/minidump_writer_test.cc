// The minidump writer, checked by outside readers only: lldb opens each dump the subject
// process wrote and must show all its threads, the requesting thread's symbolised stack and
// the modules' build ids; `file` and a python reader check the format; the secrets of the
// subject's environment and command line never reach the file.
#include "util/minidump_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "dump_test_support.h"

namespace kelvane::util::minidump_writer_test {

using dump_test_support::KernelAllowsDumpTracing;
using dump_test_support::LldbView;
using dump_test_support::ReadWithLldb;
using dump_test_support::RunSubject;
using dump_test_support::ScratchDirectory;

constexpr int kParkedThreads = 8;

int TasksAtDump(const std::string& output) {
  const auto lines = dump_test_support::LinesStartingWith(output, "tasks: ");
  return lines.empty() ? -1 : std::stoi(lines[0]);
}

struct TracingCase {
  const char* how;        // the subject's stance toward tracing
  bool keeps_capability;  // whether CAP_SYS_PTRACE stays (when the test has it)
  bool refused_always;    // the kernel refuses whatever Yama says
};

// Test lists name a case by its stance, not by its bytes.
void PrintTo(const TracingCase& c, std::ostream* out) { *out << c.how; }

class MinidumpWriterTest : public ::testing::TestWithParam<TracingCase> {};

TEST_P(MinidumpWriterTest, LldbShowsThreadsStackAndBuildIdsAndNoSecrets) {
  const TracingCase& c = GetParam();
  const ScratchDirectory scratch;
  const std::string dump = scratch.path() + "/subject.dmp";
  const auto run =
      RunSubject({"dump", dump, std::to_string(kParkedThreads), "16", c.how,
                  "-Dstore.password=hunter2", "--access-token=t0k3n", "--name=visible"},
                 {"KELVANE_TEST_SECRET=s3cr3t",
                  std::string("KELVANE_SUBJECT_MODULE=") + KELVANE_SUBJECT_MODULE});
  ASSERT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << run.output;
  EXPECT_NE(run.output.find("callback: 1"), std::string::npos) << run.output;
  const int tasks = TasksAtDump(run.output);
  // A sanitizer's runtime may add a thread of its own.
  ASSERT_GE(tasks, kParkedThreads + 1) << run.output;

  const bool traced = !c.refused_always && KernelAllowsDumpTracing(c.keeps_capability);
  const LldbView view = ReadWithLldb(dump);
  EXPECT_EQ(view.thread_count, traced ? tasks : 1) << view.threads;
  // A refusal is explained.
  const bool explained =
      run.output.find("Minidumps hold only the thread that writes them") != std::string::npos;
  EXPECT_EQ(explained, !traced) << run.output;

  // The requesting thread's stack is symbolised down to the function that asked.
  EXPECT_NE(view.backtrace.find("RequestDumpFromSubject"), std::string::npos) << view.backtrace;
  EXPECT_NE(view.backtrace.find("KelvaneSubjectModuleCall"), std::string::npos) << view.backtrace;
  EXPECT_NE(view.backtrace.find("main"), std::string::npos) << view.backtrace;
  if (traced) {
    EXPECT_NE(view.backtrace.find("ParkedThreadFunction"), std::string::npos) << view.backtrace;
  }

  // Modules carry the build ids that readelf reads from the files.
  const std::string module_id = dump_test_support::BuildIdOf(KELVANE_SUBJECT_MODULE);
  ASSERT_FALSE(module_id.empty());
  EXPECT_EQ(dump_test_support::LldbBuildIdOf(view, "/libminidump_subject_module.so"), module_id)
      << view.images;
  EXPECT_EQ(dump_test_support::LldbBuildIdOf(view, "/minidump_subject"),
            dump_test_support::BuildIdOf(KELVANE_MINIDUMP_SUBJECT))
      << view.images;

  EXPECT_NE(dump_test_support::RunCommand("file '" + dump + "'").find("Mini DuMP"),
            std::string::npos);
  std::vector<unsigned> types;
  EXPECT_EQ(dump_test_support::CheckMinidumpStructure(dump, &types), "");
  std::sort(types.begin(), types.end());
  const std::vector<unsigned> expected = {3,          4,          5,          6,         7,
                                          0x47670004, 0x47670006, 0x47670008, 0x47670009};
  EXPECT_EQ(types, expected);

  for (const char* secret : {"s3cr3t", "hunter2", "t0k3n"}) {
    EXPECT_EQ(dump_test_support::CountOccurrences(dump, secret), 0) << secret;
  }
  EXPECT_GT(dump_test_support::CountOccurrences(dump, "--name=visible"), 0);
  EXPECT_GT(dump_test_support::CountOccurrences(dump, "-Dstore.password=<redacted>"), 0);

  struct stat status;
  ASSERT_EQ(stat(dump.c_str(), &status), 0);
  EXPECT_LE(status.st_size, 64 << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Tracing, MinidumpWriterTest,
    ::testing::Values(
        // As the test runs: as root, the capability lets the writer trace.
        TracingCase{"normal", true, false},
        // An unprivileged process: only PR_SET_PTRACER lets its child trace it under Yama.
        TracingCase{"nocap", false, false},
        // Not dumpable and no capability: the kernel refuses, one thread is left.
        TracingCase{"refused", false, true}),
    [](const ::testing::TestParamInfo<TracingCase>& info) { return std::string(info.param.how); });

// Hundreds of threads with deep stacks: the dump keeps within its 64 MiB and lldb still
// reads every thread.
TEST(MinidumpWriterLimitsTest, ThreadHeavyProcessStaysUnderTheSizeLimit) {
  const ScratchDirectory scratch;
  const std::string dump = scratch.path() + "/heavy.dmp";
  constexpr int kThreads = 400;
  const auto run = RunSubject({"dump", dump, std::to_string(kThreads), "240"});
  ASSERT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << run.output;
  struct stat status;
  ASSERT_EQ(stat(dump.c_str(), &status), 0);
  EXPECT_LE(status.st_size, 64 << 20);
  // 400 stacks of 240 KiB would not fit: the stacks were shortened, not left out.
  EXPECT_GT(status.st_size, 32 << 20);
  const int tasks = TasksAtDump(run.output);
  ASSERT_GE(tasks, kThreads + 1) << run.output;
  const LldbView view = ReadWithLldb(dump);
  EXPECT_EQ(view.thread_count, KernelAllowsDumpTracing(true) ? tasks : 1);
}

}  // namespace kelvane::util::minidump_writer_test
