/*
 * Renders the registry as HTML, or resets it. GenerateStatusPage handles "/reset" first, then
 * takes a snapshot and evaluates each metric's filters once, using the resulting notes for the row
 * colour, the note list and the choice of highlighted rows. The same row text goes into both
 * tables, so they cannot disagree within one answer. GetCss supplies the classes those rows refer
 * to.
 */
#include "metrics/metrics_statuspage.h"

#include <algorithm>
#include <vector>

#include "base/html_escape.h"
#include "base/version.h"
#include "metrics/gauge_metric.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// GenerateStatusPage uses the text of LogLevelToString as the row's class, so the severity
// selectors have to match that text exactly. ":nth-child(1n)" matches every row and serves only to
// raise the selector's specificity.
constexpr char kDevelopmentCss[] =
    "tr.Info:nth-child(1n) {background: rgb(150,255,150);}"
    "tr.Warning:nth-child(1n) {background: rgb(255,255,150);}"
    "tr.Error:nth-child(1n) {background: rgb(255,150,150);}"
    "tr.Emergency:nth-child(1n) {background: rgb(255,0,0);}"
    "td ul.notelist {display: inline; font-size: smaller; list-style: none;}"
    "tr.zero {display: none;}";

constexpr char kReleaseCss[] =
    "td ul.notelist {display: none; fonst-size: smaller; list-style: none;}";

// The script reads the inline style, which is unset at first, so the first click takes the else
// branch and shows rows that the development style sheet hides.
constexpr char kToggleLink[] =
    "<a href=\"#\" onclick=\""
    "var zero_rows = document.getElementsByClassName('zero');"
    "for (i = 0; i != zero_rows.length; i++) {"
    "  if (zero_rows[i].style.display === 'table-row') {"
    "    zero_rows[i].style.display = 'none';"
    "  } else {"
    "    zero_rows[i].style.display = 'table-row';"
    "  }"
    "}\" >Toggle empty metrics</a>";

// The result is HTML and is appended to the row unescaped; units without a case show nothing.
const char* UnitSuffix(int32_t unit) {
  switch (unit) {
    case metrics::MetricDescription::SECONDS:
      return "&nbsp;(sec)";
    case metrics::MetricDescription::MILLISECONDS:
      return "&nbsp;(ms)";
    case metrics::MetricDescription::MICROSECONDS:
      return "&nbsp;(&mu;s)";
    default:
      return "";
  }
}

}  // namespace

MetricsStatusPage* MetricsStatusPage::GetInstance() {
  static auto* const page = new MetricsStatusPage(IsReleaseBuild());
  return page;
}

MetricsStatusPage::MetricsStatusPage(bool release_build)
    : StatusServerPage("/metrics", "Monitoring Metrics"), release_build_(release_build) {
  if (MetricsEnabled()) CoarseClockMetric().Set(Clock::Get()->IsCoarse() ? 1 : 0);
}

std::string MetricsStatusPage::GetCss() {
  return StatusServerPage::GetCss() + (release_build_ ? kReleaseCss : kDevelopmentCss);
}

std::string MetricsStatusPage::GenerateStatusPage(const std::string& sub_uri) {
  // Tested before MetricsEnabled(), so a reset is carried out even when metrics are disabled.
  if (sub_uri == "/reset") {
    MetricRegistry::Get()->ResetAll();
    return "Called reset on all registered metrics.";
  }
  if (!MetricsEnabled()) return "Metrics are disabled.";

  std::string highlighted = "<h2>Highlighted Metrics</h2><table class=\"mainTable\">";
  std::string main_table = "<table class=\"mainTable\">\n";
  bool highlighted_in_use = false;

  const MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  for (const auto& [name, metric] : snapshot) {
    const std::vector<MetricNote> notes = metric->EvaluateNoteFilters();
    std::string note_list;
    // kLogTrace doubles as "no severity": a metric whose notes are all at that level still lists
    // them but gets no severity class.
    int severity = kLogTrace;
    if (!notes.empty()) {
      note_list = "<ul class=\"notelist\">";
      for (const MetricNote& note : notes) {
        note_list += "<li>";
        note_list += LogLevelToString(note.severity);
        note_list += ": ";
        // Notes may name a qualifier, which can be outside text.
        AppendHtmlEscaped(note.text, &note_list);
        note_list += "</li>";
        // Lower numbers are more severe, so the minimum picks the worst note: levels 4 and 2
        // colour the row as 2.
        severity = std::min(severity, note.severity);
      }
      note_list += "</ul>";
    }
    // Names and help texts are plain text (names may be built from outside data); row values
    // come from the metric kinds as HTML with outside text already escaped.
    const std::string help = HtmlEscape(metric->help());
    const char* const unit = UnitSuffix(metric->unit());
    const std::string severity_class = severity == kLogTrace ? "" : LogLevelToString(severity);

    std::string rows;
    for (const MetricHtmlRow& row : metric->ToKeyValueHtml()) {
      // The "zero" class is given only without a severity class, so a zero metric with a more
      // severe note is not hidden along with the empty ones.
      const std::string row_class =
          severity == kLogTrace ? (row.is_zero ? "zero" : "") : severity_class;
      rows += "<tr class=\"mainTable";
      if (!row_class.empty()) {
        rows += ' ';
        rows += row_class;
      }
      rows += "\"><td title=\"";
      rows += help;
      rows += "\">";
      AppendHtmlEscaped(row.name, &rows);
      rows += unit;
      rows += note_list;
      rows += "</td><td>";
      rows += row.value;
      rows += "</td></tr>\n";
    }
    main_table += rows;
    if (!release_build_ && !notes.empty()) {
      highlighted += rows;
      highlighted_in_use = true;
    }
  }
  highlighted += "</table><h2>All Metrics</h2>";
  main_table += "</table>";

  std::string body = kToggleLink;
  if (highlighted_in_use) body += highlighted;
  body += main_table;
  return body;
}

}  // namespace kelvane
