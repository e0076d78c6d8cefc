// The text parsers of the dump writer's child: maps lines, the stat line's argument range and
// the redaction of secrets in a command line.
#include "util/minidump_text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kelvane::util::minidump_text_test {

TEST(MinidumpTextTest, ParsesMapsLines) {
  const std::string line =
      "7f0a1c000000-7f0a1c021000 r-xp 0001a000 fd:01 1234567   /usr/lib/lib z.so";
  minidump::MapsLine parsed;
  ASSERT_TRUE(minidump::ParseMapsLine(line.data(), line.size(), &parsed));
  EXPECT_EQ(parsed.start, 0x7f0a1c000000u);
  EXPECT_EQ(parsed.end, 0x7f0a1c021000u);
  EXPECT_EQ(parsed.offset, 0x1a000u);
  EXPECT_EQ(parsed.inode, 1234567u);
  EXPECT_TRUE(parsed.readable);
  EXPECT_TRUE(parsed.executable);
  EXPECT_EQ(std::string(parsed.path, parsed.path_length), "/usr/lib/lib z.so");

  const std::string anonymous = "7ffd0000-7ffd1000 rw-p 00000000 00:00 0 ";
  ASSERT_TRUE(minidump::ParseMapsLine(anonymous.data(), anonymous.size(), &parsed));
  EXPECT_EQ(parsed.path_length, 0u);
  EXPECT_FALSE(parsed.executable);

  for (const std::string bad : {"", "zz-10 r-xp 0 0:0 0", "20-10 r-xp 0 00:00 0",
                                "10-20 r-xp", "10-20 r-xp 0 00:00 x", "11111111111111111-2 r"}) {
    EXPECT_FALSE(minidump::ParseMapsLine(bad.data(), bad.size(), &parsed)) << bad;
  }
}

TEST(MinidumpTextTest, FindsTheArgumentAndEnvironmentRange) {
  std::string stat = "4242 (a) b) (c) S";
  for (int field = 4; field <= 52; ++field) {
    stat += " " + std::to_string(field == 48 ? 1000 : field == 51 ? 2000 : field);
  }
  uint64_t start = 0;
  uint64_t end = 0;
  ASSERT_TRUE(minidump::ParseStatArgumentRange(stat.data(), stat.size(), &start, &end));
  EXPECT_EQ(start, 1000u);
  EXPECT_EQ(end, 2000u);
  const std::string short_line = "1 (x) S 1 2 3";
  EXPECT_FALSE(minidump::ParseStatArgumentRange(short_line.data(), short_line.size(), &start, &end));
}

// Arguments as the kernel keeps them: each ended by a NUL byte.
std::string NulJoined(std::initializer_list<const char*> arguments) {
  std::string joined;
  for (const char* argument : arguments) joined += std::string(argument) + '\0';
  return joined;
}

TEST(MinidumpTextTest, RedactsSecretOptionValues) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {NulJoined({"java", "-Dstore.password=hunter2", "-Dx=1"}),
       NulJoined({"java", "-Dstore.password=<redacted>", "-Dx=1"})},
      {NulJoined({"--api-KEY=k", "--Token=t", "--credentials-file=/c", "--secret", "s",
                  "--name=v"}),
       NulJoined({"--api-KEY=<redacted>", "--Token=<redacted>", "--credentials-file=<redacted>",
                  "--secret", "<redacted>", "--name=v"})},
      // Only -D and -- arguments are options here; a single dash stays as it is.
      {NulJoined({"-password=x"}), NulJoined({"-password=x"})},
      {"prog", NulJoined({"prog"})},
  };
  for (const Case& c : cases) {
    char out[256];
    const size_t n = minidump::RedactDumpCommandLine(c.in.data(), c.in.size(), out, sizeof(out));
    EXPECT_EQ(std::string(out, n), c.out);
  }
  // An argument that does not fit whole is left out, with all after it.
  const std::string line = NulJoined({"abc", "-Dtoken=abcdef", "x"});
  char small[12];
  EXPECT_EQ(std::string(small, minidump::RedactDumpCommandLine(line.data(), line.size(), small,
                                                                sizeof(small))),
            NulJoined({"abc"}));
}

}  // namespace kelvane::util::minidump_text_test
