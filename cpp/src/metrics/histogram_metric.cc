/*
 * Keeps counts per bucket and renders them as text rows, a status page table, a stream sample and
 * notes. Observations arrive through the inline Add and Remove, which touch only striped counters;
 * the reporting methods read those counters one by one with Sum, so a report is put together from
 * separate reads, not from one snapshot. Bound i and bucket i belong together, and the bounds stay
 * fixed after construction. Readers are let in as the last step of construction and shut out as
 * the first step of destruction.
 */
#include "metrics/histogram_metric.h"

#include <limits>

#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr char kCellOpen[] = "<td style=\"text-align: right\">";
constexpr char kCellClose[] = "</td>";

// The content goes in unescaped, so it must be HTML already; the range headers rely on this for
// their entities.
std::string Cell(const std::string& content) { return kCellOpen + content + kCellClose; }

}  // namespace

// A negative total cast to unsigned lands in the upper half of the range and so takes the same
// branch as a true overflow: -1 arrives as 2^64 - 1 and becomes 2^63 - 1.
int64_t SaturateToInt64(uint64_t total) {
  constexpr uint64_t kLargest = std::numeric_limits<int64_t>::max();
  return total >= kLargest ? static_cast<int64_t>(kLargest) : static_cast<int64_t>(total);
}

HistogramMetric::HistogramMetric(std::string name, std::string help, MetricUnit unit,
                                 std::vector<int64_t> bounds,
                                 const MetricNoteFilters& note_filters)
    : HistogramMetric(Publication::kByKind, std::move(name), std::move(help), unit,
                      std::move(bounds), note_filters) {
  // Must stay last: a reader may call the virtual methods from here on, so the buckets have to
  // exist. Derived kinds use the other constructor, since at this point their own part would not
  // be built yet.
  MakeVisibleToReaders();
}

HistogramMetric::HistogramMetric(Publication publication, std::string name, std::string help,
                                 MetricUnit unit, std::vector<int64_t> bounds,
                                 const MetricNoteFilters& note_filters)
    : Metric(std::move(name), std::move(help), metrics::MetricDescription::COUNTER_MAP, unit,
             note_filters, publication),
      bounds_(std::move(bounds)),
      buckets_(new ThreadOwnedStripedCounter[bounds_.size()]) {
  // BucketIndex computes size() - 1, which would wrap to a huge index without bounds. The member
  // name() is used because the parameter has been moved from.
  KCHECK(!bounds_.empty()) << this->name();
}

HistogramMetric::~HistogramMetric() { UnregisterAndWaitForReaders(); }

std::string HistogramMetric::FormatLabel(int64_t bound) const {
  switch (unit()) {
    case metrics::MetricDescription::BYTES:
      return FormatBytes(bound, 0);
    case metrics::MetricDescription::MICROSECONDS:
      // FormatDuration is given nanoseconds, so a bound of 5 microseconds is passed as 5000.
      return FormatDuration(bound * 1000);
    case metrics::MetricDescription::NANOSECONDS:
      return FormatDuration(bound);
    default:
      return std::to_string(bound);
  }
}

std::string HistogramMetric::FormatAverage(int64_t average) const {
  switch (unit()) {
    case metrics::MetricDescription::BYTES:
      return FormatBytes(average, 2);
    case metrics::MetricDescription::MICROSECONDS:
      return FormatDurationColored(average * 1000, false, 8);
    case metrics::MetricDescription::NANOSECONDS:
      return FormatDurationColored(average, false, 8);
    default:
      return std::to_string(average);
  }
}

std::vector<std::pair<std::string, std::string>> HistogramMetric::ToKeyValueText() const {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(bounds_.size());
  for (size_t i = 0; i < bounds_.size(); ++i) {
    rows.emplace_back(name() + "_" + std::to_string(bounds_[i]),
                      std::to_string(buckets_[i].Sum()));
  }
  return rows;
}

std::vector<MetricHtmlRow> HistogramMetric::ToKeyValueHtml() const {
  const size_t n = bounds_.size();
  std::vector<int64_t> counts(n);
  // Each bucket is read once up front, so that the choice of cells, the printed counts and the
  // total agree while updates go on.
  for (size_t i = 0; i < n; ++i) counts[i] = buckets_[i].Sum();
  const int64_t sum = sum_.Sum();

  std::string header = "<table><tr>" + Cell("Average");
  std::string values;
  int64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] == 0) continue;
    std::string upper;
    // A range names its upper end only where the next cell would not show it. Bounds 0, 10, 20, 30
    // with counts 2, 0, 3, 1 give "0…10", "20…" and "30…∞".
    if (i + 1 == n) {
      upper = "&infin;";
    } else if (counts[i + 1] == 0) {
      // The next cell does not continue the range: close it here.
      upper = FormatLabel(bounds_[i + 1]);
    }
    header += Cell(FormatLabel(bounds_[i]) + "&hellip;" + upper);
    values += Cell(std::to_string(counts[i]));
    total += counts[i];
  }
  // Integer division drops the fraction: a sum of 7 over 2 observations shows 3. Without
  // observations the average is 0.
  int64_t average = total == 0 ? 0 : sum / total;
  std::string table =
      header + "</tr><tr>" + Cell(FormatAverage(average)) + values + "</tr></table>";
  return {MetricHtmlRow{sum == 0, name(), std::move(table)}};
}

void HistogramMetric::GetData(metrics::MetricStream* stream) const {
  metrics::CounterMap* map = AddSample(stream)->mutable_counter_map();
  // Summed as unsigned because overflow then wraps, where a signed sum would be undefined
  // behaviour.
  uint64_t total = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    int64_t count = buckets_[i].Sum();
    map->add_entry_label_definition(bounds_[i]);
    metrics::CounterMap::Entry* entry = map->add_entry();
    entry->set_label(bounds_[i]);
    entry->set_count(count);
    total += static_cast<uint64_t>(count);
  }
  map->set_sample_sum(sum_.Sum());
  map->set_sample_count(SaturateToInt64(total));
}

void HistogramMetric::Reset() {
  if (!MetricsEnabled()) return;
  // Subtracts the amount just read instead of storing zero, so an update that lands between the
  // read and the subtraction is kept.
  sum_.DecrementBy(sum_.Sum());
  for (size_t i = 0; i < bounds_.size(); ++i) buckets_[i].DecrementBy(buckets_[i].Sum());
}

std::vector<MetricNote> HistogramMetric::EvaluateNoteFilters() const {
  std::vector<MetricNote> notes;
  const size_t n = bounds_.size();
  for (const auto& filter : note_filters()) {
    for (size_t i = 0; i < n; ++i) {
      if (buckets_[i].Sum() == 0) continue;
      uint64_t lower = static_cast<uint64_t>(bounds_[i]);
      // The last bucket is open above, so its range runs to the largest uint64.
      uint64_t upper = i + 1 < n ? static_cast<uint64_t>(bounds_[i + 1])
                                 : std::numeric_limits<uint64_t>::max();
      MetricNote note = filter->GetRangeNote(lower, upper, "");
      if (note.severity >= 0) {
        notes.push_back(std::move(note));
        // One note per filter is enough; the next filter starts again at bucket 0.
        break;
      }
    }
  }
  return notes;
}

}  // namespace kelvane
