#include "util/open_file_table_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/string_util.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "testing/recording_timer_executor.h"
#include "testing/test_operation_context.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/open_file_info.h"
#include "util/open_file_table_status_page.h"
#include "util/pattern_state_source.h"

namespace kelvane::util::open_file_table_page_test {

constexpr char kFileTableHeader[] =
    "<table class=\"mainTable\"><tr><td style='font-weight: bold'>File ID</td>"
    "<td style='font-weight: bold'>Application Mode</td>"
    "<td style='font-weight: bold'>Effective IO settings</td>"
    "<td style='font-weight: bold'>IO</td>"
    "<td style='font-weight: bold'>Access Capability</td>"
    "<td style='font-weight: bold' title=\"fh=FileHandle s#=stream\">Workload Pattern</td></tr>\n";

class PageCaller {
 public:
  PageCaller(int32_t uid, int32_t pid, const char* process_name, const std::string& user) {
    context_.Update(uid, 100, pid, process_name, 022);
    context_.SetNames(user, "group");
    SetCurrentOperationContext(&context_);
  }
  ~PageCaller() { ClearCurrentOperationContext(); }

 private:
  testing::TestOperationContext context_;
};

// A detector state set by the test.
class FakePatternSource : public PatternStateSource {
 public:
  explicit FakePatternSource(nlohmann::json state) : state_(std::move(state)) {}
  nlohmann::json StreamsToJson() override { return state_; }

 private:
  nlohmann::json state_;
};

// The text between `begin` and the next `end` after it.
std::string Between(const std::string& text, const std::string& begin, const std::string& end) {
  const size_t from = text.find(begin);
  if (from == std::string::npos) return "<missing " + begin + ">";
  const size_t start = from + begin.size();
  return text.substr(start, text.find(end, start) - start);
}

// A fake clock at kNowMs (wall and steady alike).
class OpenFileTablePageTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNowMs = 1700000000000;

  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetMillis(kNowMs);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // The row of the record with id `file_id` as the page renders it, without its "</tr>\n".
  std::string RowOf(const std::string& file_id) {
    return Between(table_.GenerateStatusPage(""),
                   "<tr class=\"mainTable\"><td><p style='font-size: 1.2em'>" + file_id, "</tr>\n");
  }

  OpenFileTableStatusPage table_;
};

TEST(OpenFileTablePageTextTest, FormatBytesChoosesTheUnitBeforeRounding) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.00 bytes"},
      {100, "100.00 bytes"},
      {1023, "1023.00 bytes"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {-5, "-5.00 bytes"},
      {int64_t{1} << 30, "1.00 GiB"},
      {int64_t{1} << 60, "1.00 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

TEST(OpenFileTablePageTextTest, AccessPatternsKeepTheSeparatorOfAnUnnamedValue) {
  OpenFileInfo record;
  {
    MutexLock lock(record.mutex());
    EXPECT_EQ(FormatAccessPatterns(record), "[  ]");
  }
  record.SetAccessPattern(0, 1, 0);
  record.SetAccessPattern(1, 3, 8);
  record.SetAccessPattern(2, 7, 0);
  MutexLock lock(record.mutex());
  EXPECT_EQ(FormatAccessPatterns(record), "[ Random, sequential(horizon: 8),  ]");
}

TEST(OpenFileTablePageTextTest, LocksAndEncryption) {
  OpenFileInfo record;
  pbrpc::FileEncryptionContext owner_only;
  owner_only.set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  record.SetEncryption(owner_only);
  {
    MutexLock lock(record.mutex());
    EXPECT_EQ(FormatLocks(record), "none");
    EXPECT_EQ(FormatEncryption(record), "Not encrypted");
  }
  pbrpc::FileEncryptionContext encrypted;
  encrypted.set_key_owner(pbrpc::FileEncryptionContext::USER);
  encrypted.set_file_encryption_method(pbrpc::AES_XTS_256);
  record.SetEncryption(encrypted);
  osd::Lock shared;
  shared.set_lock_namespace(osd::Lock::EC_LEASE);
  shared.set_owner_id("<b>owner</b>");
  shared.set_offset(-1);
  shared.set_length(4096);
  shared.set_exclusive(false);
  osd::Lock plain;
  plain.set_exclusive(true);
  record.SetLocks(std::vector<osd::Lock>{shared, plain}, 0);
  MutexLock lock(record.mutex());
  EXPECT_EQ(FormatEncryption(record), "AES_XTS_256, USER keys");
  EXPECT_EQ(FormatLocks(record),
            "<br />Timeout: " + FormatTimestampMillis(0) +
                "<br />[ <br />&nbsp; namespace: EC_LEASE<br />&nbsp; owner: "
                "&lt;b&gt;owner&lt;/b&gt;<br />&nbsp; offset: -1<br />&nbsp; length: 4096<br />"
                "&nbsp; exclusive: false<br /> ] <br />"
                "[ <br />&nbsp; namespace: POSIX<br />&nbsp; owner: <br />&nbsp; offset: 0<br />"
                "&nbsp; length: 0<br />&nbsp; exclusive: true<br /> ] <br />");
}

TEST(OpenFileTablePageTextTest, LongTextIsCutAtACharacterBoundary) {
  EXPECT_EQ(OpenFileTableShownText(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(OpenFileTableShownText(std::string(5000, 'a')), std::string(4096, 'a') + "\u2026");
  // A two-byte character across the limit is left out whole.
  const std::string straddling = std::string(4095, 'a') + "\u00e9" + "tail";
  EXPECT_EQ(OpenFileTableShownText(straddling), std::string(4095, 'a') + "\u2026");
}

TEST_F(OpenFileTablePageTest, ContentTypeAndStyleSheet) {
  const struct {
    const char* sub_uri;
    StatusPageContentType type;
  } cases[] = {{"/json", kJson}, {"/json/", kHtml}, {"/JSON", kHtml}, {"", kHtml}, {"/x", kHtml}};
  for (const auto& c : cases) EXPECT_EQ(table_.GetContentType(c.sub_uri), c.type) << c.sub_uri;
  StatusServerPage plain("/plain", "Plain");
  const std::string suffix =
      "table.pattern_detector_table td {\n  padding-top: 0px;\n  padding-bottom: 0px;\n}";
  EXPECT_EQ(suffix.size(), 78u);
  EXPECT_EQ(table_.GetCss(), plain.GetCss() + suffix);
}

TEST_F(OpenFileTablePageTest, UninstalledTableShowsOnlyTheFiles) {
  EXPECT_EQ(table_.GenerateStatusPage("/anything"),
            std::string("<h2>Files</h2>\n<b>Open files</b>: 0") + kFileTableHeader + "</table>");
}

TEST_F(OpenFileTablePageTest, InstalledTableShowsTheLevelsWithEscapedNames) {
  testing::RecordingTimerExecutor timers("OpenFileTableStatusPage::AnalyzePeriodically",
                                         testing::RecordingTimerExecutor::Arming::kNone);
  ScopedDefaultTimer default_timer(&timers);
  table_.Start();
  {
    PageCaller caller(1000, 4242, "<i>cat</i>", "al&ce");
    table_.RegisterStat("vol");
    table_.RegisterStat("vol");
  }
  const std::string page = table_.GenerateStatusPage("");
  table_.Stop();

  const std::string header_cells =
      "<td style='font-weight: bold'>Total</td><td style='font-weight: bold'>Throughput</td>"
      "<td style='font-weight: bold'>IOPS</td><td style='font-weight: bold'>File open/s</td>"
      "<td style='font-weight: bold'>File create/s</td>"
      "<td style='font-weight: bold'>File delete/s</td><td style='font-weight: bold'>stat/s</td>"
      "<td style='font-weight: bold'>readdir/s</td>"
      "<td style='font-weight: bold'>Open files</td></tr>\n";
  const std::string cells =
      "<td>0.00 bytes</td><td>0.00 bytes</td><td>0</td><td>0</td><td>0</td><td>0</td>";
  // No analysis ran: every rate is still 0.
  const std::string rest = "<td>0</td><td>0</td><td>0</td></tr>\n</table><p>\n";
  const std::string expected =
      "<h2>Volumes</h2>\n<table class=\"mainTable\"><tr><td style='font-weight: bold'>Volume (1)"
      "</td>" +
      header_cells + "<tr class=\"mainTable\"><td>vol</td>" + cells + rest +
      "<h2>Users</h2>\n<table class=\"mainTable\"><tr><td style='font-weight: bold'>User (1)</td>" +
      header_cells + "<tr class=\"mainTable\"><td>{vol, 1000} (al&amp;ce)</td>" + cells + rest +
      "<h2>Processes</h2>\n<table class=\"mainTable\"><tr><td style='font-weight: bold'>Process (1)"
      "</td>" +
      header_cells + "<tr class=\"mainTable\"><td>{vol, 1000, 4242} (&lt;i&gt;cat&lt;/i&gt;)</td>" +
      cells + rest +
      "<h2>Directories</h2>\n<p>\n"
      "<h2>Files</h2>\n<b>Open files</b>: 0" +
      kFileTableHeader + "</table>";
  EXPECT_EQ(page, expected);
}

TEST_F(OpenFileTablePageTest, FileRowEscapesOutsideTextAndSkipsClosedFiles) {
  const std::string long_name(5000, 'n');
  std::shared_ptr<OpenFileInfo> script;
  std::shared_ptr<OpenFileInfo> closed;
  std::shared_ptr<OpenFileInfo> cut;
  {
    PageCaller caller(1000, 4242, "cat", "alice");
    script = table_.RegisterOpenFile(
        "v:1", 0, std::string("/d<x>/<img src=x onerror=alert(1)>.dat"), false, {"reg<1>", "reg2"});
    closed = table_.RegisterOpenFile("v:2", 0, std::string("/d/closed"), false, {});
    cut = table_.RegisterOpenFile("v:3", 0, "/d/" + long_name, false, {});
  }
  closed->OnClose();
  script->SetOpenState(kNowMs + 90000, pbrpc::FileAccessCapability::READ_ONLY, pbrpc::FileLayout(),
                       "https://host/<img src=x>", 0);
  script->SetLastUpdateError("failed: <script>x</script>");
  pbrpc::IoPolicy policy;
  script->SetIoPolicy(policy, pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT | pbrpc::SYSTEM_V_FCNTL_H_O_SYNC);
  script->SetUnderlayFileId("u<1>");
  script->StartOperation(2048);
  script->FinishOperation();

  const std::string page = table_.GenerateStatusPage("");
  EXPECT_NE(page.find("<b>Open files</b>: 2<table"), std::string::npos);
  EXPECT_EQ(page.find("v:2"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<x>"), std::string::npos);
  EXPECT_EQ(page.find(long_name), std::string::npos);
  EXPECT_NE(page.find("<br>Filename: " + std::string(4096, 'n') + "\u2026<br>"), std::string::npos);

  const std::string row = RowOf("v:1");
  EXPECT_EQ(Between(row, "</p>", "<br>Opened at: "),
            "<br>Cluster: reg&lt;1&gt;,reg2<br>Filename: &lt;img src=x onerror=alert(1)&gt;.dat");
  EXPECT_EQ(Between(row, "<br>Relative path: ", "<br>Layout: "),
            "/d&lt;x&gt;/<br>External location: https://host/&lt;img src=x&gt;");
  EXPECT_NE(row.find("<br>Layout: <br><br>Locks: none<br>Encryption: Not encrypted"
                     "<br>Underlay file ID: u&lt;1&gt;</td><td>R/O, O_DIRECT, O_SYNC</td>"),
            std::string::npos)
      << row;
  EXPECT_NE(row.find("<td>2.00 KiB (0.00 bytes/s, 0 IOPS)<br>0 IO operations in flight (max: 1)"
                     "<br></td>"),
            std::string::npos)
      << row;
  EXPECT_NE(row.find("<td>expires in 1m 30s, last update 0ns ago<br>Last update error: failed: "
                     "&lt;script&gt;x&lt;/script&gt;</td>"),
            std::string::npos)
      << row;
  EXPECT_NE(row.find("<td>Access pattern: [  ]<br>Access pattern changes: 0</td>"),
            std::string::npos);
}

TEST_F(OpenFileTablePageTest, CapabilityExpiryText) {
  const struct {
    int64_t capability_ms;
    int64_t location_ms;
    const char* text;
  } cases[] = {
      {kNowMs - 1, 0, "expires in EXPIRED"},
      {kNowMs, 0, "expires in 0ns"},
      {kNowMs + 1999, 0, "expires in 1s"},
      // The location's expiry counts whenever it is set.
      {kNowMs + 60000, kNowMs - 1, "expires in EXPIRED"},
      {kNowMs - 1, -5, "expires in EXPIRED"},
      {kNowMs - 1, kNowMs + 3000, "expires in 3s"},
      {INT64_MAX, 0, "expires in "},
  };
  std::shared_ptr<OpenFileInfo> record = table_.RegisterOpenFile("v:7", 0, std::nullopt, false, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    record->SetOpenState(c.capability_ms, 0, pbrpc::FileLayout(), "", c.location_ms);
    EXPECT_NE(RowOf("v:7").find("<td>" + std::string(c.text)), std::string::npos) << RowOf("v:7");
  }
  FakeClock::SetMillis(kNowMs + 61999);
  EXPECT_NE(RowOf("v:7").find(", last update 1m 1s ago</td>"), std::string::npos);
}

TEST_F(OpenFileTablePageTest, EcStatesAreLookedUpBySegmentIndex) {
  std::shared_ptr<OpenFileInfo> record = table_.RegisterOpenFile("v:8", 0, std::nullopt, false, {});
  pbrpc::FileLayout layout;
  pbrpc::Segment* first = layout.add_segment();
  first->add_stripe()->add_device_id(1);
  first->mutable_stripe(0)->add_device_id(2);
  first->add_stripe()->add_device_id(3);
  layout.add_segment()->add_stripe()->add_device_id(4);
  record->SetOpenState(kNowMs, 0, layout, "", 0);
  record->SetEcState(1, "state<1>");
  record->SetEcLease(1, "lease 1");
  EXPECT_EQ(Between(RowOf("v:8"), "<br>Layout: <br>", "<br>Locks: "),
            "0: [1, 2][3]<br>EC State<br>&nbsp;&nbsp;&nbsp;<br>EC Lease<br>"
            "&nbsp;&nbsp;&nbsp;No lease information<br>"
            "1: [4]<br>&nbsp;&nbsp;&nbsp;state&lt;1&gt;<br>&nbsp;&nbsp;&nbsp;lease 1<br>");
}

TEST_F(OpenFileTablePageTest, IoStreamsOfADetector) {
  const int64_t last_ms = kNowMs - 1500;
  nlohmann::json full_stream = {
      {"last_access_timestamp_ms", last_ms},
      {"access_pattern", "Sequential"},
      {"start_offset", 0},
      {"current_offset", 1048576},
      {"tracked_bytes", 2048},
      {"analysis",
       {{"access_percent", {{{"range_start", 1024}, {"range_bytes", 4096}, {"percent", 75}}}},
        {"matched_rule", {{"name", "<rule>"}}}}},
      {"average_io_latency_ns", 2000000},
      {"average_prefetch_latency_ns", 3000},
      {"prefetch_horizon", 8388608},
      {"bytes_per_second", 1024},
      {"estimated_consumer_demand_bytes_per_second", 2048}};
  nlohmann::json ahead = {{"last_access_timestamp_ms", kNowMs + 5000},
                          {"access_pattern", "Random"},
                          {"start_offset", 5},
                          {"current_offset", 6},
                          {"tracked_bytes", 1}};
  nlohmann::json state = {{"write_sync_percent", 40},
                          {"write_sync_interleaved", "interleaved"},
                          {"streams",
                           {{"read", {{"9", {ahead}}, {"10", {full_stream, ahead}}}},
                            {"write", {{"3", nlohmann::json::array()}}}}}};
  auto detector = std::make_shared<FakePatternSource>(state);
  std::shared_ptr<OpenFileInfo> record = table_.RegisterOpenFile("v:9", 0, std::nullopt, false, {});
  record->SetPatternDetector(detector);

  const std::string ahead_rows =
      "<td>Last Activity:</td><td>0ns ago</td></tr>"
      "<tr><td colspan=\"2\"></td><td>Pattern:</td><td>Random</td></tr>"
      "<tr><td colspan=\"2\"></td><td>Tracked Range:</td><td>5.00 bytes - 6.00 bytes "
      "(1.00 bytes)</td></tr>";
  const std::string expected =
      "<td>Writes followed by sync: 40%<br/>Categorized write/sync as: interleaved<br/>"
      "<b>IO Streams</b><br/><table class=\"mainTable pattern_detector_table\">"
      "<tr><td>fh 10 (read):</td><td>s1:</td>"
      "<td>Last Activity:</td><td>1.50s  ago</td></tr>"
      "<tr><td colspan=\"2\"></td><td>Pattern:</td><td>Sequential</td></tr>"
      "<tr><td colspan=\"2\"></td><td>Tracked Range:</td><td>0.00 bytes - 1.00 MiB "
      "(2.00 KiB)</td></tr>"
      "<tr><td colspan=\"2\"></td><td>Access Percent:</td><td>75% calculated at 1.00 KiB size "
      "4.00 KiB</td></tr>"
      "<tr><td colspan=\"2\"></td><td>Pattern Rule:</td><td>&lt;rule&gt;</td></tr>"
      "<tr><td colspan=\"2\"></td><td>IO Latency:</td><td>2ms</td></tr>"
      "<tr><td colspan=\"2\"></td><td>Prefetch Latency:</td><td>3us</td></tr>"
      "<tr><td colspan=\"2\"></td><td>Prefetch amount:</td><td>8.00 MiB</td></tr>"
      "<tr><td colspan=\"2\"></td><td>Rate:</td><td>1.00 KiB/s</td></tr>"
      "<tr><td colspan=\"2\"></td><td>Estimated consumer rate:</td><td>2.00 KiB/s</td></tr>"
      "<tr><td></td><td>s2:</td>" +
      ahead_rows + "<tr><td>fh 9 (read):</td><td>s1:</td>" + ahead_rows +
      "<tr><td>fh 3 (write):</td><td colspan=\"3\">No active stream</td>"
      "</table></td>";
  const std::string row = RowOf("v:9");
  ASSERT_GE(row.size(), expected.size());
  EXPECT_EQ(row.substr(row.size() - expected.size()), expected) << row;

  // A detector without streams or write/sync samples; then one that is gone.
  auto idle = std::make_shared<FakePatternSource>(nlohmann::json());
  record->SetPatternDetector(idle);
  EXPECT_NE(RowOf("v:9").find("<td><b>IO Streams</b><br/><table class=\"mainTable "
                              "pattern_detector_table\"><tr><td colspan=\"3\">No active stream"
                              "</td></tr></table></td>"),
            std::string::npos);
  idle.reset();
  EXPECT_NE(RowOf("v:9").find("<td>PatternDetector already destroyed</td>"), std::string::npos);
}

}  // namespace kelvane::util::open_file_table_page_test
