/*
 * Checks the HTML status page of all registered metrics: style sheet, row markup, units, notes,
 * escaping, the reset path and the notice for disabled metrics. Tests register metrics under their
 * own prefix, generate the page and pick out their rows with RowsNamed, because the page also
 * lists the rest of the process's metrics. The page's constructor flag selects the release build
 * when true and the development build when false. Development pages repeat the rows that have
 * notes in a highlighted table above the main one.
 */
#include "metrics/metrics_statuspage.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "metrics/array_metric.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/qualified_metric.h"
#include "metrics/string_metric.h"
#include "testing/scoped_metrics_disabled.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/status_server.h"

namespace kelvane {
namespace metrics_statuspage_test {

// The page's rows (each from "<tr class=\"mainTable" to its "</tr>" before the line feed) whose
// name cell starts with `name_html` (the escaped row name) followed by the end of the name, a
// unit suffix or a note list.
std::vector<std::string> RowsNamed(const std::string& body, const std::string& name_html) {
  std::vector<std::string> rows;
  const std::string kStart = "<tr class=\"mainTable";
  for (size_t start = body.find(kStart); start != std::string::npos;
       start = body.find(kStart, start + 1)) {
    // A row ends at the tag followed by a line feed. Composite metrics have a nested table inside
    // their row, so the bare tag would be a weaker mark.
    const size_t end = body.find("</tr>\n", start);
    if (end == std::string::npos) break;
    // "</tr>" has 5 characters, so the copied row includes the tag but not the line feed.
    const std::string row = body.substr(start, end + 5 - start);
    for (const char* name_end : {"</td>", "&nbsp;", "<ul"}) {
      // The leading "> closes the title attribute, which ties the match to the start of the name
      // cell. The required ending keeps "/test/metrics_page/noted" from also matching the row of
      // "/test/metrics_page/noted_max".
      if (row.find("\">" + name_html + name_end) != std::string::npos) {
        rows.push_back(row);
        // One matching ending is enough; going on could add the same row twice.
        break;
      }
    }
  }
  return rows;
}

// The search resumes one character after each hit, so overlapping occurrences count too: "aa"
// occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(MetricsStatusPageTest, ServedUnderMetricsWithItsTitleStyleAndToggleLink) {
  StatusServer server;
  server.Register(MetricsStatusPage::GetInstance());
  std::string content_type;
  // The page instance is shared by the process while the server is local, so the page is
  // unregistered again as soon as the document is in hand.
  const std::string document = server.HandleRequest("/metrics", &content_type);
  server.Unregister(MetricsStatusPage::GetInstance());

  EXPECT_EQ(content_type, "text/html");
  // rfind() with position 0 can only match at the very start, which makes this a prefix check.
  EXPECT_EQ(document.rfind("<html><head><title>Monitoring Metrics &middot; Kelvane</title>", 0),
            0u);
  EXPECT_NE(document.find(MetricsStatusPage::GetInstance()->GetCss()), std::string::npos);
  // The link reads the inline style, which is empty at first. The first click thus sets
  // 'table-row' and shows the rows the development style sheet hides, and the next click sets
  // 'none'.
  EXPECT_NE(document.find("\n<a href=\"#\" onclick=\"var zero_rows = "
                          "document.getElementsByClassName('zero');for (i = 0; i != "
                          "zero_rows.length; i++) {  if (zero_rows[i].style.display === "
                          "'table-row') {    zero_rows[i].style.display = 'none';  } else {    "
                          "zero_rows[i].style.display = 'table-row';  }}\" >Toggle empty "
                          "metrics</a>"),
            std::string::npos);
}

// The page adds its rules to those of a plain StatusServerPage. Development builds colour rows by
// severity, show notes inline and hide zero rows; release builds have neither the colours nor the
// zero rule and do not display the notes.
TEST(MetricsStatusPageTest, StyleSheetDependsOnTheBuild) {
  MetricsStatusPage development(false);
  MetricsStatusPage release(true);
  const std::string base = StatusServerPage("/x", "x").GetCss();
  EXPECT_EQ(development.GetCss(),
            base +
                "tr.Info:nth-child(1n) {background: rgb(150,255,150);}tr.Warning:nth-child(1n) "
                "{background: rgb(255,255,150);}tr.Error:nth-child(1n) {background: "
                "rgb(255,150,150);}tr.Emergency:nth-child(1n) {background: rgb(255,0,0);}td "
                "ul.notelist {display: inline; font-size: smaller; list-style: none;}tr.zero "
                "{display: none;}");
  EXPECT_EQ(release.GetCss(),
            base + "td ul.notelist {display: none; fonst-size: smaller; list-style: none;}");
}

TEST(MetricsStatusPageTest, ConstructionRecordsWhetherTheClockIsCoarse) {
  // -1 is neither of the two values the constructor can record, so a constructor that left the
  // gauge alone would be caught.
  CoarseClockMetric().Set(-1);
  MetricsStatusPage page(false);
  EXPECT_EQ(CoarseClockMetric().Get(), Clock::Get()->IsCoarse() ? 1 : 0);
}

TEST(MetricsStatusPageTest, RowsCarryHelpValueAndZeroClassInNameOrder) {
  CounterMetric zero("/test/metrics_page/rows_a_zero", "Counts nothing");
  CounterMetric counted("/test/metrics_page/rows_b_counted", "Counts once");
  counted.Increment();
  // Array and map rows are never marked zero, even when every cell is.
  CounterArrayMetric<2> cells("/test/metrics_page/rows_c_array", "Cells",
                              std::array<const char*, 2>{"one", "two"});

  const std::string body = MetricsStatusPage(false).GenerateStatusPage("");
  EXPECT_EQ(RowsNamed(body, zero.name()),
            std::vector<std::string>{"<tr class=\"mainTable zero\"><td title=\"Counts nothing\">"
                                     "/test/metrics_page/rows_a_zero</td><td>0</td></tr>"});
  EXPECT_EQ(RowsNamed(body, counted.name()),
            std::vector<std::string>{"<tr class=\"mainTable\"><td title=\"Counts once\">"
                                     "/test/metrics_page/rows_b_counted</td><td>1</td></tr>"});
  // Both cells are 0 and the inner table comes out empty, yet the row itself has no zero class.
  EXPECT_EQ(RowsNamed(body, cells.name()),
            std::vector<std::string>{"<tr class=\"mainTable\"><td title=\"Cells\">"
                                     "/test/metrics_page/rows_c_array</td><td><table></table>"
                                     "</td></tr>"});
  EXPECT_LT(body.find(zero.name()), body.find(counted.name()));
  EXPECT_LT(body.find(counted.name()), body.find(cells.name()));
}

// Seconds, milliseconds and microseconds get a suffix after the name; bytes and nanoseconds show
// none, just like a metric without a unit.
TEST(MetricsStatusPageTest, UnitsFollowTheName) {
  struct Case {
    MetricUnit unit;
    const char* name;
    const char* suffix;
  };
  const Case cases[] = {
      {metrics::MetricDescription::NO_UNIT, "/test/metrics_page/unit_none", ""},
      {metrics::MetricDescription::BYTES, "/test/metrics_page/unit_bytes", ""},
      {metrics::MetricDescription::SECONDS, "/test/metrics_page/unit_sec", "&nbsp;(sec)"},
      {metrics::MetricDescription::MILLISECONDS, "/test/metrics_page/unit_ms", "&nbsp;(ms)"},
      {metrics::MetricDescription::MICROSECONDS, "/test/metrics_page/unit_us", "&nbsp;(&mu;s)"},
      {metrics::MetricDescription::NANOSECONDS, "/test/metrics_page/unit_ns", ""},
  };
  for (const Case& c : cases) {
    GaugeMetric gauge(c.name, "h", c.unit);
    // A value other than 0 keeps the zero class out of the expected row.
    gauge.Set(7);
    const std::vector<std::string> rows =
        RowsNamed(MetricsStatusPage(false).GenerateStatusPage("/"), c.name);
    EXPECT_EQ(rows,
              std::vector<std::string>{"<tr class=\"mainTable\"><td title=\"h\">" +
                                       std::string(c.name) + c.suffix + "</td><td>7</td></tr>"})
        << c.name;
  }
}

// The value 5 exceeds the limits 1 and 4 but not 100, so two of the three filters give a note. The
// notes are listed in filter order, while the row takes its class from the more severe one, Error.
// The gauge's maximum is also 5, so its "_max" row carries the same notes.
TEST(MetricsStatusPageTest, NotesColourRowsAndAreHighlightedInDevelopmentBuilds) {
  GaugeMetricWithStats noted(
      "/test/metrics_page/noted", "Noted",
      {new MetricUpperLimit(kLogWarning, 1), new MetricUpperLimit(kLogError, 4),
       new MetricUpperLimit(kLogInfo, 100)});
  noted.Set(5);
  const std::string notes =
      "<ul class=\"notelist\"><li>Warning: Value above limit of 1 current value: 5</li>"
      "<li>Error: Value above limit of 4 current value: 5</li></ul>";
  const std::vector<std::string> expected_rows = {
      "<tr class=\"mainTable Error\"><td title=\"Noted\">/test/metrics_page/noted" + notes +
          "</td><td>5</td></tr>",
      "<tr class=\"mainTable Error\"><td title=\"Noted\">/test/metrics_page/noted_max" + notes +
          "</td><td>5</td></tr>"};

  const std::string development = MetricsStatusPage(false).GenerateStatusPage("");
  // Once in the highlighted table, once in the main table.
  EXPECT_EQ(RowsNamed(development, noted.name()),
            (std::vector<std::string>{expected_rows[0], expected_rows[0]}));
  EXPECT_EQ(RowsNamed(development, noted.name() + "_max"),
            (std::vector<std::string>{expected_rows[1], expected_rows[1]}));
  const size_t highlighted = development.find("<h2>Highlighted Metrics</h2><table class=");
  const size_t all = development.find("</table><h2>All Metrics</h2><table class=");
  ASSERT_NE(highlighted, std::string::npos);
  ASSERT_NE(all, std::string::npos);
  // Together these three checks place the first copy between the two headings and the last copy
  // after the second heading.
  EXPECT_LT(highlighted, development.find(expected_rows[0]));
  EXPECT_LT(development.find(expected_rows[0]), all);
  EXPECT_GT(development.rfind(expected_rows[0]), all);

  const std::string release = MetricsStatusPage(true).GenerateStatusPage("");
  EXPECT_EQ(RowsNamed(release, noted.name()), std::vector<std::string>{expected_rows[0]});
  EXPECT_EQ(release.find("Highlighted Metrics"), std::string::npos);
  EXPECT_EQ(release.find("All Metrics"), std::string::npos);
}

// The gauge is 0, below the limit of 1, so there is a note. At Trace severity it does not replace
// the zero class with a colour, but it does put the row into the highlighted table as well, hence
// two equal rows.
TEST(MetricsStatusPageTest, TraceNotesKeepTheZeroClassButAreListedAndHighlighted) {
  GaugeMetric traced("/test/metrics_page/traced", "Traced", {new MetricLowerLimit(kLogTrace, 1)});
  const std::string body = MetricsStatusPage(false).GenerateStatusPage("");
  const std::string row =
      "<tr class=\"mainTable zero\"><td title=\"Traced\">/test/metrics_page/traced<ul "
      "class=\"notelist\"><li>Trace: Value below limit of 1 current value: 0</li></ul></td>"
      "<td>0</td></tr>";
  EXPECT_EQ(RowsNamed(body, traced.name()), (std::vector<std::string>{row, row}));
  EXPECT_NE(body.find("<h2>Highlighted Metrics</h2>"), std::string::npos);
}

// Markup is placed in each spot that can carry outside text: the metric name, the help text, a
// string value and a qualifier. The numbers 1 to 4 tell which spot failed.
TEST(MetricsStatusPageTest, OutsideTextIsEscapedExactlyOnce) {
  GaugeMetric named("/test/metrics_page/<script>alert(1)</script>", "Name");
  named.Set(1);
  CounterMetric helped("/test/metrics_page/help", "<script>alert(\"2\")</script>");
  StringMetric text("/test/metrics_page/text", "Text");
  text.Set("<script>alert(3)</script>");
  DynamicQualifiedCounterMetric qualified("/test/metrics_page/qualified", "Qualified");
  qualified.IncrementBy("user=<script>alert(4)</script>", 2);

  const std::string body = MetricsStatusPage(false).GenerateStatusPage("");
  EXPECT_EQ(body.find("<script"), std::string::npos);
  // "&amp;lt;" is what '<' turns into when it is escaped twice.
  EXPECT_EQ(body.find("&amp;lt;"), std::string::npos);
  EXPECT_EQ(Count(body, "/test/metrics_page/&lt;script&gt;alert(1)&lt;/script&gt;</td>"), 1u);
  // The help text sits inside a quoted attribute, so its double quotes have to be escaped as well.
  EXPECT_EQ(Count(body,
                  "<td title=\"&lt;script&gt;alert(&quot;2&quot;)&lt;/script&gt;\">"
                  "/test/metrics_page/help</td>"),
            1u);
  EXPECT_EQ(Count(body, "<pre>&lt;script&gt;alert(3)&lt;/script&gt;</pre>"), 1u);
  EXPECT_EQ(Count(body, "<td>user=&lt;script&gt;alert(4)&lt;/script&gt;</td><td>2</td>"), 1u);
}

// Requesting the page has a side effect on exactly "/reset": it resets the metrics of the whole
// process, not just this test's counter. The counter goes on working from 0 afterwards.
TEST(MetricsStatusPageTest, ResetPathResetsEveryMetricAndShowsNoTable) {
  CounterMetric counter("/test/metrics_page/reset", "");
  counter.IncrementBy(3);
  MetricsStatusPage page(false);
  EXPECT_EQ(page.GenerateStatusPage("/reset"), "Called reset on all registered metrics.");
  EXPECT_EQ(counter.Get(), 0);
  counter.Increment();
  EXPECT_EQ(counter.Get(), 1);
  // Any other sub-path shows the tables.
  EXPECT_NE(page.GenerateStatusPage("/reset/more").find("<table class=\"mainTable\">"),
            std::string::npos);
}

TEST(MetricsStatusPageTest, DisabledMetricsShowOnlyTheNotice) {
  CounterMetric counter("/test/metrics_page/disabled", "");
  counter.IncrementBy(2);
  MetricsStatusPage page(false);
  // Created after the counter has reached 2, since this value is what the last check expects to
  // survive the reset.
  ScopedMetricsDisabled disabled;
  EXPECT_EQ(page.GenerateStatusPage(""), "Metrics are disabled.");
  EXPECT_EQ(page.GenerateStatusPage("/anything"), "Metrics are disabled.");
  // The reset path still runs; a disabled counter keeps its value.
  EXPECT_EQ(page.GenerateStatusPage("/reset"), "Called reset on all registered metrics.");
  EXPECT_EQ(counter.Get(), 2);
}

}  // namespace metrics_statuspage_test
}  // namespace kelvane
