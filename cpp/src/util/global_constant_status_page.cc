/*
 * Renders the registered global constants as one HTML table, built afresh from the registry for
 * each request.
 */
#include "util/global_constant_status_page.h"

#include "base/global_constant.h"
#include "base/html_escape.h"

namespace kelvane {

GlobalConstantStatusPage::GlobalConstantStatusPage()
    : StatusServerPage("/constants", "Constants") {}

GlobalConstantStatusPage::~GlobalConstantStatusPage() = default;

std::string GlobalConstantStatusPage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  std::string body = "<h2>Constants</h2><table class='mainTable'>\n";
  body +=
      "<tr class='mainTable' style='font-weight: bold'><td>Constant</td>"
      "<td>Default value</td><td>Current value</td></tr>\n";
  // Values come from options, the configuration file and the registry service.
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    body += "<tr class='mainTable' style='";
    // The style attribute is opened before this test and closed after it, so a constant at its
    // default gets an empty style and the markup stays well formed.
    if (!constant->IsDefault()) body += "font-weight: bold;";
    body += "'><td>";
    // All three cells are escaped, so a value such as "<a>" shows as text and cannot break the
    // table.
    AppendHtmlEscaped(constant->GetName(), &body);
    body += "</td><td>";
    AppendHtmlEscaped(constant->GetDefaultValueAsString(), &body);
    body += "</td><td>";
    AppendHtmlEscaped(constant->GetValueAsString(), &body);
    body += "</td></tr>\n";
  }
  body += "</table>";
  return body;
}

bool GlobalConstantStatusPage::IsHidden() { return true; }

}  // namespace kelvane
