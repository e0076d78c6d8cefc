// The dump page of a running client: the once-a-minute rule on a fake clock, the file it
// writes (replaced, never through a link), and which crash handler serves it as clients come
// and go.
#include "util/break_pad_status_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dump_test_support.h"
#include "time/clock.h"
#include "util/break_pad.h"
#include "util/status_server.h"

namespace kelvane::util::break_pad_status_page_test {

using dump_test_support::ScratchDirectory;

// Requests answered inside the minute are matched against this text as a substring, so whatever
// the page puts around it does not matter.
constexpr char kNotGenerated[] =
    "<h1>Not generated minidump, you can only use this once every 1m.</h1>";

// Each test gets its own status server and directories, but the page belongs to the process and
// outlives them all. A test must therefore unbind its crash handler before that local object dies,
// and TearDown takes the page out of the server.
class BreakPadStatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    // The page is process-wide and remembers its last dump: each test starts far later.
    static int64_t next_start = 0;
    // The counter is static because gtest builds a new fixture object for each test. A step of
    // 100000 seconds puts the previous test's last dump far outside the minute.
    next_start += 100000;
    start_ = next_start;
    FakeClock::SetSeconds(start_);
    ASSERT_EQ(chmod(first_directory_.path().c_str(), 0700), 0);
    ASSERT_EQ(chmod(second_directory_.path().c_str(), 0700), 0);
  }
  void TearDown() override {
    status_server_.Unregister(page_);
    FakeClock::Shutdown();
  }

  // Binds the process-wide page to `crash_handler` and serves it.
  void Serve(const std::string& uuid, BreakPad* crash_handler) {
    page_ = GetBreakPadStatusPage(uuid, crash_handler);
    status_server_.RegisterIfNotAlreadyRegistered(page_);
  }

  std::string Request() {
    std::string content_type;
    return status_server_.HandleRequest("/client-minidump.dmp", &content_type);
  }

  // Seconds since this test's start on the fake clock.
  void At(int64_t seconds) { FakeClock::SetSeconds(start_ + seconds); }

  int64_t start_ = 0;
  ScratchDirectory first_directory_;
  ScratchDirectory second_directory_;
  StatusServer status_server_;
  BreakPadStatusPage* page_ = nullptr;
};

TEST_F(BreakPadStatusPageTest, OneDumpAMinuteIntoAReplacedFile) {
  BreakPad crash_handler(first_directory_.path(), false, false, nullptr);
  Serve("uuid-1", &crash_handler);
  const std::string file = first_directory_.path() + "/mount.kelvane.uuid-1.dmp";
  // An older, longer file: nothing of it may stay between the new dump and its block.
  {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GT(fd, 0);
    // The ten bytes end exactly at 100 MiB and leave a hole before them. If the dump only
    // overwrote the beginning, this tail would survive and the block appended at the end would
    // land behind it.
    ASSERT_EQ(pwrite(fd, "STALE-TAIL", 10, (int64_t{100} << 20) - 10), 10);
    close(fd);
  }
  EXPECT_NE(Request().find("Stored minidump to " + file), std::string::npos);
  EXPECT_EQ(dump_test_support::CountOccurrences(file, "STALE-TAIL"), 0);
  const std::string bytes = dump_test_support::ReadWholeFile(file);
  EXPECT_EQ(bytes.compare(0, 4, "MDMP"), 0);
  EXPECT_TRUE(dump_test_support::CutDumpBlock(bytes).well_formed);
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, so a stray special bit
  // fails the comparison too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The request above already dumped at second 0, so the step at 0 is refused. Second 60 is
  // allowed although 59 was asked and refused, so a refusal does not restart the minute. The dump
  // at 60 then blocks 61 and frees 120.
  struct Step {
    int64_t at_seconds;
    bool dumps;
  } steps[] = {{0, false}, {59, false}, {60, true}, {61, false}, {120, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_seconds);
    At(step.at_seconds);
    const std::string answer = Request();
    if (step.dumps) {
      EXPECT_NE(answer.find("Stored minidump to " + file), std::string::npos) << answer;
    } else {
      EXPECT_NE(answer.find(kNotGenerated), std::string::npos) << answer;
    }
  }
  // The handler is a local of the test body and is destroyed before TearDown runs, while the page
  // lives on.
  page_->Unbind(&crash_handler);
}

// A failed attempt uses up the minute as well: the request at 59 gets the waiting text, not a
// second try at the file.
TEST_F(BreakPadStatusPageTest, PlantedLinkIsRefusedAndTheMinuteStillRuns) {
  BreakPad crash_handler(first_directory_.path(), false, false, nullptr);
  Serve("uuid-link", &crash_handler);
  const std::string victim = second_directory_.path() + "/victim";
  std::ofstream(victim) << "precious";
  const std::string file = first_directory_.path() + "/mount.kelvane.uuid-link.dmp";
  ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
  EXPECT_NE(Request().find("Failed to create minidump at " + file + ": "), std::string::npos);
  EXPECT_EQ(dump_test_support::ReadWholeFile(victim), "precious");
  At(59);
  EXPECT_NE(Request().find(kNotGenerated), std::string::npos);
  page_->Unbind(&crash_handler);
}

// Both handlers are bound to the one page, and the later binding wins. Unbinding it hands the page
// back to the earlier one. The clock moves 100 seconds before each further request, so the minute
// rule cannot be what decides the answer.
TEST_F(BreakPadStatusPageTest, TheLatestRunningClientServesThePage) {
  auto first = std::make_unique<BreakPad>(first_directory_.path(), false, false, nullptr);
  auto second = std::make_unique<BreakPad>(second_directory_.path(), false, false, nullptr);
  Serve("first", first.get());
  Serve("sec/ond", second.get());
  // An option's UUID names nothing outside the directory.
  const std::string second_file = second_directory_.path() + "/mount.kelvane.sec_ond.dmp";
  // The slash in "sec/ond" has become an underscore, which keeps the file directly inside the
  // second directory.
  EXPECT_NE(Request().find("Stored minidump to " + second_file), std::string::npos);
  page_->Unbind(second.get());
  second.reset();
  At(100);
  EXPECT_NE(Request().find("Stored minidump to " + first_directory_.path() +
                           "/mount.kelvane.first.dmp"),
            std::string::npos);
  page_->Unbind(first.get());
  first.reset();
  At(200);
  EXPECT_NE(Request().find("No crash handler"), std::string::npos);
}

TEST_F(BreakPadStatusPageTest, ListedInTheMenuButNeverInADump) {
  BreakPad crash_handler(first_directory_.path(), false, false, nullptr);
  Serve("uuid-menu", &crash_handler);
  EXPECT_NE(status_server_.RenderLandingMenu(false).find("/client-minidump.dmp"),
            std::string::npos);
  EXPECT_NE(status_server_.ListPagesJson(false, false).dump().find("/client-minidump.dmp"),
            std::string::npos);
  // Only the second argument differs from the call above, and with it set the page drops out of
  // the list.
  EXPECT_EQ(status_server_.ListPagesJson(false, true).dump().find("/client-minidump.dmp"),
            std::string::npos);
  page_->Unbind(&crash_handler);
}

}  // namespace kelvane::util::break_pad_status_page_test
