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
      {"any name holding a secret's word is hidden, known or misspelt",
       {"--key_passphrase=S", "--keypassphrase", "S", "--API-TOKEN=t", "--db-password=p",
        "--client-secret=s", "--credentials=c", "--key-file=/etc/k.pem", "--keys", "x"},
       {"--key_passphrase=***", "--keypassphrase", "***", "--API-TOKEN=***", "--db-password=***",
        "--client-secret=***", "--credentials=***", "--key-file=***", "--keys", "***"}},
      {"other options and look-alikes stay",
       {"--pkcs12-file", "/etc/b.p12", "-key=x", "key=x", "--", "--ca=c", "--volume=token"},
       {"--pkcs12-file", "/etc/b.p12", "-key=x", "key=x", "--", "--ca=c", "--volume=token"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RedactSecretArguments(c.arguments), c.redacted) << c.name;
  }
}

TEST(CommandLineRedactionTest, SingleTokensHideASecretsValue) {
  struct Case {
    const char* token;
    const char* redacted;
  } cases[] = {
      {"--key_passphrase=S", "--key_passphrase=***"},
      {"-Password=S", "-Password=***"},
      {"key_passphrase=S", "key_passphrase=***"},
      {"--key_passphrase", "--key_passphrase"},
      {"--key_passphrase=", "--key_passphrase="},
      {"--volume=key", "--volume=key"},
      {"--=S", "--=S"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretOptionToken(c.token), c.redacted) << c.token;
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
