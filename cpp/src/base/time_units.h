// Unit factors of the integer time arithmetic used across the library.
#pragma once

#include <cstdint>

namespace kelvane {

inline constexpr int64_t kMillisPerSecond = 1000;
inline constexpr int64_t kNanosPerMilli = 1'000'000;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace kelvane
