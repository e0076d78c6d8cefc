// The landing page of a status-page registry: the menu of the registry's pages beside a table
// of facts about the client process, read back from metrics other components set. "/" lists
// the visible pages and "/internal", "/internal" all of them; the sub-URI "/json" lists the page
// paths as JSON. Owned by whoever registers it (a client object, or the JNI service bridge for the
// process-wide registry); it must outlive its registration. Thread-safe: the page keeps no
// mutable state and recomputes everything per request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "metrics/metric_registry.h"
#include "util/status_server_page.h"

namespace kelvane {

class GaugeMetric;
class StatusServer;
class StringMetric;

// The client facts the landing page shows, declared at load; the client core sets them.
// "/client/mount_point"; empty while no mount point is set.
StringMetric& ClientMountPointMetric();
// "/client/mounted_volume_uuid": the UUIDs of the open volumes joined by " ".
StringMetric& ClientMountedVolumeUuidMetric();
// "/client/version".
StringMetric& ClientVersionMetric();
// "/client/hostname".
StringMetric& ClientHostnameMetric();
// "/client/kernel_version".
StringMetric& ClientKernelVersionMetric();
// "/metrics/global_starttime_millis": 0 until the client has started.
GaugeMetric& GlobalStartTimeMillisMetric();

class HttpLandingPage : public StatusServerPage {
 public:
  // Where a client registers the landing page that lists all pages; the one listing the
  // visible pages links to it.
  static constexpr char kInternalLandingUri[] = "/internal";

  // `status_server` is the registry whose pages the menu and the JSON list show; it must
  // outlive the page. `client_uuid` is empty on the pages of the process-wide registry.
  HttpLandingPage(StatusServer* status_server, const std::string& uri,
                  const std::string& client_uuid, bool show_all);

  StatusPageContentType GetContentType(const std::string& sub_uri) override;
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  // {"status_page_paths":[{"path":...},...]}, compact; pages left out of dumps never listed.
  std::string GenerateJson(const std::string& sub_uri) override;
  bool IsHidden() override;

  // The rows of the facts table as (label, HTML value); outside text in the values is
  // escaped. Never throws for missing or malformed metrics: they show "unknown".
  std::vector<std::pair<std::string, std::string>> GetKeyValues();

  // The text rows of the metric under `path` joined by single blanks (raw, not escaped);
  // "unknown" when `metrics` holds no such metric.
  static std::string GetMetricValue(const MetricSnapshot& metrics, const std::string& path);

 private:
  StatusServer* const status_server_;
  const std::string client_uuid_;
  const bool show_all_;
};

}  // namespace kelvane
