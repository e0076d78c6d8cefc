/*
 * Takes text apart and builds it: splitting, trimming, replacing and joining, and turning sizes,
 * times, byte counts and UUIDs into text or back. The functions keep no state beyond constant
 * tables. Duration and timestamp variants in other units convert to nanoseconds and end in one
 * formatter, and the two byte-count functions share FormatScaledBytes. Bad input to the parsers is
 * reported by exception, std::invalid_argument for malformed text and std::out_of_range for sizes
 * that are negative or too large.
 */
#include "base/string_util.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace kelvane {

std::string ErrnoToString(int errno_value) {
  char buffer[100];
  // The GNU variant returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof(buffer));
  return std::to_string(errno_value) + ": " + text;
}

std::vector<std::string> SplitString(const std::string& text, const std::string& separator,
                                     bool skip_empty) {
  std::vector<std::string> pieces;
  // Empty text gives no pieces in either mode, rather than one empty piece.
  if (text.empty()) return pieces;
  size_t offset = 0;
  // With "," as separator, ",a,,b," gives a and b when empty pieces are skipped, and otherwise
  // five pieces, of which three are empty.
  while (true) {
    size_t found = text.find(separator, offset);
    if (found == std::string::npos) break;
    if (found == offset && skip_empty) {
      ++offset;
      continue;
    }
    pieces.push_back(text.substr(offset, found - offset));
    offset = found + 1;
  }
  if (!(skip_empty && offset >= text.size())) pieces.push_back(text.substr(offset));
  return pieces;
}

std::vector<std::string> SplitStringSkipEmpty(const std::string& text,
                                              const std::string& separator) {
  return SplitString(text, separator, true);
}

std::string Trim(const std::string& text) {
  static const char kBlanks[] = " \t\n";
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

std::pair<std::string, std::string> SplitKeyValue(const std::string& text) {
  // Only the first '=' splits, so "a = b=c" gives a and b=c. Text without '=' becomes a key with
  // an empty value.
  size_t equals = text.find('=');
  if (equals == 0) throw std::invalid_argument("No key found in: " + text);
  if (equals == std::string::npos) return {Trim(text), ""};
  return {Trim(text.substr(0, equals)), Trim(text.substr(equals + 1))};
}

std::string ReplaceAll(std::string text, const std::string& search,
                       const std::string& replacement) {
  // An empty search text is found at every position, so the loop would never end.
  if (search.empty()) return text;
  size_t position = 0;
  while ((position = text.find(search, position)) != std::string::npos) {
    text.replace(position, search.size(), replacement);
    // Stepping over the inserted text lets the replacement contain the search text: replacing a by
    // aa turns "aba" into "aabaa".
    position += replacement.size();
  }
  return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the unsigned difference would wrap for a suffix longer than
  // the text.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int64_t ParseSize(const std::string& text) {
  double number = std::stod(text);
  // Sizes are never negative, and a value outside the 64-bit range cannot be converted.
  if (!(number >= 0) || number >= 9223372036854775808.0) {
    throw std::out_of_range("Size out of range: " + text);
  }
  // The number is now at least 0 and below 2^63, so the conversion is defined. NaN was caught as
  // well, because the test is a negated `>=`; a plain `number < 0` would let it through.
  int64_t value = static_cast<int64_t>(number);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  int shift = 0;
  if (upper.find('M') != std::string::npos) {
    shift = 20;
  } else if (upper.find('G') != std::string::npos) {
    shift = 30;
  }
  // Tested before shifting, because the shifted value could no longer show the overflow. For M the
  // limit is 2^43 - 1, so "8796093022208M" throws.
  if (shift > 0 && value > (std::numeric_limits<int64_t>::max() >> shift)) {
    throw std::out_of_range("Size out of range: " + text);
  }
  return value << shift;
}

std::string FormatTimestamp(int64_t realtime_nanos) {
  time_t seconds = static_cast<time_t>(realtime_nanos / 1000000000);
  struct tm local;
  localtime_r(&seconds, &local);
  char buffer[300];
  size_t length = strftime(buffer, sizeof(buffer), "%a %b %d %H:%M:%S %Z %Y", &local);
  return std::string(buffer, length) + " (" + std::to_string(realtime_nanos) + ")";
}

std::string FormatTimestampMillis(int64_t realtime_millis) {
  return FormatTimestamp(realtime_millis * 1000000);
}

std::string FormatIso8601Basic(int64_t realtime_nanos) {
  time_t seconds = static_cast<time_t>(realtime_nanos / 1000000000);
  struct tm utc;
  // UTC rather than local time, because the format ends in a literal Z.
  gmtime_r(&seconds, &utc);
  char buffer[64];
  size_t length = strftime(buffer, sizeof(buffer), "%Y%m%dT%H%M%SZ", &utc);
  return std::string(buffer, length);
}

std::string FormatDuration(int64_t nanos) {
  static const struct {
    int64_t size;
    const char* letters;
  } kUnits[] = {{86400000000000LL, "d"}, {3600000000000LL, "h"}, {60000000000LL, "m"},
                {1000000000LL, "s"},     {1000000LL, "ms"},       {1000LL, "us"},
                {1LL, "ns"}};
  // Without this, zero would find no unit and give an empty text.
  if (nanos <= 0) return "0ns";
  std::string result;
  int64_t rest = nanos;
  // Each unit divides what the larger ones left, so the table must stay in descending order:
  // 5400000000000 gives 1h, leaves 1800000000000 and then gives 30m.
  for (const auto& unit : kUnits) {
    int64_t count = rest / unit.size;
    rest %= unit.size;
    if (count == 0) continue;
    if (!result.empty()) result += ' ';
    result += std::to_string(count) + unit.letters;
  }
  return result;
}

std::string FormatDuration(std::chrono::milliseconds duration) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  return FormatDuration(duration.count());
}

std::string FormatDurationSeconds(int64_t seconds) { return FormatDuration(seconds * 1000000000); }

std::string FormatDurationMillis(int64_t millis) { return FormatDuration(millis * 1000000); }

std::string FormatDurationColored(int64_t nanos, bool colored, int width) {
  std::ostringstream out;
  // Two characters of `width` are kept for the unit; a width below 2 means no padding.
  int field = width - 2 > 0 ? width - 2 : 0;
  if (nanos <= 0) {
    out << std::setw(field) << 0 << "ns";
    return out.str();
  }
  static const struct {
    int64_t above;
    int64_t divisor;
    const char* suffix;
    const char* color;
  } kUnits[] = {{59999999999LL, 60000000000LL, "m ", "\033[1;31m"},
                {999999999LL, 1000000000LL, "s ", "\033[0;31m"},
                {999999LL, 1000000LL, "ms", "\033[1;31m"},
                {999LL, 1000LL, "us", "\033[0;31m"},
                {0LL, 1LL, "ns", ""}};
  for (const auto& unit : kUnits) {
    // The first row whose `above` is exceeded wins: 1500000 passes over minutes and seconds and
    // prints 1.50ms, while 59999999999 is still seconds and prints 60.00s.
    if (nanos <= unit.above) continue;
    // Written before setw, which pads just the next item, so the escape bytes do not count towards
    // the column.
    if (colored) out << unit.color;
    out << std::fixed << std::setprecision(2) << std::setw(field)
        << static_cast<double>(nanos) / static_cast<double>(unit.divisor) << unit.suffix;
    if (colored) out << "\033[0m";
    break;
  }
  return out.str();
}

namespace {

std::string FormatScaledBytes(long double bytes, int precision) {
  static const char* const kUnits[] = {" bytes", " KiB", " MiB", " GiB",
                                       " TiB",   " PiB", " EiB"};
  int unit = 0;
  long double divisor = 1;
  // 52428800 reaches 1024 and 1048576 but not 1073741824, so it prints as 50.00 MiB with two
  // decimals. Values below 1024, negative ones included, stay in bytes, and the largest unit takes
  // everything above it.
  while (unit < 6 && bytes >= divisor * 1024) {
    divisor *= 1024;
    ++unit;
  }
  std::ostringstream out;
  out << std::fixed << std::setprecision(precision < 0 ? 0 : precision)
      << static_cast<double>(bytes / divisor) << kUnits[unit];
  return out.str();
}

}  // namespace

std::string FormatBytes(int64_t bytes, int precision) {
  return FormatScaledBytes(static_cast<long double>(bytes), precision);
}

std::string FormatByteSize(uint64_t bytes, int precision) {
  return FormatScaledBytes(static_cast<long double>(bytes), precision);
}

std::string HexDump(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string result;
  result.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) result += ' ';
    // Plain char may be signed; without the cast a byte from 0x80 up could give a negative index.
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    result += kDigits[byte >> 4];
    result += kDigits[byte & 0xf];
  }
  return result;
}

std::pair<uint64_t, uint64_t> ConvertUuidToUint128(const char* uuid) {
  // Must come before the length test, which the special text would fail.
  if (strcmp(uuid, kMultiVolumeUuidText) == 0) return kMultiVolumeUuid;
  // UUID texts may come from peers: reject malformed ones instead of reading past them.
  if (strnlen(uuid, 37) != 36) throw std::invalid_argument(std::string("Invalid UUID: ") + uuid);
  uint64_t words[2] = {0, 0};
  int digits = 0;
  for (int i = 0; i < 36; ++i) {
    char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') throw std::invalid_argument(std::string("Invalid UUID: ") + uuid);
      continue;
    }
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      throw std::invalid_argument(std::string("Invalid UUID: ") + uuid);
    }
    // Digits 0 to 15 fill the high word and 16 to 31 the low one, each moving the earlier ones up
    // by four bits. Of 36 characters four are dashes, which leaves 32 digits and keeps the index
    // at 0 or 1.
    words[digits / 16] = (words[digits / 16] << 4) | static_cast<uint64_t>(value);
    ++digits;
  }
  return {words[0], words[1]};
}

std::string ConvertUint128ToUuid(const std::pair<uint64_t, uint64_t>& value) {
  // Mirrors the special case in ConvertUuidToUint128. The hexadecimal text of (0, 1) parses to the
  // same pair, so it comes back as the special text.
  if (value == kMultiVolumeUuid) return kMultiVolumeUuidText;
  char hex[33];
  snprintf(hex, sizeof(hex), "%016" PRIx64 "%016" PRIx64, value.first, value.second);
  std::string digits(hex, 32);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20, 12);
}

std::string JoinStrings(const std::vector<std::string>& pieces, const char* separator) {
  std::string result;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) result += separator;
    result += pieces[i];
  }
  return result;
}

std::string JoinStrings(const std::vector<std::string>& pieces, char separator) {
  const char text[2] = {separator, '\0'};
  return JoinStrings(pieces, text);
}

std::string JoinIntegers(const std::vector<int32_t>& values, const char* separator) {
  std::string result;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) result += separator;
    result += std::to_string(values[i]);
  }
  return result;
}

}  // namespace kelvane
