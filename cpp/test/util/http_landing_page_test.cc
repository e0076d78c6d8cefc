/*
 * Checks what HttpLandingPage shows: the menu and JSON list of the pages registered with a
 * StatusServer, and the rows of facts about the process. The fixture registers two landing pages
 * and one plain page before each test, and the tests fetch HTML or JSON through HandleRequest or
 * read the rows directly with GetKeyValues. Most row values come from process-wide metrics, so a
 * test first sets the metric and then reads the row. TearDown clears those metrics again, because
 * a value left behind would add or change rows in the next test.
 */
#include "util/http_landing_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/string_util.h"
#include "metrics/callback_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/metric_registry.h"
#include "metrics/string_metric.h"
#include "util/http_server.h"
#include "util/status_server.h"

namespace kelvane {
namespace http_landing_page_test {

using Rows = std::vector<std::pair<std::string, std::string>>;

// A page that is not a landing page, with a selectable dump flag, so that the listings can be
// checked for leaving out a page whose IncludeInDump is false.
class PlainPage : public StatusServerPage {
 public:
  PlainPage(const std::string& uri, const std::string& title, bool in_dump = true)
      : StatusServerPage(uri, title), in_dump_(in_dump) {}
  bool IncludeInDump() override { return in_dump_; }

 private:
  const bool in_dump_;
};

// Returns the value of the first row with this label. nullopt means that there is no such row,
// which the tests must tell apart from a row whose value is empty.
std::optional<std::string> ValueOf(const Rows& rows, const std::string& label) {
  for (const auto& [row_label, value] : rows) {
    if (row_label == label) return value;
  }
  return std::nullopt;
}

// Collects the target of each href in document order, so comparing the result checks both which
// pages a menu links and their sequence.
std::vector<std::string> Links(const std::string& html) {
  static const std::regex kHref("href=\"([^\"]*)\"");
  std::vector<std::string> links;
  for (std::sregex_iterator it(html.begin(), html.end(), kHref), end; it != end; ++it) {
    links.push_back((*it)[1]);
  }
  return links;
}

class HttpLandingPageTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.RegisterAll({&root_, &internal_, &log_}); }
  void TearDown() override {
    // The pages are members of the fixture and are destroyed after this, so the server must let go
    // of them first.
    server_.UnregisterAll({&root_, &internal_, &log_});
    // The facts are process-wide: leave them as a process without a client has them.
    for (StringMetric* metric :
         {&ClientMountPointMetric(), &ClientMountedVolumeUuidMetric(), &ClientVersionMetric(),
          &ClientHostnameMetric(), &ClientKernelVersionMetric()}) {
      metric->Set("");
    }
    // Zero counts as not set: the start time row appears only after a test stores a real time.
    GlobalStartTimeMillisMetric().Set(0);
  }

  // Declared before the landing pages, which take its address: members are built in this order and
  // destroyed in reverse, so the server outlives them.
  StatusServer server_;
  HttpLandingPage root_{&server_, "/", "", false};
  HttpLandingPage internal_{&server_, "/internal", "", true};
  PlainPage log_{"/log", "Log"};
};

TEST_F(HttpLandingPageTest, RootMenuListsVisiblePagesAndInternalListsAll) {
  std::string content_type;
  const std::string root = server_.HandleRequest("/", &content_type);
  EXPECT_EQ(content_type, "text/html");
  // The root page leaves itself out of its menu, while the internal page below lists all three,
  // itself included.
  EXPECT_EQ(Links(root), (std::vector<std::string>{"/internal", "/log"}));
  EXPECT_NE(root.find("<title>Client Status &middot; Kelvane</title>"), std::string::npos);
  EXPECT_NE(root.find("</h1>\n<table><tr><td valign='top'><table><tr><td "
                      "class='landing_menu_item'><a class='inverted' href=\"/internal\">Client&nbsp;"
                      "Status</a></td></tr><tr><td class='landing_menu_item'><a class='inverted' "
                      "href=\"/log\">Log</a>"
                      "</td></tr></table></td><td style=\"vertical-align:top;\"><table "
                      "class=\"mainTable\"><tr class=\"mainTable\"><td>"),
            std::string::npos);
  EXPECT_NE(root.find("</td></tr></table></td></tr></table></body></html>"), std::string::npos);

  // A sub-path other than "/json" still shows the page.
  const std::string internal = server_.HandleRequest("/internal/anything", &content_type);
  EXPECT_EQ(content_type, "text/html");
  EXPECT_EQ(Links(internal), (std::vector<std::string>{"/", "/internal", "/log"}));
}

TEST_F(HttpLandingPageTest, JsonListsDumpablePagesCompactly) {
  PlainPage minidump("/client-minidump", "Minidump", /*in_dump=*/false);
  server_.Register(&minidump);
  std::string content_type;
  // The minidump page is registered but missing here because its IncludeInDump returns false.
  EXPECT_EQ(server_.HandleRequest("/internal/json", &content_type),
            R"({"status_page_paths":[{"path":"/"},{"path":"/internal"},{"path":"/log"}]})");
  EXPECT_EQ(content_type, "application/json");
  // The path is the root page's "/" followed by "/json". Its list is shorter than its HTML menu:
  // "/internal" is linked there but not named here.
  EXPECT_EQ(server_.HandleRequest("//json", &content_type),
            R"({"status_page_paths":[{"path":"/log"}]})");
  // "/json" alone names no page.
  EXPECT_EQ(server_.HandleRequest("/json", &content_type), "/json not found");
  // The fixture unregisters only its own three pages, and this one is a local that dies at the end
  // of the test.
  server_.Unregister(&minidump);
}

TEST_F(HttpLandingPageTest, RowsComeInOrderAndOptionalOnesOnlyWhenSet) {
  HttpLandingPage client_page(&server_, "/client", "3f2a-uuid", false);
  const auto labels = [](const Rows& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows) result.push_back(row.first);
    return result;
  };
  ClientHostnameMetric().Set("host1");
  ClientVersionMetric().Set("4.7 (00000000001)");
  ClientKernelVersionMetric().Set("Linux host1 6.1.0");

  // A process without a mounted client: no mount point, client UUID or start time.
  const Rows bare = root_.GetKeyValues();
  const std::vector<std::string> bare_labels = labels(bare);
  // Must be an ASSERT, since begin() + 6 below would run past the end of a shorter list. Only the
  // first rows are compared, as others may follow them.
  ASSERT_GE(bare_labels.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(bare_labels.begin(), bare_labels.begin() + 6),
            (std::vector<std::string>{"Open volumes", "Kelvane: Global time", "Kelvane: Release",
                                      "Hostname", "PID", "Kernel version"}));
  EXPECT_EQ(ValueOf(bare, "Kelvane: Release"), "4.7 (00000000001)");
  EXPECT_EQ(ValueOf(bare, "Hostname"), "host1");
  EXPECT_EQ(ValueOf(bare, "PID"), std::to_string(getpid()));
  EXPECT_EQ(ValueOf(bare, "Kernel version"), "Linux host1 6.1.0");

  ClientMountPointMetric().Set("/mnt/kelvane");
  GlobalStartTimeMillisMetric().Set(1700000000123);
  // The mount point row comes from the metric set above, but the client UUID comes from this
  // page's constructor, so root_ with its empty UUID would not show one.
  const Rows mounted = client_page.GetKeyValues();
  const std::vector<std::string> mounted_labels = labels(mounted);
  ASSERT_GE(mounted_labels.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(mounted_labels.begin(), mounted_labels.begin() + 9),
            (std::vector<std::string>{"Mount point", "Client UUID", "Open volumes",
                                      "Kelvane: Global time", "Kelvane: Release",
                                      "Kelvane: Start time", "Hostname", "PID", "Kernel version"}));
  EXPECT_EQ(ValueOf(mounted, "Mount point"), "/mnt/kelvane");
  EXPECT_EQ(ValueOf(mounted, "Client UUID"), "3f2a-uuid");
  // The metric holds milliseconds and FormatTimestamp is given a million times that: 1700000000123
  // becomes 1700000000123000000 nanoseconds.
  EXPECT_EQ(ValueOf(mounted, "Kelvane: Start time"), FormatTimestamp(1700000000123000000));
}

TEST_F(HttpLandingPageTest, OpenVolumesOnePerLine) {
  // Each single space separates two volumes, so two spaces leave an empty line between them, yet a
  // leading space adds no break. The names are escaped but the breaks stay markup, so this value
  // is already HTML.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"vol-a", "vol-a"},
      {"vol-a vol-b", "vol-a<br />vol-b"},
      {"vol-a  vol-b", "vol-a<br /><br />vol-b"},
      {" vol-a", "vol-a"},
      {"<i>a b&c", "&lt;i&gt;a<br />b&amp;c"},
  };
  for (const auto& [text, expected] : cases) {
    ClientMountedVolumeUuidMetric().Set(text);
    EXPECT_EQ(ValueOf(root_.GetKeyValues(), "Open volumes"), expected) << text;
  }
}

TEST_F(HttpLandingPageTest, TimeRowsNeedALeadingNumberAndShowUnknownOtherwise) {
  bool registered = false;
  {
    // The snapshot is confined to this block, so it is gone before the test creates its own metric
    // under the same name.
    const MetricSnapshot metrics = MetricRegistry::Get()->GetMetrics();
    registered = metrics.find("/metrics/global_now_millis") != metrics.end();
  }
  if (registered) GTEST_SKIP() << "time synchronisation runs in this test program";
  // Before time synchronisation has started the metric does not exist.
  EXPECT_EQ(ValueOf(root_.GetKeyValues(), "Kelvane: Global time"), "unknown");
  // The callback captures this by reference, so changing it in the loop changes what the next
  // GetKeyValues reads. It is declared before the metric in order to outlive it.
  metrics::ValueSample sample;
  CallbackMetric now("/metrics/global_now_millis", "Current timestamp in milliseconds",
                     [&sample] { return sample; });
  struct Case {
    std::optional<double> number;
    std::optional<std::string> text;
    std::string expected;
  };
  // Fractions are cut towards zero: -1.5 gives -1 ms, or -1000000 ns. Text counts up to where its
  // decimal number ends, so "0x10" reads as 0. The result must fit a signed 64-bit count of
  // nanoseconds, at most 9223372036854775807: 9223372036854 ms still fits, 9223372036855 ms does
  // not.
  const Case cases[] = {
      {1700000000123.9, std::nullopt, FormatTimestamp(1700000000123000000)},
      {-1.5, std::nullopt, FormatTimestamp(-1000000)},
      {std::nullopt, "  42.7 and more", FormatTimestamp(42000000)},
      {std::nullopt, "+7", FormatTimestamp(7000000)},
      {std::nullopt, "1e3", FormatTimestamp(1000000000)},
      {std::nullopt, "unknown", "unknown"},
      {std::nullopt, "", "unknown"},
      {std::nullopt, "0x10", FormatTimestamp(0)},
      {std::nullopt, "+-1", "unknown"},
      {std::nullopt, "nan", "unknown"},
      {std::nullopt, "-inf", "unknown"},
      {std::nullopt, "1e300", "unknown"},
      {std::nullopt, "9223372036855", "unknown"},
      {std::nullopt, "9223372036854", FormatTimestamp(9223372036854000000)},
      {std::nullopt, "<b>12</b>", "unknown"},
      // A sample without a value gives no row at all.
      {std::nullopt, std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    // Drops the number or text of the previous case, and leaves the last case with no value at
    // all.
    sample.Clear();
    if (c.number) sample.set_double_value(*c.number);
    if (c.text) sample.set_text_value(*c.text);
    EXPECT_EQ(ValueOf(root_.GetKeyValues(), "Kelvane: Global time"), c.expected)
        << c.text.value_or("") << c.number.value_or(0);
  }
}

TEST_F(HttpLandingPageTest, OutsideTextIsEscapedInTheHtmlView) {
  HttpLandingPage client_page(&server_, "/client", "<b>uuid</b>", false);
  server_.Register(&client_page);
  ClientMountPointMetric().Set("/mnt/<script>alert(1)</script>");
  ClientMountedVolumeUuidMetric().Set("<script>alert(2)</script> v&2");
  ClientVersionMetric().Set("<script>alert(3)</script>");
  ClientHostnameMetric().Set("\"host\"<script>");
  ClientKernelVersionMetric().Set("<script>alert(5)</script>");

  std::string content_type;
  const std::string html = server_.HandleRequest("/client", &content_type);
  server_.Unregister(&client_page);

  // Searching without the closing bracket also catches a script tag that carries attributes.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // Matching whole cells shows that the values are displayed in escaped form, not merely dropped,
  // and that the break between two volumes survives as markup.
  for (const char* escaped :
       {"<td>Mount point</td><td>/mnt/&lt;script&gt;alert(1)&lt;/script&gt;</td>",
        "<td>Client UUID</td><td>&lt;b&gt;uuid&lt;/b&gt;</td>",
        "<td>Open volumes</td><td>&lt;script&gt;alert(2)&lt;/script&gt;<br />v&amp;2</td>",
        "<td>Kelvane: Release</td><td>&lt;script&gt;alert(3)&lt;/script&gt;</td>",
        "<td>Hostname</td><td>&quot;host&quot;&lt;script&gt;</td>",
        "<td>Kernel version</td><td>&lt;script&gt;alert(5)&lt;/script&gt;</td>"}) {
    EXPECT_NE(html.find(escaped), std::string::npos) << escaped;
  }
}

TEST_F(HttpLandingPageTest, StatusUrlRowAppearsOnceAServerHasTriedToStart) {
  // Takes a new snapshot on each call, so it sees the URL that the server start below publishes.
  const auto status_url = [] {
    const MetricSnapshot metrics = MetricRegistry::Get()->GetMetrics();
    return HttpLandingPage::GetMetricValue(metrics, "/client/status_url");
  };
  // Other tests of this program may have started a server before.
  if (status_url().empty()) {
    EXPECT_EQ(ValueOf(root_.GetKeyValues(), "Status page URL"), std::nullopt);
  }

  HttpServer http;
  http.Start("127.0.0.1", 0, [](const std::string&, const std::string&, std::string*, int*) {
    return std::string();
  });
  ASSERT_TRUE(http.IsRunning());
  // Read while the server runs, and the server is stopped before the ASSERT that could leave the
  // test early. The URL metric and GetPort keep their values after Stop, so the checks below can
  // still use them.
  const std::optional<std::string> shown = ValueOf(root_.GetKeyValues(), "Status page URL");
  http.Stop();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(*shown, status_url());
  EXPECT_TRUE(EndsWith(*shown, ":" + std::to_string(http.GetPort()) + "/")) << *shown;
}

// A metric with several text rows is joined with spaces: here the latest value 3, then the earlier
// and higher 10. A metric that exists but was never set reads as empty, while "unknown" is kept
// for a name that is not in the snapshot.
TEST(HttpLandingPageMetricValueTest, JoinsTextRowsAndMarksMissingMetrics) {
  GaugeMetricWithStats gauge("/test/landing_page/gauge", "");
  gauge.Set(10);
  gauge.Set(3);
  StringMetric never_set("/test/landing_page/never_set", "");
  const MetricSnapshot metrics = MetricRegistry::Get()->GetMetrics();
  EXPECT_EQ(HttpLandingPage::GetMetricValue(metrics, "/test/landing_page/gauge"), "3 10");
  EXPECT_EQ(HttpLandingPage::GetMetricValue(metrics, "/test/landing_page/never_set"), "");
  EXPECT_EQ(HttpLandingPage::GetMetricValue(metrics, "/test/landing_page/absent"), "unknown");
}

}  // namespace http_landing_page_test
}  // namespace kelvane
