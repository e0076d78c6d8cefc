/*
 * Checks when the upper and lower limit filters produce a note, and its exact text, for single
 * values and for ranges. Each table row builds a filter through MakeFilter, asks it for a note and
 * compares severity and text. Severity -1 with empty text stands for no note.
 */
#include "metrics/metric_status_page_note_filter.h"

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "util/logging.h"

namespace kelvane {
namespace metric_status_page_note_filter_test {

enum class Kind { kUpper, kLower };

// Both filter classes take the same arguments, so one table can mix them and the caller works
// through the base class.
std::unique_ptr<MetricStatusPageNoteFilter> MakeFilter(Kind kind, int32_t severity,
                                                       uint64_t limit) {
  if (kind == Kind::kUpper) return std::make_unique<MetricUpperLimit>(severity, limit);
  return std::make_unique<MetricLowerLimit>(severity, limit);
}

// Conversion to unsigned wraps modulo 2^64, which gives 18446744073709551615.
constexpr uint64_t kMinusOne = static_cast<uint64_t>(int64_t{-1});

// Limits are exclusive: with limit 10 the value 10 gets no note from either filter, while 9 is
// below it. Comparison is unsigned, so a gauge at -1 counts as huge: it exceeds an upper limit of
// 500 and does not fall below a lower limit of 500. An upper limit of 2^64 - 1 can't be exceeded.
TEST(MetricNoteFilterTest, NotesForValues) {
  const struct {
    Kind kind;
    uint64_t limit;
    uint64_t value;
    const char* qualifier;
    int32_t severity;  // expected
    const char* text;  // expected
  } kCases[] = {
      {Kind::kUpper, 0, 0, "", -1, ""},
      {Kind::kUpper, 0, 1, "", kLogWarning, "Value above limit of 0 current value: 1"},
      {Kind::kUpper, 0, 3, "CONNECTING", kLogWarning,
       "Value above limit of 0 current value: CONNECTING=3"},
      {Kind::kUpper, 10, 10, "", -1, ""},
      {Kind::kLower, 10, 10, "", -1, ""},
      {Kind::kLower, 10, 9, "", kLogWarning, "Value below limit of 10 current value: 9"},
      // A gauge at -1 reaches the filters as 2^64 - 1.
      {Kind::kUpper, 500, kMinusOne, "", kLogWarning,
       "Value above limit of 500 current value: 18446744073709551615"},
      {Kind::kLower, 500, kMinusOne, "", -1, ""},
      {Kind::kUpper, 18446744073709551615ULL, kMinusOne, "", -1, ""},
  };
  for (const auto& c : kCases) {
    auto filter = MakeFilter(c.kind, kLogWarning, c.limit);
    MetricNote note = filter->GetNote(c.value, c.qualifier);
    EXPECT_EQ(note.severity, c.severity) << c.limit << " " << c.value;
    EXPECT_EQ(note.text, c.text) << c.limit << " " << c.value;
  }
}

// A range is noted when all of it lies beyond the limit. The upper limit therefore tests the lower
// end: with limit 10, (11;20) is noted but (0;100) is not. The lower limit tests the upper end:
// (0;9) is noted but (0;10) is not.
TEST(MetricNoteFilterTest, NotesForRanges) {
  const struct {
    Kind kind;
    uint64_t limit;
    uint64_t lower;
    uint64_t upper;
    const char* qualifier;
    int32_t severity;
    const char* text;
  } kCases[] = {
      {Kind::kUpper, 10, 10, 20, "", -1, ""},
      {Kind::kUpper, 10, 11, 20, "", kLogError, "Value above limit of 10 current value: (11;20)"},
      {Kind::kUpper, 10, 11, 18446744073709551615ULL, "q", kLogError,
       "Value above limit of 10 current value: q=(11;18446744073709551615)"},
      {Kind::kUpper, 10, 0, 100, "", -1, ""},
      {Kind::kLower, 10, 0, 9, "", kLogError, "Value below limit of 10 current value: (0;9)"},
      {Kind::kLower, 10, 0, 10, "", -1, ""},
  };
  for (const auto& c : kCases) {
    auto filter = MakeFilter(c.kind, kLogError, c.limit);
    MetricNote note = filter->GetRangeNote(c.lower, c.upper, c.qualifier);
    EXPECT_EQ(note.severity, c.severity) << c.lower << ";" << c.upper;
    EXPECT_EQ(note.text, c.text) << c.lower << ";" << c.upper;
  }
}

}  // namespace metric_status_page_note_filter_test
}  // namespace kelvane
