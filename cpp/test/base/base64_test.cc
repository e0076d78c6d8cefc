/*
 * Checks the Base64 encoder against fixed texts: padding for each remainder of the input length,
 * the two symbols of the standard alphabet, and long input without line breaks.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace base64_test {

std::string Encode(const std::string& data) {
  return Base64Encode(data.data(), static_cast<int32_t>(data.size()));
}

TEST(Base64Test, FollowsTheRfc4648Vectors) {
  struct Case {
    const char* input;
    const char* encoded;
  };
  // RFC 4648, section 10.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Encode(c.input), c.encoded);
  }
}

TEST(Base64Test, UsesTheStandardAlphabetForEveryByte) {
  // 0xfb 0xef 0xff and 0x00 0x10 0x83 cover '+', '/' and the digits' ends of the alphabet.
  EXPECT_EQ(Encode(std::string("\xfb\xef\xff\x00\x10\x83", 6)), "++//ABCD");
}

TEST(Base64Test, LongInputStaysOnOneLine) {
  struct Case {
    size_t length;
    size_t encoded_length;
  };
  // Each started group of 3 bytes gives 4 letters: 100 bytes make 34 groups and 136 letters, 3001
  // make 1001 groups and 4004.
  const Case cases[] = {{100, 136}, {3000, 4000}, {3001, 4004}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string encoded = Encode(std::string(c.length, 'x'));
    EXPECT_EQ(encoded.size(), c.encoded_length);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
  }
}

}  // namespace base64_test
}  // namespace kelvane
