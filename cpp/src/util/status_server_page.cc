/*
 * Holds the default answers of a status page: visible, part of dumps, HTML with an empty body, and
 * no state change on any path. StatusServer asks HandlesDispatch first; with false, GetContentType
 * decides which Generate method runs, and HTML output passes through RenderPage. RenderPage sets
 * the body between RenderHeader, which leaves the body element open, and GetFooter, which closes
 * it.
 */
#include "util/status_server_page.h"

#include "base/html_escape.h"

namespace kelvane {

namespace {

// Adjacent literals join with nothing between them, so a space at a cut must stay inside the
// quotes. RenderLandingMenu in StatusServer uses the landing_menu_item and inverted classes.
constexpr char kSharedCss[] =
    "body { font-family: Helvetica, Arial, sans-serif; } h1 { font-family: Calibri, Arial, "
    "sans-serif; font-size:36px; color: #194b7d; } table.mainTable { border: 0px; font-size: "
    "14px; border-bottom: 1px solid #DDDDDD} tr.mainTable { vertical-align: top } "
    "tr.mainTable:nth-child(odd) { background-color: #DDDDDD } tr.mainTable:nth-child(even) { "
    "background-color: white } .mainTable td { text-align: left; padding: 5px;} table { "
    "border: 0px; font-size: 14px;} pre { font-family: Courir, monospace }.landing_menu_item "
    "{ background-color:#194b7d;padding: 10px;}.landing_menu_item {background-color:#194b7d;"
    "padding: 10px;}.inverted:link { font-size: 16px;font-weight: bold;background-color:"
    "#194b7d;color:#ebebeb;text-decoration:none}.inverted:visited {font-size: 16px;"
    "font-weight: bold;background-color:#194b7d;color:#ebebeb;text-decoration:none}"
    ".inverted:active {font-size: 16px;font-weight: bold;background-color:#194b7d;color:"
    "#ebebeb;text-decoration:none}.inverted:hover {font-size: 16px;font-weight: bold;"
    "background-color:#194b7d;color:#ebebeb;text-decoration:none}.rpc_title {font-weight: "
    "bold;font-size: small;}.rpc_content {padding-left: 2em;margin-bottom: 2em;font-size: "
    "smaller;}.rpc_content table tr td {vertical-align: top;}.rpc_protobuf {transition: 0.5s;"
    "white-space: nowrap;display: inline-block;}";

}  // namespace

// The URI must be a single path component with its leading slash: HandleRequest looks up only "/a"
// for "/a/b", so a page registered as "/a/b" is never found.
StatusServerPage::StatusServerPage(const std::string& uri, const std::string& title)
    : uri_(uri), title_(title) {}

StatusServerPage::~StatusServerPage() = default;

bool StatusServerPage::HandlesDispatch() { return false; }

std::string StatusServerPage::DispatchRequest(const std::string& /*sub_uri*/,
                                              std::string* content_type) {
  *content_type = "text/plain";
  return "DispatchRequest used but not implemented";
}

std::string StatusServerPage::RenderHeader() {
  // Titles may carry outside text (adapter ids), so both insertions are escaped.
  const std::string title = HtmlEscape(GetTitle());
  std::string header = "<html><head><title>";
  header += title;
  header += " &middot; Kelvane</title><style>";
  header += GetCss();
  header += "</style></head><body><h1>Kelvane &middot; Client &middot; ";
  header += title;
  header += "</h1>\n";
  return header;
}

std::string StatusServerPage::GetFooter() { return "</body></html>"; }

std::string StatusServerPage::GetTitle() { return title_; }

// Register and Unregister both use this as the map key, so it must not change while the page is
// registered.
std::string StatusServerPage::GetUri() { return uri_; }

std::string StatusServerPage::GetCss() { return kSharedCss; }

StatusPageContentType StatusServerPage::GetContentType(const std::string& /*sub_uri*/) {
  return kHtml;
}

std::string StatusServerPage::GenerateStatusPage(const std::string& /*sub_uri*/) { return ""; }

std::string StatusServerPage::GenerateText(const std::string& /*sub_uri*/) { return ""; }

std::string StatusServerPage::GenerateJson(const std::string& /*sub_uri*/) { return ""; }

std::string StatusServerPage::GenerateBinary(const std::string& /*sub_uri*/) { return ""; }

bool StatusServerPage::IsHidden() { return false; }

bool StatusServerPage::IncludeInDump() { return true; }

// With false, HandleHttpRequest answers a POST with 405 and passes a GET on to be rendered.
bool StatusServerPage::ChangesState(const std::string&) { return false; }

// The body goes in unescaped, so the caller must first escape outside text in it.
std::string StatusServerPage::RenderPage(const std::string& body) {
  return RenderHeader() + body + GetFooter();
}

}  // namespace kelvane
