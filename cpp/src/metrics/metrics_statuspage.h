// The "/metrics" status page: every registered metric as one HTML table of name, value and
// unit, coloured by the notes of its filters; in development builds noted metrics are also
// copied into a "Highlighted Metrics" table on top. The sub-path "/reset" resets every
// metric. One process-wide instance, created on first use and never destroyed. Thread-safe:
// the page is read-only and builds every answer from a fresh registry snapshot.
#pragma once

#include <string>

#include "util/status_server_page.h"

namespace kelvane {

class MetricsStatusPage : public StatusServerPage {
 public:
  static MetricsStatusPage* GetInstance();

  // `release_build` selects the style sheet and whether noted metrics are highlighted; the
  // process-wide page takes it from the build's version. Sets "/time/coarse_clock" from the
  // process clock unless metrics are disabled.
  explicit MetricsStatusPage(bool release_build);

  // The shared style sheet followed by the rules for severity classes, note lists and rows
  // of zero metrics (development builds) or a hidden note list (release builds).
  std::string GetCss() override;
  // "/reset" resets every metric and answers "Called reset on all registered metrics.";
  // with metrics disabled the body is "Metrics are disabled."; otherwise the tables.
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  // "/reset" zeroes every metric.
  bool ChangesState(const std::string& sub_uri) override { return sub_uri == "/reset"; }

 private:
  const bool release_build_;
};

}  // namespace kelvane
