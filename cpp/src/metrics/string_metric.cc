/*
 * Keeps one text and a flag telling whether it was ever written, both under one mutex. The writers
 * set the flag together with the text, and GetData exports by the flag, not by the text, so an
 * empty text that was set still yields a sample.
 */
#include "metrics/string_metric.h"

#include "base/html_escape.h"

namespace kelvane {

StringMetric::StringMetric(std::string name, std::string help)
    : Metric(std::move(name), std::move(help), metrics::MetricDescription::STRING,
             metrics::MetricDescription::NO_UNIT, {}, Publication::kByKind) {
  MakeVisibleToReaders();
}

StringMetric::~StringMetric() { UnregisterAndWaitForReaders(); }

std::vector<std::pair<std::string, std::string>> StringMetric::ToKeyValueText() const {
  MutexLock lock(&mutex_);
  return {{name(), value_}};
}

std::vector<MetricHtmlRow> StringMetric::ToKeyValueHtml() const {
  MutexLock lock(&mutex_);
  // The text may come from outside (host names, versions, error texts).
  return {MetricHtmlRow{value_.empty(), name(), "<pre>" + HtmlEscape(value_) + "</pre>"}};
}

void StringMetric::GetData(metrics::MetricStream* stream) const {
  MutexLock lock(&mutex_);
  if (is_set_) AddSample(stream)->set_text_value(value_);
}

std::string StringMetric::Get() const {
  MutexLock lock(&mutex_);
  return value_;
}

void StringMetric::Set(const std::string& text) {
  MutexLock lock(&mutex_);
  value_ = text;
  is_set_ = true;
}

void StringMetric::Append(const std::string& text) {
  MutexLock lock(&mutex_);
  value_ += text;
  is_set_ = true;
}

void StringMetric::AppendKeepingLastLines(const std::string& text, size_t max_lines) {
  MutexLock lock(&mutex_);
  value_ += text;
  is_set_ = true;
  if (max_lines == 0) {
    // The flag stays set, so an empty sample is still exported.
    value_.clear();
    return;
  }
  // Walk back over max_lines line ends (a final one closes the last line, not a new one).
  size_t end = value_.size();
  // With "a\nb\nc\n" and max_lines 2, the search skips the final line end, finds the ones at 3 and
  // 1, and erases the first two characters, leaving "b\nc\n".
  if (end > 0 && value_[end - 1] == '\n') --end;
  size_t lines = 0;
  while (end > 0) {
    const size_t newline = value_.rfind('\n', end - 1);
    // Fewer lines than the limit: the whole text stays.
    if (newline == std::string::npos) return;
    if (++lines == max_lines) {
      value_.erase(0, newline + 1);
      return;
    }
    end = newline;
  }
}

}  // namespace kelvane
