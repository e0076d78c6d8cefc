/*
 * Collects distinct texts in an ordered set and shows them as one joined string. The three readers
 * take the mutex and then call JoinUnmutexed, each with its own separator, so one output reflects
 * a single state of the set.
 */
#include "metrics/string_set_metric.h"

#include "base/html_escape.h"

namespace kelvane {

StringSetMetric::StringSetMetric(std::string name, std::string help)
    : Metric(std::move(name), std::move(help), metrics::MetricDescription::STRING,
             metrics::MetricDescription::NO_UNIT, {}, Publication::kByKind) {
  MakeVisibleToReaders();
}

StringSetMetric::~StringSetMetric() { UnregisterAndWaitForReaders(); }

// The caller must hold mutex_. Only the values are escaped, not the separator. Separators inside a
// value are left alone, so the joined text cannot always be split back.
std::string StringSetMetric::JoinUnmutexed(const char* separator, bool escape) const {
  std::string result;
  bool first = true;
  for (const std::string& value : values_) {
    if (!first) result += separator;
    first = false;
    result += escape ? HtmlEscape(value) : value;
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> StringSetMetric::ToKeyValueText() const {
  MutexLock lock(&mutex_);
  return {{name(), JoinUnmutexed(",", false)}};
}

std::vector<MetricHtmlRow> StringSetMetric::ToKeyValueHtml() const {
  MutexLock lock(&mutex_);
  return {MetricHtmlRow{values_.empty(), name(), "<pre>" + JoinUnmutexed(",\n", true) + "</pre>"}};
}

void StringSetMetric::GetData(metrics::MetricStream* stream) const {
  MutexLock lock(&mutex_);
  // Unlike the other two readers, an empty set gives nothing here.
  if (!values_.empty()) AddSample(stream)->set_text_value(JoinUnmutexed(", ", false));
}

void StringSetMetric::Insert(const std::string& text) {
  MutexLock lock(&mutex_);
  values_.insert(text);
}

}  // namespace kelvane
