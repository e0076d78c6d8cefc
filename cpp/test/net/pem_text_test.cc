#include "net/pem_text.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/self_signed_certificate.h"

namespace kelvane::rpc {
namespace pem_text_test {

using testing::JoinLines;

TEST(NormalizePemTest, JoinedCertificateBecomesPemThatOpenSslReads) {
  testing::SelfSignedCertificate certificate;
  const std::string joined = JoinLines(certificate.cert_pem());
  ASSERT_FALSE(testing::OpenSslReadsCertificate(joined));

  const std::string normalized = NormalizePem(joined);

  // openssl writes the same 64-character lines; only its final line break is not restored.
  EXPECT_EQ(normalized + "\n", certificate.cert_pem());
  EXPECT_TRUE(testing::OpenSslReadsCertificate(normalized));
  EXPECT_TRUE(testing::OpenSslToolAcceptsCertificate(certificate.dir(), normalized));
}

TEST(NormalizePemTest, JoinedPrivateKeyBecomesPemThatOpenSslReads) {
  testing::SelfSignedCertificate certificate;
  const std::string normalized = NormalizePem(JoinLines(certificate.key_pem()));
  EXPECT_EQ(normalized + "\n", certificate.key_pem());
  EXPECT_TRUE(testing::OpenSslReadsPrivateKey(normalized));
}

TEST(NormalizePemTest, Cases) {
  const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  const std::string kEnd = "-----END CERTIFICATE-----";
  const std::string a64(64, 'A');
  const std::string b64(64, 'B');
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } kCases[] = {
      {"130-character body", kBegin + a64 + b64 + "CC" + kEnd,
       kBegin + "\n" + a64 + "\n" + b64 + "\nCC\n" + kEnd},
      {"body of exactly one line", kBegin + a64 + kEnd, kBegin + "\n" + a64 + "\n" + kEnd},
      {"empty body", kBegin + kEnd, kBegin + "\n" + kEnd},
      {"key marker with blanks", "-----BEGIN RSA PRIVATE KEY-----xyz-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----\nxyz\n-----END RSA PRIVATE KEY-----"},
      // Anything but exactly one one-line block stays as it is.
      {"already PEM", kBegin + "\n" + a64 + "\n" + kEnd + "\n",
       kBegin + "\n" + a64 + "\n" + kEnd + "\n"},
      {"one line followed by a line feed", kBegin + a64 + kEnd + "\n",
       kBegin + a64 + kEnd + "\n"},
      {"text before the block", "x" + kBegin + a64 + kEnd, "x" + kBegin + a64 + kEnd},
      {"no markers", "plain text", "plain text"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NormalizePem(c.input), c.expected) << c.name;
  }
}

}  // namespace pem_text_test
}  // namespace kelvane::rpc
