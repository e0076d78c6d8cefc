// Note filters: rules attached to a metric when it is declared that turn a value past a limit
// into a note (a severity and a sentence) for the status page and the exporters. A filter is
// created with `new`, handed to the metric's constructor and owned by the metric from then on.
// Filters never change after construction; all methods are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kelvane {

// A note raised by a filter. Severity is a log level 0 to 8; -1 (with an empty text) means
// that the filter raised no note.
struct MetricNote {
  int32_t severity = -1;
  std::string text;
};

class MetricStatusPageNoteFilter {
 public:
  MetricStatusPageNoteFilter(int32_t severity, std::string note)
      : severity_(severity), note_(std::move(note)) {}

  // The note for one value: the fixed text, " current value: ", "qualifier=" when a
  // qualifier is given, then the value. Severity -1 when the value does not match.
  virtual MetricNote GetNote(uint64_t value, const std::string& qualifier) const;
  // The same for a range of values, written "(lower;upper)".
  virtual MetricNote GetRangeNote(uint64_t lower, uint64_t upper,
                                  const std::string& qualifier) const;
  virtual ~MetricStatusPageNoteFilter() = default;
  virtual bool Matches(uint64_t value) const = 0;
  virtual bool MatchesRange(uint64_t lower, uint64_t upper) const = 0;

  int32_t severity() const { return severity_; }

 protected:
  const int32_t severity_;
  const std::string note_;
};

// Matches values strictly above the limit; a range only when it lies wholly above it.
class MetricUpperLimit : public MetricStatusPageNoteFilter {
 public:
  MetricUpperLimit(int32_t severity, uint64_t limit);
  bool Matches(uint64_t value) const override { return limit_ < value; }
  bool MatchesRange(uint64_t lower, uint64_t /*upper*/) const override { return limit_ < lower; }

 private:
  const uint64_t limit_;
};

// Matches values strictly below the limit; a range only when it lies wholly below it.
class MetricLowerLimit : public MetricStatusPageNoteFilter {
 public:
  MetricLowerLimit(int32_t severity, uint64_t limit);
  bool Matches(uint64_t value) const override { return value < limit_; }
  bool MatchesRange(uint64_t /*lower*/, uint64_t upper) const override { return upper < limit_; }

 private:
  const uint64_t limit_;
};

}  // namespace kelvane
