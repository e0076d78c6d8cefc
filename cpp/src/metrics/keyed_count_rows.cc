/*
 * Formats single counts for the text, HTML and stream outputs; the append functions extend the
 * caller's string, so one buffer collects all rows.
 */
#include "metrics/keyed_count_rows.h"

namespace kelvane {

void AppendCountText(std::string_view key, int64_t count, std::string* text) {
  text->append(key);
  *text += '=';
  *text += std::to_string(count);
  *text += ' ';
}

void AppendCountHtmlRow(std::string_view key_html, int64_t count, std::string* html) {
  *html += "<tr><td>";
  html->append(key_html);
  *html += "</td><td>";
  *html += std::to_string(count);
  *html += "</td></tr>";
}

MetricHtmlRow CountTableRow(const std::string& name, const std::string& rows_html) {
  return MetricHtmlRow{false, name, "<table>" + rows_html + "</table>"};
}

// The stream owns the returned sample, so the pointer must not be deleted or outlive it.
metrics::ValueSample* AddCountSample(metrics::MetricStream* stream, int64_t count, int64_t millis) {
  metrics::ValueSample* sample = stream->add_sample();
  // A double holds whole numbers exactly up to 2^53; larger counts may be rounded.
  sample->set_double_value(static_cast<double>(count));
  sample->set_timestamp_millis(millis);
  return sample;
}

}  // namespace kelvane
