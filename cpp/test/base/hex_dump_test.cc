/*
 * Tests a hex dump that prints up to sixteen bytes per line as decimal offset, upper-case hex and
 * text, and a converter that writes bytes as one lower-case hex string. A table compares whole
 * dumps, including how equal lines collapse, and a large buffer checks long offsets.
 */
#include "base/hex_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane {
namespace hex_dump_test {

std::string Dump(const std::string& bytes) { return HexDumpLines(bytes.data(), bytes.size()); }

const std::string kLine0 =
    " 00000\t30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46\t0123456789ABCDEF";

TEST(HexDumpLinesTest, LaysOutLinesAndCollapsesRepeats) {
  struct Case {
    const char* name;
    std::string input;
    std::string dump;
  };
  const std::string zeros_line = " 00000\t" + std::string("00 00 00 00 00 00 00 00 ") +
                                 "00 00 00 00 00 00 00 00\t................";
  // In a run of equal full lines the first is printed and a star stands for the rest. The 48 zero
  // bytes end inside such a run, so the dump closes with 00032, the offset of the last line, and
  // no bytes. A short last line is printed even if its bytes match the line above.
  const Case cases[] = {
      {"empty", "", ""},
      {"short line", "abc", " 00000\t61 62 63\tabc"},
      {"one full line", "0123456789ABCDEF", kLine0},
      {"full line and a tail", "0123456789ABCDEFwxyz", kLine0 + "\n 00016\t77 78 79 7A\twxyz"},
      {"run to the end", std::string(48, '\0'), zeros_line + "\n*\n 00032\t"},
      {"run then a short line", std::string(32, '\0') + "hello",
       zeros_line + "\n*\n 00032\t68 65 6C 6C 6F\thello"},
      {"run then a different full line", std::string(48, '\0') + "0123456789ABCDEF",
       zeros_line +
           "\n*\n 00048\t30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46\t0123456789ABCDEF"},
      {"short last line equal in prefix is printed", std::string(20, '\0'),
       zeros_line + "\n 00016\t00 00 00 00\t...."},
      {"non-printing bytes", std::string("a\nb\x7f\xff", 5), " 00000\t61 0A 62 7F FF\ta.b.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dump(c.input), c.dump);
  }
}

TEST(HexDumpLinesTest, OffsetsWiderThanFiveDigitsKeepAllDigits) {
  // The 100016 bytes make 6251 lines, the last at offset 100000, the first to need six digits.
  std::string data(100000 + 16, '\0');
  // Equal neighbours would collapse and take the expected offsets with them. The cast wraps after
  // 256 lines, which still keeps neighbours different.
  for (size_t i = 0; i < data.size(); i += 16) {
    data[i] = static_cast<char>(i / 16);  // no two neighbouring lines are equal
  }
  const std::string dump = Dump(data);
  EXPECT_NE(dump.find("\n 99984\t"), std::string::npos);
  EXPECT_NE(dump.find("\n 100000\t"), std::string::npos);
}

TEST(HexDumpLinesTest, AcceptsViews) {
  EXPECT_EQ(HexDumpLines(std::string_view("abc")), " 00000\t61 62 63\tabc");
}

TEST(ToHexStringTest, WritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(ToHexString("\x01\xab", 2), "01ab");
  // The explicit length matters here, as the first byte is zero.
  EXPECT_EQ(ToHexString("\x00\x0f\xf0", 3), "000ff0");
  EXPECT_EQ(ToHexString("", 0), "");
}

}  // namespace hex_dump_test
}  // namespace kelvane
