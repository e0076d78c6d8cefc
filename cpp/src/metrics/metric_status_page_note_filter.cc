/*
 * Builds the text of limit notes. The constructors fix the limit's sentence once, and GetNote and
 * GetRangeNote ask the subclass's match method before adding the qualifier and the offending
 * numbers.
 */
#include "metrics/metric_status_page_note_filter.h"

namespace kelvane {

namespace {

// With a limit of 100, qualifier "queue" and value 150, GetNote yields "Value above limit of 100
// current value: queue=150".
std::string NotePrefix(const std::string& note, const std::string& qualifier) {
  std::string text = note + " current value: ";
  if (!qualifier.empty()) text += qualifier + "=";
  return text;
}

}  // namespace

MetricNote MetricStatusPageNoteFilter::GetNote(uint64_t value,
                                               const std::string& qualifier) const {
  if (!Matches(value)) return MetricNote{};
  return MetricNote{severity_, NotePrefix(note_, qualifier) + std::to_string(value)};
}

MetricNote MetricStatusPageNoteFilter::GetRangeNote(uint64_t lower, uint64_t upper,
                                                    const std::string& qualifier) const {
  // The default note's severity of -1 is what tells callers that nothing matched.
  if (!MatchesRange(lower, upper)) return MetricNote{};
  return MetricNote{severity_, NotePrefix(note_, qualifier) + "(" + std::to_string(lower) + ";" +
                                   std::to_string(upper) + ")"};
}

MetricUpperLimit::MetricUpperLimit(int32_t severity, uint64_t limit)
    : MetricStatusPageNoteFilter(severity, "Value above limit of " + std::to_string(limit)),
      limit_(limit) {}

MetricLowerLimit::MetricLowerLimit(int32_t severity, uint64_t limit)
    : MetricStatusPageNoteFilter(severity, "Value below limit of " + std::to_string(limit)),
      limit_(limit) {}

}  // namespace kelvane
