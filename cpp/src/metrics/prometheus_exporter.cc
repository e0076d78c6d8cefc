/*
 * Turns a registry snapshot into one exposition text. GenerateText hands each metric to
 * ConvertMetricInto, which picks the name, pulls the samples into a reused stream, writes the
 * header lines and lets AppendSampleLines write each sample. Labels are gathered in a LabelList,
 * global qualifiers first, and the first label of a name wins. The set of names already written
 * carries over from metric to metric, so snapshot order decides which of two clashing metrics
 * appears. ConvertMetric takes the same path for a single metric, without that set.
 */
#include "metrics/prometheus_exporter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/Metrics.pb.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "util/logging.h"

namespace kelvane {

namespace {

using metrics::MetricDescription;

// Plain ASCII ranges keep the result independent of the locale and false for every byte of a
// multi-byte character.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence starting at text[i] (a byte >= 0x80), or 0:
// overlong forms, surrogates and code points past U+10FFFF are not well formed, as for the
// scrapers' own checks.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  // Plain char may be signed, in which case comparisons such as `lead >= 0xC2` would fail without
  // the cast.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // The bounds test comes first, so a sequence cut off at the end of the text is rejected without
  // reading past it.
  auto continuation = [&](size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char lead = byte(i);
  // 0xC0 and 0xC1 could only begin overlong forms; like stray continuation bytes and leads above
  // 0xF4 they match no branch and end at the final return 0.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(i + 1) || !continuation(i + 2)) return 0;
    unsigned char second = byte(i + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
    if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    unsigned char second = byte(i + 1);
    if (lead == 0xF0 && second < 0x90) return 0;   // overlong
    if (lead == 0xF4 && second >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Appends `text` with '\' doubled, every line break (CR LF, CR, LF) as "\n", bytes that are
// not UTF-8 as U+FFFD and, when `escape_quotes`, '"' as "\"".
void AppendEscaped(std::string_view text, bool escape_quotes, std::string* out) {
  out->reserve(out->size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t length = Utf8SequenceLength(text, i);
      // Only the one bad byte is replaced and scanning resumes at the next, so a text ending in
      // the cut-off sequence E2 82 gets two U+FFFD.
      if (length == 0) {
        out->append("\xEF\xBF\xBD");
      } else {
        out->append(text.substr(i, length));
        // The loop's own ++i steps over the remaining byte.
        i += length - 1;
      }
    } else if (c == '\\') {
      out->append("\\\\");
    } else if (c == '"' && escape_quotes) {
      out->append("\\\"");
    } else if (c == '\r') {
      out->append("\\n");
      // Swallows the LF of a CR LF pair, which would otherwise come out as two breaks.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

void AppendInt(int64_t value, std::string* out) {
  // The longest int64 takes 20 characters including the sign, so to_chars cannot run out of room
  // and its error code is not checked.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out->append(buffer, result.ptr);
}

// "%f" (six decimals); values that are not finite in the spelling every scraper reads.
void AppendDouble(double value, std::string* out) {
  if (std::isnan(value)) {
    out->append("NaN");
  } else if (std::isinf(value)) {
    out->append(value > 0 ? "+Inf" : "-Inf");
  } else {
    char buffer[400];  // the largest double has 309 integer digits
    // Sign, point and six decimals bring the longest result to 317 characters, within the buffer.
    // Unlike printf, to_chars ignores the locale, so the decimal separator is always a point.
    auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    out->append(buffer, result.ptr);
  }
}

// The default stands for COUNTER_MAP, the only other type ConvertMetricInto lets through. The
// leading space separates the word from the name written before it.
const char* TypeWord(int32_t value_type) {
  switch (value_type) {
    case MetricDescription::COUNTER:
      return " counter";
    case MetricDescription::GAUGE:
      return " gauge";
    case MetricDescription::STRING:
      return " string";
    default:
      return " histogram";
  }
}

// nullptr for a unit without a word: its UNIT line stays empty.
const char* UnitWord(int32_t unit) {
  switch (unit) {
    case MetricDescription::NO_UNIT:
      return " none";
    case MetricDescription::BYTES:
      return " bytes";
    case MetricDescription::SECONDS:
      return " seconds";
    case MetricDescription::MILLISECONDS:
      return " milliseconds";
    case MetricDescription::MICROSECONDS:
      return " microseconds";
    case MetricDescription::NANOSECONDS:
      return " nanoseconds";
    default:
      return nullptr;
  }
}

// These suffixes are part of the exported name, so changing one renames the series that scrapers
// have stored.
const char* PrometheusUnitSuffix(int32_t unit) {
  switch (unit) {
    case MetricDescription::BYTES:
      return "_bytes";
    case MetricDescription::SECONDS:
      return "_seconds";
    case MetricDescription::MILLISECONDS:
      return "_millis";
    case MetricDescription::MICROSECONDS:
      return "_micros";
    case MetricDescription::NANOSECONDS:
      return "_nanos";
    default:
      return "";
  }
}

// Gatekeeper for the switches in TypeWord and AppendSampleLines, whose defaults treat a type
// without its own case as a histogram. A new type needs its cases there before it is admitted
// here.
bool IsConverted(int32_t value_type) {
  return value_type == MetricDescription::COUNTER || value_type == MetricDescription::GAUGE ||
         value_type == MetricDescription::STRING || value_type == MetricDescription::COUNTER_MAP;
}

// The labels of one sample: their text ("a=\"x\",b=\"y\"") and names, so that a name is
// written once (the first wins).
struct LabelList {
  std::string text;
  std::vector<std::string> names;
};

// `reserved`: a label name the sample lines write themselves ("le" of histogram buckets).
void AddLabel(std::string name, std::string_view value, std::string_view reserved,
              LabelList* labels) {
  // An empty name comes from a qualifier with an empty key, such as "=x". A label with the
  // reserved name would put a second "le" into every bucket line.
  if (name.empty() || name == reserved) return;
  for (const std::string& present : labels->names) {
    if (present == name) return;
  }
  if (!labels->text.empty()) labels->text.push_back(',');
  labels->text.append(name);
  labels->text.append("=\"");
  // Escaping happens here, so callers pass raw text; text escaped beforehand would have its
  // backslashes doubled.
  AppendEscaped(value, /*escape_quotes=*/true, &labels->text);
  labels->text.push_back('"');
  labels->names.push_back(std::move(name));
}

// A "key=value" qualifier gives the label key="value"; with `bare_is_value`, a qualifier
// without '=' gives key="qualifier". Empty qualifiers and those with two or more '=' give
// nothing.
void AddQualifier(std::string_view qualifier, bool bare_is_value, std::string_view reserved,
                  LabelList* labels) {
  if (qualifier.empty()) return;
  size_t equals = qualifier.find('=');
  if (equals == std::string_view::npos) {
    // Since the first label of a name wins, only the first of several bare qualifiers survives as
    // "key".
    if (bare_is_value) AddLabel("key", qualifier, reserved, labels);
    return;
  }
  // "rpc-type=Read" becomes rpc_type="Read", while "a=b=c" is dropped as a whole.
  if (qualifier.find('=', equals + 1) != std::string_view::npos) return;
  AddLabel(ConvertToPrometheusLabelName(qualifier.substr(0, equals)),
           qualifier.substr(equals + 1), reserved, labels);
}

// Different metrics can end up with the same name: "/a-b" and "/a/b" without a unit both become
// "kelvane_a_b" in the idiomatic form. ConvertMetricInto resolves such clashes.
std::string ExpositionName(const Metric& metric) {
  return PrometheusLegacyMetricsEnabled()
             ? ConvertToPrometheusMetricNameLegacy(metric.name())
             : ConvertToPrometheusMetricNameIdiomatic(metric.name(), metric.unit());
}

// The names a metric's lines take in the exposition: a histogram's series names too, since a
// later family of such a name would make scrapers reject the text.
std::vector<std::string> SeriesNames(const std::string& name, int32_t value_type) {
  // A histogram "/lat" and a gauge "/lat/count", both without a unit, would otherwise both write
  // "kelvane_lat_count".
  if (value_type == MetricDescription::COUNTER_MAP) {
    return {name, name + "_bucket", name + "_sum", name + "_count"};
  }
  return {name};
}

// Writes one sample: a single line for a counter or gauge, a comment line for a string, and
// bucket, sum and count lines for a histogram. `labels` is the finished, escaped text without
// braces; when it is empty, the label braces are left out, except on bucket lines, which carry
// "le" in any case.
void AppendSampleLines(const std::string& name, int32_t value_type,
                       const metrics::ValueSample& sample, const std::string& labels,
                       std::string* out) {
  std::string ts;
  AppendInt(sample.timestamp_millis(), &ts);
  switch (value_type) {
    case MetricDescription::COUNTER:
    case MetricDescription::GAUGE:
      out->append(name);
      out->push_back(' ');
      if (!labels.empty()) {
        out->push_back('{');
        out->append(labels);
        out->append("} ");
      }
      AppendDouble(sample.double_value(), out);
      out->push_back(' ');
      out->append(ts);
      out->append("\n\n");
      return;
    case MetricDescription::STRING:
      out->append("# ");
      out->append(name);
      out->push_back(' ');
      if (!labels.empty()) {
        out->push_back('{');
        out->append(labels);
        out->append("} ");
      }
      out->push_back('"');
      AppendEscaped(sample.text_value(), /*escape_quotes=*/true, out);
      out->append("\" ");
      out->append(ts);
      out->append("\n\n");
      return;
    default:
      break;
  }
  std::vector<std::pair<int64_t, int64_t>> entries;
  entries.reserve(sample.counter_map().entry_size());
  for (const auto& entry : sample.counter_map().entry()) {
    entries.emplace_back(entry.label(), entry.count());
  }
  // The running total and the bounds below both rely on ascending labels.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Everything of a bucket line up to the bound: NAME_bucket{LABELS,le=" or NAME_bucket{le="
  std::string bucket_prefix = name + "_bucket{";
  if (!labels.empty()) {
    bucket_prefix.append(labels);
    bucket_prefix.push_back(',');
  }
  bucket_prefix.append("le=\"");
  std::string le;
  int64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    le.clear();
    // A bucket's upper bound is the label of the next entry, and the last one is unbounded.
    // Entries (0, 3) and (10, 2) give le="10" with 3 and le="+Inf" with 5, the counts being
    // cumulative.
    if (i + 1 < entries.size()) {
      AppendInt(entries[i + 1].first, &le);
    } else {
      le = "+Inf";
    }
    // On overflow the builtin stores the wrapped sum in `total`, so it has to be replaced by the
    // maximum before the bucket line is written. A later bucket with a positive count overflows
    // again, is flagged again and stays at the maximum.
    if (__builtin_add_overflow(total, entries[i].second, &total)) {
      KLOG_WARNING << "Metric conversion warning. Comulative count to large."
                   << " Falling back to max int64. Metric: " << name << " Bucket: " << le;
      out->append("# ");
      out->append(bucket_prefix);
      out->append(le);
      out->append("\"} WARNING: Metric cumulative count overflow. Value may be larger\n");
      total = std::numeric_limits<int64_t>::max();
    }
    out->append(bucket_prefix);
    out->append(le);
    out->append("\"} ");
    AppendInt(total, out);
    out->push_back(' ');
    out->append(ts);
    out->push_back('\n');
  }
  // Sum and count are taken from the sample itself rather than from `total`, so a capped bucket
  // total does not carry over into them.
  auto append_total = [&](const char* suffix, int64_t value) {
    out->append(name);
    out->append(suffix);
    if (labels.empty()) {
      out->push_back(' ');
    } else {
      out->push_back('{');
      out->append(labels);
      out->append("} ");
    }
    AppendInt(value, out);
    out->push_back(' ');
    out->append(ts);
    out->push_back('\n');
  };
  append_total("_sum", sample.counter_map().sample_sum());
  append_total("_count", sample.counter_map().sample_count());
  out->append("\n\n");
}

// The global qualifiers as labels, converted once and copied in front of each sample's own.
LabelList GlobalLabels(const std::vector<std::string>& global_qualifiers,
                       std::string_view reserved) {
  LabelList labels;
  for (const std::string& qualifier : global_qualifiers) {
    // A global qualifier without '=' is dropped, which leaves the label "key" free for the
    // sample's own bare qualifier.
    AddQualifier(qualifier, /*bare_is_value=*/false, reserved, &labels);
  }
  return labels;
}

// The work of ConvertMetric. `stream` is scratch space, `taken` (optional) the series names
// written so far: a metric that would reuse one is left out with a comment line.
void ConvertMetricInto(const Metric& metric, const std::vector<std::string>& global_qualifiers,
                       metrics::MetricStream* stream, std::unordered_set<std::string>* taken,
                       std::string* out) {
  const int32_t value_type = metric.value_type();
  if (!IsConverted(value_type)) return;
  const std::string name = ExpositionName(metric);
  // The stream is reused across metrics; without Clear the previous metric's samples would be
  // written under this name.
  stream->Clear();
  stream->set_name(metric.name());
  metric.GetData(stream);
  // Returning before anything is written or claimed means that a metric without samples leaves no
  // header lines and does not block its name for a later metric.
  if (stream->sample_size() == 0) return;

  // String metrics are written wholly as comment lines, which scrapers do not read as series, so
  // they neither claim a name nor are skipped for one.
  if (taken != nullptr && value_type != MetricDescription::STRING) {
    std::vector<std::string> series = SeriesNames(name, value_type);
    // All names are checked before any is inserted, so a skipped histogram does not reserve part
    // of its series names.
    for (const std::string& series_name : series) {
      if (taken->contains(series_name)) {
        out->append("# Skipped ");
        AppendEscaped(metric.name(), /*escape_quotes=*/false, out);
        out->append(": the name ");
        out->append(series_name);
        out->append(" is taken by an earlier metric\n");
        return;
      }
    }
    for (std::string& series_name : series) taken->insert(std::move(series_name));
  }

  const bool is_string = value_type == MetricDescription::STRING;
  const char* const comment = is_string ? "# " : "";
  out->append(comment);
  for (const MetricNote& note : metric.EvaluateNoteFilters()) {
    out->append("# NOTE ");
    out->append(name);
    out->push_back(' ');
    out->append(LogLevelToString(note.severity));
    out->push_back(' ');
    // Escaping turns line breaks into "\n"; a raw one would end the comment and leave the rest to
    // be parsed as a sample.
    AppendEscaped(note.text, /*escape_quotes=*/false, out);
    out->push_back('\n');
  }
  out->append(comment);
  if (const char* unit_word = UnitWord(metric.unit()); unit_word != nullptr) {
    out->append("# UNIT ");
    out->append(name);
    out->append(unit_word);
  }
  out->push_back('\n');
  out->append(comment);
  out->append("# HELP ");
  out->append(name);
  out->push_back(' ');
  AppendEscaped(metric.help(), /*escape_quotes=*/false, out);
  out->push_back('\n');
  out->append(comment);
  out->append("# TYPE ");
  out->append(name);
  out->append(TypeWord(value_type));
  out->push_back('\n');

  const std::string_view reserved = value_type == MetricDescription::COUNTER_MAP ? "le" : "";
  const LabelList global_labels = GlobalLabels(global_qualifiers, reserved);
  LabelList labels;
  for (const metrics::ValueSample& sample : stream->sample()) {
    // Starts each sample afresh from the global labels, so labels of the previous sample cannot
    // leak in. As the globals come first, a global "host=a" beats a sample's "host=b".
    labels = global_labels;
    for (const std::string& qualifier : sample.qualifier()) {
      AddQualifier(qualifier, /*bare_is_value=*/true, reserved, &labels);
    }
    AppendSampleLines(name, value_type, sample, labels.text, out);
  }
}

std::string ConvertPath(std::string_view metric_name, char separator) {
  // Has to precede substr(1), which drops the first character on the assumption that it is the
  // '/'.
  KCHECK(!metric_name.empty() && metric_name[0] == '/') << metric_name;
  std::string name;
  name.reserve(metric_name.size() + 16);
  for (char c : metric_name.substr(1)) {
    if (c == '/') {
      name.push_back(separator);
    } else {
      name.push_back(IsAsciiAlnum(c) || c == '_' || c == ':' ? c : '_');
    }
  }
  return name;
}

}  // namespace

std::string ConvertToPrometheusMetricNameIdiomatic(std::string_view metric_name, int32_t unit) {
  // "/rpc/latency" in milliseconds becomes "kelvane_rpc_latency_millis". The prefix also ensures
  // that the name never starts with a digit, so no check like the legacy one is needed.
  std::string name = "kelvane_" + ConvertPath(metric_name, '_');
  name.append(PrometheusUnitSuffix(unit));
  return name;
}

std::string ConvertToPrometheusMetricNameLegacy(std::string_view metric_name) {
  std::string name = ConvertPath(metric_name, ':');
  // "/rpc/latency" becomes "rpc:latency" and "/2xx" becomes "_2xx". The path "/" alone leaves an
  // empty name, which turns into "_".
  if (name.empty() || IsDigit(name[0])) name.insert(name.begin(), '_');
  return name;
}

std::string ConvertToPrometheusLabelName(std::string_view source_name) {
  std::string name;
  name.reserve(source_name.size() + 1);
  for (char c : source_name) name.push_back(IsAsciiAlnum(c) ? c : '_');
  if (!name.empty() && IsDigit(name[0])) name.insert(name.begin(), '_');
  // Keeps one underscore of a leading run: "--a" is first "__a", then "_a". A name of underscores
  // alone has no other character to find, so its whole length counts as the run and one remains.
  size_t underscores = name.find_first_not_of('_');
  if (underscores == std::string::npos) underscores = name.size();
  if (underscores > 1) name.erase(0, underscores - 1);
  return name;
}

std::string EscapePrometheusLabelValue(std::string_view text) {
  std::string escaped;
  AppendEscaped(text, /*escape_quotes=*/true, &escaped);
  return escaped;
}

void ConvertMetric(const Metric& metric, std::string* out) {
  ConvertMetric(metric, MetricRegistry::Get()->GetGlobalQualifiers(), out);
}

void ConvertMetric(const Metric& metric, const std::vector<std::string>& global_qualifiers,
                   std::string* out) {
  metrics::MetricStream stream;
  // Without a set of taken names no clash is detected; a caller that joins several metrics into
  // one text has to keep their names apart itself.
  ConvertMetricInto(metric, global_qualifiers, &stream, nullptr, out);
}

PrometheusMetricsExporterPage* PrometheusMetricsExporterPage::GetInstance() {
  // Never destroyed: requests may come from threads that outlive static destruction.
  static auto* const page = new PrometheusMetricsExporterPage();
  return page;
}

PrometheusMetricsExporterPage::PrometheusMetricsExporterPage()
    : StatusServerPage("/prometheus", "Prometheus") {}

PrometheusMetricsExporterPage::~PrometheusMetricsExporterPage() = default;

StatusPageContentType PrometheusMetricsExporterPage::GetContentType(
    const std::string& /*sub_uri*/) {
  return kText;
}

std::string PrometheusMetricsExporterPage::GenerateText(const std::string& /*sub_uri*/) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  // Read once per request, so every metric in one answer carries the same global labels.
  const std::vector<std::string> global_qualifiers =
      MetricRegistry::Get()->GetGlobalQualifiers();
  std::unordered_set<std::string> taken;
  metrics::MetricStream stream;
  std::string text;
  for (const auto& [name, metric] : snapshot) {
    // `taken` and `stream` live outside the loop: the first has to remember the names of all
    // earlier metrics, the second only saves allocations.
    ConvertMetricInto(*metric, global_qualifiers, &stream, &taken, &text);
  }
  return text;
}

bool PrometheusMetricsExporterPage::IsHidden() { return true; }

}  // namespace kelvane
