// The rows shared by the metric kinds that hold one count per key (array and map metrics):
// "key=count " items of the plain text, a table of "key | count" rows on the status page and
// one sample per key. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Metrics.pb.h"
#include "metrics/metric.h"

namespace kelvane {

// Appends `key`, '=', the count and one blank.
void AppendCountText(std::string_view key, int64_t count, std::string* text);
// Appends one table row; `key_html` is HTML already (outside text in it escaped).
void AppendCountHtmlRow(std::string_view key_html, int64_t count, std::string* html);
// The status page row of a metric whose value is a table of `rows_html`; never marked zero.
MetricHtmlRow CountTableRow(const std::string& name, const std::string& rows_html);
// Appends a sample of `count` stamped `millis`; the caller adds the qualifiers.
metrics::ValueSample* AddCountSample(metrics::MetricStream* stream, int64_t count, int64_t millis);

}  // namespace kelvane
