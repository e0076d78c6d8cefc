/*
 * Checks the text of the jemalloc status page: a messages part fed through the static MessageSink,
 * then a statistics part. The first tests push messages straight into the sink and cut them back
 * out of the page with MessagesOf. The report itself needs a loaded libjemalloc, so the last test
 * runs the test program again as a child: an environment variable carries the pipe's descriptor,
 * the child writes the page into the pipe, and its exit code tells the parent whether to skip,
 * fail or compare the text.
 */
#include "util/jemalloc_status_page.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/allocator_statistics.h"
#include "util/status_server.h"

namespace kelvane {
namespace jemalloc_status_page_test {

constexpr const char* kMessagesHeading =
    "Jemalloc diagnostic messages:\n=============================\n\n";
constexpr const char* kStatisticsHeading = "\n\n\nJemalloc Statistics:\n====================\n\n";

// The messages part of a page's text.
std::string MessagesOf(JemallocStatusPage& page) {
  const std::string text = page.GenerateText("");
  const size_t begin = std::string(kMessagesHeading).size();
  const size_t end = text.find(kStatisticsHeading);
  // Neither check stops the helper; with a missing statistics heading `end` stays npos and the
  // result runs to the end of the page.
  EXPECT_TRUE(text.starts_with(kMessagesHeading));
  EXPECT_NE(end, std::string::npos);
  return text.substr(begin, end - begin);
}

bool AllocatorInProcess() { return dlsym(RTLD_DEFAULT, "malloc_stats_print") != nullptr; }

TEST(JemallocStatusPageTest, WithoutTheAllocatorShowsHeadingsAndTheNotLinkedText) {
  if (AllocatorInProcess()) GTEST_SKIP() << "an allocator with statistics is loaded";
  JemallocStatusPage page;
  StatusServer server;
  server.Register(&page);
  std::string content_type;
  // With no messages and no allocator the two headings follow each other directly, and a fixed
  // sentence stands in for the report.
  EXPECT_EQ(server.HandleRequest("/jemalloc", &content_type),
            std::string(kMessagesHeading) + kStatisticsHeading + "jemalloc is not linked");
  EXPECT_EQ(content_type, "text/plain");
  EXPECT_EQ(page.GetTitle(), "Jemalloc Statistics");
  // The page is missing from the landing menu and from the (false, false) list, yet (true, true)
  // lists it and its path is still served.
  EXPECT_EQ(server.RenderLandingMenu(false).find("/jemalloc"), std::string::npos);
  EXPECT_EQ(server.ListPagesJson(false, false), nlohmann::json::array());
  EXPECT_EQ(server.ListPagesJson(true, true), nlohmann::json::parse(R"([{"path":"/jemalloc"}])"));
  server.Unregister(&page);
}

TEST(JemallocStatusPageTest, TextIsNotEscaped) {
  JemallocStatusPage page;
  JemallocStatusPage::MessageSink(nullptr, "<jemalloc>: bad & \"odd\"\n");
  EXPECT_EQ(MessagesOf(page), "<jemalloc>: bad & \"odd\"\n");
}

TEST(JemallocStatusPageTest, MessagesGoToTheLatestPageOnly) {
  JemallocStatusPage earlier;
  {
    JemallocStatusPage later;
    JemallocStatusPage::MessageSink(nullptr, "one ");
    JemallocStatusPage::MessageSink(nullptr, "");
    // A null text is accepted like the empty one before it: both add nothing, so "one " and "two"
    // join to "one two".
    JemallocStatusPage::MessageSink(nullptr, nullptr);
    JemallocStatusPage::MessageSink(nullptr, "two");
    EXPECT_EQ(MessagesOf(later), "one two");
    EXPECT_EQ(MessagesOf(earlier), "");
  }
  // The earlier page does not become current again.
  JemallocStatusPage::MessageSink(nullptr, "lost");
  EXPECT_EQ(MessagesOf(earlier), "");
}

TEST(JemallocStatusPageTest, RingWrapsAndShowsOlderTextFirst) {
  constexpr size_t kRing = JemallocStatusPage::kRingBytes;
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::string expected;
  };
  // Leaves 3 bytes free, so the 5 bytes of "XYZWV" run 2 past the end and overwrite the 2 oldest:
  // kRing - 3 - 2 = kRing - 5 letters remain.
  const std::string a(kRing - 3, 'a');
  const std::string b(kRing + 5, 'b');
  const Case cases[] = {
      // "XYZWV" fills the last 3 bytes and continues at the start.
      {"wrap", {a, "XYZWV"}, std::string(kRing - 5, 'a') + "XYZWV"},
      // A text longer than the ring leaves its last kRing bytes.
      {"longer than the ring", {b, "end"}, std::string(kRing - 3, 'b') + "end"},
      {"exactly the ring", {std::string(kRing, 'c'), "d"}, std::string(kRing - 1, 'c') + "d"},
  };
  for (const Case& c : cases) {
    JemallocStatusPage page;
    for (const std::string& message : c.messages) {
      JemallocStatusPage::MessageSink(nullptr, message.c_str());
    }
    const std::string messages = MessagesOf(page);
    EXPECT_EQ(messages.size(), c.expected.size()) << c.name;
    // Compared as a bool so that a mismatch does not print two texts of the ring's size.
    EXPECT_TRUE(messages == c.expected) << c.name;
  }
}

constexpr const char* kChildFdVariable = "KELVANE_TEST_ALLOCATOR_CHILD_FD";

// The child's side: loads the allocator, renders a page and writes the text (or why it could
// not) to `fd`, then ends with 0, 1 (hook not installed) or 2 (no allocator).
[[noreturn]] void RenderWithAllocatorAndExit(int fd) {
  std::string out;
  int code = 0;
  void* library = dlopen("libjemalloc.so.2", RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    out = "allocator not loaded: ";
    out += dlerror();
    code = 2;
  } else {
    JemallocStatusPage page;
    // malloc_message is a variable holding a function pointer, so dlsym gives the address of that
    // pointer and the hook is read through it. The page is constructed first because it is
    // expected to have put its sink there.
    auto* hook = static_cast<AllocatorWriteCallback*>(dlsym(library, "malloc_message"));
    if (hook == nullptr || *hook != &JemallocStatusPage::MessageSink) {
      out = "hook not installed";
      code = 1;
    } else {
      (*hook)(nullptr, "<jemalloc>: message through the hook\n");
      out = page.GenerateText("");
    }
  }
  size_t written = 0;
  while (written < out.size()) {
    const ssize_t n = write(fd, out.data() + written, out.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // _exit skips the static destructors and the test framework's own report in the child.
  _exit(code);
}

// Runs this test again in a fresh image of the test program, so that the allocator is never
// loaded into this process and has the static TLS room it needs; returns what the child wrote.
std::string RunWithAllocatorInChild(int* exit_code) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  const std::string filter =
      "--gtest_filter=JemallocStatusPageTest.WithTheAllocatorShowsItsReportAndHookMessages";
  std::vector<std::string> environment = {
      std::string(kChildFdVariable) + "=" + std::to_string(pipe_fds[1]),
      "GLIBC_TUNABLES=glibc.rtld.optional_static_tls=65536"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("GLIBC_TUNABLES=")) environment.push_back(*entry);
  }
  std::vector<char*> envp;
  // Pointers are taken only once `environment` is complete, because growing it could move the
  // strings they point into.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::vector<char*> argv = {program.data(), const_cast<char*>(filter.c_str()), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only if execve fails; 3 is outside the child's own 0 to 2, so the parent's test
    // fails instead of skipping.
    _exit(3);
  }
  // Without this close the parent would hold a write end itself, and the read loop below would not
  // see the end of the data.
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  // Waits only after reading to the end: a child with more text than the pipe holds would
  // otherwise block in write while the parent blocks here.
  waitpid(pid, &status, 0);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(JemallocStatusPageTest, WithTheAllocatorShowsItsReportAndHookMessages) {
  // In the child the variable is set and this call does not return, so the child does not start
  // another child.
  if (const char* fd = std::getenv(kChildFdVariable)) RenderWithAllocatorAndExit(std::atoi(fd));
  int exit_code = -1;
  const std::string text = RunWithAllocatorInChild(&exit_code);
  if (exit_code == 2) GTEST_SKIP() << text;
  ASSERT_EQ(exit_code, 0) << text;
  const std::string expected_start =
      std::string(kMessagesHeading) + "<jemalloc>: message through the hook\n" + kStatisticsHeading;
  ASSERT_TRUE(text.starts_with(expected_start)) << text.substr(0, 500);
  const std::string report = text.substr(expected_start.size());
  EXPECT_EQ(report.find("jemalloc is not linked"), std::string::npos);
  EXPECT_NE(report.find("Begin jemalloc statistics"), std::string::npos) << report.substr(0, 500);
  EXPECT_NE(report.find("End jemalloc statistics"), std::string::npos);
}

}  // namespace jemalloc_status_page_test
}  // namespace kelvane
