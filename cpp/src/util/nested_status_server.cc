/*
 * Forwards requests to an inner status registry and patches root-relative links in the HTML it
 * returns, so that following one comes back through this page. The content type the inner registry
 * reports decides whether the body is rewritten.
 */
#include "util/nested_status_server.h"

#include <utility>

#include "base/html_escape.h"
#include "base/string_util.h"
#include "util/status_server.h"

namespace kelvane {

NestedStatusServer::NestedStatusServer(StatusServer* inner, const std::string& uri,
                                       const std::string& title)
    : StatusServerPage(uri, title), status_server_(inner) {}

bool NestedStatusServer::HandlesDispatch() { return true; }

std::string NestedStatusServer::DispatchRequest(const std::string& sub_uri,
                                                std::string* content_type) {
  std::string body;
  if (content_type != nullptr) {
    body = status_server_->HandleRequest(sub_uri, content_type);
    if (*content_type != "text/html") return body;
  } else {
    // Gives the inner registry a string to fill; without a caller's string the type is dropped and
    // the body always rewritten.
    std::string ignored;
    body = status_server_->HandleRequest(sub_uri, &ignored);
  }
  // A plain replace-all: the URI is inserted literally, never read as a format.
  return ReplaceAll(std::move(body), "href=\"/", "href=\"" + HtmlEscape(GetUri()) + "/");
}

bool NestedStatusServer::IsHidden() { return true; }

}  // namespace kelvane
