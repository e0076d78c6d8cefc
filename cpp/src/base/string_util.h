// Stateless text helpers: errno texts, splitting and trimming, sizes, time stamps, durations,
// hexadecimal dumps, UUID texts and joining. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

// "2: No such file or directory".
std::string ErrnoToString(int errno_value);

std::vector<std::string> SplitString(const std::string& text, const std::string& separator,
                                     bool skip_empty);
std::vector<std::string> SplitStringSkipEmpty(const std::string& text,
                                              const std::string& separator);
// Removes leading and trailing blanks, tabs and newlines (carriage returns stay).
std::string Trim(const std::string& text);
// Splits "key = value" at the first '='. Throws std::invalid_argument when the key is missing.
std::pair<std::string, std::string> SplitKeyValue(const std::string& text);
// Replaces every occurrence of `search` (not empty); replacements are not searched again.
std::string ReplaceAll(std::string text, const std::string& search,
                       const std::string& replacement);
bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);

// "512M" -> 536870912, "2g" -> 2147483648, "100" -> 100. Throws std::invalid_argument when no
// number leads the text, std::out_of_range for negative or overflowing sizes.
int64_t ParseSize(const std::string& text);

// "Thu Jan 01 00:00:00 UTC 1970 (0)": local time of the seconds and the raw nanoseconds.
std::string FormatTimestamp(int64_t realtime_nanos);
// The same for a wall-clock time point of any resolution, taken in nanoseconds.
template <typename Duration>
std::string FormatTimestamp(std::chrono::time_point<std::chrono::system_clock, Duration> time) {
  return FormatTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}
std::string FormatTimestampMillis(int64_t realtime_millis);
// "20240131T120000Z".
std::string FormatIso8601Basic(int64_t realtime_nanos);

// "1h 30m", "1s 500ms", "0ns" for values <= 0.
std::string FormatDuration(int64_t nanos);
std::string FormatDuration(std::chrono::milliseconds duration);
std::string FormatDuration(std::chrono::nanoseconds duration);
std::string FormatDurationSeconds(int64_t seconds);
std::string FormatDurationMillis(int64_t millis);
// One unit with two decimals, right-aligned in `width` - 2 characters, then a two-character
// unit; optionally wrapped in terminal colour codes.
std::string FormatDurationColored(int64_t nanos, bool colored, int width);

// "50.00 MiB": the count in the largest binary unit not above it.
std::string FormatBytes(int64_t bytes, int precision);
std::string FormatByteSize(uint64_t bytes, int precision);

// Each byte as two lower-case hex digits, separated by blanks.
std::string HexDump(const std::string& bytes);

// The multi-volume root's UUID value and its text form.
constexpr std::pair<uint64_t, uint64_t> kMultiVolumeUuid{0, 1};
inline constexpr char kMultiVolumeUuidText[] = "::MULTI-VOLUME::";

// The 8-4-4-4-12 text as (high, low). A misplaced dash is a fatal assertion, so callers pass
// only texts they produced or validated.
std::pair<uint64_t, uint64_t> ConvertUuidToUint128(const char* uuid);
std::string ConvertUint128ToUuid(const std::pair<uint64_t, uint64_t>& value);

// The pieces joined with `separator` between neighbours.
std::string JoinStrings(const std::vector<std::string>& pieces, const char* separator);
std::string JoinStrings(const std::vector<std::string>& pieces, char separator);
std::string JoinIntegers(const std::vector<int32_t>& values, const char* separator);

}  // namespace kelvane
