// Loads the status pages into a real headless browser through the HTTP server and checks the
// document the browser built: the expected tables and links are there, and outside text that
// looks like markup stays text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/exec_and_get_output.h"
#include "metrics/gauge_metric.h"
#include "metrics/metrics_statuspage.h"
#include "metrics/qualified_metric.h"
#include "metrics/string_metric.h"
#include "testing/scoped_temp_dir.h"
#include "util/http_landing_page.h"
#include "util/http_server.h"
#include "util/log_buffer.h"
#include "util/status_server.h"

namespace kelvane {
namespace status_pages_browser_test {

constexpr char kChromium[] = "/usr/bin/chromium";

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class StatusPagesBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp before anything is registered or started. GoogleTest still calls
    // TearDown, which then meets a server that was not started and an empty registry.
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    log_.OnLogLine("E <script>console.log('log')</script> & more");
    // The metric belongs to the process and not to the fixture, which is why TearDown sets it back
    // to empty for later tests.
    ClientHostnameMetric().Set("<script>console.log('host')</script>");
    registry_.RegisterAll({&root_, &internal_, MetricsStatusPage::GetInstance(), &log_});
    // Port 0 lets the system choose a free port, so parallel test runs do not compete for one.
    // LoadInBrowser asks the server for the chosen number.
    http_.Start("127.0.0.1", 0, [this](const std::string& method, const std::string& path,
                                       std::string* content_type, int* status) {
      return registry_.HandleHttpRequest(method, path, content_type, status);
    });
    ASSERT_TRUE(http_.IsRunning());
  }

  void TearDown() override {
    // The server stops first, so browser requests do not arrive while pages are leaving the
    // registry.
    http_.Stop();
    registry_.UnregisterAll({&root_, &internal_, MetricsStatusPage::GetInstance(), &log_});
    ClientHostnameMetric().Set("");
  }

  // The document the browser built from `path`, serialised; fails the test when the browser
  // does not finish in time.
  std::string LoadInBrowser(const std::string& path) {
    // Each load gets a new profile directory, so no cache or browser state passes between tests.
    // It is removed at the end of the function, after the browser has exited.
    const testing::ScopedTempDir profile;
    const std::string url = "http://127.0.0.1:" + std::to_string(http_.GetPort()) + path;
    const ExecOutput output =
        ExecAndGetOutput({kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                          "--no-first-run", "--user-data-dir=" + profile.path(), "--dump-dom", url},
                         std::chrono::seconds(100));
    // This is EXPECT and not ASSERT because the function returns a value, which GoogleTest's fatal
    // assertions do not allow.
    EXPECT_EQ(output.status, 0) << output.stderr_text;
    return output.stdout_text;
  }

  // Members are built in this order and destroyed in reverse: the registry exists before the
  // landing pages that take its address, and the HTTP server goes away first.
  StatusServer registry_;
  HttpLandingPage root_{&registry_, "/", "<script>console.log('uuid')</script>", false};
  HttpLandingPage internal_{&registry_, "/internal", "", true};
  // The capacity of 100 is the number that the log page's introductory sentence shows.
  util::LogBuffer log_{100, [](const util::JournalQuery&) { return std::string(); }};
  HttpServer http_;
};

TEST_F(StatusPagesBrowserTest, LandingPageShowsMenuAndFactsWithOutsideTextAsText) {
  const std::string dom = LoadInBrowser("/");
  // The browser writes its document out anew, so the text differs from what the server sent: an
  // entity such as &middot; comes back as the character, and attribute values come back in double
  // quotes.
  EXPECT_NE(dom.find("<title>Client Status · Kelvane</title>"), std::string::npos) << dom;
  // The menu links the visible pages and the page of all pages, in path order.
  EXPECT_NE(dom.find("<a class=\"inverted\" href=\"/log\">"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<a class=\"inverted\" href=\"/metrics\">Monitoring&nbsp;Metrics</a>"),
            std::string::npos)
      << dom;
  // Comparing the first position of each link checks the order /internal, /log, /metrics.
  EXPECT_LT(dom.find("href=\"/log\""), dom.find("href=\"/metrics\""));
  EXPECT_LT(dom.find("href=\"/internal\""), dom.find("href=\"/log\""));
  for (const char* row : {"<td>Open volumes</td>", "<td>Hostname</td>", "<td>PID</td>",
                          "<td>Kernel version</td>", "<td>Client UUID</td>"}) {
    EXPECT_EQ(Count(dom, row), 1u) << row;
  }
  // The server runs inside the test process, so the page must show this process's own pid.
  EXPECT_NE(dom.find("<td>PID</td><td>" + std::to_string(getpid()) + "</td>"), std::string::npos);
  EXPECT_NE(dom.find(":" + std::to_string(http_.GetPort()) + "/</td>"), std::string::npos)
      << "the status page URL row";
  // A script element may appear nowhere in the document, which covers the host name and the client
  // UUID at once.
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_NE(dom.find("&lt;script&gt;console.log('host')&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(dom.find("&lt;script&gt;console.log('uuid')&lt;/script&gt;"), std::string::npos);
}

TEST_F(StatusPagesBrowserTest, MetricsPageShowsMarkupInNamesHelpAndValuesAsText) {
  // Markup is placed in the name, the help text, a string value and a qualifier, because each one
  // reaches the page at a different spot. The metrics are locals and must outlive the page load.
  GaugeMetric named("/test/browser/<script>console.log('name')</script>",
                    "<script>console.log('help')</script>");
  named.Set(5);
  StringMetric text("/test/browser/text", "Text");
  text.Set("<script>console.log('value')</script>");
  DynamicQualifiedCounterMetric qualified("/test/browser/qualified", "Qualified");
  qualified.IncrementBy("user=<script>console.log('qualifier')</script>", 1);

  const std::string dom = LoadInBrowser("/metrics");
  EXPECT_NE(dom.find("<title>Monitoring Metrics · Kelvane</title>"), std::string::npos);
  EXPECT_NE(dom.find(">Toggle empty metrics</a>"), std::string::npos);
  EXPECT_NE(dom.find("<table class=\"mainTable\">"), std::string::npos);
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  for (const char* shown :
       {">/test/browser/&lt;script&gt;console.log('name')&lt;/script&gt;</td><td>5</td>",
        "<pre>&lt;script&gt;console.log('value')&lt;/script&gt;</pre>",
        "<td>user=&lt;script&gt;console.log('qualifier')&lt;/script&gt;</td><td>1</td>"}) {
    // Exactly one match means the text is present in escaped form and is not repeated in another
    // row.
    EXPECT_EQ(Count(dom, shown), 1u) << shown;
  }
  // The help text stays one attribute value.
  EXPECT_NE(
      dom.find("<td title=\"&lt;script&gt;console.log('help')&lt;/script&gt;\">/test/browser/"),
      std::string::npos);
}

TEST_F(StatusPagesBrowserTest, LogPageShowsLinesAsText) {
  const std::string dom = LoadInBrowser("/log");
  EXPECT_NE(dom.find("Showing the last 100 entries from the client log."), std::string::npos)
      << dom;
  // The ampersand must appear as a single &amp;. Escaping the line twice would show &amp;amp;
  // here.
  EXPECT_NE(dom.find("E &lt;script&gt;console.log('log')&lt;/script&gt; &amp; more"),
            std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
}

}  // namespace status_pages_browser_test
}  // namespace kelvane
