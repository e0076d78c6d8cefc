/*
 * Checks how LogBuffer turns a sub path into a journal query and renders the answer as HTML, text
 * or JSON, and how it falls back to the log lines it keeps itself. Many tests inject a
 * FakeJournal, whose reader records the query and returns a fixed answer, so that query, menu and
 * fallback can be compared exactly. Others feed lines through OnLogLine or the process-wide log
 * hook. The last fixture writes entries to the running journald under a UUID of its own and is
 * skipped where that is impossible.
 */
#include "util/log_buffer.h"

#include <gtest/gtest.h>
#include <systemd/sd-journal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/journalctl.h"
#include "base/process_util.h"
#include "base/scoped_cleanup.h"
#include "base/string_util.h"
#include "testing/after_static_destructors.h"
#include "testing/journal_wait.h"
#include "util/logging.h"
#include "util/status_server.h"

namespace kelvane::util {
namespace log_buffer_test {

// A journal that answers a fixed text and remembers the last query.
struct FakeJournal {
  std::string answer = "JOURNAL";
  JournalQuery last;
  // The reader holds a pointer to this object, so the FakeJournal must outlive the LogBuffer that
  // uses it and must not move.
  JournalReader Reader() {
    return [this](const JournalQuery& query) {
      last = query;
      return answer;
    };
  }
};

TEST(LogBufferTest, SubPathSelectsTheJournalQuery) {
  const int pid = static_cast<int>(GetCachedPid());
  struct Case {
    const char* sub_uri;
    const char* service_uuid;  // stored before the request
    // A number is held between 1 and 100000, so -5 gives 1 and 200000 gives 100000. Text without a
    // leading number and the 20-digit value keep the default 100 instead. The last number counts:
    // "/30/7" asks for 7 entries, and "/12abc" asks for 12.
    int64_t count;
    bool own_software;
    // 0 for plain text, 1 for json, 2 for json-full, which wins when both words are in the path.
    int format;
    // 6 unless the path names a level: error is 3, warning 4, debug 7.
    int level;
    bool dmesg;
    // Taken only when the whole rest is a number that fits; "12x", "1=2" and the 20-digit value
    // leave 0, as does a path without a since part.
    int64_t since;
    // The own process id is the filter when no service UUID is stored and the path has no
    // "kelvane"; 0 means no such filter. A stored UUID replaces it, but for "/dmesg" the UUID is
    // left out as well.
    int pid;
    const char* uuid_filter;
  };
  const Case cases[] = {
      {"", "", 100, false, 0, 6, false, 0, pid, ""},
      {"///", "", 100, false, 0, 6, false, 0, pid, ""},
      {"", "svc-1", 100, false, 0, 6, false, 0, 0, "svc-1"},
      {"/50/warning/kelvane", "svc-1", 50, true, 0, 4, false, 0, 0, ""},
      {"/json/10000/raw", "", 10000, false, 1, 6, false, 0, pid, ""},
      {"/json-full/error", "", 100, false, 2, 3, false, 0, pid, ""},
      {"/debug/json/json-full", "", 100, false, 2, 7, false, 0, pid, ""},
      {"/dmesg", "", 100, false, 0, 6, true, 0, pid, ""},
      {"/dmesg", "svc-1", 100, false, 0, 6, true, 0, 0, ""},
      {"/dmesg/kelvane", "", 100, true, 0, 6, true, 0, 0, ""},
      {"/since=1700000000000000", "", 100, false, 0, 6, false, 1700000000000000, pid, ""},
      {"/since=abc", "", 100, false, 0, 6, false, 0, pid, ""},
      {"/since=12x", "", 100, false, 0, 6, false, 0, pid, ""},
      {"/since=1=2", "", 100, false, 0, 6, false, 0, pid, ""},
      {"/since=99999999999999999999", "", 100, false, 0, 6, false, 0, pid, ""},
      {"/30/7", "", 7, false, 0, 6, false, 0, pid, ""},
      {"/12abc", "", 12, false, 0, 6, false, 0, pid, ""},
      // Counts from a URL are clamped: none may read the whole journal.
      {"/0", "", 1, false, 0, 6, false, 0, pid, ""},
      {"/-5", "", 1, false, 0, 6, false, 0, pid, ""},
      {"/200000", "", 100000, false, 0, 6, false, 0, pid, ""},
      {"/abc", "", 100, false, 0, 6, false, 0, pid, ""},
      {"/99999999999999999999", "", 100, false, 0, 6, false, 0, pid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sub_uri) + " uuid=" + c.service_uuid);
    FakeJournal journal;
    LogBuffer buffer(10, journal.Reader());
    // An empty UUID counts as none, so such cases can still filter by process id.
    buffer.StoreServiceUuid(c.service_uuid);
    EXPECT_EQ(buffer.GenerateText(c.sub_uri), "JOURNAL");
    EXPECT_EQ(journal.last.count, c.count);
    EXPECT_EQ(journal.last.own_software, c.own_software);
    EXPECT_EQ(journal.last.format, c.format);
    EXPECT_FALSE(journal.last.html);
    EXPECT_EQ(journal.last.level, c.level);
    EXPECT_EQ(journal.last.dmesg, c.dmesg);
    EXPECT_EQ(journal.last.since_usec, c.since);
    EXPECT_EQ(journal.last.pid, c.pid);
    EXPECT_EQ(journal.last.service_uuid, c.uuid_filter);
  }
}

std::string Link(const std::string& href, const std::string& label) {
  return "<a style=\"padding: 5px;\" href=\"/log/" + href + "\">" + label + "</a>";
}

TEST(LogBufferTest, HtmlViewHasTheMenuOfTheQuery) {
  struct Case {
    const char* sub_uri;
    std::string menu;
  };
  // Each link repeats the current query with its own change, written as count, json, kelvane,
  // level, raw, with level 6 left out. "More entries" doubles the count up to 100000: 50 becomes
  // 100, 7 becomes 14, and 100000 stays. The level already shown gets no link, and the first link
  // switches "kelvane" on or off.
  const Case cases[] = {
      {"", Link("100/kelvane/", "Kelvane logs") + Link("200/", "More entries") +
               Link("100/warning/", "Warnings and above") +
               Link("100/error/", "Errors and above") + Link("100/json/raw/", "JSON output")},
      {"/50/warning/kelvane",
       Link("50/warning/", "Service logs") + Link("100/kelvane/warning/", "More entries") +
           Link("50/kelvane/", "Infos and above") + Link("50/kelvane/error/", "Errors and above") +
           Link("50/json/kelvane/warning/raw/", "JSON output")},
      {"/json/7/debug", Link("7/json/kelvane/debug/", "Kelvane logs") +
                            Link("14/json/debug/", "More entries") +
                            Link("7/json/", "Infos and above") +
                            Link("7/json/warning/", "Warnings and above") +
                            Link("7/json/error/", "Errors and above") +
                            Link("7/debug/", "Normal output")},
      {"/json-full/100000", Link("100000/json/kelvane/", "Kelvane logs") +
                                Link("100000/json/", "More entries") +
                                Link("100000/json/warning/", "Warnings and above") +
                                Link("100000/json/error/", "Errors and above") +
                                Link("100000/json/raw/", "JSON output")},
      {"/-3", Link("1/kelvane/", "Kelvane logs") + Link("2/", "More entries") +
                  Link("1/warning/", "Warnings and above") +
                  Link("1/error/", "Errors and above") + Link("1/json/raw/", "JSON output")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_uri);
    FakeJournal journal;
    LogBuffer buffer(10, journal.Reader());
    EXPECT_EQ(buffer.GenerateStatusPage(c.sub_uri),
              "<div class=\"journalctl\">" + c.menu + "JOURNAL</div>");
    EXPECT_TRUE(journal.last.html);
  }
}

TEST(LogBufferTest, ContentTypeFollowsRawAndJson) {
  LogBuffer buffer(10);
  EXPECT_EQ(buffer.GetContentType(""), kHtml);
  EXPECT_EQ(buffer.GetContentType("/json/10"), kHtml);
  // Without "raw" the type is HTML even for JSON; with it, json or json-full selects JSON, in
  // either order of the path's parts.
  EXPECT_EQ(buffer.GetContentType("/10/raw"), kText);
  EXPECT_EQ(buffer.GetContentType("/json/10000/raw"), kJson);
  EXPECT_EQ(buffer.GetContentType("/raw/json-full"), kJson);
}

TEST(LogBufferTest, RegistryServesTheSubPaths) {
  struct Case {
    const char* uri;
    const char* mime;
    int64_t count;  // as the journal reader saw them
    int format;
  };
  const Case cases[] = {
      {"/log/json/10000/raw", "application/json", 10000, 1},
      {"/log/20/raw", "text/plain", 20, 0},
      {"/log", "text/html", 100, 0},
      {"/log/json-full/0", "text/html", 1, 2},
  };
  FakeJournal journal;
  LogBuffer buffer(10, journal.Reader());
  StatusServer server;
  server.Register(&buffer);
  // Declared last so that it runs first: the page leaves the server before either of them is
  // destroyed, also when a check throws.
  ScopedCleanup unregister([&] { server.Unregister(&buffer); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string content_type;
    std::string body = server.HandleRequest(c.uri, &content_type);
    EXPECT_EQ(content_type, c.mime);
    EXPECT_NE(body.find("JOURNAL"), std::string::npos) << body;
    EXPECT_EQ(journal.last.count, c.count);
    EXPECT_EQ(journal.last.format, c.format);
  }
}

TEST(LogBufferTest, StyleAppendsTheJournalStyle) {
  LogBuffer buffer(10);
  EXPECT_EQ(buffer.GetCss(), buffer.StatusServerPage::GetCss() + JournalCss());
}

TEST(LogBufferTest, FallsBackToTheKeptLinesWhenTheJournalIsEmpty) {
  FakeJournal journal;
  journal.answer = "";
  LogBuffer buffer(3, journal.Reader());
  // The 3 is the buffer's capacity, not the number of lines it holds, which is still zero.
  EXPECT_EQ(buffer.GenerateStatusPage(""),
            "Showing the last 3 entries from the client log.<br><br><b>No errors.</b>\n");
  EXPECT_EQ(buffer.GenerateText("/raw"), "");

  for (const char* line : {"one", "two", "three <b>&", "four", "five"}) buffer.OnLogLine(line);
  EXPECT_EQ(buffer.Snapshot(), (std::vector<std::string>{"three <b>&", "four", "five"}));
  // The kept lines are outside text: escaped in HTML, raw in text and JSON.
  EXPECT_EQ(buffer.GenerateStatusPage("/json"),
            "Showing the last 3 entries from the client log.<br>"
            "<pre style=\"font-size: 10pt\">three &lt;b&gt;&amp;\nfour\nfive\n</pre>");
  EXPECT_EQ(buffer.GenerateText("/raw"), "three <b>&\nfour\nfive\n");
  // One object per line rather than an array, so this text cannot be parsed as a single JSON
  // document.
  EXPECT_EQ(buffer.GenerateJson("/json/raw"),
            "{\"MESSAGE\":\"three <b>&\"}\n{\"MESSAGE\":\"four\"}\n{\"MESSAGE\":\"five\"}\n");
  EXPECT_EQ(buffer.RenderJournal("/json", true), "");
}

TEST(LogBufferTest, CapacityBoundsTheKeptLines) {
  struct Case {
    int64_t capacity;
    size_t kept;
  };
  // Capacity 0 keeps no lines, while -1 sets no bound here and keeps all 10.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{4, 4}, Case{-1, 10}}) {
    SCOPED_TRACE(c.capacity);
    LogBuffer buffer(c.capacity);
    for (int i = 0; i < 10; ++i) buffer.OnLogLine("line " + std::to_string(i));
    std::vector<std::string> lines = buffer.Snapshot();
    ASSERT_EQ(lines.size(), c.kept);
    // back() on an empty vector is undefined, and capacity 0 leaves it empty.
    if (c.kept > 0) {
      EXPECT_EQ(lines.back(), "line 9");
    }
  }
}

TEST(LogBufferTest, HookKeepsLinesBelowDebugOnly) {
  LogBuffer buffer(10);
  Logging* logging = Logging::Get();
  const int old_level = logging->verbosity();
  // Lets debug statements through the level check; otherwise the missing debug line would prove
  // nothing about the hook.
  logging->SetLogLevel(kLogDebug);
  logging->SetLogHook(&buffer);
  // Logging is shared by the whole process, so hook and level are put back even if an assertion
  // ends the test early; being declared after `buffer`, this also detaches it before it is
  // destroyed.
  ScopedCleanup restore([&] {
    logging->SetLogHook(nullptr);
    logging->SetLogLevel(old_level);
  });
  KLOG_DEBUG << "log buffer debug line";
  KLOG_WARNING << "log buffer warning line";
  logging->SetLogHook(nullptr);

  std::vector<std::string> lines = buffer.Snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("log buffer warning line")) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("[ W |")) << lines[0];
}

TEST(LogBufferTest, ProcessWideInstanceServesLog) {
  LogBuffer* buffer = LogBuffer::Get();
  EXPECT_EQ(buffer, LogBuffer::Get());
  EXPECT_EQ(buffer->GetUri(), "/log");
  EXPECT_EQ(buffer->GetTitle(), "Logging Page");
  EXPECT_EQ(buffer->capacity(), 1000);
}

TEST(LogBufferTest, ProcessWideInstanceTakesLinesUntilTheProcessEnds) {
  // A thread that logs while the process exits reaches the hook after the static objects
  // are gone.
  EXPECT_EXIT(
      {
        Logging::Get()->SetLogHook(LogBuffer::Get());
        testing::ExitAndCheckAfterStaticDestructors([] {
          // Runs after static destruction, so both the logger and the process-wide buffer must
          // still be usable at this point.
          KLOG_WARNING << "log buffer line at exit";
          const std::vector<std::string> lines = LogBuffer::Get()->Snapshot();
          return !lines.empty() && lines.back().ends_with("log buffer line at exit") ? 0 : 3;
        });
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Against the real journal -------------------------------------------------------------

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// Writes entries of a service UUID of its own once for the suite.
class LogBufferJournalTest : public ::testing::Test {
 protected:
  static constexpr char kMarkupMessage[] = "<b>bold</b> & 'quoted'";
  // Must equal the number of Send calls in SetUpTestSuite, as WaitForEntries waits for this many.
  static constexpr size_t kEntries = 4;

  static void SetUpTestSuite() {
    if (access(kJournalSocket, F_OK) != 0) {
      skip_reason_ = std::string("no journal daemon: ") + kJournalSocket + " is missing";
      return;
    }
    // The process id and the clock make the UUID new for each run, so entries left in the journal
    // by earlier runs do not match.
    uuid_ = "logpagetest" + std::to_string(getpid()) + "x" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    // The order and priorities matter: the expected lists below rely on info, error, warning,
    // info, oldest first.
    Send({"PRIORITY=6", "MESSAGE=first entry", "SOFTWARE=kelvane"});
    Send({"PRIORITY=3", std::string("MESSAGE=") + kMarkupMessage, "SOFTWARE=kelvane"});
    Send({"PRIORITY=4", "MESSAGE=a warning", "SOFTWARE=kelvane"});
    Send({"PRIORITY=6", "MESSAGE=last entry", "SOFTWARE=kelvane"});
    if (skip_reason_.empty() && !WaitForEntries()) {
      skip_reason_ = "the journal did not show the test entries within 10 s";
    }
  }

  void SetUp() override {
    // The suite set-up only records why it cannot run; the skip is issued here, once for each
    // test.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    buffer_.StoreServiceUuid(uuid_);
  }

  static void Send(std::vector<std::string> fields) {
    // Added before the iovecs are built: they point into these strings, which a growing vector
    // could move.
    fields.push_back("KELVANE_SERVICE_UUID=" + uuid_);
    std::vector<iovec> iov;
    for (std::string& field : fields) iov.push_back({field.data(), field.size()});
    int r = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    if (r < 0 && skip_reason_.empty()) {
      skip_reason_ = "cannot write to the journal: " + ErrnoToString(-r);
    }
  }

  static bool WaitForEntries() {
    return ::kelvane::testing::WaitForJournalEntries("KELVANE_SERVICE_UUID=" + uuid_, kEntries);
  }

  std::vector<std::string> Messages(const std::string& sub_uri) {
    std::vector<std::string> messages;
    // Parses the answer as one array, the form the journal view gives, and throws on an entry
    // without MESSAGE or on an empty answer.
    for (const auto& entry : nlohmann::json::parse(buffer_.GenerateJson(sub_uri))) {
      messages.push_back(entry.at("MESSAGE").get<std::string>());
    }
    return messages;
  }

  static std::string uuid_;
  static std::string skip_reason_;
  LogBuffer buffer_{10};
};

std::string LogBufferJournalTest::uuid_;
std::string LogBufferJournalTest::skip_reason_;

TEST_F(LogBufferJournalTest, JsonViewListsTheServiceEntries) {
  struct Case {
    const char* sub_uri;
    std::vector<std::string> messages;
  };
  // Results are oldest first, though a count picks the newest: 2 gives "a warning" and "last
  // entry". "warning" keeps the entries sent with priorities 3 and 4. 0 and -7 are raised to 1,
  // while "abc" leaves the default, which covers all four. The since value is in microseconds and
  // lies in 2096, so nothing matches and the answer must still parse as an empty array.
  const Case cases[] = {
      {"/json/10000/raw", {"first entry", kMarkupMessage, "a warning", "last entry"}},
      {"/json/2/raw", {"a warning", "last entry"}},
      {"/json/warning/raw", {kMarkupMessage, "a warning"}},
      {"/json/error/raw", {kMarkupMessage}},
      {"/json/0/raw", {"last entry"}},
      {"/json/-7/raw", {"last entry"}},
      {"/json/abc/raw", {"first entry", kMarkupMessage, "a warning", "last entry"}},
      {"/json/since=4000000000000000/raw", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_uri);
    EXPECT_EQ(Messages(c.sub_uri), c.messages);
  }
}

TEST_F(LogBufferJournalTest, TextViewIsRawAndHtmlViewIsEscaped) {
  std::string text = buffer_.GenerateText("/10/raw");
  EXPECT_NE(text.find(kMarkupMessage), std::string::npos) << text;
  EXPECT_NE(text.find("last entry"), std::string::npos) << text;

  for (const char* sub_uri : {"/10", "/json/10", "/json-full/10"}) {
    SCOPED_TRACE(sub_uri);
    std::string html = buffer_.GenerateStatusPage(sub_uri);
    // The menu at the start shows that the journal answered and not the fallback, whose page
    // begins differently.
    EXPECT_TRUE(html.starts_with("<div class=\"journalctl\"><a style=")) << html;
    EXPECT_NE(html.find("&lt;b&gt;bold&lt;/b&gt; &amp;"), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>bold"), std::string::npos) << html;
  }
}

}  // namespace log_buffer_test
}  // namespace kelvane::util
