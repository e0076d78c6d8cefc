// The "/connections" status page ("Connections"): every endpoint of every endpoint monitor of
// the process, with its connected sockets, their TCP statistics and channel security; as HTML
// and, under "/json", as JSON. One process-wide instance, created on first use and never
// destroyed; monitors register in their constructor and leave in their destructor. All
// methods are thread-safe: the page mutex serialises renderings and registrations. Lock
// order: page mutex -> monitor table stripe -> endpoint mutex.
#pragma once

#include <set>
#include <string>

#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace kelvane::rpc {

class EndpointMonitor;

class EndpointMonitorStatusPage : public StatusServerPage {
 public:
  // A second registration of a monitor changes nothing.
  void Register(EndpointMonitor* monitor);
  void Unregister(EndpointMonitor* monitor);

  std::string GetCss() override;
  // JSON for "/json", HTML otherwise.
  StatusPageContentType GetContentType(const std::string& sub_uri) override;
  // Refreshes every monitor's TCP statistics (waiting for a netlink dump each), then renders
  // one table, hosts in byte order, ports ascending.
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  // An array with one value per monitor (null for one without endpoints), null without
  // monitors; compact. Empty (logged) when it cannot be built. Does not refresh statistics.
  std::string GenerateJson(const std::string& sub_uri) override;
  bool IsHidden() override { return false; }

 private:
  friend EndpointMonitorStatusPage* GetEndpointMonitorStatusPage();
  EndpointMonitorStatusPage();

  Mutex mutex_;
  std::set<EndpointMonitor*> monitors_;  // guarded by mutex_
};

// The page; created on first use.
EndpointMonitorStatusPage* GetEndpointMonitorStatusPage();

}  // namespace kelvane::rpc
