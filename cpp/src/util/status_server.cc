/*
 * Maps the first component of a request path to a registered page and renders that page with the
 * registry mutex released. Each lookup raises the page's count in in_use_ under the same lock that
 * found it, and a PageUse lowers it through EndUse once the answer is built. Unregister first
 * removes the map entry, so no new use can start from it, then waits until the count falls to the
 * uses its own thread holds, which a thread-local list records.
 */
#include "util/status_server.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/html_escape.h"
#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The page uses the calling thread holds, so that Unregister from inside a render of the
// same page does not wait for itself.
thread_local std::vector<std::pair<const StatusServer*, const StatusServerPage*>>
    thread_page_uses;

}  // namespace

// Marks one page as used by the calling thread until destroyed; the count was raised by
// the registry under its mutex.
class StatusServer::PageUse {
 public:
  PageUse(StatusServer* server, StatusServerPage* page) : server_(server), page_(page) {
    thread_page_uses.emplace_back(server, page);
  }
  // The thread's list names server and page, not this object, so a move leaves it alone. Clearing
  // the source's page_ keeps its destructor from ending the use a second time.
  PageUse(PageUse&& other) noexcept
      : server_(other.server_), page_(std::exchange(other.page_, nullptr)) {}
  PageUse& operator=(PageUse&&) = delete;
  ~PageUse() {
    if (page_ != nullptr) server_->EndUse(page_);
  }

  StatusServerPage* page() const { return page_; }

 private:
  StatusServer* server_;
  StatusServerPage* page_;
};

const char* StatusPageMimeType(StatusPageContentType type) {
  switch (type) {
    case kHtml:
      return "text/html";
    case kText:
      return "text/plain";
    case kJson:
      return "application/json";
    case kBinary:
      return "application/octet-stream";
  }
  KLOG_FATAL << "Unknown status page content type " << static_cast<int>(type);
  return "";
}

StatusServer::StatusServer() = default;

StatusServer::~StatusServer() = default;

void StatusServer::Register(StatusServerPage* page) { RegisterPage(page, true); }

void StatusServer::RegisterIfNotAlreadyRegistered(StatusServerPage* page) {
  RegisterPage(page, false);
}

void StatusServer::RegisterPage(StatusServerPage* page, bool fail_if_taken) {
  KCHECK(page != nullptr);
  const std::string uri = page->GetUri();
  // An empty URI fails here too, since uri[0] of an empty string is the null character.
  KCHECK(uri[0] == '/') << "URI needs to start with /: " << uri;
  MutexLock lock(&mutex_);
  const auto item = pages_.emplace(uri, page);
  if (fail_if_taken) {
    KCHECK(item.second || item.first->second == page)
        << "StatusServerPage URI already registered:" << uri;
  }
}

void StatusServer::Unregister(StatusServerPage* page) {
  KCHECK(page != nullptr);
  const std::string uri = page->GetUri();
  bool found = false;
  {
    MutexLock lock(&mutex_);
    found = pages_.erase(uri) > 0;
  }
  if (!found) KLOG_ERROR << "StatusServerPage URI is not registered: " << uri;

  // Requests that found the page before it left the map may still render it. Always wait,
  // even without an entry: the entry may have been removed through another page object.
  const int32_t own_uses = UsesOfThisThread(page);
  MutexLock lock(&mutex_);
  // EndUse signals for other pages too, so the count is read afresh after each wakeup. Called from
  // a render that holds one use while two other requests run, this sees 3 and leaves the loop at
  // 1; waiting for 0 would never end.
  for (;;) {
    const auto it = in_use_.find(page);
    if (it == in_use_.end() || it->second <= own_uses) break;
    uses_ended_.Wait(&lock);
  }
}

void StatusServer::RegisterAll(const std::vector<StatusServerPage*>& pages) {
  for (StatusServerPage* page : pages) {
    if (page != nullptr) Register(page);
  }
}

void StatusServer::UnregisterAll(const std::vector<StatusServerPage*>& pages) {
  for (StatusServerPage* page : pages) {
    if (page != nullptr) Unregister(page);
  }
}

std::string StatusServer::HandleRequest(const std::string& uri, std::string* content_type) {
  KCHECK(content_type != nullptr);
  // The page path is the first path component; the rest, from its "/", goes to the page.
  std::string page_path;
  std::string sub_uri;
  if (!uri.empty()) {
    // Starting at 1 skips the leading slash: "/a/b/c" splits into "/a" and "/b/c", "/a/" into "/a"
    // and "/", while "/a" has no second slash and leaves sub_uri empty.
    const size_t slash = uri.find('/', 1);
    if (slash == std::string::npos) {
      page_path = uri;
    } else {
      page_path = uri.substr(0, slash);
      sub_uri = uri.substr(slash);
    }
  }

  StatusServerPage* page = nullptr;
  {
    MutexLock lock(&mutex_);
    if (pages_.empty()) return "No pages registered";
    const auto it = pages_.find(page_path);
    // The path is the requester's text and may reach a browser that sniffs HTML.
    if (it == pages_.end()) return HtmlEscape(page_path) + " not found";
    page = it->second;
    // Must happen before the mutex is released: otherwise Unregister could run in between, find no
    // use and let the owner destroy the page.
    ++in_use_[page];
  }
  const PageUse use(this, page);

  if (page->HandlesDispatch()) {
    // A dispatching page sees "/" for both "/a" and "/a/"; other pages can tell the two apart.
    return page->DispatchRequest(sub_uri.empty() ? "/" : sub_uri, content_type);
  }
  const StatusPageContentType type = page->GetContentType(sub_uri);
  *content_type = StatusPageMimeType(type);
  switch (type) {
    case kHtml:
      return page->RenderPage(page->GenerateStatusPage(sub_uri));
    case kText:
      return page->GenerateText(sub_uri);
    case kJson:
      return page->GenerateJson(sub_uri);
    case kBinary:
      return page->GenerateBinary(sub_uri);
  }
  return "";
}

std::string StatusServer::HandleHttpRequest(const std::string& method, const std::string& uri,
                                            std::string* content_type, int* status) {
  KCHECK(content_type != nullptr && status != nullptr);
  *status = 200;
  const size_t slash = uri.empty() ? std::string::npos : uri.find('/', 1);
  const std::string page_path = slash == std::string::npos ? uri : uri.substr(0, slash);
  const std::string sub_uri = slash == std::string::npos ? "" : uri.substr(slash);
  StatusServerPage* page = nullptr;
  {
    MutexLock lock(&mutex_);
    const auto it = pages_.find(page_path);
    if (it != pages_.end()) {
      page = it->second;
      ++in_use_[page];
    }
  }
  if (page == nullptr) {
    *status = 404;
    *content_type = "text/plain";
    return uri + " not found\n";
  }
  const PageUse use(this, page);
  const bool changes_state = page->ChangesState(sub_uri);
  if (method == "POST" && !changes_state) {
    *status = 405;
    *content_type = "text/plain";
    return "Only GET and HEAD are allowed here\n";
  }
  if (method != "POST" && changes_state) {
    // A link (or a foreign page's image) only gets the button that asks for the change.
    *content_type = "text/html";
    std::string body = "<form method=\"post\" action=\"";
    AppendHtmlEscaped(uri, &body);
    body += "\"><p>";
    AppendHtmlEscaped(uri, &body);
    body += " changes the state of this client.</p><button type=\"submit\">Confirm</button></form>";
    return page->RenderPage(body);
  }
  // Looks the page up again and takes a second use, so this request counts as 2 during the render.
  // The thread's list holds two entries as well, which lets an Unregister called from the render
  // subtract both.
  return HandleRequest(uri, content_type);
}

std::string StatusServer::RenderLandingMenu(bool show_all, const std::string& also_listed) {
  std::string menu = "<table>";
  // The vector lives until the loop ends, so the pages stay in use for the whole walk and their
  // methods run without the mutex.
  for (const PageUse& use : UseAllPages()) {
    StatusServerPage* page = use.page();
    if (!show_all && page->IsHidden() && page->GetUri() != also_listed) continue;
    menu += "<tr><td class='landing_menu_item'><a class='inverted' href=\"";
    menu += HtmlEscape(page->GetUri());
    menu += "\">";
    // Escaping comes first; the other way round, the & of each &nbsp; would be escaped and show as
    // text. "A & B" becomes "A&nbsp;&amp;&nbsp;B".
    menu += ReplaceAll(HtmlEscape(page->GetTitle()), " ", "&nbsp;");
    menu += "</a></td></tr>";
  }
  menu += "</table>";
  return menu;
}

nlohmann::json StatusServer::ListPagesJson(bool show_all, bool dump_only) {
  nlohmann::json list = nlohmann::json::array();
  for (const PageUse& use : UseAllPages()) {
    StatusServerPage* page = use.page();
    if (!show_all && page->IsHidden()) continue;
    // Independent of show_all: with both flags set, a hidden page is still skipped if it stays out
    // of dumps.
    if (dump_only && !page->IncludeInDump()) continue;
    list.push_back({{"path", page->GetUri()}});
  }
  return list;
}

std::vector<StatusServer::PageUse> StatusServer::UseAllPages() {
  std::vector<StatusServerPage*> pages;
  {
    MutexLock lock(&mutex_);
    pages.reserve(pages_.size());
    for (const auto& [uri, page] : pages_) {
      pages.push_back(page);
      ++in_use_[page];
    }
  }
  std::vector<PageUse> uses;
  uses.reserve(pages.size());
  for (StatusServerPage* page : pages) uses.emplace_back(this, page);
  return uses;
}

void StatusServer::EndUse(StatusServerPage* page) {
  const auto own = std::find(thread_page_uses.rbegin(), thread_page_uses.rend(),
                             std::pair<const StatusServer*, const StatusServerPage*>(this, page));
  // std::next(own).base() is the forward iterator to the element own refers to. With the match at
  // index 2 of 3, own.base() would be end(), while this gives index 2.
  if (own != thread_page_uses.rend()) thread_page_uses.erase(std::next(own).base());
  MutexLock lock(&mutex_);
  const auto it = in_use_.find(page);
  KCHECK(it != in_use_.end()) << page->GetUri();
  // Unregister reads a missing entry as no uses. Once the mutex is released, a waiting Unregister
  // may return and the page be destroyed, so page must not be touched after that.
  if (--it->second == 0) in_use_.erase(it);
  // Signalled at every end, not just at zero, because an Unregister inside a render waits for its
  // own count, such as 2 falling to 1.
  uses_ended_.NotifyAll();
}

int32_t StatusServer::UsesOfThisThread(StatusServerPage* page) const {
  return static_cast<int32_t>(std::count(
      thread_page_uses.begin(), thread_page_uses.end(),
      std::pair<const StatusServer*, const StatusServerPage*>(this, page)));
}

}  // namespace kelvane
