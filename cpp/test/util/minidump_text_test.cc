// The text parsers of the dump writer's child: maps lines, the stat line's argument range and
// the redaction of secrets in a command line.
#include "util/minidump_text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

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

  for (const std::string bad : {"", "zz-10 r-xp 0 0:0 0", "20-10 r-xp 0 00:00 0", "10-20 r-xp",
                                "10-20 r-xp 0 00:00 x", "11111111111111111-2 r"}) {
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
  EXPECT_FALSE(
      minidump::ParseStatArgumentRange(short_line.data(), short_line.size(), &start, &end));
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
      {NulJoined(
           {"--api-KEY=k", "--Token=t", "--credentials-file=/c", "--secret", "s", "--name=v"}),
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

// The values a text holds, by the spans found in it.
std::vector<std::string> SpanTexts(const std::string& text,
                                   const std::vector<minidump::SecretSpan>& spans) {
  std::vector<std::string> values;
  for (const minidump::SecretSpan& span : spans)
    values.push_back(text.substr(span.offset, span.length));
  return values;
}

TEST(MinidumpTextTest, FindsTheSecretValuesOfCommandLineAndEnvironment) {
  struct Case {
    std::string text;
    bool environment;
    std::vector<std::string> secrets;
  } cases[] = {
      // The values the command-line stream redacts, and only those.
      {NulJoined({"java", "-Dstore.password=hunter2", "-Dx=1", "--secret", "s3cr3t",
                  "--api-key=", "--name=v"}),
       false,
       {"hunter2", "s3cr3t"}},
      {NulJoined({"-password=x", "prog"}), false, {}},
      // Environment entries with a secret name; an entry without '=' or value holds none.
      {NulJoined({"PATH=/bin", "KELVANE_TEST_SECRET=s3cr3t", "AWS_ACCESS_KEY_ID=AKIA=1", "TOKEN",
                  "MY_TOKEN=", "HOME=/root"}),
       true,
       {"s3cr3t", "AKIA=1"}},
      // A text cut in the middle of its last entry.
      {"A_PASSWORD=abc", true, {"abc"}},
  };
  for (const Case& c : cases) {
    std::vector<minidump::SecretSpan> spans(8);
    const size_t count = c.environment
                             ? minidump::FindEnvironmentSecrets(c.text.data(), c.text.size(),
                                                                spans.data(), spans.size())
                             : minidump::FindCommandLineSecrets(c.text.data(), c.text.size(),
                                                                spans.data(), spans.size());
    spans.resize(count);
    EXPECT_EQ(SpanTexts(c.text, spans), c.secrets) << c.text;
  }
  // No more spans than there is room for.
  const std::string many = NulJoined({"A_KEY=1111", "B_KEY=2222", "C_KEY=3333"});
  minidump::SecretSpan two[2];
  EXPECT_EQ(minidump::FindEnvironmentSecrets(many.data(), many.size(), two, 2), 2u);
}

TEST(MinidumpTextTest, ScrubsEveryCopyOfEachSecret) {
  const std::string secrets = "hunter2s3cr3tabc";
  const minidump::SecretSpan spans[] = {{0, 7}, {7, 6}, {13, 3}};
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"xxhunter2yys3cr3thunter2",
       std::string("xx") + std::string(7, '\0') + "yy" + std::string(13, '\0')},
      // Cut short at the end: no match; secrets under the shortest length stay.
      {"hunter", "hunter"},
      {"abc abc", "abc abc"},
      {"hhunter2", std::string("h") + std::string(7, '\0')},
  };
  for (const Case& c : cases) {
    std::string data = c.in;
    minidump::ScrubSecrets(data.data(), data.size(), secrets.data(), spans, 3);
    EXPECT_EQ(data, c.out) << c.in;
  }
}

}  // namespace kelvane::util::minidump_text_test
