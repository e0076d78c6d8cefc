#include "net/ssl_options.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/self_signed_certificate.h"

namespace kelvane::rpc {
namespace {

std::string Print(const SSLOptions& options) {
  std::ostringstream out;
  out << options;
  return out.str();
}

TEST(SSLOptionsTest, DefaultMeansNoTls) {
  SSLOptions options;
  EXPECT_FALSE(options.enabled());
  EXPECT_FALSE(options.negotiate_mode());
  EXPECT_EQ(options.ca_file(), "");
  EXPECT_EQ(options.cert_file(), "");
  EXPECT_EQ(options.key_file(), "");
  EXPECT_EQ(options.key_passphrase(), "");
  EXPECT_EQ(options.pkcs12_file(), "");
  EXPECT_EQ(options.pkcs12_passphrase(), "");
  EXPECT_TRUE(options.ca_pems().empty());
  EXPECT_EQ(options.cert_pem(), "");
  EXPECT_EQ(options.key_pem(), "");
  EXPECT_EQ(options.pkcs12_base64(), "");
  EXPECT_EQ(Print(options), "SSLOptions{enabled=0, negotiate_mode=0}");
}

TEST(SSLOptionsTest, KeepsFieldsInConstructorOrder) {
  SSLOptions options(true, "ca.pem", "cert.pem", "key.pem", "key secret", "bundle.p12",
                     "bundle secret", "", "", "", "TUlJQg==", false);
  EXPECT_TRUE(options.enabled());
  EXPECT_EQ(options.ca_file(), "ca.pem");
  EXPECT_EQ(options.cert_file(), "cert.pem");
  EXPECT_EQ(options.key_file(), "key.pem");
  EXPECT_EQ(options.key_passphrase(), "key secret");
  EXPECT_EQ(options.pkcs12_file(), "bundle.p12");
  EXPECT_EQ(options.pkcs12_passphrase(), "bundle secret");
  // An empty CA text adds no authority.
  EXPECT_TRUE(options.ca_pems().empty());
  EXPECT_EQ(options.pkcs12_base64(), "TUlJQg==");
  EXPECT_FALSE(options.negotiate_mode());
}

TEST(SSLOptionsTest, NormalizesJoinedPemTexts) {
  testing::SelfSignedCertificate certificate;
  const std::string joined_cert = testing::JoinLines(certificate.cert_pem());
  const std::string joined_key = testing::JoinLines(certificate.key_pem());
  SSLOptions options(true, "", "", "", "", "", "", joined_cert, joined_cert, joined_key, "",
                     true);

  const std::vector<std::string> ca_pems = options.ca_pems();
  ASSERT_EQ(ca_pems.size(), 1u);
  EXPECT_TRUE(testing::OpenSslReadsCertificate(ca_pems[0]));
  EXPECT_TRUE(testing::OpenSslToolAcceptsCertificate(certificate.dir(), options.cert_pem()));
  EXPECT_TRUE(testing::OpenSslReadsPrivateKey(options.key_pem()));
  EXPECT_TRUE(options.negotiate_mode());
}

TEST(SSLOptionsTest, PrinterShowsFlagsOnly) {
  SSLOptions options(true, "ca.pem", "", "", "top-secret", "", "other-secret", "", "", "", "",
                     true);
  const std::string printed = Print(options);
  EXPECT_EQ(printed, "SSLOptions{enabled=1, negotiate_mode=1}");
}

}  // namespace
}  // namespace kelvane::rpc
