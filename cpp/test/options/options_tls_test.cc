/*
 * Checks which mixes of certificate files, configuration file sections and passphrases are
 * accepted, which message a refused mix gives, and which SSLOptions an accepted one produces.
 * Check runs a full parse and turns the validation exception into text, so that tables can compare
 * it; CreateSSLOptions is then called on the same Options object. The negotiate_encryption flag
 * affects both steps, since it decides whether a CA alone is enough and which mode the settings
 * get. Because that flag is shared by the whole process, tests that change it rely on scoped
 * guards.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "testing/scoped_environment_variable.h"
#include "testing/scoped_feature_flags.h"

namespace kelvane {
namespace options_tls_test {

// This is a prefix: the tests append the names of the sources that were found, separated by
// commas. The other messages are complete and compared as a whole.
constexpr char kMultipleWays[] =
    "You must not specify certificates through multiple ways. Certificates are found through: ";
// Files and sections each have two messages. While encryption may be negotiated, a CA alone is
// accepted and the text offers it; in strict mode all three parts are required.
constexpr char kFilesNegotiate[] =
    "If you use certificate files, you have to specify either --ca-file, or all three options "
    "--ca-file, --cert-file and --key-file.";
constexpr char kFilesStrict[] =
    "If you use certificate files, you have to specify all three options --ca-file, "
    "--cert-file and --key-file.";
constexpr char kSectionsNegotiate[] =
    "If you use certificates from configuration files, you have to specify either "
    "<ca>...</ca>, or all three options <ca>...</ca>, <cert>...</cert> and <key>...</key>.";
constexpr char kSectionsStrict[] =
    "If you use certificates from configuration files, you have to specify all three options "
    "<ca>...</ca>, <cert>...</cert> and <key>...</key>.";
// Expected when parts come from both files and sections but do not form two whole sources, so the
// prefix message above does not apply.
constexpr char kMixed[] =
    "You must not mix certificate files (--ca-file, --cert-file, --key-file) with "
    "certificates from configuration files (<ca>...</ca>, <cert>...</cert>, <key>...</key>).";
constexpr char kBothPasswords[] =
    "You can only use PEM files OR a PKCS#12 certificate. However, you specified the password "
    "option for both.";

class OptionsTlsTest : public ::testing::Test {
 protected:
  // Parses the tokens (plus a registry) and returns the validation message, or "" when valid.
  std::string Check(Options* options, std::vector<std::string> tokens) {
    // The registry is added to each case so that its absence cannot be the reason for a refusal.
    // The tokens were passed by value, so the case tables stay unchanged.
    tokens.push_back("--registry=reg");
    try {
      // One exception type is turned into text. Any other exception leaves Check and fails the
      // test, so it cannot pass for a validation message.
      options->ParseTokenList(tokens, false);
    } catch (const InvalidCommandLineParametersException& e) {
      return e.what();
    }
    return "";
  }

  testing::ScopedEnvironmentVariable environment_{kClientOptionsEnvironmentVariable,
                                                  std::nullopt};
  // Undoes flag changes made by the --features tokens or by SetFeatureByName when the test ends.
  testing::ScopedFeatureFlags flags_;
};

TEST_F(OptionsTlsTest, CombinationsAndTheirMessages) {
  // An empty message means the combination is accepted. The strict cases switch the flag in the
  // same token list, so the flag must take effect before the certificates are checked. The order
  // of sources in a message does not follow the tokens: with --pkcs12-file given first, the PEM
  // files are still named first.
  const struct {
    const char* name;
    std::vector<std::string> tokens;
    std::string message;
  } kCases[] = {
      {"nothing", {}, ""},
      {"all three files", {"--ca-file=a", "--cert-file=b", "--key-file=c"}, ""},
      {"CA file alone under negotiation", {"--ca-file=a"}, ""},
      {"CA file alone, strict", {"--ca-file=a", "--features=nonegotiate_encryption"},
       kFilesStrict},
      {"certificate and key files without CA", {"--cert-file=b", "--key-file=c"},
       kFilesNegotiate},
      {"certificate and key files without CA, strict",
       {"--cert-file=b", "--key-file=c", "--features=nonegotiate_encryption"}, kFilesStrict},
      {"all three sections", {"--ca=A", "--cert=B", "--key=C"}, ""},
      {"CA section alone", {"--ca=A"}, ""},
      {"CA section alone, strict", {"--ca=A", "--features=nonegotiate_encryption"},
       kSectionsStrict},
      {"key section alone", {"--key=C"}, kSectionsNegotiate},
      {"files and a PKCS#12 section",
       {"--ca-file=a", "--cert-file=b", "--key-file=c", "--pkcs12=QQ=="},
       std::string(kMultipleWays) +
           "PEM certificate from file, PKCS#12 certificate from configuration file"},
      {"CA file and CA section",
       {"--ca-file=a", "--ca=A"},
       std::string(kMultipleWays) +
           "PEM CA certificate from file, PEM CA certificate from configuration file"},
      {"PKCS#12 file and PEM files",
       {"--pkcs12-file=p", "--ca-file=a", "--cert-file=b", "--key-file=c"},
       std::string(kMultipleWays) + "PEM certificate from file, PKCS#12 certificate from file"},
      {"sections and files",
       {"--ca=A", "--cert=B", "--key=C", "--ca-file=a", "--cert-file=b", "--key-file=c"},
       std::string(kMultipleWays) + "PEM certificate from configuration file, PEM certificate "
                                    "from file"},
      // Files and sections that are not two whole sources: no part may be dropped silently.
      {"certificate and key files with certificate and key sections",
       {"--cert-file=b", "--key-file=c", "--cert=B", "--key=C"}, kMixed},
      {"CA file with certificate and key sections", {"--ca-file=a", "--cert=B", "--key=C"},
       kMixed},
      {"certificate and key files with a CA section", {"--cert-file=b", "--key-file=c", "--ca=A"},
       kMixed},
      {"key file with a certificate section", {"--key-file=c", "--cert=B"}, kMixed},
      {"both passphrases",
       {"--key-passphrase=x", "--pkcs12-passphrase=y"},
       kBothPasswords},
      {"PKCS#12 file and section",
       {"--pkcs12-file=p", "--pkcs12=QQ=="},
       std::string(kMultipleWays) +
           "PKCS#12 certificate from configuration file, PKCS#12 certificate from file"},
  };
  for (const auto& c : kCases) {
    // Restores the flags after each case. Without it the first strict case would leave negotiation
    // off, and the later "CA section alone" would be refused.
    testing::ScopedFeatureFlags restore;
    Options options;
    EXPECT_EQ(Check(&options, c.tokens), c.message) << c.name;
  }
}

TEST_F(OptionsTlsTest, BothDashPassphrasesFailAfterTheSourceChecks) {
  Options options;
  // The fields are set directly and the check is called alone, without a parse. A "-" asks for the
  // passphrase at the terminal, so these checks must fail before any prompt is tried; a prompt
  // would block or give a different message.
  options.ca_file_ = "a";
  options.ca_ = "A";
  options.key_passphrase_ = "-";
  options.pkcs12_passphrase_ = "-";
  try {
    options.CheckCertificateSources();
    // Reached when the call did not throw. Without this line a missing exception would let the
    // test pass unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const InvalidCommandLineParametersException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(kMultipleWays)) << e.what();
  }
  // Without the section, the CA file is the one source left, and it is valid while negotiation is
  // on. The check therefore gets past the sources and reaches the two passphrases.
  options.ca_.clear();
  try {
    options.CheckCertificateSources();
    ADD_FAILURE() << "no exception";
  } catch (const InvalidCommandLineParametersException& e) {
    EXPECT_STREQ(e.what(), kBothPasswords);
  }
}

TEST_F(OptionsTlsTest, SettingsMadeFromEachSource) {
  const struct {
    const char* name;
    std::vector<std::string> tokens;
    // The rows fill these members by position. Moving a declaration means reordering the values in
    // every row, and since most are strings the compiler would not notice a swap.
    std::string ca_file, cert_file, key_file, key_passphrase, pkcs12_file, pkcs12_passphrase;
    std::vector<std::string> ca_pems;
    // The PKCS#12 section is expected back as the same Base64 text that was passed in, not as
    // decoded bytes.
    std::string cert_pem, key_pem, pkcs12_base64;
  } kCases[] = {
      {"PKCS#12 file without passphrase", {"--pkcs12-file=p.p12"},
       "", "", "", "", "p.p12", "", {}, "", "", ""},
      {"PKCS#12 file with passphrase", {"--pkcs12-file=p.p12", "--pkcs12-passphrase=pw"},
       "", "", "", "", "p.p12", "pw", {}, "", "", ""},
      {"PKCS#12 section", {"--pkcs12=QUJD"}, "", "", "", "", "", "", {}, "", "", "QUJD"},
      {"PEM files", {"--ca-file=a", "--cert-file=b", "--key-file=c", "--key-passphrase=pw"},
       "a", "b", "c", "pw", "", "", {}, "", "", ""},
      {"PEM sections", {"--ca=A", "--cert=B", "--key=C"},
       "", "", "", "", "", "", {"A"}, "B", "C", ""},
      {"CA section only", {"--ca=A"}, "", "", "", "", "", "", {"A"}, "", "", ""},
      {"CA file only", {"--ca-file=a"}, "a", "", "", "", "", "", {}, "", "", ""},
  };
  for (const auto& c : kCases) {
    Options options;
    // A refused row ends the whole test, because settings created from options that failed
    // validation would say nothing.
    ASSERT_EQ(Check(&options, c.tokens), "") << c.name;
    const std::shared_ptr<rpc::SSLOptions> ssl = options.CreateSSLOptions();
    EXPECT_TRUE(ssl->enabled()) << c.name;
    // No row touches the flag, so this also shows that negotiation is on unless it is switched
    // off.
    EXPECT_TRUE(ssl->negotiate_mode()) << c.name;
    // Each row compares all the getters, including those expected to be empty, so a value that
    // lands in a second place is noticed as well.
    EXPECT_EQ(ssl->ca_file(), c.ca_file) << c.name;
    EXPECT_EQ(ssl->cert_file(), c.cert_file) << c.name;
    EXPECT_EQ(ssl->key_file(), c.key_file) << c.name;
    EXPECT_EQ(ssl->key_passphrase(), c.key_passphrase) << c.name;
    EXPECT_EQ(ssl->pkcs12_file(), c.pkcs12_file) << c.name;
    EXPECT_EQ(ssl->pkcs12_passphrase(), c.pkcs12_passphrase) << c.name;
    EXPECT_EQ(ssl->ca_pems(), c.ca_pems) << c.name;
    EXPECT_EQ(ssl->cert_pem(), c.cert_pem) << c.name;
    EXPECT_EQ(ssl->key_pem(), c.key_pem) << c.name;
    EXPECT_EQ(ssl->pkcs12_base64(), c.pkcs12_base64) << c.name;
  }
}

TEST_F(OptionsTlsTest, NoCertificateMeansNoTlsWhateverTheFlag) {
  Options options;
  // The flag is switched on explicitly, yet without a certificate both enabled() and
  // negotiate_mode() stay false: the flag modifies TLS but does not turn it on.
  ASSERT_EQ(Check(&options, {"--features=negotiate_encryption"}), "");
  EXPECT_FALSE(options.HasCertificateSource());
  const std::shared_ptr<rpc::SSLOptions> ssl = options.CreateSSLOptions();
  EXPECT_FALSE(ssl->enabled());
  EXPECT_FALSE(ssl->negotiate_mode());
  EXPECT_EQ(ssl->ca_file(), "");
}

TEST_F(OptionsTlsTest, NegotiateModeFollowsTheFlagAtCreation) {
  Options options;
  ASSERT_EQ(Check(&options, {"--ca-file=a", "--cert-file=b", "--key-file=c"}), "");
  EXPECT_TRUE(options.CreateSSLOptions()->negotiate_mode());
  // The "no" prefix switches the feature off after the parse is done. The same Options object then
  // creates strict settings, so the mode is read from the flag at each CreateSSLOptions call and
  // not remembered from parsing.
  ASSERT_TRUE(SetFeatureByName("nonegotiate_encryption"));
  const std::shared_ptr<rpc::SSLOptions> strict = options.CreateSSLOptions();
  EXPECT_TRUE(strict->enabled());
  EXPECT_FALSE(strict->negotiate_mode());
}

}  // namespace options_tls_test
}  // namespace kelvane
