// The registry of status pages by URI: answers a request URI with a finished document and
// its content type, and renders the menu and page list that landing pages embed. Pages are
// not owned; each owner unregisters its page before destroying it, and Unregister waits
// until no request of another thread still uses the page. All methods are thread-safe; no
// lock is held while a page renders, so pages may call back into this or another registry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace kelvane {

// "text/html", "text/plain", "application/json" or "application/octet-stream".
const char* StatusPageMimeType(StatusPageContentType type);

class StatusServer {
 public:
  StatusServer();
  // No request may still run: the owner stops its callers first.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Fatal assertions: a null page, a URI not starting with "/", a URI held by another page.
  // Registering the same page again is harmless.
  void Register(StatusServerPage* page);
  // As Register, but a taken URI leaves everything unchanged.
  void RegisterIfNotAlreadyRegistered(StatusServerPage* page);
  // Removes the entry under the page's URI (whichever page holds it; logs an error when
  // there is none), then waits until no other thread's request uses `page`, so the caller
  // may destroy it afterwards. Must not be called holding a lock that a page render takes.
  void Unregister(StatusServerPage* page);
  // Register / Unregister for each element in order; null elements are skipped.
  void RegisterAll(const std::vector<StatusServerPage*>& pages);
  void UnregisterAll(const std::vector<StatusServerPage*>& pages);

  // The body for `uri` (a path without query); sets `*content_type` when a page answers.
  // Unknown paths answer "<path> not found", an empty registry "No pages registered".
  std::string HandleRequest(const std::string& uri, std::string* content_type);
  // HandleRequest for the HTTP server, whose peers may be foreign web pages: a state change
  // (StatusServerPage::ChangesState) happens for a POST only, a GET of it gets a form that
  // posts; a POST elsewhere answers 405, an unknown page 404 (as plain text). Sets `*status`.
  std::string HandleHttpRequest(const std::string& method, const std::string& uri,
                                std::string* content_type, int* status);

  // An HTML table of links to the visible pages (all pages with `show_all`), in URI order;
  // a hidden page registered under `also_listed` is listed too.
  std::string RenderLandingMenu(bool show_all, const std::string& also_listed = "");
  // A JSON array of {"path": uri} in URI order; hidden pages only with `show_all`, and
  // pages left out of dumps skipped with `dump_only`.
  nlohmann::json ListPagesJson(bool show_all, bool dump_only);

 private:
  class PageUse;

  void RegisterPage(StatusServerPage* page, bool fail_if_taken);
  // The registered pages in URI order, each marked in use until the uses end.
  std::vector<PageUse> UseAllPages();
  void EndUse(StatusServerPage* page);
  // How many uses of `page` on this registry the calling thread holds.
  int32_t UsesOfThisThread(StatusServerPage* page) const;

  Mutex mutex_;
  ConditionVariable uses_ended_;  // signalled when a page's use count drops to 0
  std::map<std::string, StatusServerPage*> pages_;          // guarded by mutex_
  std::unordered_map<StatusServerPage*, int32_t> in_use_;  // guarded by mutex_
};

}  // namespace kelvane
