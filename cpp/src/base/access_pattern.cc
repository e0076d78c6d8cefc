/*
 * Maps an access pattern to constant text for printing; a number outside the enumerators matches
 * no case and reaches the final return.
 */
#include "base/access_pattern.h"

namespace kelvane {

const char* AccessPatternName(AccessPattern pattern) {
  switch (pattern) {
    case AccessPattern::kUndecided:
      return "Undecided";
    case AccessPattern::kRandom:
      return "Random";
    case AccessPattern::kExpectingSequential:
      return "ExpectingSequential";
    case AccessPattern::kSequential:
      return "Sequential";
  }
  return "Invalid AccessPattern";
}

}  // namespace kelvane
