/*
 * Renders the "/connections" page, as HTML or as JSON, from the monitors that are registered at
 * the moment. One page object serves the process, and its mutex guards the monitor set. Both
 * renderers hold that mutex from start to end, so a monitor that has returned from Unregister is
 * no longer touched by the page. The HTML path first makes the monitors fetch new TCP statistics,
 * whereas the JSON path reports what they already hold.
 */
#include "net/endpoint_monitor_status_page.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/html_escape.h"
#include "net/endpoint_monitor.h"
#include "util/logging.h"

namespace kelvane::rpc {
namespace {

// A null width, colspan or title leaves that attribute out of the tag. The texts go into the page
// unescaped, which lets a title carry an entity such as &#013; for a line break.
struct HeaderCell {
  const char* text;
  const char* width;
  const char* colspan;
  const char* title;
};

// 24 cells, of which RTT spans two columns, so the table is 25 columns wide. Adding or removing a
// cell also changes the colspan in GenerateStatusPage.
constexpr HeaderCell kHeaderCells[] = {
    {"IP", nullptr, nullptr, nullptr},
    {"Port", nullptr, nullptr, nullptr},
    {"Alive", nullptr, nullptr, nullptr},
    {"Service Start Time", nullptr, nullptr, nullptr},
    {"# Requests in flight", nullptr, nullptr, nullptr},
    {"# Conns", nullptr, nullptr, nullptr},
    {"Local Address", nullptr, nullptr, nullptr},
    {"Target", nullptr, nullptr, nullptr},
    {"Retrans", nullptr, nullptr, "Number of TCP RTO timeouts"},
    {"Retrans Out", nullptr, nullptr, "Number of TCP outgoing retransmits"},
    {"Total Retrans", nullptr, nullptr, "Number of total TCP retransmits"},
    {"Reorders", nullptr, nullptr, "Number of TCP reorderings"},
    {"RTO", nullptr, nullptr, "TCP Retransmission Timeout"},
    {"RTT", "120px", "2", "TCP Round Trip Time"},
    {"Delivery Rate", "90px", nullptr,
     "TCP delivery rate for the last tranmission. '(NL)' means the rate was limited by the "
     "network or connection, not the application. (Linux >= 4.9.0)"},
    {"Sendtime", nullptr, nullptr, "TCP time spent to send (Linux >= 4.10.0)"},
    {"Received", "90px", nullptr, "Successfully received bytes (Linux >= 4.2.0)"},
    {"Transmitted", "90px", nullptr, "Bytes that were acked (Linux >= 4.2.0)"},
    {"Receive window limit", nullptr, nullptr, "TCP receive window time limit (Linux >= 4.10.0)"},
    {"Send buffer limit", nullptr, nullptr, "TCP send buffer time limit (Linux >= 4.10.0)"},
    {"Mode", nullptr, nullptr,
     "Connection Security Mode:&#013;Plaintext: Plain TCP Socket; &#013;Authenticate: TLS to "
     "authenticate, then drop to plaintext (2.x); &#013;Negotiate: TLS Cipher Suite decides "
     "encryption/plaintext"},
    {"Enc?", nullptr, nullptr, "Connection Encrypted?"},
    {"Cipher", nullptr, nullptr, "TLS Negotiated Cipher"},
    {"Peer Cert", nullptr, nullptr, "TLS Peer Certificate"},
};

// Writes the value raw, so it suits only literals without a double quote, which would end the
// attribute early.
void AppendAttribute(const char* name, const char* value, std::string* out) {
  if (value == nullptr) return;
  *out += ' ';
  *out += name;
  *out += "=\"";
  *out += value;
  *out += '"';
}

std::string HeaderRow() {
  std::string out = "<tr>";
  for (const HeaderCell& cell : kHeaderCells) {
    out += "<th";
    AppendAttribute("width", cell.width, &out);
    AppendAttribute("colspan", cell.colspan, &out);
    AppendAttribute("title", cell.title, &out);
    out += ">";
    out += cell.text;
    out += "</th>";
  }
  out += "</tr>";
  return out;
}

}  // namespace

EndpointMonitorStatusPage* GetEndpointMonitorStatusPage() {
  // Never destroyed: monitors may leave while the process exits.
  static EndpointMonitorStatusPage* const page = new EndpointMonitorStatusPage();
  return page;
}

EndpointMonitorStatusPage::EndpointMonitorStatusPage()
    : StatusServerPage("/connections", "Connections") {}

void EndpointMonitorStatusPage::Register(EndpointMonitor* monitor) {
  MutexLock lock(&mutex_);
  monitors_.insert(monitor);
}

// Blocks while a page is being rendered, including its wait for statistics. Since the page mutex
// comes first in the lock order, call this without a stripe or endpoint mutex held.
void EndpointMonitorStatusPage::Unregister(EndpointMonitor* monitor) {
  MutexLock lock(&mutex_);
  monitors_.erase(monitor);
}

std::string EndpointMonitorStatusPage::GetCss() {
  return StatusServerPage::GetCss() +
         "tr.mainTable td {  text-align:right;  font-size: smaller;}"
         "table.mainTable th {  font-size: smaller;}";
}

StatusPageContentType EndpointMonitorStatusPage::GetContentType(const std::string& sub_uri) {
  return sub_uri == "/json" ? kJson : kHtml;
}

std::string EndpointMonitorStatusPage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  MutexLock lock(&mutex_);
  // Each call waits until its dump was delivered, so the rows built below show current numbers.
  // The monitors run one after another and their waits add up.
  for (EndpointMonitor* monitor : monitors_) monitor->RefreshTcpStatistics();
  EndpointHtmlRows rows;
  // Monitors that watch the same host and port append to the same entry, which puts their rows
  // next to each other.
  for (EndpointMonitor* monitor : monitors_) monitor->GenerateHtml(&rows);
  const std::string header = HeaderRow();
  std::string out = "<table class=\"mainTable\">";
  for (const auto& [host, ports] : rows) {
    out += header;
    out += "<tr><th>";
    // The map key is the raw host text and needs escaping here; the rows were escaped when they
    // were built and are appended as they are.
    AppendHtmlEscaped(host, &out);
    // The host cell takes one column and this filler the other 24, together the 25 of the header
    // row.
    out += "</th><th colspan=\"24\" style=\"background: white\"></th></tr>";
    for (const auto& [port, port_rows] : ports) {
      for (const std::string& row : port_rows) out += row;
    }
  }
  out += "</table>";
  return out;
}

std::string EndpointMonitorStatusPage::GenerateJson(const std::string& /*sub_uri*/) {
  MutexLock lock(&mutex_);
  try {
    nlohmann::json result;
    for (EndpointMonitor* monitor : monitors_) {
      nlohmann::json value;
      monitor->GenerateJson(&value);
      // The first push_back turns the null value into an array with one element per monitor;
      // without monitors the output is the text null.
      result.push_back(std::move(value));
    }
    // Texts that are not UTF-8 (from a peer's certificate, say) must not cost the page.
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    KLOG_ERROR << "Failed to generate json connections status page: " << e.what();
    return "";
  }
}

}  // namespace kelvane::rpc
