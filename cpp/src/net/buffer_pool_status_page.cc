/*
 * Renders the buffer pool's counters for the status server as an HTML table or as JSON. Both
 * generators get their rows through CurrentRows and pass them to a static renderer, which touches
 * no pool and so can be fed with hand-made rows. The sub-URI matters only to GetContentType; the
 * generators ignore it.
 */
#include "net/buffer_pool_status_page.h"

#include <nlohmann/json.hpp>

#include "base/html_escape.h"
#include "net/scoped_global_buffer_pool.h"

namespace kelvane {
namespace {

// An inactive pool yields no rows, so the JSON page is then {"pools":[]} while the HTML page shows
// a sentence instead.
std::vector<BufferPoolStatisticsRow> CurrentRows() {
  if (!ScopedGlobalBufferPool::IsActive()) return {};
  return ScopedGlobalBufferPool::GetBufferPool()->GetStatistics();
}

void AppendCell(const std::string& value, std::string* out) {
  *out += "<td>";
  AppendHtmlEscaped(value, out);
  *out += "</td>";
}

}  // namespace

BufferPoolStatusPage* BufferPoolStatusPage::GetInstance() {
  // C++ runs this initialiser once even when several threads make the first call together.
  static BufferPoolStatusPage* const page = new BufferPoolStatusPage();
  return page;
}

BufferPoolStatusPage::BufferPoolStatusPage() : StatusServerPage("/buffers", "Buffer Pools") {}

StatusPageContentType BufferPoolStatusPage::GetContentType(const std::string& sub_uri) {
  return sub_uri == "/json" ? kJson : kHtml;
}

std::string BufferPoolStatusPage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  // CurrentRows asks again; should the pool go away in between, the table has just its header row.
  if (!ScopedGlobalBufferPool::IsActive()) return "<p>No buffer pool is active.</p>";
  return RenderTable(CurrentRows());
}

std::string BufferPoolStatusPage::GenerateJson(const std::string& /*sub_uri*/) {
  return RenderJson(CurrentRows());
}

std::string BufferPoolStatusPage::RenderTable(const std::vector<BufferPoolStatisticsRow>& rows) {
  std::string out =
      "<table style=\"width: 30%;text-align: right; white-space:nowrap; "
      "font-family: monospace\">";
  out += "<tr><td>buffer size</td><td>free in pool</td><td>numRequests</td>";
  out += "<td>creates</td><td>deletes</td><td>in use</td></tr>";
  for (const BufferPoolStatisticsRow& row : rows) {
    out += "<tr>";
    AppendCell(row.size, &out);
    AppendCell(row.free_in_pool == -1 ? "unpooled" : std::to_string(row.free_in_pool), &out);
    AppendCell(std::to_string(row.num_requests), &out);
    AppendCell(std::to_string(row.creates), &out);
    AppendCell(std::to_string(row.deletes), &out);
    AppendCell(std::to_string(row.in_use), &out);
    out += "</tr>";
  }
  out += "</table>";
  return out;
}

std::string BufferPoolStatusPage::RenderJson(const std::vector<BufferPoolStatisticsRow>& rows) {
  nlohmann::json pools = nlohmann::json::array();
  for (const BufferPoolStatisticsRow& row : rows) {
    // nlohmann::json turns a list of pairs that start with a string into an object; dump() writes
    // its keys in alphabetical order, "creates" first, not in the order given here.
    pools.push_back({{"size", row.size},
                     {"free_in_pool", row.free_in_pool},
                     {"num_requests", row.num_requests},
                     {"creates", row.creates},
                     {"deletes", row.deletes},
                     {"in_use", row.in_use}});
  }
  return nlohmann::json{{"pools", pools}}.dump();
}

}  // namespace kelvane
