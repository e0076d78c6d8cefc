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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/sanitizers.h"
#include "dump_test_support.h"
#include "util/dump_directory.h"
#include "util/logging.h"
#include "util/status_server.h"
#include "util/status_server_page.h"

namespace kelvane::util::break_pad_test {

using dump_test_support::RunSubject;
using dump_test_support::ScratchDirectory;

// Only the last extension counts, so "old-0.dmp.processed" is not a dump here. The order of the
// result is whatever the directory iteration yields, so callers index it only after checking that
// it holds one file.
std::vector<std::string> DumpFilesIn(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".dmp") files.push_back(entry.path().string());
  }
  return files;
}

// A link is reported with its own mode, not its target's. The struct starts zeroed, so a missing
// path yields 0 and fails a comparison with 0700 or 0600 instead of comparing garbage.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Because lstat does not follow links, a dangling link counts as existing.
bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// With "-" in place of a directory the subject falls back to a path under HOME, which points at a
// scratch directory here. Both levels that get created are checked, since a private leaf under an
// open parent could still be swapped out.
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

// The variable is set to an empty value, so its presence decides and not its content. The
// requested directory is still reported, but neither it nor the default one is created.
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
  // ASSERT returns only from this helper, not from the calling test. It still has to come first,
  // because files[0] below needs an entry.
  ASSERT_EQ(files.size(), 1u) << run.output;
  const std::string name = std::filesystem::path(files[0]).filename();
  // The name carries the subject's process id and a decimal number without leading zeros: for pid
  // 4321, "kelvane-client-4321-7.dmp" matches and "kelvane-client-4321-07.dmp" does not.
  EXPECT_TRUE(std::regex_match(
      name, std::regex("kelvane-client-" + std::to_string(run.pid) + "-(0|[1-9][0-9]*)\\.dmp")))
      << name;
  EXPECT_EQ(ModeOf(files[0]), 0600u);
  EXPECT_NE(run.output.find("Dumped minidump to \"" + files[0] +
                            "\" . You have to manually send it to Kelvane for analysis."),
            std::string::npos)
      << run.output;
  // Reading the file back with lldb proves that it is a usable dump of the requesting stack, not
  // merely a file with the right name and mode.
  EXPECT_NE(dump_test_support::ReadWithLldb(files[0]).backtrace.find("WriteMinidumpNow"),
            std::string::npos);
}

// TMPDIR points at an empty scratch directory, so the helper's demand for exactly one dump is not
// upset by files of other processes.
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
  // The mode given to mkdir is reduced by the umask, so only a separate chmod makes the directory
  // reliably writable for everyone.
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const auto run = RunSubject({"breakpad", shared, "now"}, {"TMPDIR=" + temporary.path()});
  EXPECT_NE(run.output.find("The path " + shared + " for storing minidump files is refused"),
            std::string::npos)
      << run.output;
  // The refusal has to hold for the dump itself and not only for the log: nothing lands in the
  // shared directory, and the one dump appears under TMPDIR.
  EXPECT_TRUE(DumpFilesIn(shared).empty());
  ExpectTemporaryDump(run, temporary.path());
}

// The counterpart of the refused directory: an existing one with mode 0700 is used as it is, and
// the dump keeps a generated name there.
TEST(BreakPadTest, ExistingPrivateDirectoryTakesTheDump) {
  const ScratchDirectory directory;
  ASSERT_EQ(chmod(directory.path().c_str(), 0700), 0);
  const auto run = RunSubject({"breakpad", directory.path(), "now"});
  EXPECT_NE(run.output.find("Breakpad initialized (dumping to " + directory.path() + ")"),
            std::string::npos);
  const auto files = DumpFilesIn(directory.path());
  ASSERT_EQ(files.size(), 1u) << run.output;
  // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(std::filesystem::path(files[0]).filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}\\.dmp")));
  EXPECT_EQ(ModeOf(files[0]), 0600u);
  // The request came through the crash handler in libkelvane.so.
  const auto view = dump_test_support::ReadWithLldb(files[0]);
  EXPECT_NE(view.backtrace.find("libkelvane.so`kelvane::BreakPad::WriteMinidumpNow"),
            std::string::npos)
      << view.backtrace;
  EXPECT_NE(view.backtrace.find("MakeBreakPad"), std::string::npos) << view.backtrace;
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
    // The result is a negated errno value. The paths are absolute, so AT_FDCWD plays no part in
    // resolving them. Exclusive creation fails on a link itself, whether or not its target exists.
    EXPECT_EQ(CreateExclusiveDumpFile(AT_FDCWD, (directory.path() + "/" + name).c_str()), -EEXIST)
        << name;
  }
  // Opening the dangling link with plain creation would have made this target, so its absence
  // shows that the link was not followed.
  EXPECT_FALSE(Exists(directory.path() + "/target"));
  std::ifstream victim_file(victim);
  std::string content;
  victim_file >> content;
  EXPECT_EQ(content, "precious");
}

// Collects log lines for the tests that run the crash handler inside the test process, where there
// is no subject output to search.
class LogCapture : public LogHook {
 public:
  void OnLogLine(const std::string& line) override { lines_ += line + "\n"; }
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
};

// Logging is a process-wide object that is handed a pointer to capture_. TearDown must clear the
// hook before the fixture is destroyed, or a later log line would reach a dead object.
class BreakPadDumpTest : public ::testing::Test {
 protected:
  void SetUp() override { Logging::Get()->SetLogHook(&capture_); }
  void TearDown() override { Logging::Get()->SetLogHook(nullptr); }
  LogCapture capture_;
};

// The limit counts files by their .dmp name, whatever they contain: one-byte files fill the
// directory just as real dumps would. At the limit the request is logged and dropped, and the
// callback does not run.
TEST_F(BreakPadDumpTest, FullDirectoryTakesNoFurtherDump) {
  const ScratchDirectory directory;
  ASSERT_EQ(chmod(directory.path().c_str(), 0700), 0);
  for (int i = 0; i < kMaxUnsentDumps; ++i) {
    std::ofstream(directory.path() + "/old-" + std::to_string(i) + ".dmp") << "x";
  }
  int hook_runs = 0;
  // The callback counts dumps that were really written, which lets the test tell a refused request
  // from a successful one.
  BreakPad crash_handler(directory.path(), false, false, [&] { ++hook_runs; });
  crash_handler.WriteMinidumpNow();
  EXPECT_EQ(DumpFilesIn(directory.path()).size(), size_t{kMaxUnsentDumps});
  EXPECT_NE(capture_.lines().find("already holds 32 unsent minidumps"), std::string::npos)
      << capture_.lines();
  EXPECT_EQ(hook_runs, 0);
  // One sent away: room again.
  std::filesystem::rename(directory.path() + "/old-0.dmp",
                          directory.path() + "/old-0.dmp.processed");
  // The rename left one name fewer than the limit, so this dump fits and brings the directory back
  // to exactly kMaxUnsentDumps.
  crash_handler.WriteMinidumpNow();
  EXPECT_EQ(DumpFilesIn(directory.path()).size(), size_t{kMaxUnsentDumps});
  EXPECT_EQ(hook_runs, 1);
}

// Covers the choice between the two targets: a directory with descriptor 0 uses the directory, an
// empty directory with an open descriptor uses the descriptor, and an empty directory with -1
// writes nothing but a log line.
TEST_F(BreakPadDumpTest, CreateDumpChoosesDescriptorOrDirectoryAndNeverNothing) {
  const ScratchDirectory directory;
  ASSERT_EQ(chmod(directory.path().c_str(), 0700), 0);
  int hook_runs = 0;
  BreakPad crash_handler(directory.path(), false, false, [&] { ++hook_runs; });
  // fd 0 is not a descriptor to dump into: the directory takes it.
  crash_handler.CreateDump(directory.path(), 0);
  EXPECT_EQ(DumpFilesIn(directory.path()).size(), 1u);
  // The name has no .dmp extension, and this dump is reached through its descriptor alone.
  const std::string file = directory.path() + "/given";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GT(fd, 0);
  crash_handler.CreateDump("", fd);
  close(fd);
  EXPECT_EQ(dump_test_support::RunCommand("head -c 4 '" + file + "'"), "MDMP");
  const auto view = dump_test_support::ReadWithLldb(file);
  EXPECT_GE(view.thread_count, 1) << view.threads;
  // The test's own name must be on the stack, which shows that the dump describes this process at
  // the moment of the call.
  EXPECT_NE(view.backtrace.find("CreateDumpChoosesDescriptorOrDirectoryAndNeverNothing"),
            std::string::npos)
      << view.backtrace;
  EXPECT_EQ(hook_runs, 2);
  crash_handler.CreateDump("", -1);
  // Still 2: the callback ran for the directory and for the descriptor, but not for the request
  // that had no target.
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
  // The subject must be ended by the signal and not by an exit status. A handler that swallowed
  // the fault or called exit would hide the crash from whoever waits for the process.
  ASSERT_TRUE(WIFSIGNALED(run.wait_status)) << run.output;
  EXPECT_EQ(WTERMSIG(run.wait_status), SIGSEGV);
  EXPECT_NE(run.output.find("catching: 1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Breakpad initialized (dumping to " + directory.path() + ")\n"),
            std::string::npos)
      << run.output;
  // The callback runs in the crashing process after the fault and before its default action ends
  // it.
  EXPECT_NE(run.output.find("hook: ran"), std::string::npos) << run.output;
  const auto files = DumpFilesIn(directory.path());
  ASSERT_EQ(files.size(), 1u);
  const auto view = dump_test_support::ReadWithLldb(files[0]);
  EXPECT_NE(view.backtrace.find("CrashInSubject"), std::string::npos) << view.backtrace;
  EXPECT_NE(view.threads.find("SIGSEGV"), std::string::npos) << view.threads;
}

// A page with fixed content.
class FixedDumpPage : public StatusServerPage {
 public:
  // The URI is passed for both arguments of the base class, and the body is stored so that each
  // request returns the same text.
  FixedDumpPage(const std::string& uri, std::string body)
      : StatusServerPage(uri, uri), body_(std::move(body)) {}
  StatusPageContentType GetContentType(const std::string&) override { return kText; }
  std::string GenerateText(const std::string&) override { return body_; }

 private:
  const std::string body_;
};

// Sets an environment variable for one test and restores it.
class ScopedEnvironmentVariable {
 public:
  // The old value is copied at once, because the setenv below may invalidate the pointer from
  // getenv. The name is kept only as a pointer, so it must outlive this object; the tests pass
  // string literals.
  ScopedEnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironmentVariable() {
    // An unset variable and an empty one are different states: no stored value means unset again,
    // while an empty string is put back as empty.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A dump written through a descriptor into a fresh file; its block.
dump_test_support::DumpBlock DumpInto(BreakPad* crash_handler, const std::string& file,
                                      std::string* bytes) {
  // Truncation lets a test reuse one file name in a loop: each dump starts from an empty file, and
  // no earlier block can be found in it.
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GT(fd, 0);
  crash_handler->CreateDump("", fd);
  close(fd);
  *bytes = dump_test_support::ReadWholeFile(file);
  return dump_test_support::CutDumpBlock(*bytes);
}

// Keeps the order in which the block holds its sections, so comparing the result with a list
// checks order as well as presence.
std::vector<std::string> SectionNames(const dump_test_support::DumpBlock& block) {
  std::vector<std::string> names;
  for (const auto& [name, content] : block.sections) names.push_back(name);
  return names;
}

// jq's reading of the JSON in `json`: `filter`'s raw output, or "jq failed".
std::string JqRead(const std::string& directory, const std::string& json,
                   const std::string& filter) {
  // The filter is placed between single quotes in a shell command and so must not contain one
  // itself. With -e, jq also fails when the last result is null or false, so asking for a missing
  // member adds "jq failed" to the output. A result of 0 still counts as success.
  const std::string file = directory + "/basic_information.json";
  std::ofstream(file, std::ios::binary) << json;
  return dump_test_support::RunCommand("jq -e -r '" + filter + "' '" + file +
                                       "' 2>&1 || echo 'jq failed'");
}

// No status server is set on this handler, so the block cannot contain page sections and shrinks
// to the two that need none.
TEST(BreakPadSectionsTest, WithoutStatusServerTheBlockHoldsIdentityAndStack) {
  const ScratchDirectory directory;
  BreakPad crash_handler(directory.path(), false, false, nullptr);
  std::string bytes;
  const auto block = DumpInto(&crash_handler, directory.path() + "/dump", &bytes);
  ASSERT_TRUE(block.well_formed) << bytes.substr(block.offset, 4096);
  EXPECT_EQ(bytes.compare(0, 4, "MDMP"), 0);
  EXPECT_EQ(SectionNames(block),
            (std::vector<std::string>{"basic_information.json", "internal_stackdump.txt"}));
  EXPECT_NE(block.sections[1].second.find("WithoutStatusServerTheBlockHoldsIdentityAndStack"),
            std::string::npos)
      << block.sections[1].second;
  // Nothing set: exactly the members that are always there, "env" empty.
  ScopedEnvironmentVariable java_options("_JAVA_OPTIONS", nullptr);
  ScopedEnvironmentVariable classpath("CLASSPATH", nullptr);
  ScopedEnvironmentVariable java_home("JAVA_HOME", nullptr);
  const auto bare = DumpInto(&crash_handler, directory.path() + "/bare", &bytes);
  ASSERT_TRUE(bare.well_formed);
  // keys_unsorted keeps the members in written order, where keys would sort them, so this checks
  // the order too. Host name, UUIDs and mount point were not set and are left out, not written as
  // empty strings.
  EXPECT_EQ(JqRead(directory.path(), bare.sections[0].second, "keys_unsorted | join(\" \")"),
            "version version-long crash-date-ms env os_name\n");
  EXPECT_EQ(JqRead(directory.path(), bare.sections[0].second, ".env | length"), "0\n");
  EXPECT_NE(bare.sections[0].second.find(",\"env\": {}, \"os_name\": "), std::string::npos);
}

// Each value goes through a real JSON parser and must come back unchanged, which a fault in
// escaping quotes, backslashes, control characters or multi-byte text would break. The Java
// options are the exception: they are rewritten to hide the password.
TEST(BreakPadSectionsTest, BasicInformationIsJsonForAnyValueAndHidesJavaSecrets) {
  const ScratchDirectory directory;
  BreakPad crash_handler(directory.path(), false, false, nullptr);
  ScopedEnvironmentVariable java_options("_JAVA_OPTIONS",
                                         "-Xmx1g  -Dstore.password=hunter2 -Dplain=\"x\\y\"");
  // Set but empty, so it must still appear under "env", whereas the unset JAVA_HOME must not.
  ScopedEnvironmentVariable classpath("CLASSPATH", "");
  ScopedEnvironmentVariable java_home("JAVA_HOME", nullptr);
  struct Case {
    const char* value;
  } cases[] = {{"plain-host"}, {"with \"quotes\""}, {"back\\slash\\"}, {"line\nfeed\ttab\x01\x1f"},
               {"bytes \xc3\xa4 and \x7f"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    crash_handler.SetHostname(c.value);
    crash_handler.SetClientUuid(std::string("uuid-") + c.value);
    crash_handler.SetClusterUuid("cluster");
    crash_handler.SetMountPoint(std::string("/mnt/") + c.value);
    std::string bytes;
    const auto block = DumpInto(&crash_handler, directory.path() + "/dump", &bytes);
    ASSERT_TRUE(block.well_formed);
    const std::string& json = block.sections[0].second;
    // One value contains a line feed. It has to be written as an escape, which keeps the whole
    // section on a single line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(JqRead(directory.path(), json, ".hostname"), std::string(c.value) + "\n");
    EXPECT_EQ(JqRead(directory.path(), json, ".[\"mount-point\"]"),
              std::string("/mnt/") + c.value + "\n");
    EXPECT_EQ(JqRead(directory.path(), json,
                     "keys_unsorted | join(\" \")"),
              "version version-long crash-date-ms env hostname client-uuid cluster-uuid "
              "mount-point os_name\n");
    EXPECT_EQ(JqRead(directory.path(), json, ".env | keys_unsorted | join(\" \")"),
              "_JAVA_OPTIONS CLASSPATH\n");
    // The value after "-Dstore.password=" is replaced and the double space before it becomes a
    // single one. The quotes and the backslash of the last option survive.
    EXPECT_EQ(JqRead(directory.path(), json, ".env._JAVA_OPTIONS"),
              "-Xmx1g -Dstore.password=<redacted> -Dplain=\"x\\y\"\n");
    EXPECT_EQ(JqRead(directory.path(), json, ".[\"crash-date-ms\"] | type"), "string\n");
    // The date is a string of digits, not a JSON number, and is directly followed by "env". This
    // reads the raw text, since jq would not show the spacing.
    EXPECT_TRUE(std::regex_search(json, std::regex("\"crash-date-ms\": \"[0-9]+\",\"env\": ")))
        << json;
    // The search covers the whole file, minidump included, and not only the JSON section.
    EXPECT_EQ(bytes.find("hunter2"), std::string::npos);
  }
}

// The content of section `name`; empty when the block has none.
std::string SectionContent(const dump_test_support::DumpBlock& block, const std::string& name) {
  // The first section with the name wins. An empty section gives the same result as a missing one,
  // so a caller who must tell them apart has to look at the names.
  for (const auto& [section_name, content] : block.sections) {
    if (section_name == name) return content;
  }
  return std::string();
}

// Works in two rounds on one handler: first with a single registered page, to see the fixed list
// and the text for absent pages, then with four oversized pages, to see both size limits. The
// names must be the same each time, so neither absence nor lack of room drops a section.
TEST(BreakPadSectionsTest, PageSectionsFollowTheFixedListAndStayBounded) {
  const ScratchDirectory directory;
  BreakPad crash_handler(directory.path(), false, false, nullptr);
  StatusServer status_server;
  FixedDumpPage rpc_page("/rpc", "rpc page");
  status_server.Register(&rpc_page);
  crash_handler.SetStatusServer(&status_server);
  std::string bytes;
  const auto block = DumpInto(&crash_handler, directory.path() + "/dump", &bytes);
  ASSERT_TRUE(block.well_formed);
  EXPECT_EQ(SectionNames(block),
            (std::vector<std::string>{"basic_information.json", "log.json", "metrics.html",
                                      "metrics.prometheus", "constants.html", "threadpools.html",
                                      "internal_stackdump.txt", "rpc_statuspage.html", "oft.html",
                                      "resolver.html", "timer.html", "connections.html",
                                      "jemalloc.txt", "nfs.html"}));
  // No page is registered at this URI, so the section holds a short notice instead of vanishing
  // from the list.
  EXPECT_EQ(SectionContent(block, "nfs.html"), "/nfs not found");
  EXPECT_EQ(SectionContent(block, "rpc_statuspage.html"), "rpc page");

  // Pages larger than a section may be, together more than the block may hold.
  const std::string huge(kMaxDumpSectionBytes + 100, 'o');
  std::vector<std::unique_ptr<FixedDumpPage>> pages;
  // The URIs differ from the section names they fill: "/prometheus" supplies metrics.prometheus
  // and "/pools" supplies threadpools.html. In the block they follow each other in this order, so
  // "/pools" is the one that meets the block's limit.
  for (const char* uri : {"/metrics", "/prometheus", "/constants", "/pools"}) {
    pages.push_back(std::make_unique<FixedDumpPage>(uri, huge));
    status_server.Register(pages.back().get());
  }
  const auto bounded = DumpInto(&crash_handler, directory.path() + "/bounded", &bytes);
  // The handler is declared before the server and therefore destroyed after it. Detaching here
  // keeps it from holding a pointer to a server that is already gone. The pages are unregistered
  // next, while they still exist.
  crash_handler.SetStatusServer(nullptr);
  for (const auto& page : pages) status_server.Unregister(page.get());
  status_server.Unregister(&rpc_page);
  ASSERT_TRUE(bounded.well_formed);
  EXPECT_EQ(SectionNames(bounded), SectionNames(block));
  // Each page is 100 bytes over the section limit. Exactly kMaxDumpSectionBytes of it are kept,
  // and the marker comes on top of that number.
  const std::string cut = std::string(kMaxDumpSectionBytes, 'o') + "\n[section truncated]";
  for (const char* name : {"metrics.html", "metrics.prometheus", "constants.html"}) {
    EXPECT_EQ(SectionContent(bounded, name), cut) << name;
  }
  // The block's bound cuts the fourth huge page shorter and leaves what follows no room, yet
  // every later section is still framed.
  const std::string pools = SectionContent(bounded, "threadpools.html");
  EXPECT_LT(pools.size(), kMaxDumpSectionBytes);
  // The "o" before the marker shows that at least one byte of the page still fitted, unlike the
  // sections after it.
  EXPECT_TRUE(pools.ends_with("o\n[section truncated]"));
  for (const char* name : {"internal_stackdump.txt", "rpc_statuspage.html", "nfs.html"}) {
    EXPECT_EQ(SectionContent(bounded, name), "\n[section truncated]") << name;
  }
  // Measured from the start of the block to the end of the file, so markers and framing count
  // towards the limit as well as the contents.
  EXPECT_LE(bytes.size() - bounded.offset, kMaxDumpBlockBytes);
}

// Calls the completion callback directly with hand-made files, so where the block lands can be
// checked to the byte without a real minidump.
TEST(BreakPadSectionsTest, BlockGoesToTheEndOnceForEachFile) {
  const ScratchDirectory directory;
  BreakPad crash_handler(directory.path(), false, false, nullptr);
  // A descriptor whose offset is not at the end: the block still follows all the bytes.
  const std::string file = directory.path() + "/given";
  std::ofstream(file, std::ios::binary) << std::string(1000, 'd');
  // Opened without O_APPEND, so the offset is 0. Writing from there would overwrite the first of
  // the 1000 bytes, and the block would not start at 1000.
  int fd = open(file.c_str(), O_RDWR);
  ASSERT_GT(fd, 0);
  ASSERT_TRUE(crash_handler.OnMinidumpWritten(MinidumpDescriptor(fd), true));
  close(fd);
  std::string bytes = dump_test_support::ReadWholeFile(file);
  auto block = dump_test_support::CutDumpBlock(bytes);
  ASSERT_TRUE(block.well_formed);
  EXPECT_EQ(block.offset, 1000u);
  // A file path: one block, however often the same path is reported; a failed dump none.
  const std::string named = directory.path() + "/named.dmp";
  std::ofstream(named, std::ios::binary) << "MDMP";
  MinidumpDescriptor descriptor(directory.path());
  descriptor.set_path(named);
  // A failed dump is passed on as false and the file stays at its four bytes. It also must not
  // mark the path as done, since the next call still adds the block.
  EXPECT_FALSE(crash_handler.OnMinidumpWritten(descriptor, false));
  EXPECT_EQ(dump_test_support::ReadWholeFile(named), "MDMP");
  EXPECT_TRUE(crash_handler.OnMinidumpWritten(descriptor, true));
  const size_t once = dump_test_support::ReadWholeFile(named).size();
  // The repeated report succeeds as before but leaves the size unchanged.
  EXPECT_TRUE(crash_handler.OnMinidumpWritten(descriptor, true));
  EXPECT_EQ(dump_test_support::ReadWholeFile(named).size(), once);
  EXPECT_EQ(dump_test_support::CountOccurrences(named, "KELVANE_SPECIFIC_SECTION"), 1);
}

}  // namespace kelvane::util::break_pad_test
