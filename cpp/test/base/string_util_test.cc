/*
 * Pins the exact results of the text helpers, from splitting, trimming and size parsing to the
 * printing of durations, byte counts, UUIDs and timestamps. Many tests walk a table and add the
 * input to the failure message. Bad input is expected to throw: invalid_argument for malformed
 * text, out_of_range for sizes that are negative or too big. The timestamp tests switch the whole
 * process to UTC, because the expected text names the zone.
 */
#include "base/string_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace kelvane {
namespace string_util_test {

TEST(StringUtilTest, ErrnoToStringNamesNumberAndText) {
  EXPECT_EQ(ErrnoToString(2), "2: No such file or directory");
  EXPECT_EQ(ErrnoToString(22), "22: Invalid argument");
}

TEST(StringUtilTest, SplitStringFollowsSkipRules) {
  // Without skipping, n separators give n + 1 pieces, so "," gives two empty ones. Empty text is
  // the exception: it gives no piece at all.
  struct Case {
    std::string text;
    bool skip_empty;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b", false, {"a", "", "b"}},
      {"a,,b", true, {"a", "b"}},
      {",a,", false, {"", "a", ""}},
      {",a,", true, {"a"}},
      {"", false, {}},
      {"", true, {}},
      {"abc", false, {"abc"}},
      {",", false, {"", ""}},
      {",", true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitString(c.text, ",", c.skip_empty), c.pieces)
        << "text '" << c.text << "' skip " << c.skip_empty;
  }
  EXPECT_EQ(SplitStringSkipEmpty("/a//b/", "/"), (std::vector<std::string>{"a", "b"}));
}

TEST(StringUtilTest, TrimKeepsCarriageReturn) {
  EXPECT_EQ(Trim(" \t x y \n"), "x y");
  // Only the newline goes, so a line read from a file with CRLF endings keeps its carriage return.
  EXPECT_EQ(Trim("x\r\n"), "x\r");
  EXPECT_EQ(Trim(" \t\n"), "");
}

TEST(StringUtilTest, SplitKeyValue) {
  struct Case {
    // Only the first '=' splits, so the rest of "a=b=c" stays in the value. Text without '=' is
    // all key.
    std::string text, key, value;
  } cases[] = {{" a = b ", "a", "b"}, {"a=b=c", "a", "b=c"}, {"flag", "flag", ""},
               {" =x", "", "x"}};
  for (const Case& c : cases) {
    auto [key, value] = SplitKeyValue(c.text);
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  try {
    // With '=' in first place this throws, whereas " =x" in the table gives an empty key: the key
    // is judged before it is trimmed.
    SplitKeyValue("=x");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No key found in: =x");
  }
}

TEST(StringUtilTest, ReplaceAllDoesNotRescanReplacements) {
  // If replacements were scanned again, turning "a" into "aa" would never end.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
}

TEST(StringUtilTest, StartsAndEndsWith) {
  EXPECT_TRUE(StartsWith("prefix-rest", "prefix"));
  EXPECT_FALSE(StartsWith("pre", "prefix"));
  EXPECT_TRUE(EndsWith("file.proto", ".proto"));
  // The suffix is longer than the text, so a start position computed as 1 - 6 must not be used.
  EXPECT_FALSE(EndsWith("o", ".proto"));
  EXPECT_TRUE(EndsWith("x", ""));
}

TEST(StringUtilTest, ParseSize) {
  // Fractions are cut before scaling, so "1.9M" is 1 * 1048576. The suffixes m and g scale in
  // either case, while "64K" comes back as 64. The last entry, (2^33 - 1) * 2^30, is the largest
  // whole number of G that fits into an int64_t.
  struct Case {
    std::string text;
    int64_t bytes;
  } cases[] = {{"2g", 2147483648LL},  {"1.9M", 1048576},     {"100", 100},
               {"512m", 536870912},   {"512 MB", 536870912}, {"64K", 64},
               {"1.5G", 1073741824},  {"0", 0},              {"8589934591G", 8589934591LL << 30}};
  for (const Case& c : cases) EXPECT_EQ(ParseSize(c.text), c.bytes) << c.text;
  EXPECT_THROW(ParseSize("M"), std::invalid_argument);
  EXPECT_THROW(ParseSize(""), std::invalid_argument);
}

TEST(StringUtilTest, ParseSizeRejectsNegativeAndOverflowingSizes) {
  // 8589934592G is 2^33 * 2^30 = 2^63, one more than an int64_t holds. 1e300 still fits into a
  // double and 1e400 does not, so both kinds of overflow are tried.
  for (const char* text : {"-1", "-5M", "8589934592G", "9223372036854775808", "1e300", "1e400"}) {
    EXPECT_THROW(ParseSize(text), std::out_of_range) << text;
  }
}

TEST(StringUtilTest, FormatDuration) {
  // Units that are zero are left out: 60000000001 ns is 60 s and 1 ns, shown as "1m 1ns". Negative
  // durations show as "0ns".
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {{999, "999ns"},
               {1000, "1us"},
               {60000000001LL, "1m 1ns"},
               {-5, "0ns"},
               {0, "0ns"},
               {5400000000000LL, "1h 30m"},
               {1500000000LL, "1s 500ms"},
               {86400000000001LL, "1d 1ns"}};
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.nanos), c.text) << c.nanos;
  EXPECT_EQ(FormatDurationSeconds(90), "1m 30s");
  EXPECT_EQ(FormatDurationMillis(1500), "1s 500ms");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(2)), "2ms");
}

TEST(StringUtilTest, FormatDurationColored) {
  // The width counts visible characters, not colour codes: "     1.50m " fills 11. One-letter
  // units get a trailing space to line up with two-letter ones, and a width that is too small cuts
  // nothing.
  struct Case {
    int64_t nanos;
    bool colored;
    int width;
    const char* text;
  } cases[] = {
      {0, true, 8, "     0ns"},
      {90000000000LL, true, 11, "\033[1;31m     1.50m \033[0m"},
      {1500000, false, 10, "    1.50ms"},
      {500, true, 8, "500.00ns\033[0m"},
      {2500000000LL, false, 0, "2.50s "},
      {1500, true, 2, "\033[0;31m1.50us\033[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDurationColored(c.nanos, c.colored, c.width), c.text) << c.nanos;
  }
}

TEST(StringUtilTest, FormatBytes) {
  EXPECT_EQ(FormatBytes(52428800, 2), "50.00 MiB");
  EXPECT_EQ(FormatBytes(83886080, 0), "80 MiB");
  EXPECT_EQ(FormatBytes(17179869184LL, 0), "16 GiB");
  EXPECT_EQ(FormatBytes(1023, 0), "1023 bytes");
  EXPECT_EQ(FormatBytes(1024, 1), "1.0 KiB");
  // 2^63 is too big for an int64_t, so this case uses the unsigned function; divided by 2^60 it
  // gives 8.
  EXPECT_EQ(FormatByteSize(uint64_t{1} << 63, 0), "8 EiB");
}

TEST(StringUtilTest, HexDump) {
  // 0xab is negative where char is signed, so it has to become unsigned before it is printed as
  // two digits.
  EXPECT_EQ(HexDump(std::string("\x01\xab", 2)), "01 ab");
  EXPECT_EQ(HexDump(""), "");
}

TEST(StringUtilTest, UuidRoundTrip) {
  const char* text = "0123abcd-4567-89ef-0011-223344556677";
  auto value = ConvertUuidToUint128(text);
  EXPECT_EQ(value.first, 0x0123abcd456789efULL);
  EXPECT_EQ(value.second, 0x0011223344556677ULL);
  EXPECT_EQ(ConvertUint128ToUuid(value), text);
  // This fixed text stands for the pair {0, 1} in both directions, so that value does not print as
  // an ordinary UUID.
  EXPECT_EQ(ConvertUuidToUint128("::MULTI-VOLUME::"), (std::pair<uint64_t, uint64_t>{0, 1}));
  EXPECT_EQ(ConvertUint128ToUuid({0, 1}), "::MULTI-VOLUME::");
}

TEST(StringUtilTest, MalformedUuidIsRejectedWithAnError) {
  // In order: a wrong separator, too few characters, letters that are not hex digits, and one
  // digit too many.
  for (const char* text : {"0123abcd+4567-89ef-0011-223344556677", "short",
                           "0123abcd-4567-89ef-0011-2233445566zz",
                           "0123abcd-4567-89ef-0011-2233445566778"}) {
    EXPECT_THROW(ConvertUuidToUint128(text), std::invalid_argument) << text;
  }
}

TEST(StringUtilTest, FormatTimestampShowsRawValue) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(0), "Thu Jan 01 00:00:00 UTC 1970 (0)");
  // 1500 ms is 1500000000 ns. The date shows whole seconds only; the raw nanoseconds in brackets
  // keep the remaining half second.
  EXPECT_EQ(FormatTimestampMillis(1500), "Thu Jan 01 00:00:01 UTC 1970 (1500000000)");
  EXPECT_EQ(FormatIso8601Basic(1706702400LL * 1000000000), "20240131T120000Z");
}

TEST(StringUtilTest, FormatTimestampOfWallClockTimePoints) {
  setenv("TZ", "UTC", 1);
  tzset();
  using std::chrono::system_clock;
  EXPECT_EQ(FormatTimestamp(system_clock::time_point(std::chrono::nanoseconds(1500000001))),
            "Thu Jan 01 00:00:01 UTC 1970 (1500000001)");
  EXPECT_EQ(FormatTimestamp(std::chrono::sys_time<std::chrono::milliseconds>(
                std::chrono::milliseconds(1706702400123))),
            "Wed Jan 31 12:00:00 UTC 2024 (1706702400123000000)");
  // One second before the epoch must land in 1969 with a negative raw value.
  EXPECT_EQ(FormatTimestamp(std::chrono::sys_seconds(std::chrono::seconds(-1))),
            "Wed Dec 31 23:59:59 UTC 1969 (-1000000000)");
}

TEST(StringUtilTest, JoinStringsAndIntegers) {
  // An empty element keeps its separators, so splitting the result without skipping gives the same
  // list back.
  EXPECT_EQ(JoinStrings({"a", "", "b"}, "/"), "a//b");
  EXPECT_EQ(JoinStrings({}, "/"), "");
  EXPECT_EQ(JoinStrings({"only"}, ","), "only");
  EXPECT_EQ(JoinStrings({"x", "y"}, ' '), "x y");
  EXPECT_EQ(JoinIntegers({3, -1, 0}, ","), "3,-1,0");
}

}  // namespace string_util_test
}  // namespace kelvane
