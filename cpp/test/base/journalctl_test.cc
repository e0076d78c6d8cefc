/*
 * Tests the rendering of journal entries as text, HTML and JSON. The first group feeds
 * hand-written JSON lines to the renderer and compares exact output, so it needs no journal. The
 * second writes entries to the real journal under a marker unique to the run, waits until they can
 * be read, and compares each view with what the journalctl command prints for the same matches.
 * Where no journal can be used, that second group is skipped with a reason.
 */
#include "base/journalctl.h"
#include "testing/journal_wait.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/html_escape.h"
#include "base/scoped_cleanup.h"
#include "base/string_util.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane {
namespace journalctl_test {

using Json = nlohmann::json;
using JsonType = Journalctl::JsonType;

// Mark-up of one HTML entry, in this order: kA, prefix, kB, field list, kC, kD, severity class,
// kE, message, kF and a newline. kC closes the list and the metadata block but leaves the outer
// div open, which kF closes after the message.
constexpr char kA[] = "<div class=\"logmessage\"><div class=\"metadata\"><pre>";
constexpr char kB[] = "</pre><div class=\"fullmessage\"><pre>";
constexpr char kC[] = "</pre></div></div>";
constexpr char kD[] = "<pre class=\"";
constexpr char kE[] = "\">";
constexpr char kF[] = "</pre></div>";

// Collects the lines the library logs while installed.
class CapturingLogHook : public LogHook {
 public:
  // The destructor clears the hook and does not bring back an earlier one, so two of these must
  // not overlap.
  CapturingLogHook() { Logging::Get()->SetLogHook(this); }
  ~CapturingLogHook() override { Logging::Get()->SetLogHook(nullptr); }

  void OnLogLine(const std::string& line) override {
    // The same lock covers the search in Contains(), so lines may arrive from another thread while
    // a test looks.
    MutexLock lock(&mutex_);
    lines_.push_back(line);
  }
  bool Contains(const std::string& text) {
    MutexLock lock(&mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != line.npos; });
  }

 private:
  Mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// Expected prefixes come from the library's own formatter, so these tests check which values reach
// it and not how it lays them out. No source file or line is passed.
std::string Prefix(int64_t seconds, int64_t micros, int tid, const char* version,
                   const char* name, int level) {
  return FormatLogPrefix(seconds, micros, tid, version, name, nullptr, 0, level);
}

TEST(RenderJournalEntriesTest, RendersPlainLines) {
  const std::string kPlain =
      R"({"MESSAGE":"hello","PRIORITY":"6","SYSLOG_IDENTIFIER":"kelvane-client",)"
      R"("_PID":"42","__REALTIME_TIMESTAMP":"1700000000123456"})";
  const std::string kPlainOut =
      Prefix(1700000000, 123456, 42, nullptr, "kelvane-client", 6) + "hello\n";
  const std::string kNumberMessage =
      R"({"MESSAGE":5,"PRIORITY":"3","__REALTIME_TIMESTAMP":"1000001"})";
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Time stamps are microseconds: 1700000000123456 splits into 1700000000 s and 123456 us. The
  // source time wins over the journal's, and TID over _PID. An entry without a usable time stamp
  // or priority, or with a malformed number, gives no output. One that lacks only MESSAGE prints
  // its prefix without a newline, so the next entry continues on that line.
  const Case cases[] = {
      {"empty input", "", ""},
      {"one entry", kPlain, kPlainOut},
      {"trailing comma and newline", kPlain + ",\n", kPlainOut},
      {"two entries", kPlain + "\n" + kPlain, kPlainOut + kPlainOut},
      {"source time, TID over _PID, version",
       R"({"MESSAGE":"m","PRIORITY":"3","TID":"7","_PID":"42","KELVANE_SHORT_VERSION":"4.7",)"
       R"("_SOURCE_REALTIME_TIMESTAMP":"1600000000000001",)"
       R"("__REALTIME_TIMESTAMP":"1700000000123456"})",
       Prefix(1600000000, 1, 7, "4.7", "", 3) + "m\n"},
      {"no thread id", R"({"MESSAGE":"m","PRIORITY":"4","__REALTIME_TIMESTAMP":"5"})",
       Prefix(0, 5, 0, nullptr, "", 4) + "m\n"},
      {"no time stamp is skipped", R"({"MESSAGE":"m","PRIORITY":"6"})", ""},
      {"not an object is skipped", "null\n[1,2]\n\"text\"", ""},
      {"plain text is skipped", "not json at all", ""},
      {"missing PRIORITY is skipped",
       R"({"MESSAGE":"m","__REALTIME_TIMESTAMP":"5"})", ""},
      {"time stamp not decimal",
       R"({"MESSAGE":"m","PRIORITY":"6","__REALTIME_TIMESTAMP":"12x"})", ""},
      {"time stamp not a string",
       R"({"MESSAGE":"m","PRIORITY":"6","__REALTIME_TIMESTAMP":12})", ""},
      {"thread id out of range",
       R"({"MESSAGE":"m","PRIORITY":"6","TID":"99999999999","__REALTIME_TIMESTAMP":"5"})", ""},
      {"CODE_LINE not decimal",
       R"({"CODE_LINE":"abc","MESSAGE":"m","PRIORITY":"6","__REALTIME_TIMESTAMP":"5"})", ""},
      {"message not a string", kNumberMessage,
       Prefix(1, 1, 0, nullptr, "", 3) + "JOURNALD MESSAGE IS NOT A STRING: number, from " +
           kNumberMessage + "\n"},
      {"missing MESSAGE keeps the prefix, next line follows",
       std::string(R"({"PRIORITY":"6","__REALTIME_TIMESTAMP":"5"})") + "\n" + kPlain,
       Prefix(0, 5, 0, nullptr, "", 6) + kPlainOut},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderJournalEntries(c.input, false), c.expected) << c.name;
  }
}

TEST(RenderJournalEntriesTest, LogsLinesItCannotParse) {
  // Must be installed before the call, as it sees only lines logged during its lifetime.
  CapturingLogHook hook;
  EXPECT_EQ(RenderJournalEntries("garbage line", false), "");
  EXPECT_TRUE(hook.Contains("Failed to parse journalctl log entry: "));
  EXPECT_TRUE(hook.Contains("garbage line"));
}

TEST(RenderJournalEntriesTest, HtmlListsSortedFieldsAndEscapesEntryText) {
  const std::string input =
      R"({"__CURSOR":"c","__REALTIME_TIMESTAMP":"1700000000123456",)"
      R"("MESSAGE":"<hi> & 'you'","PRIORITY":"4","SYSLOG_IDENTIFIER":"<id>",)"
      R"("_PID":"42","X<":"a\"b"})";
  // The field list is sorted by byte value, which puts capitals before the underscore and _PID
  // before __REALTIME_TIMESTAMP. MESSAGE and __CURSOR are not listed. Field names are escaped as
  // well as values.
  const std::string expected =
      std::string(kA) + HtmlEscape(Prefix(1700000000, 123456, 42, nullptr, "<id>", 4)) + kB +
      "PRIORITY: 4\n"
      "SYSLOG_IDENTIFIER: &lt;id&gt;\n"
      "X&lt;: a&quot;b\n"
      "_PID: 42\n"
      "__REALTIME_TIMESTAMP: 1700000000123456\n" +
      kC + kD + "warning" + kE + "&lt;hi&gt; &amp; &#39;you&#39;" + kF + "\n";
  EXPECT_EQ(RenderJournalEntries(input, true), expected);
  // The text view shows the same entry raw.
  EXPECT_EQ(RenderJournalEntries(input, false),
            Prefix(1700000000, 123456, 42, nullptr, "<id>", 4) + "<hi> & 'you'\n");
}

TEST(RenderJournalEntriesTest, HtmlEscapesTheLineOfANonStringMessage) {
  const std::string input = R"({"MESSAGE":["<b>"],"PRIORITY":"6","__REALTIME_TIMESTAMP":"5"})";
  std::string html = RenderJournalEntries(input, true);
  // The notice quotes the whole input line, so the escaping has to cover that line and not just
  // the message.
  EXPECT_NE(html.find("JOURNALD MESSAGE IS NOT A STRING: array, from " + HtmlEscape(input)),
            std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

TEST(RenderJournalEntriesTest, HtmlClassFollowsLevel) {
  // Indexed by level. Levels 1, 2, 5 and 7 have no class of their own, and 8, beyond the syslog
  // range, falls back the same way.
  const char* const kClasses[] = {"emerg", "other", "other", "error", "warning",
                                  "other", "info",  "other", "other"};
  for (int level = 0; level <= 8; ++level) {
    const std::string input = R"({"MESSAGE":"m","PRIORITY":")" + std::to_string(level) +
                              R"(","__REALTIME_TIMESTAMP":"5"})";
    std::string html = RenderJournalEntries(input, true);
    EXPECT_NE(html.find(std::string(kD) + kClasses[level] + kE + "m" + kF), std::string::npos)
        << "level " << level << ": " << html;
  }
}

TEST(RenderJournalEntriesTest, HtmlLeavesMarkupOpenWhenMessageIsMissing) {
  const std::string first = R"({"PRIORITY":"3","__REALTIME_TIMESTAMP":"5"})";
  const std::string second = R"({"MESSAGE":"m","PRIORITY":"6","__REALTIME_TIMESTAMP":"5"})";
  std::string html = RenderJournalEntries(first + "\n" + second, true);
  // All that an entry without a message prints: it stops after the opening tag of the message.
  const std::string head = std::string(kA) + HtmlEscape(Prefix(0, 5, 0, nullptr, "", 3)) + kB +
                           "PRIORITY: 3\n__REALTIME_TIMESTAMP: 5\n" + kC + kD + "error" + kE;
  EXPECT_EQ(html.substr(0, head.size()), head);
  // The next entry starts directly after that head, with no closing tags or newline between.
  EXPECT_EQ(html.substr(head.size(), std::string(kA).size()), kA);
}

int64_t RealtimeUsecNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Taken while the test program loads, after the process started.
const int64_t loaded_at_usec = RealtimeUsecNow();

// Entries of an earlier process with this PID are told apart by this time: wrong units (ticks
// taken as seconds, the boot clock taken as the wall clock) put it far off.
TEST(ProcessStartRealtimeUsecTest, LiesShortlyBeforeTheProgramLoaded) {
  const int64_t start = ProcessStartRealtimeUsec();
  // The kernel rounds the start down to its clock tick; the two clocks are read apart.
  EXPECT_LE(start, loaded_at_usec + 50'000);
  // Allows five minutes between process start and loading, enough for a slow start yet far less
  // than a mix-up of units or clocks would give.
  EXPECT_GE(start, loaded_at_usec - 300'000'000);
  // Repeated calls must agree to the microsecond.
  EXPECT_EQ(ProcessStartRealtimeUsec(), start);
}

TEST(JournalCssTest, StylesTheSeverityClassesOnOneLine) {
  const std::string& css = JournalCss();
  // Comparing addresses shows that both functions return the same string object, not equal copies.
  EXPECT_EQ(&css, &GetJournalCss());
  EXPECT_EQ(css.find('\n'), std::string::npos);
  for (const char* rule : {"div.logmessage pre.warning {", "div.logmessage pre.error {",
                           "div.logmessage pre.emerg {", "div.journalctl pre {",
                           "div.logmessage div.metadata:hover .fullmessage {"}) {
    EXPECT_NE(css.find(rule), std::string::npos) << rule;
  }
}

// ---- Against the real journal -------------------------------------------------------------

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// Runs the command through the shell and returns its standard output. The exit status is not
// looked at, so a command that fails without output looks the same as one that had nothing to
// print.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts, while a newline at the very end adds no empty
    // line: "a\n\nb\n" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Splits HTML log lines at the start of each entry's mark-up (field lists hold newlines).
std::vector<std::string> SplitHtmlLines(const std::string& html) {
  std::vector<std::string> lines;
  size_t start = html.find(kA);
  EXPECT_TRUE(html.empty() || start == 0) << html;
  while (start != std::string::npos) {
    // Searching from start + 1 steps past the current entry's own mark-up.
    size_t next = html.find(kA, start + 1);
    lines.push_back(html.substr(start, next == std::string::npos ? next : next - start));
    start = next;
  }
  return lines;
}

// What journalctl shows for the same matches, as one JSON object per entry.
std::vector<Json> JournalctlEntries(const std::string& arguments) {
  std::vector<Json> entries;
  // Error output is dropped, so a failing journalctl shows up as an empty list. Callers that need
  // entries have to check for that.
  for (const std::string& line :
       SplitLines(RunCommand("journalctl -o json --no-pager -q " + arguments + " 2>/dev/null"))) {
    entries.push_back(Json::parse(line));
  }
  return entries;
}

std::string HtmlUnescape(const std::string& text) {
  std::string out = text;
  // The ampersand must come last. "&amp;lt;" stands for the text "&lt;"; with "&amp;" replaced
  // first, the next step would turn it into "<".
  for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                  {"&#39;", "'"}, {"&amp;", "&"}}) {
    out = ReplaceAll(out, entity, c);
  }
  return out;
}

// Arguments of one GetLog() call. The defaults filter nothing: pid 0, an empty UUID, priority -1
// and time 0 each leave their filter off.
struct Query {
  int64_t count = 100;
  bool own_software = false;
  int pid = 0;
  std::string service_uuid;
  int max_priority = -1;
  bool kernel_only = false;
  int64_t since_usec = 0;

  std::string Get(JsonType type, bool html) const {
    // The arguments are positional and many convert to one another, so a swapped pair would still
    // compile. Their order differs from that of the fields.
    return Journalctl::GetLog(count, own_software, type, html, pid, service_uuid, max_priority,
                              kernel_only, since_usec);
  }
};

// Checks that every view of `query` lists exactly the entries of `expected`, in order.
void ExpectSameEntriesInAllViews(const Query& query, const std::vector<Json>& expected) {
  // The assertions return from this helper only, so a caller's loop goes on to its next case. The
  // size checks come first because the loops index both lists.
  Json full = Json::parse(query.Get(JsonType::kJsonFull, false));
  ASSERT_TRUE(full.is_array());
  ASSERT_EQ(full.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(full[i]["__CURSOR"], expected[i]["__CURSOR"]) << i;
    for (const auto& [key, value] : expected[i].items()) {
      // journalctl can print a field as something other than a string, such as an array for binary
      // data; those are not compared.
      if (value.is_string()) {
        EXPECT_EQ(full[i][key], value) << i << " " << key;
      }
    }
  }

  Json brief = Json::parse(query.Get(JsonType::kJson, false));
  ASSERT_TRUE(brief.is_array());
  ASSERT_EQ(brief.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    for (const auto& [key, value] : brief[i].items()) {
      bool internal = key.starts_with("_");
      // These three are the only fields with a leading underscore that the brief view may keep.
      bool kept = key == "_PID" || key == "_BOOT_ID" || key == "_SOURCE_REALTIME_TIMESTAMP";
      EXPECT_TRUE(!internal || kept) << key;
    }
    // The other direction: no field without a leading underscore may be lost. A missing key reads
    // as null, so it fails the comparison instead of throwing.
    for (const auto& [key, value] : expected[i].items()) {
      if (!key.starts_with("_") && value.is_string()) {
        EXPECT_EQ(brief[i].value(key, Json()), value) << key;
      }
    }
    EXPECT_EQ(brief[i].value("_PID", Json()), expected[i].value("_PID", Json()));
  }

  // Log lines: one per entry, ending with the entry's message.
  std::vector<std::string> lines = SplitLines(query.Get(JsonType::kNone, false));
  // The split is by newline, so the count holds only if each entry prints as a single line.
  ASSERT_EQ(lines.size(), expected.size());
  std::vector<std::string> html_lines = SplitHtmlLines(query.Get(JsonType::kNone, true));
  ASSERT_EQ(html_lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json message = expected[i].value("MESSAGE", Json());
    if (!message.is_string()) continue;
    EXPECT_TRUE(EndsWith(lines[i], message.get<std::string>())) << lines[i];
    EXPECT_TRUE(EndsWith(html_lines[i], HtmlEscape(message.get<std::string>()) + kF + "\n"))
        << html_lines[i];
  }

  std::string json_html = query.Get(JsonType::kJsonFull, true);
  ASSERT_TRUE(StartsWith(json_html, "<pre>") && EndsWith(json_html, "</pre>")) << json_html;
  // Drops "<pre>" (5 characters) and "</pre>" (6), 11 together.
  std::string inner = json_html.substr(5, json_html.size() - 11);
  // The quotes of the JSON itself are escaped too, so the text has to be unescaped before it
  // parses.
  EXPECT_EQ(inner.find_first_of("<>\"'"), std::string::npos);
  Json from_html = Json::parse(HtmlUnescape(inner));
  ASSERT_EQ(from_html.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(from_html[i]["__CURSOR"], expected[i]["__CURSOR"]) << i;
  }
}

// Writes a few entries under a marker of its own (the service UUID field) once for the suite.
class JournalctlJournalTest : public ::testing::Test {
 protected:
  // Holds all five characters that HTML escaping replaces.
  static constexpr char kEscapeMessage[] = "<b>\"quoted\" & 'single'</b>";
  // Seven entries sent by this process and one by the child. Change it together with the list in
  // SetUpTestSuite().
  static constexpr size_t kEntries = 8;

  static void SetUpTestSuite() {
    // With a reason to skip, nothing is written and the marker stays empty.
    skip_reason_ = FindSkipReason();
    if (!skip_reason_.empty()) return;
    // The journal keeps entries of earlier runs and PIDs are reused, so the clock value is added
    // to make the marker unique.
    marker_ = "jtest" + std::to_string(getpid()) + "x" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    // Priority 0 is left out: the journal daemon would write it to every terminal.
    Send({"PRIORITY=6", "MESSAGE=first info", "SOFTWARE=kelvane", "TID=111",
          "SYSLOG_IDENTIFIER=kelvane-client", "KELVANE_SHORT_VERSION=4.7"});
    Send({"PRIORITY=3", "MESSAGE=an error", "SOFTWARE=kelvane"});
    Send({"PRIORITY=4", "MESSAGE=a warning", "SOFTWARE=other"});
    Send({"PRIORITY=7", "MESSAGE=a debug line", "SOFTWARE=kelvane"});
    Send({"PRIORITY=1", "MESSAGE=an alert"});
    Send({"PRIORITY=6", std::string("MESSAGE=") + kEscapeMessage,
          "SYSLOG_IDENTIFIER=<ident>", "X_FIELD=<x>&"});
    // One entry from another process, for the process filter.
    FILE* child = popen("logger --journald", "w");
    // logger runs as its own process, so this entry has another _PID. It reads the fields from its
    // input, one per line. Should the entry be lost, the wait below falls short of kEntries and
    // the tests are skipped.
    if (child != nullptr) {
      fprintf(child, "KELVANE_SERVICE_UUID=%s\nPRIORITY=5\nMESSAGE=from a child\n"
              "SOFTWARE=kelvane\n", marker_.c_str());
      // Waits for logger to finish, so that its entry is sent before "last info", which tests
      // expect to be the newest.
      pclose(child);
    }
    Send({"PRIORITY=6", "MESSAGE=last info", "SOFTWARE=kelvane"});
    // Sent entries become readable only after a delay, so reading at once could miss some.
    if (skip_reason_.empty() && !WaitForEntries("KELVANE_SERVICE_UUID=" + marker_, kEntries)) {
      skip_reason_ = "the journal did not show the test entries within 10 s";
    }
  }

  void SetUp() override {
    // Skipping in SetUp() keeps the body of each test from running.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static std::string FindSkipReason() {
    if (access(kJournalSocket, F_OK) != 0) {
      return std::string("no journal daemon: ") + kJournalSocket +
             " is missing (scripts/start-journald.sh starts one as root)";
    }
    sd_journal* journal = nullptr;
    // The journal library returns failures as negative errno values, hence the sign change below.
    int r = sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY);
    if (r < 0) return "cannot open the journal: " + ErrnoToString(-r);
    sd_journal_close(journal);
    // A missing program only makes the shell complain on the error output, which is dropped, so
    // empty output means that it is not there.
    if (RunCommand("journalctl --version 2>/dev/null").empty()) return "journalctl is missing";
    return "";
  }

  // Sends one entry under the marker; remembers the first failure as the reason to skip.
  static void Send(std::vector<std::string> fields) {
    fields.push_back("KELVANE_SERVICE_UUID=" + marker_);
    std::vector<iovec> iov;
    // Each iovec points into a string of `fields`, so the marker has to be added before this loop:
    // a later push_back could move the strings.
    for (std::string& field : fields) iov.push_back({field.data(), field.size()});
    int r = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    if (r < 0 && skip_reason_.empty()) {
      skip_reason_ = "cannot write to the journal: " + ErrnoToString(-r);
    }
  }

  static bool WaitForEntries(const std::string& match, size_t wanted) {
    return ::kelvane::testing::WaitForJournalEntries(match, wanted);
  }

  // Set once for the suite and then used by the tests as their filter. Any entry written under it
  // later would upset the counts.
  static std::string marker_;
  // Empty while the tests can run.
  static std::string skip_reason_;
};

std::string JournalctlJournalTest::marker_;
std::string JournalctlJournalTest::skip_reason_;

TEST_F(JournalctlJournalTest, ViewsListTheSameEntriesAsJournalctl) {
  struct Case {
    const char* name;
    int64_t count;
    bool own_software;
    bool own_pid;
    int max_priority;
    int64_t journalctl_count;  // what the count is clamped to
    const char* journalctl_matches;
  };
  // The count is clamped to 1 through 100000. journalctl joins matches on the same field with "or"
  // and on different fields with "and", so the list PRIORITY=0 to PRIORITY=4 stands for a highest
  // priority number of 4.
  const Case cases[] = {
      {"last three", 3, false, false, -1, 3, ""},
      {"last one", 1, false, false, -1, 1, ""},
      {"count above the entries", 100, false, false, -1, 100, ""},
      {"zero is clamped to one", 0, false, false, -1, 1, ""},
      {"negative is clamped to one", -5, false, false, -1, 1, ""},
      {"huge count is clamped", 1'000'000'000, false, false, -1, 100000, ""},
      {"warnings and above", 100, false, false, 4, 100,
       "PRIORITY=0 PRIORITY=1 PRIORITY=2 PRIORITY=3 PRIORITY=4"},
      {"last two errors and above", 2, false, false, 3, 2,
       "PRIORITY=0 PRIORITY=1 PRIORITY=2 PRIORITY=3"},
      {"own software", 100, true, false, -1, 100, "SOFTWARE=kelvane"},
      {"own software, infos, last two", 2, true, false, 6, 2,
       "SOFTWARE=kelvane PRIORITY=0 PRIORITY=1 PRIORITY=2 PRIORITY=3 PRIORITY=4 PRIORITY=5 "
       "PRIORITY=6"},
      {"own process", 100, false, true, -1, 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query query;
    query.count = c.count;
    query.own_software = c.own_software;
    query.pid = c.own_pid ? getpid() : 0;
    query.service_uuid = marker_;
    query.max_priority = c.max_priority;
    std::string arguments = "-n " + std::to_string(c.journalctl_count) +
                            " KELVANE_SERVICE_UUID=" + marker_ + " " + c.journalctl_matches;
    // Leaves out the entry that logger wrote.
    if (c.own_pid) arguments += " _PID=" + std::to_string(getpid());
    std::vector<Json> expected = JournalctlEntries(arguments);
    // Without this, two empty results would agree and the case would prove nothing.
    ASSERT_FALSE(expected.empty());
    ASSERT_LE(expected.size(), static_cast<size_t>(std::max<int64_t>(c.journalctl_count, 1)));
    ExpectSameEntriesInAllViews(query, expected);
  }
}

TEST_F(JournalctlJournalTest, CountShowsThatManyEntriesFromTheTail) {
  for (int64_t count = 1; count <= static_cast<int64_t>(kEntries); ++count) {
    Query query;
    query.count = count;
    query.service_uuid = marker_;
    Json entries = Json::parse(query.Get(JsonType::kJson, false));
    ASSERT_EQ(entries.size(), static_cast<size_t>(count));
    // Entries come oldest first, so whatever the count, the newest one is at the end.
    EXPECT_EQ(entries.back()["MESSAGE"], "last info");
  }
}

TEST_F(JournalctlJournalTest, SinceStartsAtThatTime) {
  std::vector<Json> all = JournalctlEntries("KELVANE_SERVICE_UUID=" + marker_);
  ASSERT_EQ(all.size(), kEntries);
  // Microseconds since the epoch, held as decimal text. The third entry is the start, and the size
  // check below shows that the entry at that very time is included: six of the eight remain.
  int64_t since = std::stoll(all[2]["__REALTIME_TIMESTAMP"].get<std::string>());
  char since_text[64];
  // The fraction is padded to six digits: 123 microseconds must read .000123, as .123 would be 123
  // milliseconds.
  snprintf(since_text, sizeof(since_text), "@%lld.%06lld",
           static_cast<long long>(since / 1000000), static_cast<long long>(since % 1000000));
  std::vector<Json> after = JournalctlEntries(std::string("--since=") + since_text +
                                              " KELVANE_SERVICE_UUID=" + marker_);
  ASSERT_EQ(after.size(), kEntries - 2);
  for (int64_t count : {int64_t{3}, int64_t{100}}) {
    SCOPED_TRACE(count);
    Query query;
    query.count = count;
    query.service_uuid = marker_;
    query.since_usec = since;
    // With a start time the count runs forward from it and not back from the tail: 3 gives the
    // first three of the six entries, and 100 gives all six.
    std::vector<Json> expected(after.begin(),
                               after.begin() + std::min<int64_t>(count, after.size()));
    ExpectSameEntriesInAllViews(query, expected);
  }
}

TEST_F(JournalctlJournalTest, KernelEntriesMatchJournalctl) {
  Query query;
  query.count = 5;
  query.kernel_only = true;
  // Kernel entries carry no marker, so this reads the whole journal. If it holds none, every view
  // has to be empty as well.
  ExpectSameEntriesInAllViews(query, JournalctlEntries("-n 5 _TRANSPORT=kernel"));
}

TEST_F(JournalctlJournalTest, NoMatchGivesAnEmptyArrayOrNoLines) {
  Query query;
  query.service_uuid = marker_ + "-nobody";
  // An empty array still has the line breaks that follow the opening and precede the closing
  // bracket.
  EXPECT_EQ(query.Get(JsonType::kJson, false), "[\n\n]");
  EXPECT_EQ(query.Get(JsonType::kJsonFull, true), "<pre>[\n\n]</pre>");
  EXPECT_EQ(query.Get(JsonType::kNone, false), "");
  EXPECT_EQ(query.Get(JsonType::kNone, true), "");
}

TEST_F(JournalctlJournalTest, HtmlViewsEscapeJournalTextAndOthersStayRaw) {
  Query query;
  query.count = 3;  // the escape entry, the child's and the last one
  query.service_uuid = marker_;
  const std::string escaped = HtmlEscape(kEscapeMessage);

  std::string html = query.Get(JsonType::kNone, true);
  EXPECT_NE(html.find(escaped), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;ident&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("X_FIELD: &lt;x&gt;&amp;\n"), std::string::npos) << html;
  for (const char* raw : {"<b>", "<ident>", "<x>", "'single'"}) {
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  }

  std::string json_html = query.Get(JsonType::kJson, true);
  // JSON escaping comes first and puts a backslash before each quote; HTML escaping then replaces
  // the quote alone, which leaves \&quot;.
  EXPECT_NE(json_html.find("&lt;b&gt;\\&quot;quoted\\&quot; &amp; &#39;single&#39;"),
            std::string::npos)
      << json_html;
  EXPECT_EQ(json_html.find("<b>"), std::string::npos);

  EXPECT_NE(query.Get(JsonType::kNone, false).find(kEscapeMessage), std::string::npos);
  // Without HTML only the backslashes of JSON are added.
  EXPECT_NE(query.Get(JsonType::kJson, false).find("<b>\\\"quoted\\\" & 'single'</b>"),
            std::string::npos);
}

TEST_F(JournalctlJournalTest, TextLineCarriesTheEntrysPrefix) {
  std::vector<Json> first = JournalctlEntries("KELVANE_SERVICE_UUID=" + marker_);
  ASSERT_EQ(first.size(), kEntries);
  int64_t since = std::stoll(first[0]["__REALTIME_TIMESTAMP"].get<std::string>());
  // The printed time is the source time where the entry has one, while the start of the query goes
  // by the journal's own time stamp. The two can differ, so both are kept.
  int64_t stamp = first[0].contains("_SOURCE_REALTIME_TIMESTAMP")
                      ? std::stoll(first[0]["_SOURCE_REALTIME_TIMESTAMP"].get<std::string>())
                      : since;
  Query query;
  query.count = 1;
  query.service_uuid = marker_;
  // Makes a count of 1 select the first entry; without a start time it would be the last.
  query.since_usec = since;
  EXPECT_EQ(query.Get(JsonType::kNone, false),
            FormatLogPrefix(stamp / 1000000, stamp % 1000000, 111, "4.7", "kelvane-client",
                            nullptr, 0, 6) +
                "first info\n");
}

}  // namespace journalctl_test
}  // namespace kelvane
