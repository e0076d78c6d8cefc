// The hidden status page "/prometheus": every registered metric as Prometheus exposition
// text, built afresh from the metrics' samples at each request, plus the name and label
// conversions it uses. The page is a process-wide singleton, created on first use and never
// destroyed. All functions and the page are thread-safe; a request takes the registry's
// snapshot and then each metric's own lock, one at a time.
//
// Whatever a metric holds (odd characters in names, qualifiers or texts, bad UTF-8) comes
// out as text a scraper accepts: names are reduced to the exposition alphabet, label values
// escaped, clashing labels and clashing names left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/status_server_page.h"

namespace kelvane {

class Metric;

// The default exposition name: "kelvane_" + the path without its leading '/', every '/',
// '(' and ')' (and anything else outside [A-Za-z0-9_:]) as '_', then the unit's suffix
// ("_bytes", "_seconds", "_millis", "_micros", "_nanos"). A path without the leading '/' is a
// fatal assertion (the registry admits none).
std::string ConvertToPrometheusMetricNameIdiomatic(std::string_view metric_name, int32_t unit);

// The legacy exposition name: the path without its leading '/', '/' as ':', '(' and ')' (and
// anything else outside [A-Za-z0-9_:]) as '_', no prefix, no unit suffix; a leading digit
// gets a '_' in front. Fatal assertion as above.
std::string ConvertToPrometheusMetricNameLegacy(std::string_view metric_name);

// The label name of a qualifier key: '-' (our keys' word separator) and anything else outside
// [A-Za-z0-9_] as '_', a '_' in front of a leading digit, and a leading run of '_' (names
// starting "__" are reserved by scrapers) cut to one. Returns "" for an empty key, which the
// exporter leaves out. Never fatal: sample qualifiers may carry outside text. Names the
// program declares (map metrics' labels) are checked at declaration by
// ValidatePrometheusLabelName instead.
std::string ConvertToPrometheusLabelName(std::string_view source_name);

// A label value as the exposition format wants it: '\' as "\\", '"' as "\"", every line break
// (CR LF, CR, LF) as "\n", and bytes that are not valid UTF-8 as U+FFFD.
std::string EscapePrometheusLabelValue(std::string_view text);

// Appends the exposition text of one metric to `out`, with the registry's global qualifiers
// in front of each sample's labels. Value types other than counter, gauge, string and
// counter map, and metrics without samples, append nothing.
void ConvertMetric(const Metric& metric, std::string* out);
// The same with the given "key=value" global qualifiers.
void ConvertMetric(const Metric& metric, const std::vector<std::string>& global_qualifiers,
                   std::string* out);

class PrometheusMetricsExporterPage : public StatusServerPage {
 public:
  // The process-wide page, created on first use; never destroyed.
  static PrometheusMetricsExporterPage* GetInstance();

  // Always kText.
  StatusPageContentType GetContentType(const std::string& sub_uri) override;
  // The exposition text of every registered metric in name order; the sub-URI is ignored.
  // A metric whose exposition name is taken by an earlier one is left out and named in a
  // comment line, so that the text stays valid.
  std::string GenerateText(const std::string& sub_uri) override;
  bool IsHidden() override;

 private:
  PrometheusMetricsExporterPage();
  ~PrometheusMetricsExporterPage() override;
};

}  // namespace kelvane
