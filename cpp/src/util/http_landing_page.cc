/*
 * Builds the client's landing page, as HTML (a menu beside a table of client facts) or as a JSON
 * list of pages, and defines the metrics that hold most of those facts. Other code sets the facts
 * through the accessor functions; the page finds them again by path in a snapshot of the metric
 * registry, so the paths in ClientFactMetrics and in GetKeyValues must agree. Values are escaped
 * when a row is made, and the HTML is then assembled from the rows without further escaping.
 */
#include "util/http_landing_page.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/html_escape.h"
#include "base/process_util.h"
#include "base/string_util.h"
#include "metrics/gauge_metric.h"
#include "metrics/metric.h"
#include "metrics/string_metric.h"
#include "util/status_server.h"

namespace kelvane {

namespace {

// Stands in for a missing metric. FormatMillisText finds no number in it and returns it unchanged,
// so a missing time also shows as "unknown".
constexpr char kUnknown[] = "unknown";

// The largest whole number of milliseconds whose nanoseconds fit in a signed 64-bit count.
constexpr double kMaxAbsMillis = 9223372036854.0;

// `text` read as a leading decimal number of milliseconds since the epoch, formatted;
// "unknown" when no finite number leads the text or its nanoseconds would not fit.
std::string FormatMillisText(const std::string& text) {
  const char* first = text.data();
  const char* const last = text.data() + text.size();
  while (first != last && std::isspace(static_cast<unsigned char>(*first))) ++first;
  // from_chars rejects a leading plus, so one is skipped. In "+-5" it is left in place, which
  // makes the parse fail instead of reading -5.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  double millis = 0;
  const auto [end, error] = std::from_chars(first, last, millis, std::chars_format::general);
  // from_chars also accepts "inf" and "nan", hence the second test; a number too large for a
  // double, such as 1e999, reports an error. Text after the number is ignored: "1500.9 ms" reads
  // as 1500.9.
  if (error != std::errc() || !std::isfinite(millis)) return kUnknown;
  millis = std::trunc(millis);
  // Must come before the cast, which is undefined for a double outside the int64_t range, and it
  // keeps the multiplication below from overflowing. 1500.9 is cut to 1500 and becomes 1500000000
  // ns.
  if (std::fabs(millis) > kMaxAbsMillis) return kUnknown;
  return FormatTimestamp(static_cast<int64_t>(millis) * 1000000);
}

// Function-static so that code running in other static initialisers finds them built; never
// destroyed, since threads may still set them at exit.
struct ClientFactMetrics {
  StringMetric mount_point{"/client/mount_point", "Client mountpoint"};
  StringMetric mounted_volume_uuid{"/client/mounted_volume_uuid", "Client mounted volume"};
  StringMetric version{"/client/version", "Version of the client"};
  StringMetric hostname{"/client/hostname", "Host on which the client is running on"};
  StringMetric kernel_version{"/client/kernel_version", "Kernel version"};
  GaugeMetric start_time_millis{"/metrics/global_starttime_millis",
                                "The global start time timestamp in milliseconds"};
};

// The first call builds all the metrics together, and the references handed out stay valid until
// the process ends.
ClientFactMetrics& ClientFacts() {
  static auto* const metrics = new ClientFactMetrics();
  return *metrics;
}

// Registers the facts at load, like every other metric.
[[maybe_unused]] const bool kHttpLandingPageAtLoad = (ClientFacts(), true);

}  // namespace

StringMetric& ClientMountPointMetric() { return ClientFacts().mount_point; }
StringMetric& ClientMountedVolumeUuidMetric() { return ClientFacts().mounted_volume_uuid; }
StringMetric& ClientVersionMetric() { return ClientFacts().version; }
StringMetric& ClientHostnameMetric() { return ClientFacts().hostname; }
StringMetric& ClientKernelVersionMetric() { return ClientFacts().kernel_version; }
GaugeMetric& GlobalStartTimeMillisMetric() { return ClientFacts().start_time_millis; }

// The status server is used again at every request, so it must outlive the page's last one.
HttpLandingPage::HttpLandingPage(StatusServer* status_server, const std::string& uri,
                                 const std::string& client_uuid, bool show_all)
    : StatusServerPage(uri, "Client Status"),
      status_server_(status_server),
      client_uuid_(client_uuid),
      show_all_(show_all) {}

// Only the exact sub-URI "/json" selects JSON; anything else, "/json/" included, gets the HTML
// page.
StatusPageContentType HttpLandingPage::GetContentType(const std::string& sub_uri) {
  return sub_uri == "/json" ? kJson : kHtml;
}

bool HttpLandingPage::IsHidden() { return true; }

std::string HttpLandingPage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  std::string body = "<table><tr><td valign='top'>";
  // The page of visible pages leads to the one listing all of them.
  body += status_server_->RenderLandingMenu(show_all_, kInternalLandingUri);
  body += "</td><td style=\"vertical-align:top;\"><table class=\"mainTable\">";
  // Labels and values go in as they are: GetKeyValues has escaped the values, and the volumes row
  // contains intended line breaks.
  for (const auto& [label, value] : GetKeyValues()) {
    body += "<tr class=\"mainTable\"><td>";
    body += label;
    body += "</td><td>";
    body += value;
    body += "</td></tr>";
  }
  body += "</table></td></tr></table>";
  return body;
}

std::string HttpLandingPage::GenerateJson(const std::string& /*sub_uri*/) {
  const nlohmann::json json = {
      {"status_page_paths", status_server_->ListPagesJson(show_all_, true)}};
  // Page paths may carry outside text; bytes that are not UTF-8 must not throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Joins the metric's values with single blanks and drops their names, so values "a" and "b" give
// "a b". An unregistered path gives "unknown", a metric without values an empty string; callers
// treat the two differently.
std::string HttpLandingPage::GetMetricValue(const MetricSnapshot& metrics,
                                            const std::string& path) {
  const auto it = metrics.find(path);
  if (it == metrics.end()) return kUnknown;
  std::string text;
  bool first = true;
  for (const auto& [name, value] : it->second->ToKeyValueText()) {
    if (!first) text += ' ';
    text += value;
    first = false;
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> HttpLandingPage::GetKeyValues() {
  // One snapshot serves all the rows, so the registry is asked only once per page.
  const MetricSnapshot metrics = MetricRegistry::Get()->GetMetrics();
  std::vector<std::pair<std::string, std::string>> rows;

  const std::string mount_point = GetMetricValue(metrics, "/client/mount_point");
  // Only an empty value drops the row; an unregistered metric still shows as "unknown".
  if (!mount_point.empty()) rows.emplace_back("Mount point", HtmlEscape(mount_point));

  if (!client_uuid_.empty()) rows.emplace_back("Client UUID", HtmlEscape(client_uuid_));

  // One volume per line; the line breaks are our markup, the identifiers outside text.
  std::string volumes;
  const std::string volume_text = GetMetricValue(metrics, "/client/mounted_volume_uuid");
  size_t start = 0;
  // For "a b" the first pass takes "a" and moves start to 2; the second finds no blank, takes the
  // rest and stops, giving "a<br />b". In that last pass the length computed from npos is larger
  // than what remains, and substr clips it. Empty text passes through once and leaves an empty
  // cell.
  for (;;) {
    const size_t blank = volume_text.find(' ', start);
    if (!volumes.empty()) volumes += "<br />";
    AppendHtmlEscaped(std::string_view(volume_text).substr(start, blank - start), &volumes);
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  rows.emplace_back("Open volumes", std::move(volumes));

  rows.emplace_back(
      "Kelvane: Global time",
      HtmlEscape(FormatMillisText(GetMetricValue(metrics, "/metrics/global_now_millis"))));
  rows.emplace_back("Kelvane: Release", HtmlEscape(GetMetricValue(metrics, "/client/version")));

  const std::string start_time = GetMetricValue(metrics, "/metrics/global_starttime_millis");
  // Compares the gauge's text, so only exactly "0" hides the row; a missing metric gives a row
  // reading "unknown".
  if (start_time != "0") {
    rows.emplace_back("Kelvane: Start time", HtmlEscape(FormatMillisText(start_time)));
  }

  rows.emplace_back("Hostname", HtmlEscape(GetMetricValue(metrics, "/client/hostname")));
  rows.emplace_back("PID", std::to_string(GetPid()));
  rows.emplace_back("Kernel version",
                    HtmlEscape(GetMetricValue(metrics, "/client/kernel_version")));

  // As with the mount point, the row is left out for an empty value but not for an unregistered
  // metric.
  const std::string status_url = GetMetricValue(metrics, "/client/status_url");
  if (!status_url.empty()) rows.emplace_back("Status page URL", HtmlEscape(status_url));
  return rows;
}

}  // namespace kelvane
