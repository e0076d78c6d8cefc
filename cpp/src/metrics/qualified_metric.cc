/*
 * Checks, cleans and splits qualifier strings, and keeps one int64 value per string in a
 * concurrent map. An update first runs ValidateQualifiers and only then changes its entry inside a
 * map callback, so a malformed key does not reach the map. The readers walk the same map and turn
 * each entry into a table row or a sample through the two free helpers. The gauge differs from the
 * counter in its metric kind and in Set, which overwrites instead of adding.
 */
#include "metrics/qualified_metric.h"

#include <regex>

#include "base/cpu_set.h"
#include "base/html_escape.h"
#include "metrics/prometheus_label_name.h"
#include "metrics/qualifier_separator.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr uint64_t kInitialBuckets = 1024;

}  // namespace

void ValidateQualifiers(std::string_view qualifiers) {
  // "code=5,url=x" is cut at index 6 into "code=5" and "url=x"; the last element has no comma, and
  // substr with npos takes all that is left. An empty string or a trailing comma yields an empty
  // element, which has no '=' and is fatal.
  for (;;) {
    size_t comma = qualifiers.find(',');
    std::string_view qualifier = qualifiers.substr(0, comma);
    KCHECK(qualifier.find('=') != std::string::npos) << qualifier;
    ValidatePrometheusLabelName(qualifier.substr(0, qualifier.find('=')));
    if (comma == std::string_view::npos) return;
    qualifiers.remove_prefix(comma + 1);
  }
}

// Replaces character for character, so the length stays: "a,b=c" becomes "a_b_c". Different texts
// can thus end up under one qualifier, as "a,b" and "a=b" do.
std::string SanitizeQualifierValue(std::string_view text) {
  std::string value(text);
  for (char& c : value) {
    if (c == ',' || c == '=') c = '_';
  }
  return value;
}

std::string QualifiedValueHtmlRow(const std::string& qualifier, int64_t value) {
  return "<tr><td>" + HtmlEscape(qualifier) + "</td><td>" + std::to_string(value) + "</td></tr>";
}

void FillQualifiedSample(metrics::ValueSample* sample, const std::string& qualifier,
                         int64_t value) {
  // Index -1 selects the text between the matches, that is, the elements without their commas. The
  // iterator refers to the regex and the string, so both must outlive the loop.
  for (std::sregex_token_iterator it(qualifier.begin(), qualifier.end(), kQualifierSeparator, -1),
       end;
       it != end; ++it) {
    sample->add_qualifier(it->str());
  }
  // A double holds integers exactly only up to 2^53; larger values are rounded in the sample.
  sample->set_double_value(static_cast<double>(value));
}

uint64_t DynamicQualifiedCounterMetric::StripeCount(int usable_cpus) {
  if (usable_cpus < 1) return 20;
  // 51 CPUs give 1020 stripes, but 52 would give 1040, so the cap starts there. A count below 1 is
  // treated as one CPU.
  if (usable_cpus >= 52) return kInitialBuckets;
  return 20 * static_cast<uint64_t>(usable_cpus);
}

DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(std::string name, std::string help)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(help),
                                    metrics::MetricDescription::COUNTER,
                                    metrics::MetricDescription::NO_UNIT) {}

DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(std::string name, std::string help,
                                                             MetricUnit unit)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(help),
                                    metrics::MetricDescription::COUNTER, unit) {}

DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(std::string name, std::string help,
                                                             MetricValueType value_type,
                                                             MetricUnit unit)
    : Metric(std::move(name), std::move(help), value_type, unit, {}, Publication::kByKind),
      values_(StripeCount(GetNumberOfUsableCpus()), kInitialBuckets) {
  // Must come last: from here on readers may walk values_, which has to be built by then.
  MakeVisibleToReaders();
}

// Waits in the body because values_ is destroyed right after it, and a reader might still be
// walking the map.
DynamicQualifiedCounterMetric::~DynamicQualifiedCounterMetric() { UnregisterAndWaitForReaders(); }

void DynamicQualifiedCounterMetric::IncrementBy(const std::string& qualifier, int64_t n) {
  ValidateQualifiers(qualifier);
  values_.CreateAndOrUpdate(
      qualifier, [n](int64_t* value, bool /*created*/) { *value += n; }, int64_t{0});
}

int64_t DynamicQualifiedCounterMetric::Get(const std::string& qualifier) const {
  int64_t value = 0;
  values_.Find(qualifier, &value);
  return value;
}

std::vector<std::pair<std::string, std::string>> DynamicQualifiedCounterMetric::ToKeyValueText()
    const {
  return {};
}

std::vector<MetricHtmlRow> DynamicQualifiedCounterMetric::ToKeyValueHtml() const {
  std::string html = "<table>";
  // Set by the walk itself, so the flag agrees with the rows gathered even while other threads add
  // entries.
  bool empty = true;
  values_.Iterate([&html, &empty](const int64_t* value, const std::string& qualifier) {
    empty = false;
    html += QualifiedValueHtmlRow(qualifier, *value);
  });
  html += "</table>";
  return {MetricHtmlRow{empty, name(), html}};
}

void DynamicQualifiedCounterMetric::GetData(metrics::MetricStream* stream) const {
  values_.Iterate([stream](const int64_t* value, const std::string& qualifier) {
    FillQualifiedSample(AddSample(stream), qualifier, *value);
  });
}

void DynamicQualifiedCounterMetric::Reset() { values_.Clear(); }

DynamicQualifiedGaugeMetric::DynamicQualifiedGaugeMetric(std::string name, std::string help)
    : DynamicQualifiedGaugeMetric(std::move(name), std::move(help),
                                  metrics::MetricDescription::NO_UNIT) {}

DynamicQualifiedGaugeMetric::DynamicQualifiedGaugeMetric(std::string name, std::string help,
                                                         MetricUnit unit)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(help),
                                    metrics::MetricDescription::GAUGE, unit) {}

// Needs no unregistering of its own: the class adds no fields, and the base destructor does it.
DynamicQualifiedGaugeMetric::~DynamicQualifiedGaugeMetric() = default;

void DynamicQualifiedGaugeMetric::Set(const std::string& qualifier, int64_t value) {
  ValidateQualifiers(qualifier);
  values_.CreateAndOrUpdate(
      qualifier, [value](int64_t* stored, bool /*created*/) { *stored = value; }, int64_t{0});
}

}  // namespace kelvane
