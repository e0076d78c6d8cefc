#include "options/command_line_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace command_line_redaction_test {

TEST(CommandLineRedactionTest, SecretValuesAreHiddenInBothSpellings) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> redacted;
  };
  const Case kCases[] = {
      {"adjacent values",
       {"prog", "--key=-----BEGIN PRIVATE KEY-----", "--pkcs12=MIIK", "--key-passphrase=pw1",
        "--pkcs12-passphrase=pw2"},
       {"prog", "--key=***", "--pkcs12=***", "--key-passphrase=***", "--pkcs12-passphrase=***"}},
      {"values in the next argument",
       {"prog", "--key", "k", "--pkcs12", "b", "--key-passphrase", "--x", "--pkcs12-passphrase",
        "-"},
       {"prog", "--key", "***", "--pkcs12", "***", "--key-passphrase", "***", "--pkcs12-passphrase",
        "***"}},
      {"case does not matter",
       {"--KEY=k", "--Pkcs12-Passphrase", "p"},
       {"--KEY=***", "--Pkcs12-Passphrase", "***"}},
      {"a value holding '=' is hidden whole", {"--key-passphrase=a=b"}, {"--key-passphrase=***"}},
      {"empty values and a missing last value stay",
       {"--key=", "--key", "", "--pkcs12"},
       {"--key=", "--key", "", "--pkcs12"}},
      {"other options and look-alikes stay",
       {"--key-file=/etc/k.pem", "--pkcs12-file", "/etc/b.p12", "--keys=x", "-key=x", "key=x", "--",
        "--ca=c"},
       {"--key-file=/etc/k.pem", "--pkcs12-file", "/etc/b.p12", "--keys=x", "-key=x", "key=x", "--",
        "--ca=c"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RedactSecretArguments(c.arguments), c.redacted) << c.name;
  }
}

TEST(CommandLineRedactionTest, KernelCommandLineBecomesSpaceSeparatedAndRedacted) {
  using namespace std::string_literals;
  EXPECT_EQ(RedactNulSeparatedCommandLine("prog\0--key\0secret\0--pkcs12=b\0-v\0"s),
            "prog --key *** --pkcs12=*** -v ");
  // A secret option last, its value wiped to NUL bytes by the option parser.
  EXPECT_EQ(RedactNulSeparatedCommandLine("prog\0--key-passphrase\0\0\0\0"s),
            "prog --key-passphrase    ");
  EXPECT_EQ(RedactNulSeparatedCommandLine(""), "");
}

}  // namespace command_line_redaction_test
}  // namespace kelvane
