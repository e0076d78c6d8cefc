/*
 * Pins down the wire form of a readdir cursor in both directions: eight big-endian bytes holding a
 * signed directory id, followed by the raw bytes of the name to continue at. The empty string
 * stands for the empty cursor, and a non-empty form that stops at or before the end of the id is
 * refused with an error text that tells its size and shows its bytes.
 */
#include "volume/iteration_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelvane {
namespace iteration_cursor_test {

using std::string_literals::operator""s;

TEST(IterationCursorTest, DecodesNetworkForms) {
  struct Case {
    // The literals break after the id because a hex escape takes in following hex digits, 'a'
    // included. The id bytes 01 02 read as 1 * 256 + 2 = 258.
    std::string bytes;
    int64_t directory_id;
    std::string name;
  } cases[] = {
      {"\x00\x00\x00\x00\x00\x00\x01\x02"
       "a"s,
       258, "a"},
      // The top bit makes the id negative; no sign check.
      {"\xff\xff\xff\xff\xff\xff\xff\xfe"
       "xy"s,
       -2, "xy"},
      {"\x80\x00\x00\x00\x00\x00\x00\x00"
       "z"s,
       INT64_MIN, "z"},
      // Zero bytes and bytes that are not UTF-8 stay as they are.
      {"\x00\x00\x00\x00\x00\x00\x00\x07"
       "\x00\xc3\xff"s,
       7, "\x00\xc3\xff"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cursor = FromNetworkIterationCursor(c.bytes);
    ASSERT_TRUE(cursor.has_value()) << cursor.error();
    EXPECT_FALSE(cursor->empty());
    EXPECT_EQ(cursor->directory_id(), c.directory_id);
    EXPECT_EQ(cursor->name(), c.name);
    EXPECT_EQ(ToNetworkIterationCursor(c.directory_id, c.name), c.bytes);
  }
}

TEST(IterationCursorTest, EmptyFormIsTheEmptyCursor) {
  const auto cursor = FromNetworkIterationCursor("");
  ASSERT_TRUE(cursor.has_value());
  EXPECT_TRUE(cursor->empty());
  EXPECT_EQ(cursor->name(), "");
  // An empty name encodes to nothing at all, so the id 5 is not carried.
  EXPECT_EQ(ToNetworkIterationCursor(5, ""), "");
  EXPECT_TRUE(IterationCursor().empty());
}

TEST(IterationCursorTest, RefusesFormsWithoutNamePart) {
  // Exactly FILE_ID_SIZE bytes fail too: the id is whole, but no name follows it.
  for (size_t length = 1; length <= FILE_ID_SIZE; ++length) {
    const std::string bytes(length, '\x01');
    const auto cursor = FromNetworkIterationCursor(bytes);
    ASSERT_FALSE(cursor.has_value()) << length;
    EXPECT_NE(cursor.error().find("of " + std::to_string(length) + " bytes"), std::string::npos)
        << cursor.error();
  }
  const auto eight = FromNetworkIterationCursor("\x00\x00\x00\x00\x00\x00\x01\xab"s);
  ASSERT_FALSE(eight.has_value());
  EXPECT_NE(eight.error().find("00 00 00 00 00 00 01 ab"), std::string::npos) << eight.error();
}

TEST(IterationCursorDeathTest, IdOfEmptyCursorIsFatal) {
  EXPECT_DEATH((void)IterationCursor().directory_id(), "Assertion has failed !empty\\(\\)");
}

}  // namespace iteration_cursor_test
}  // namespace kelvane
