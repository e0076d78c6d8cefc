/*
 * Tests the logging stack from its parts up to the process-wide Logging object: prefix format,
 * level names, the single loggers, the statement macros and the line hook. The loggers are mostly
 * driven by calling Log directly, with CapturingLogger or a test stream recording what comes out.
 * Behaviour that changes or ends the whole process, such as Initialize or a fatal statement, runs
 * in death-test children, and the parent then checks their exit, stderr, log file or journal
 * entries. Some tests use threads and latches to force the moment at which a stream fails or a
 * hook is removed.
 */
#include "util/logging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <latch>
#include <random>
#include <thread>

#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include "base/string_util.h"
#include "threads/mutex.h"
#include "util/buffered_logger.h"
#include "util/deduplicating_logger.h"
#include "util/file_logger.h"
#include "util/journald_logger.h"
#include "util/logger.h"

namespace kelvane {
namespace logging_test {

// Records what reaches it.
class CapturingLogger : public Logger {
 public:
  struct Entry {
    int level;
    std::string prefix, message;
  };
  // The vector belongs to the test and must outlive the logger; it stays readable after the logger
  // has been moved into the one under test.
  explicit CapturingLogger(std::vector<Entry>* entries) : entries_(entries) {}
  void Log(int level, const char*, const char*, int, const std::string& prefix,
           const std::string& message, const std::string&) override {
    entries_->push_back({level, prefix, message});
  }
  void Flush(int) override {}

 private:
  std::vector<Entry>* entries_;
};

// timegm reads the parts as UTC whatever TZ says; struct tm counts years from 1900 and months from
// 0.
time_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return timegm(&parts);
}

class LogPrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefix prints local time, so the zone is fixed to make the expected hours hold on any
    // machine; tzset makes the C library take the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Microseconds are cut, not rounded: 999999 prints .999 and 4000 prints .004. Month and day are
// padded with blanks, the thread id is padded to five columns but a longer one is kept whole, and
// a null version or name leaves its column out. Level 0 prints a small "e", apart from the "E" of
// level 3.
TEST_F(LogPrefixTest, FormatsTheFixedColumns) {
  struct Case {
    time_t seconds;
    int64_t micros;
    int tid;
    const char* version;
    const char* name;
    int level;
    const char* prefix;
  } cases[] = {
      {UtcSeconds(2024, 12, 13, 1, 26, 5), 123456, 4711, "4.7", nullptr, 4,
       "[ W | 12/13 01:26:05.123 | 4711  | 4.7 ] "},
      {UtcSeconds(2024, 3, 3, 1, 26, 5), 0, 4711, "4.7", nullptr, 6,
       "[ I |  3/ 3 01:26:05.000 | 4711  | 4.7 ] "},
      {UtcSeconds(2024, 1, 5, 1, 2, 3), 4000, 123, nullptr, nullptr, 3,
       "[ E |  1/ 5 01:02:03.004 | 123   ] "},
      {UtcSeconds(2024, 1, 5, 1, 2, 3), 4000, 1234567, "4.7", "journal", 0,
       "[ e |  1/ 5 01:02:03.004 | 1234567 |              journal | 4.7 ] "},
      {UtcSeconds(2024, 1, 5, 1, 2, 3), 999999, 1, nullptr, nullptr, 8,
       "[ T |  1/ 5 01:02:03.999 | 1     ] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogPrefix(c.seconds, c.micros, c.tid, c.version, c.name, "f.cc", 1, c.level),
              c.prefix);
  }
}

TEST_F(LogPrefixTest, UnknownLevelPrintsU) {
  EXPECT_EQ(FormatLogPrefix(0, 0, 1, nullptr, nullptr, "", 0, 9), "[ U |  1/ 1 00:00:00.000 | 1     ] ");
}

TEST(LogLevelTest, ParseAndName) {
  struct Case {
    const char* text;
    int level;
  } cases[] = {{"warn", 4}, {"Warn", 4}, {"WARN", 4}, {"error", 3}, {"info", 6},
               {"debug", 7}, {"TRACE", 8}, {"WARNING", 5}, {"NOTICE", 5}, {"", 5}};
  // Letter case does not matter, but "WARNING", "NOTICE" and the empty text are not known names
  // and return the second argument, 5.
  for (const Case& c : cases) EXPECT_EQ(ParseLogLevel(c.text, 5), c.level) << c.text;
  EXPECT_EQ(LogLevelToString(0), "Emergency");
  EXPECT_EQ(LogLevelToString(4), "Warning");
  EXPECT_EQ(LogLevelToString(8), "Trace");
  EXPECT_EQ(LogLevelToString(9), "Unknown");
}

TEST(DeduplicatingLoggerTest, SummarisesLongRuns) {
  std::vector<CapturingLogger::Entry> entries;
  DeduplicatingLogger logger(std::make_unique<CapturingLogger>(&entries));
  // The first copy passes and 249 are held back. A running total goes out at 100 and 200, and the
  // rest is reported when a different message ends the run, as 249 in all and not as 49 more.
  for (int i = 0; i < 250; ++i) logger.Log(4, "", "", 0, "p ", "same", "");
  logger.Log(6, "", "", 0, "p ", "other", "");
  std::vector<std::string> messages;
  for (const auto& entry : entries) messages.push_back(entry.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "same", " `-> suppressed previous message 100 times",
                          " `-> suppressed previous message 200 times",
                          " `-> suppressed previous message 249 times", "other"}));
  EXPECT_EQ(entries[1].level, 4);
  // The summary gets a prefix of its own, made for its level, instead of the "p " of the held-back
  // copies.
  EXPECT_TRUE(StartsWith(entries[1].prefix, "[ W | "));
}

TEST(DeduplicatingLoggerTest, SingleRepetitionUsesSingularAndFirstLevel) {
  std::vector<CapturingLogger::Entry> entries;
  DeduplicatingLogger logger(std::make_unique<CapturingLogger>(&entries));
  logger.Log(6, "", "", 0, "", "twice", "");
  // Counts as a repetition although its level differs; the summary then carries this copy's 3, not
  // the 6 of the first.
  logger.Log(3, "", "", 0, "", "twice", "");
  logger.Log(6, "", "", 0, "", "next", "");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].message, " `-> suppressed previous message 1 time");
  EXPECT_EQ(entries[1].level, 3);
}

TEST(DeduplicatingLoggerTest, ExplicitFlushEndsTheRunButKindZeroDoesNot) {
  std::vector<CapturingLogger::Entry> entries;
  DeduplicatingLogger logger(std::make_unique<CapturingLogger>(&entries));
  for (int i = 0; i < 4; ++i) logger.Log(6, "", "", 0, "", "m", "");
  logger.Flush(kFlushAfterWarning);
  EXPECT_EQ(entries.size(), 1u);
  logger.Flush(kFlushExplicit);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].message, " `-> suppressed previous message 3 times");
  // The explicit flush also ended the comparison with the old text, so the same message is printed
  // again as a new one.
  logger.Log(6, "", "", 0, "", "m", "");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].message, "m");
}

TEST(BufferedLoggerTest, ReplaysInOrderThenForwards) {
  std::vector<CapturingLogger::Entry> entries;
  BufferedLogger logger;
  logger.Log(6, "", "", 0, "1 ", "first", "");
  logger.Log(3, "", "", 0, "2 ", "second", "");
  EXPECT_TRUE(entries.empty());
  // Attaching hands over the two waiting messages with their prefixes and levels unchanged; from
  // then on Log goes straight through.
  logger.Attach(std::make_unique<CapturingLogger>(&entries));
  logger.Log(4, "", "", 0, "3 ", "third", "");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "first");
  EXPECT_EQ(entries[0].prefix, "1 ");
  EXPECT_EQ(entries[1].level, 3);
  EXPECT_EQ(entries[2].message, "third");
}

// Before logging is set up the queue keeps the newest messages only; the attach says how many
// went.
TEST(BufferedLoggerTest, KeepsTheNewestWhenFullAndCountsTheDropped) {
  std::vector<CapturingLogger::Entry> entries;
  BufferedLogger logger(3);
  for (int i = 1; i <= 5; ++i) logger.Log(6, "", "", 0, "", "m" + std::to_string(i), "");
  logger.Attach(std::make_unique<CapturingLogger>(&entries));
  // m1 and m2 were pushed out, so the logger receives one notice and then m3 to m5.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].level, kLogWarning);
  EXPECT_EQ(entries[0].message, "2 log messages were dropped while logging was not set up yet");
  EXPECT_EQ(entries[1].message, "m3");
  EXPECT_EQ(entries[3].message, "m5");
  // Once attached nothing is dropped any more.
  for (int i = 0; i < 10; ++i) logger.Log(6, "", "", 0, "", "after", "");
  EXPECT_EQ(entries.size(), 14u);
}

// The default queue is bounded too: three times its capacity before any set-up keeps no
// more than the capacity.
TEST(BufferedLoggerTest, DefaultCapacityBoundsTheQueue) {
  std::vector<CapturingLogger::Entry> entries;
  BufferedLogger logger;
  const size_t lines = BufferedLogger::kDefaultCapacity * 3;
  for (size_t i = 0; i < lines; ++i) logger.Log(6, "", "", 0, "", "line", "");
  logger.Attach(std::make_unique<CapturingLogger>(&entries));
  // The extra entry is the notice, which must account for the two capacities' worth of dropped
  // lines.
  ASSERT_EQ(entries.size(), BufferedLogger::kDefaultCapacity + 1);
  EXPECT_EQ(entries[0].message,
            std::to_string(lines - BufferedLogger::kDefaultCapacity) +
                " log messages were dropped while logging was not set up yet");
}

std::string WriteThroughFileLogger(bool terminal, bool rainbow, int level, int lines) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  {
    // The inner scope matters: buffer and size are only brought up to date when the stream is
    // flushed or closed, which the logger's destructor does.
    FileLogger logger(stream, terminal, rainbow);
    for (int i = 0; i < lines; ++i) logger.Log(level, "", "", 0, "P ", "msg", "");
  }  // closes the stream
  std::string text(buffer, size);
  free(buffer);
  return text;
}

TEST(FileLoggerTest, ColoursOnlyOnTerminals) {
  // Level 3 is bold red, 4 is bold, and 5 has no colour but still the reset at the end. Rainbow
  // mode moves to the next colour with each line, here 30 and then 31. The prefix stays
  // uncoloured.
  EXPECT_EQ(WriteThroughFileLogger(false, false, 3, 1), "P msg\n");
  EXPECT_EQ(WriteThroughFileLogger(true, false, 4, 1), "P \033[1mmsg\033[0m\n");
  EXPECT_EQ(WriteThroughFileLogger(true, false, 3, 1), "P \033[1m\033[31mmsg\033[0m\n");
  EXPECT_EQ(WriteThroughFileLogger(true, false, 5, 1), "P msg\033[0m\n");
  EXPECT_EQ(WriteThroughFileLogger(true, true, 6, 2), "P \033[30mmsg\033[0m\nP \033[31mmsg\033[0m\n");
}

TEST(FileLoggerTest, WriteFailureDisablesTheLoggerAndThrows) {
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without buffering the write to /dev/full fails inside Log itself and not at some later flush.
  setvbuf(full, nullptr, _IONBF, 0);
  FileLogger logger(full, false, false);
  try {
    logger.Log(6, "", "", 0, "P ", "lost", "");
    FAIL() << "no exception";
  } catch (const LoggerPermanentFailureException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Logging to file failed with error: 28: No space left on device when logging "
              "message: P lost");
  }
  logger.Log(6, "", "", 0, "P ", "ignored", "");  // disabled: no second throw
}

// Standard error is shared with the program's other writers: a line of the logger is never
// split by their writes, however many pieces it goes out in.
TEST(FileLoggerTest, OtherWritersOfAStandardStreamNeverSplitALine) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fileno(file), STDERR_FILENO), STDERR_FILENO);
  constexpr int kLines = 2000;
  std::atomic<bool> done{false};
  std::latch writing(1);
  std::thread other([&] {
    writing.count_down();
    while (!done.load()) fputs("~", stderr);
  });
  {
    // The stream is the shared stderr, which the other thread goes on using after this logger is
    // destroyed, so the test also relies on the logger leaving it open.
    FileLogger logger(stderr, false, false);
    // Starts only when the other writer runs, so that the two sets of writes can overlap from the
    // first line.
    writing.wait();
    for (int i = 0; i < kLines; ++i) logger.Log(6, "", "", 0, "P ", "line " + std::to_string(i), "");
  }
  done = true;
  other.join();
  fflush(stderr);
  // Standard error is restored before the check below, so that a failure is reported on the real
  // one.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  // The duplicated descriptor shares its position with `file`, so it stands at the end after the
  // writes.
  rewind(file);
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), file)) > 0;) text.append(chunk, n);
  fclose(file);
  int split = 0;
  for (int i = 0; i < kLines; ++i) {
    if (text.find("P line " + std::to_string(i) + "\n") == std::string::npos) ++split;
  }
  EXPECT_EQ(split, 0) << "lines split by another writer, of " << kLines;
}

// A stream whose first write fails once every writer is under way, and which records any
// write that reaches it after it was closed.
struct FailingStream {
  explicit FailingStream(int writers) : writers_started(writers) {}
  std::latch writers_started;
  std::atomic<bool> fail_next{true};
  std::atomic<bool> closed{false};
  std::atomic<int> writes_after_close{0};
  std::atomic<int> closes{0};

  static ssize_t Write(void* cookie, const char*, size_t size) {
    auto* self = static_cast<FailingStream*>(cookie);
    if (self->closed.load()) {
      ++self->writes_after_close;
      return static_cast<ssize_t>(size);
    }
    // exchange lets exactly one write fail, whichever comes first.
    if (self->fail_next.exchange(false)) {
      self->writers_started.wait();  // the other writers are on their way to the stream
      errno = EIO;
      return 0;  // nothing written: the stream's error flag is set
    }
    return static_cast<ssize_t>(size);
  }
  static int Close(void* cookie) {
    auto* self = static_cast<FailingStream*>(cookie);
    self->closed.store(true);
    ++self->closes;
    return 0;
  }
};

TEST(FileLoggerTest, FailedWriteDoesNotCloseTheStreamUnderOtherWriters) {
  constexpr int kWriters = 8;
  for (int round = 0; round < 20; ++round) {
    // Must outlive the stream, whose callbacks use it up to and including Close.
    FailingStream cookie(kWriters);
    FILE* stream = fopencookie(&cookie, "w", {nullptr, &FailingStream::Write, nullptr,
                                              &FailingStream::Close});
    ASSERT_NE(stream, nullptr);
    // Log's output then reaches Write directly instead of collecting in the stream's buffer.
    setvbuf(stream, nullptr, _IONBF, 0);
    std::atomic<int> failures{0};
    {
      FileLogger logger(stream, false, false);
      std::vector<std::thread> writers;
      for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&] {
          cookie.writers_started.count_down();
          for (int line = 0; line < 4; ++line) {
            try {
              logger.Log(6, "", "", 0, "P ", "line", "");
              logger.Flush(kFlushExplicit);
            } catch (const LoggerPermanentFailureException&) {
              ++failures;
            }
          }
        });
      }
      for (auto& writer : writers) writer.join();
    }
    ASSERT_EQ(cookie.writes_after_close.load(), 0) << "round " << round;
    // Whether the failure or the destructor closes the stream, it must happen once and not twice.
    ASSERT_EQ(cookie.closes.load(), 1);
    // More failures mean that other writers went on using the stream after it was closed.
    ASSERT_EQ(failures.load(), 1) << "round " << round;
  }
}

TEST(JournaldLoggerTest, CategoryIsTheSourceDirectory) {
  EXPECT_EQ(JournaldLogger::CategoryField("cpp/src/rpc/channel.cc"), "KELVANE_CATEGORY=rpc");
  // The directory above the file counts only when a further path part precedes it, so
  // "rpc/channel.cc" has no category.
  EXPECT_EQ(JournaldLogger::CategoryField("rpc/channel.cc"), "KELVANE_CATEGORY=unknown");
  EXPECT_EQ(JournaldLogger::CategoryField("channel.cc"), "KELVANE_CATEGORY=unknown");
}

TEST(LoggingTest, DisabledStatementsEvaluateNothing) {
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  // Debug and trace are off at the default level, and the operands of a switched-off statement are
  // skipped, so touch does not run and the count stays 0.
  KLOG_DEBUG << touch();
  KLOG_TRACE << touch();
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(Logging::ShouldLogAt(kLogInfo));
  EXPECT_TRUE(Logging::ShouldLogAt(kLogEmergency));
}

// Receives the prefixed lines of the statements below (marked "#t "), whatever other
// threads of the test program log meanwhile.
class LineHook : public LogHook {
 public:
  LineHook() { Logging::Get()->SetLogHook(this); }
  // Removing the hook waits for a line still being handed over, so no other thread is inside
  // OnLogLine when the members go away.
  ~LineHook() override { Logging::Get()->SetLogHook(nullptr); }
  void OnLogLine(const std::string& line) override {
    // The prefix ends in "] ", so this matches statements whose own text begins with the marker.
    if (line.find("] #t ") == std::string::npos) return;
    MutexLock lock(&mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    MutexLock lock(&mutex_);
    return lines_;
  }

 private:
  Mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// Statements share one stream per thread: neither text nor formatting may carry over, and a
// statement nested in another's operands must keep both intact.
TEST(LoggingTest, StatementsKeepTheirOwnTextAndFormatting) {
  LineHook hook;
  // Changes base, fill and width: 255 comes out as "****ff". The next statement must print it in
  // decimal and padded with blanks, as " 255".
  KLOG_INFO << "#t " << std::hex << std::setfill('*') << std::setw(6) << 255 << " " << 1.5;
  KLOG_INFO << "#t " << std::setw(4) << 255 << " " << 3.14159265 << " "
            << std::string(300, 'x').size();
  auto inner = [] {
    KLOG_INFO << "#t inner " << 1;
    return 7;
  };
  // inner() logs while this statement is being built; its line arrives first, because the outer
  // one is handed over only when complete.
  KLOG_INFO << "#t outer " << inner() << " end";
  const std::vector<std::string> lines = hook.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(EndsWith(lines[0], " ] #t ****ff 1.5")) << lines[0];
  EXPECT_TRUE(EndsWith(lines[1], " ] #t  255 3.14159 300")) << lines[1];
  EXPECT_TRUE(EndsWith(lines[2], " ] #t inner 1")) << lines[2];
  EXPECT_TRUE(EndsWith(lines[3], " ] #t outer 7 end")) << lines[3];
  EXPECT_TRUE(StartsWith(lines[3], "[ I | ")) << lines[3];
}

// A statement in a thread-local destructor may run after the thread's logging state is gone.
TEST(LoggingTest, StatementsWorkWhileTheThreadExits) {
  LineHook hook;
  std::thread([] {
    struct LogsAtExit {
      ~LogsAtExit() { KLOG_INFO << "#t thread-local goes " << 42; }
    };
    // Constructed before the thread's first log statement. Thread-locals are destroyed in reverse
    // order, so any that the statement below creates are gone when this destructor logs.
    thread_local LogsAtExit logs_at_exit;
    (void)&logs_at_exit;
    KLOG_INFO << "#t thread runs";
  }).join();
  const std::vector<std::string> lines = hook.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(EndsWith(lines[0], " ] #t thread runs"));
  EXPECT_TRUE(EndsWith(lines[1], " ] #t thread-local goes 42"));
}

TEST(LoggingDeathTest, FatalStatementPrintsStackAndAborts) {
  // The pattern also requires the start of the stack, the frame numbered 0, after the line with
  // the three-part id.
  EXPECT_EXIT({ KLOG_FATAL << "the end"; }, ::testing::KilledBySignal(SIGABRT),
              "\\] the end\nFatal error at [0-9a-f]+:[0-9a-f]+:[0-9]+\\. Aborting process\\.\n"
              "  0 ");
}

TEST(LoggingDeathTest, FailedAssertionLogsConditionAndDetail) {
  int answer = 41;
  EXPECT_EXIT({ KCHECK(answer == 42) << "answer is " << answer; },
              ::testing::KilledBySignal(SIGABRT),
              "Assertion has failed answer == 42: answer is 41");
}

TEST(LoggingDeathTest, ProtobufFatalMessagesAbort) {
  // Level 3 is protobuf's fatal level, for which the handler must end the process and not return.
  EXPECT_EXIT(redirect_protobuf_logs(3, "descriptor.cc", 12, "bad schema"),
              ::testing::KilledBySignal(SIGABRT), "\\] protobuf: descriptor.cc:12: bad schema\n");
  // The handler is installed at load: protobuf's own fatal checks end up here too.
  EXPECT_EXIT({ GOOGLE_LOG(FATAL) << "from protobuf"; }, ::testing::KilledBySignal(SIGABRT),
              "\\] protobuf: .*: from protobuf\n");
}

TEST(LoggingDeathTest, SetLogLevelControlsVerbosity) {
  // Run in a child because the level belongs to the whole process. Verbosity stays at 6 for the
  // lower levels tried: 3 gives verbosity 6 with filter 3, so a warning is still logged, while 7
  // enables debug. -1 is kept as the filter and gives verbosity 6 again.
  EXPECT_EXIT(
      {
        Logging* logging = Logging::Get();
        logging->SetLogLevel(3);
        bool ok = logging->verbosity() == 6 && logging->filter_level() == 3 &&
                  logging->ShouldLog(kLogWarning);
        logging->SetLogLevel(7);
        ok = ok && logging->ShouldLog(kLogDebug) && logging->filter_level() == 7;
        logging->SetLogLevel(-1);
        ok = ok && logging->verbosity() == 6 && logging->filter_level() == -1;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A token unique to this test run, so journal queries find only our entries. Death-test
// children re-run the test from its start: they find the parent's token in the environment.
std::string UniqueToken() {
  // The test's name is part of the variable, so two tests in one process do not share a token.
  std::string variable = std::string("KELVANE_TEST_TOKEN_") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (const char* token = getenv(variable.c_str())) return token;
  std::random_device random;
  std::string token = "t" + std::to_string(getpid()) + "x" + std::to_string(random());
  setenv(variable.c_str(), token.c_str(), 1);
  return token;
}

bool JournalAvailable() { return access("/run/systemd/journal/socket", W_OK) == 0; }

// The journal entries whose MESSAGE contains `token`, polled until `count` are readable.
std::vector<nlohmann::json> ReadJournal(const std::string& token, size_t count) {
  std::vector<nlohmann::json> entries;
  // The other tests of a busy machine log thousands of entries a minute: the newest N entries
  // may no longer hold this test's, so the journal is searched for the token itself, among the
  // entries of the last minutes (the token is letters and digits, a plain pattern).
  const std::string command = "journalctl --no-pager -o json SOFTWARE=kelvane --since=@" +
                              std::to_string(time(nullptr) - 600) + " --grep=" + token +
                              " 2>/dev/null";
  // Sleeps up to 100 times 50 ms, about 5 s plus the run time of journalctl; after that the
  // caller's count check judges what was found.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each attempt reads everything again, so the results of the last one must go.
    entries.clear();
    FILE* pipe = popen(command.c_str(), "r");
    char line[65536];
    while (pipe != nullptr && fgets(line, sizeof(line), pipe) != nullptr) {
      // The two extra arguments turn parse errors into a discarded value instead of an exception;
      // it is no object and is skipped below.
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      // journalctl prints a MESSAGE with binary content as an array of numbers, hence the string
      // check.
      if (entry.is_object() && entry.contains("MESSAGE") && entry["MESSAGE"].is_string() &&
          entry["MESSAGE"].get<std::string>().find(token) != std::string::npos) {
        entries.push_back(entry);
      }
    }
    if (pipe != nullptr) pclose(pipe);
    if (entries.size() >= count) break;
    usleep(50000);  // journald makes entries readable asynchronously
  }
  return entries;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LoggingJournalTest, WarningReachesJournalWithServiceFields) {
  if (!JournalAvailable()) GTEST_SKIP() << "no journald socket at /run/systemd/journal/socket";
  std::string token = UniqueToken();
  // Initialize changes the logger of the whole process, so it runs in a child.
  EXPECT_EXIT(
      {
        Logging::Get()->Initialize(false, "", "/mnt/x", "uuid-1", "osd");
        KLOG_WARNING << "journal check " << token;
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<nlohmann::json> entries = ReadJournal(token, 1);
  ASSERT_EQ(entries.size(), 1u);
  const nlohmann::json& entry = entries[0];
  EXPECT_EQ(entry["MESSAGE"], "journal check " + token);
  // journalctl's JSON gives field values as strings, so the priority is compared as text.
  EXPECT_EQ(entry["PRIORITY"], "4");
  EXPECT_EQ(entry["SYSLOG_IDENTIFIER"], "kelvane-osd");
  EXPECT_EQ(entry["KELVANE_SERVICE_UUID"], "uuid-1");
  EXPECT_EQ(entry["KELVANE_SERVICE_TYPE"], "osd");
  EXPECT_EQ(entry["KELVANE_MOUNTPOINT"], "/mnt/x");
  EXPECT_EQ(entry["KELVANE_CATEGORY"], "util");
  EXPECT_EQ(entry["KELVANE_SHORT_VERSION"], "4.7");
  EXPECT_EQ(entry["SOFTWARE"], "kelvane");
  EXPECT_TRUE(entry.contains("TID"));
  EXPECT_TRUE(entry.contains("KELVANE_VERSION"));
}

// A source path without a directory has no category: the record still reaches the journal,
// under "unknown".
TEST(LoggingJournalTest, RecordWithoutCategoryReachesJournalAsUnknown) {
  if (!JournalAvailable()) GTEST_SKIP() << "no journald socket at /run/systemd/journal/socket";
  const std::string token = UniqueToken();
  JournaldLogger journal("client", "uuid-2", "");
  // The cast gives both list elements one type, without which the type of the loop's list could
  // not be deduced.
  for (const char* file : {"channel.cc", static_cast<const char*>(nullptr)}) {
    journal.Log(4, file, "F", 1, "", "no category " + token, "");
  }
  std::vector<nlohmann::json> entries = ReadJournal(token, 2);
  ASSERT_EQ(entries.size(), 2u);
  for (const nlohmann::json& entry : entries) {
    EXPECT_EQ(entry["KELVANE_CATEGORY"], "unknown");
    EXPECT_EQ(entry["MESSAGE"], "no category " + token);
  }
}

TEST(LoggingJournalTest, FileIsDeduplicatedWhileJournalKeepsEveryCopy) {
  if (!JournalAvailable()) GTEST_SKIP() << "no journald socket at /run/systemd/journal/socket";
  std::string token = UniqueToken();
  std::string path = ::testing::TempDir() + "/dedup-" + token + ".log";
  // The first message is logged before Initialize and must still reach both targets. "after" ends
  // the run of three and so brings out the summary.
  EXPECT_EXIT(
      {
        KLOG_INFO << "before init " << token;
        Logging::Get()->Initialize(false, path, "", "u", "client");
        for (int i = 0; i < 3; ++i) KLOG_INFO << "repeated " << token;
        KLOG_INFO << "after " << token;
        KLOG_DEBUG << "debug " << token;
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> lines = SplitString(ReadFile(path), "\n", true);
  // Before, one copy, the summary and after: three copies shrink to one line plus "2 times", and
  // the debug line is missing.
  ASSERT_EQ(lines.size(), 4u) << ReadFile(path);
  EXPECT_TRUE(EndsWith(lines[0], "] before init " + token));
  EXPECT_TRUE(EndsWith(lines[1], "] repeated " + token));
  EXPECT_TRUE(EndsWith(lines[2], "]  `-> suppressed previous message 2 times"));
  EXPECT_TRUE(EndsWith(lines[3], "] after " + token));
  std::vector<nlohmann::json> entries = ReadJournal(token, 5);
  EXPECT_EQ(entries.size(), 5u);  // before, three repeats, after; no debug
  unlink(path.c_str());
}

TEST(LoggingJournalTest, UnopenableLogFileFallsBackToStdout) {
  // The notice is matched on the child's stderr; stdout is flushed by hand because _exit does not
  // do it.
  EXPECT_EXIT(
      {
        Logging::Get()->Initialize(false, "/nonexistent-dir/x.log", "", "u", "client");
        fflush(stdout);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Failed to open logfile /nonexistent-dir/x.log: 2: No such file or directory\\. Falling "
      "back to stdout\\.");
}

// A capture may be destroyed as soon as it is removed: removal waits for a line that another
// thread is still handing to it.
TEST(LoggingHookTest, RemovingAHookWaitsForTheLineBeingHandedToIt) {
  struct BlockingHook : LogHook {
    void OnLogLine(const std::string&) override {
      entered.count_down();
      release.wait();
      // Set last, so that true means the hook no longer needs its members.
      returned.store(true);
    }
    std::latch entered{1};
    std::latch release{1};
    std::atomic<bool> returned{false};
  } hook;
  Logging::Get()->SetLogHook(&hook);
  std::thread writer([] { KLOG_WARNING << "a line held in the hook"; });
  // From here on the writer is inside the hook and cannot leave before `release`.
  hook.entered.wait();
  std::atomic<bool> returned_when_removed{false};
  // Removal blocks until the line is finished, so it needs a thread of its own: on this one it
  // would come before the release and wait for ever.
  std::thread remover([&] {
    Logging::Get()->SetLogHook(nullptr);
    // Read directly after the removal: if the removal waits, this is true whichever of release and
    // removal comes first.
    returned_when_removed.store(hook.returned.load());
  });
  hook.release.count_down();
  remover.join();
  writer.join();
  EXPECT_TRUE(returned_when_removed.load());
}

}  // namespace logging_test
}  // namespace kelvane
