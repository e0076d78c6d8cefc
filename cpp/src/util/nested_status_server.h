// A status page that serves a whole inner registry under its own URI: a request for
// "<uri>/rpc" is answered by the inner page "/rpc", with absolute links of HTML answers moved
// below "<uri>/". Owned by its creator; the inner registry must outlive it. Thread-safe: it
// holds no state beyond its constant members.
#pragma once

#include <string>

#include "util/status_server_page.h"

namespace kelvane {

class StatusServer;

class NestedStatusServer : public StatusServerPage {
 public:
  NestedStatusServer(StatusServer* inner, const std::string& uri, const std::string& title);

  bool HandlesDispatch() override;
  // The inner registry's answer to `sub_uri`; HTML answers (or answers without a content
  // type string) get every "href=\"/" rewritten to "href=\"<uri>/".
  std::string DispatchRequest(const std::string& sub_uri, std::string* content_type) override;
  bool IsHidden() override;

 private:
  StatusServer* const status_server_;  // not owned
};

}  // namespace kelvane
