// The detected access pattern of a file, passed down the read and write paths, and its
// printed name. Plain values; thread-safe.
#pragma once

#include <cstdint>

namespace kelvane {

enum class AccessPattern : int32_t {
  kUndecided = 0,
  kRandom = 1,
  kExpectingSequential = 2,
  kSequential = 3,
};

// "Undecided", "Random", "ExpectingSequential", "Sequential"; "Invalid AccessPattern" for any
// other number. The text lives for the whole process.
const char* AccessPatternName(AccessPattern pattern);

}  // namespace kelvane
