/*
 * Checks a log that queues start and end times in memory and writes them as CSV lines when
 * WriteQueued is called or the log is destroyed. The tests therefore close a log's scope before
 * reading its file. They cover the switch that turns recording on and off, the scope timer, file
 * naming, failures to open or create the target, and the cap on queued entries. The target
 * directory comes from the global latencyLogDir, which the fixture redirects into a temporary
 * directory for each test.
 */
#include "metrics/latency_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/scoped_temp_dir.h"
#include "time/clock.h"

namespace kelvane {
namespace latency_log_test {

GlobalConstant<bool> kTestSwitch("latency_log_test_switch", false, "Test switch of a latency log");

class LatencyLogTest : public ::testing::Test {
 protected:
  // Neither level of this path exists yet, so the log has to create both. The old value is kept
  // because the setting is global and would otherwise leak into later tests.
  void SetUp() override {
    saved_dir_ = latencyLogDir.Get();
    log_dir_ = temp_.path() + "/logs/deeper";
    latencyLogDir.Set(log_dir_);
  }
  void TearDown() override { latencyLogDir.Set(saved_dir_); }

  std::string Read(const std::string& name) const {
    return testing::ScopedTempDir::ReadFile(log_dir_ + "/" + name);
  }

  testing::ScopedTempDir temp_;
  std::string log_dir_;
  std::string saved_dir_;
};

TEST_F(LatencyLogTest, WritesTheHeaderAndOneLinePerEntryInPushOrder) {
  struct Entry {
    int64_t start, end;
    std::string extra;
  };
  // The second case ends its extra text at the embedded null byte, so "junk" never reaches the
  // file. A start of -1 is treated as a plain number: 7 - (-1) = 8.
  const struct {
    std::string columns;
    std::vector<Entry> entries;
    std::string expected;
  } kCases[] = {
      {"", {{10, 25, ""}, {-1, 7, ""}}, "start_ns,end_ns,latency_ns\n10,25,15\n-1,7,8\n"},
      {"interface_id,proc_id",
       {{100, 350, "51001,3"}, {400, 410, std::string("7,2\0junk", 8)}},
       "start_ns,end_ns,latency_ns,interface_id,proc_id\n100,350,250,51001,3\n400,410,10,7,2\n"},
  };
  std::string before;  // the file of the previous case, replaced by the next
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.columns);
    {
      LatencyLog log("table", c.columns);
      for (const Entry& e : c.entries) log.Log(e.start, e.end, e.extra);
      // Both cases share one file name, so this also shows that building a new log leaves the old
      // file alone until the flush replaces it. In the first case there is no file, and Read is
      // expected to give an empty string.
      EXPECT_EQ(Read("table.csv"), before);  // nothing is written before the flush
    }
    EXPECT_EQ(Read("table.csv"), c.expected);
    before = c.expected;
  }
  struct stat info;
  ASSERT_EQ(stat(log_dir_.c_str(), &info), 0);
  // Directories the log creates, the intermediate one included, are open to their owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((temp_.path() + "/logs").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(LatencyLogTest, FollowsItsSwitch) {
  std::atomic<bool> flag{false};
  {
    LatencyLog log("switched", "", &flag);
    log.Log(1, 2, "");
    log.WriteQueued();
  }
  EXPECT_FALSE(std::filesystem::exists(log_dir_));  // a log that never recorded makes no file

  {
    LatencyLog log("switched", "", &flag);
    log.Log(1, 2);
    flag = true;
    log.Log(3, 5);
    // The switch is consulted when an entry is logged, not when the queue is written: 3,5 still
    // reaches the file although the flag is off by the time the log is destroyed.
    flag = false;
    log.Log(6, 9);
  }
  EXPECT_EQ(Read("switched.csv"), "start_ns,end_ns,latency_ns\n3,5,2\n");

  LatencyLog by_option("option", "", kTestSwitch);
  EXPECT_FALSE(by_option.IsEnabled());
  kTestSwitch.Set(true);
  EXPECT_TRUE(by_option.IsEnabled());
  kTestSwitch.Set(false);
}

TEST_F(LatencyLogTest, ScopeTimerMeasuresOnTheProcessClock) {
  FakeClock::Install();
  std::atomic<bool> flag{true};
  {
    LatencyLog log("timer", "op", &flag);
    FakeClock::SetMillis(5);
    {
      LatencyLog::ScopeTimer timer(&log, "read");
      FakeClock::SetMillis(7);
    }
    flag = false;
    {
      // Built while the switch is off, this timer takes no start and keeps -1. The switch is on
      // when it ends, so it is logged with 7000000 - (-1) = 7000001 as its latency.
      LatencyLog::ScopeTimer timer(&log, "on_late");
      flag = true;
    }
    flag = false;
    { LatencyLog::ScopeTimer timer(&log, "never"); }
    flag = true;
  }
  FakeClock::Shutdown();
  EXPECT_EQ(Read("timer.csv"),
            "start_ns,end_ns,latency_ns,op\n5000000,7000000,2000000,read\n"
            "-1,7000000,7000001,on_late\n");
}

// Letters, digits, '-', '_' and '.' are kept. A slash becomes an underscore, so "../../escape"
// turns into one file name and cannot climb out of the directory.
TEST_F(LatencyLogTest, UnsafeCharactersOfTheNameBecomeUnderscores) {
  const struct {
    std::string name;
    std::string file;
  } kCases[] = {
      {"rpc_connection_handle/10.0.0.1:8080", "rpc_connection_handle_10.0.0.1_8080.csv"},
      {"../../escape", ".._.._escape.csv"},
      {"tab\tnew\nline space", "tab_new_line_space.csv"},
      {"Plain-name_1.x", "Plain-name_1.x.csv"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      LatencyLog log(c.name, "");
      EXPECT_EQ(log.FilePath(), log_dir_ + "/" + c.file);
      log.Log(1, 3);
    }
    EXPECT_EQ(Read(c.file), "start_ns,end_ns,latency_ns\n1,3,2\n");
  }
  // Nothing landed outside the directory.
  std::vector<std::string> above;
  for (const auto& e : std::filesystem::directory_iterator(temp_.path())) {
    above.push_back(e.path().filename().string());
  }
  EXPECT_EQ(above, std::vector<std::string>{"logs"});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path() + "/logs"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(LatencyLogTest, DoesNotFollowALinkPlantedAtTheFilePath) {
  const std::string victim = temp_.WriteFile("victim", "keep me\n");
  std::filesystem::create_directories(log_dir_);
  std::filesystem::create_symlink(victim, log_dir_ + "/planted.csv");

  testing::LogCapture capture;
  {
    LatencyLog log("planted", "");
    log.Log(1, 2);
    log.WriteQueued();
  }
  EXPECT_EQ(testing::ScopedTempDir::ReadFile(victim), "keep me\n");
  EXPECT_TRUE(std::filesystem::is_symlink(log_dir_ + "/planted.csv"));
  // One message despite two chances to write: the failed WriteQueued empties the queue, leaving
  // the destructor nothing to open.
  EXPECT_EQ(capture.Count("Failed to open latency log " + log_dir_ + "/planted.csv"), 1);
}

TEST_F(LatencyLogTest, ADirectoryThatCannotBeMadeDropsTheEntriesWithAnError) {
  // A regular file in the middle of the path makes creating the directory fail.
  temp_.WriteFile("file", "");
  const std::string blocked = temp_.path() + "/file/logs";
  latencyLogDir.Set(blocked);

  testing::LogCapture capture;
  {
    LatencyLog log("blocked", "");
    log.Log(1, 2);
    log.Log(3, 4);
    log.WriteQueued();
    EXPECT_EQ(capture.Count("Failed to create dir " + blocked), 1);

    // The entries are gone, not kept for a later flush into a directory that works.
    latencyLogDir.Set(log_dir_);
    // The queue is empty, so this creates neither file nor directory. The entry logged next does
    // arrive in log_dir_, because the directory setting is read at write time, not when the log is
    // built.
    log.WriteQueued();
    EXPECT_FALSE(std::filesystem::exists(log_dir_));

    log.Log(5, 6);
  }  // the destructor writes the new entry
  EXPECT_EQ(capture.Count("Failed to create dir"), 1);
  EXPECT_EQ(Read("blocked.csv"), "start_ns,end_ns,latency_ns\n5,6,1\n");
}

TEST_F(LatencyLogTest, EntriesBeyondTheLimitAreDroppedAndCounted) {
  testing::LogCapture capture;
  {
    LatencyLog log("bounded", "", 3);
    // With room for three, the entries starting at 0, 1 and 2 are kept and the later two are
    // dropped.
    for (int i = 0; i < 5; ++i) log.Log(i, i + 1);
    EXPECT_EQ(log.dropped_entries(), 2);
    log.WriteQueued();
    EXPECT_EQ(capture.Count("Latency log bounded dropped 2 entries beyond its limit of 3"), 1);

    log.Log(10, 20);  // written entries free their room
    EXPECT_EQ(log.dropped_entries(), 2);
  }
  EXPECT_EQ(Read("bounded.csv"), "start_ns,end_ns,latency_ns\n0,1,1\n1,2,1\n2,3,1\n10,20,10\n");
  EXPECT_EQ(capture.Count("dropped"), 1);  // no new drops, no second report
}

TEST_F(LatencyLogTest, TheLimitHoldsUnderConcurrentRecorders) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  constexpr size_t kLimit = 15000;  // a file of several write chunks
  int64_t dropped = 0;
  {
    LatencyLog log("concurrent", "", kLimit);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) log.Log(i, i);
      });
    }
    for (auto& thread : threads) thread.join();
    dropped = log.dropped_entries();
  }
  // Nothing is written while the threads run, so no room is freed and exactly 40000 - 15000 =
  // 25000 entries are dropped. The file then has 15001 lines, counting the header.
  EXPECT_EQ(dropped, kThreads * kPerThread - static_cast<int64_t>(kLimit));
  const std::string content = Read("concurrent.csv");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), static_cast<long>(kLimit) + 1);
}

}  // namespace latency_log_test
}  // namespace kelvane
