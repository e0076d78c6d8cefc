// The test programs' hand-over of running threads to LeakSanitizer's check at exit
// (testing/live_thread_roots.h): shown with a thread that got the id of an ended thread, in a
// child process of its own pid namespace, where the test chooses the next thread id.
#include "testing/live_thread_roots.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "base/exec_and_get_output.h"
#include "base/sanitizers.h"
#include "testing/scoped_environment_variable.h"

namespace kelvane {
namespace live_thread_roots_test {

constexpr char kChildVariable[] = "KELVANE_LIVE_THREAD_ROOTS_CHILD";
constexpr char kChildTest[] = "LiveThreadRootsTest.DISABLED_ChildExitsWithAThreadOfAReusedId";
// Sizes no other allocation of the child has, so that the report names these blocks.
constexpr size_t kHeldBytes = 9173;
constexpr size_t kLostBytes = 7717;

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Keeps the compiler from dropping an allocation nobody reads.
std::atomic<char*> escape{nullptr};

char* Allocate(size_t bytes, char fill) {
  char* block = new char[bytes];
  std::memset(block, fill, bytes);
  escape.store(block);
  escape.store(nullptr);
  return block;
}

// Run by the test below in a pid namespace of its own: a thread that got the id of a thread
// that already ended holds the only pointer to one block on its stack while the process exits;
// another block is leaked for real.
TEST(LiveThreadRootsTest, DISABLED_ChildExitsWithAThreadOfAReusedId) {
  const char* mode = std::getenv(kChildVariable);
  ASSERT_NE(mode, nullptr);
  testing::ShowLiveThreadsToTheLeakCheckAtExit(std::string(mode) == "armed");

  pid_t ended = 0;
  std::thread([&ended] { ended = ThreadId(); }).join();
  // Nothing else starts threads or processes in this namespace: the next id is the ended one.
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << ended - 1;
    ASSERT_TRUE(last.good());
  }
  std::promise<pid_t> started;
  std::thread holder([&started] {
    char* held = Allocate(kHeldBytes, 'h');
    started.set_value(ThreadId());
    pause();  // still running when the process exits
    delete[] held;
  });
  holder.detach();
  ASSERT_EQ(started.get_future().get(), ended);

  std::thread([] { Allocate(kLostBytes, 'l'); }).join();
}

// Without the hand-over the runtime skips the holder and reports its block; with it, only the
// block that is really lost is reported.
TEST(LiveThreadRootsTest, LeakCheckAtExitSeesAThreadWithAReusedIdAndStillReportsLeaks) {
#if !KELVANE_ADDRESS_SANITIZER
  GTEST_SKIP() << "only under AddressSanitizer";
#endif
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "choosing thread ids needs root and unshare";
  }
  char program[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", program, sizeof(program) - 1), 0);
  testing::ScopedEnvironmentVariable asan_options(
      "ASAN_OPTIONS", "detect_leaks=1:detect_stack_use_after_return=0");
  struct Case {
    const char* mode;
    bool held_reported;
  };
  const Case cases[] = {{"unarmed", true}, {"armed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::ScopedEnvironmentVariable child(kChildVariable, std::string(c.mode));
    const ExecOutput output = ExecAndGetOutput(
        {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", program,
         "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kChildTest},
        std::chrono::seconds(300));
    const std::string all = output.stdout_text + output.stderr_text;
    ASSERT_NE(output.stdout_text.find(std::string("[       OK ] ") + kChildTest),
              std::string::npos)
        << all;
    EXPECT_NE(output.status, 0);
    EXPECT_NE(output.stderr_text.find("LeakSanitizer: detected memory leaks"), std::string::npos)
        << all;
    EXPECT_NE(output.stderr_text.find(std::to_string(kLostBytes) + " byte(s)"),
              std::string::npos)
        << all;
    EXPECT_EQ(output.stderr_text.find(std::to_string(kHeldBytes) + " byte(s)") !=
                  std::string::npos,
              c.held_reported)
        << all;
  }
}

}  // namespace live_thread_roots_test
}  // namespace kelvane
