/*
 * Checks how TLS settings are kept, printed and turned into an OpenSSL context. The plain tests
 * build SSLOptions directly and read the fields back. The fixture tests share one test authority
 * and one client certificate, created once for the suite, and pass them in as PEM texts, files or
 * a PKCS#12 bundle. They then inspect the native SSL_CTX that CreateContext returns, the exception
 * it throws, or the metrics. Encryption can also be forced through a global constant, so the test
 * that sets it uses a guard object that puts the default back.
 */
#include "net/ssl_options.h"

#include <sstream>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "testing/metric_values.h"
#include "testing/self_signed_certificate.h"
#include "testing/test_certificate_authority.h"

namespace kelvane::rpc {
namespace ssl_options_test {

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

// The paths and passphrases all differ and the two flags are opposite, so a swapped pair of
// arguments fails at least one check.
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

// Both PEM texts go through JoinLines before they are passed in, and OpenSSL must be able to parse
// what the getters return. One certificate can serve as CA and as client certificate because it is
// self-signed.
TEST(SSLOptionsTest, NormalizesJoinedPemTexts) {
  testing::SelfSignedCertificate certificate;
  const std::string joined_cert = testing::JoinLines(certificate.cert_pem());
  const std::string joined_key = testing::JoinLines(certificate.key_pem());
  SSLOptions options(true, "", "", "", "", "", "", joined_cert, joined_cert, joined_key, "",
                     true);

  const std::vector<std::string> ca_pems = options.ca_pems();
  // Ends the test on a wrong count, because the next line indexes the first element.
  ASSERT_EQ(ca_pems.size(), 1u);
  EXPECT_TRUE(testing::OpenSslReadsCertificate(ca_pems[0]));
  EXPECT_TRUE(testing::OpenSslToolAcceptsCertificate(certificate.dir(), options.cert_pem()));
  EXPECT_TRUE(testing::OpenSslReadsPrivateKey(options.key_pem()));
  EXPECT_TRUE(options.negotiate_mode());
}

// A path and both passphrases are set, so comparing the whole printed text shows that none of them
// reaches the output.
TEST(SSLOptionsTest, PrinterShowsFlagsOnly) {
  SSLOptions options(true, "ca.pem", "", "", "top-secret", "", "other-secret", "", "", "", "",
                     true);
  const std::string printed = Print(options);
  EXPECT_EQ(printed, "SSLOptions{enabled=1, negotiate_mode=1}");
}

// Sets a global constant for one test and restores its default afterwards.
class ScopedConstant {
 public:
  // The body uses name_, not name, because the initializer has already moved the parameter's
  // content away.
  ScopedConstant(std::string name, const std::string& value) : name_(std::move(name)) {
    EXPECT_TRUE(SetGlobalConstantValue(name_, value));
  }
  // Goes back to the constant's default, not to the value it had before, so a nested guard for the
  // same name would not bring back the outer guard's value.
  ~ScopedConstant() { SetGlobalConstantValue(name_, GetGlobalConstantDefaultValue(name_)); }

 private:
  std::string name_;
};

class SSLOptionsContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority_ = new testing::TestCertificateAuthority("Options Test CA");
    // The second argument "C;client-1" is what the PKCS#12 test later reads back as the common
    // name value "client-1".
    client_ = new testing::IssuedCertificate(
        authority_->Issue("client", "C;client-1", "", testing::TestKeyType::kRsa, 2));
  }
  static void TearDownTestSuite() {
    delete client_;
    delete authority_;
  }

  // TLS settings with the CA, client certificate and key as PEM texts.
  static std::shared_ptr<SSLOptions> PemOptions(bool negotiate_mode) {
    return std::make_shared<SSLOptions>(true, "", "", "", "", "", "", authority_->cert_pem(),
                                        client_->cert_pem, client_->key_pem, "",
                                        negotiate_mode);
  }

  static testing::TestCertificateAuthority* authority_;
  static testing::IssuedCertificate* client_;
};

testing::TestCertificateAuthority* SSLOptionsContextTest::authority_ = nullptr;
testing::IssuedCertificate* SSLOptionsContextTest::client_ = nullptr;

// Measured on a fresh context instead of written as a number, because the default level depends on
// how the OpenSSL library was built and configured.
int DefaultSecurityLevel() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  const int level = SSL_CTX_get_security_level(context);
  SSL_CTX_free(context);
  return level;
}

TEST_F(SSLOptionsContextTest, CipherListsFollowModeAndEncryption) {
  const int default_level = DefaultSecurityLevel();
  // With a default of 0, the level checks below could not tell a plaintext context from an
  // encrypting one.
  ASSERT_GT(default_level, 0);
  // Only the first row yields the suite without encryption: negotiate mode is on and neither the
  // target nor the configuration demands encryption. Without negotiate mode the handshake keeps
  // the encrypting suites even when must_encrypt is false.
  const struct {
    const char* name;
    bool negotiate_mode;
    bool must_encrypt;
    bool force;
    bool plaintext;
  } kCases[] = {
      {"negotiated plaintext", true, false, false, true},
      {"target demands encryption", true, true, false, false},
      {"configuration forces encryption", true, false, true, false},
      {"no negotiate mode", false, false, false, false},
      {"no negotiate mode, must encrypt", false, true, false, false},
  };
  for (const auto& c : kCases) {
    // Must be set before CreateContext, whose choice of suites it changes. The guard lives for one
    // iteration, so a forced row does not affect the next one.
    ScopedConstant force("rpc.forceEncryptConnections", c.force ? "true" : "false");
    std::unique_ptr<asio::ssl::context> context =
        PemOptions(c.negotiate_mode)->CreateContext(c.must_encrypt);
    ASSERT_NE(context, nullptr) << c.name;
    SSL_CTX* handle = context->native_handle();
    if (c.plaintext) {
      EXPECT_EQ(ContextCipherNames(handle), "NULL-SHA256") << c.name;
      // NULL-SHA256 belongs to TLS 1.2. If the range reached TLS 1.3, the peers could agree on one
      // of its encrypting suites instead.
      EXPECT_EQ(ContextProtocolRange(handle), "TLS1.2-TLS1.2") << c.name;
      EXPECT_EQ(SSL_CTX_get_security_level(handle), 0) << c.name;
    } else {
      EXPECT_EQ(ContextCipherNames(handle),
                "TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256 TLS_AES_128_GCM_SHA256 "
                "ECDHE-ECDSA-CHACHA20-POLY1305 ECDHE-RSA-CHACHA20-POLY1305 "
                "ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-ECDSA-AES256-GCM-SHA384")
          << c.name;
      EXPECT_EQ(ContextProtocolRange(handle), "TLS1.2-TLS1.3") << c.name;
      // Encrypted contexts keep OpenSSL's level; only the suites without encryption need 0.
      EXPECT_EQ(SSL_CTX_get_security_level(handle), default_level) << c.name;
    }
    // SSL_VERIFY_PEER is the flag that makes a client reject a bad server certificate. OpenSSL
    // gives the second flag a meaning only on the server side.
    EXPECT_EQ(SSL_CTX_get_verify_mode(handle), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_NE(SSL_CTX_get0_certificate(handle), nullptr) << c.name;
  }
}

TEST_F(SSLOptionsContextTest, CredentialSources) {
  // Disabled settings yield no context at all, even when the caller demands encryption.
  EXPECT_EQ(SSLOptions().CreateContext(true), nullptr);

  const std::string ca = authority_->cert_path();
  // An empty error means that a context is expected, and has_certificate matters only then. A
  // certificate without its key still gives a context, but one that holds no certificate, whereas
  // a certificate and key without a CA are an error. The row with a wrong key passes the
  // certificate's path a second time.
  const struct {
    const char* name;
    std::string ca_file, cert_file, key_file;
    bool has_certificate;
    std::string error;
  } kCases[] = {
      {"all three files", ca, client_->cert_path, client_->key_path, true, ""},
      {"CA and certificate without key", ca, client_->cert_path, "", false, ""},
      {"CA file only", ca, "", "", false, ""},
      {"certificate and key without CA", "", client_->cert_path, client_->key_path, false,
       "SSL enabled but no valid SSL configuration found."},
      {"key that is no key", ca, client_->cert_path, client_->cert_path, false,
       "Failed to load certificates: 'use_private_key_file: "},
      {"unreadable CA file", "/nonexistent/ca.pem", "", "", false,
       "Failed to load certificates: 'AddCertificateAuthority: "},
  };
  for (const auto& c : kCases) {
    SSLOptions options(true, c.ca_file, c.cert_file, c.key_file, "", "", "", "", "", "", "",
                       false);
    try {
      std::unique_ptr<asio::ssl::context> context = options.CreateContext(false);
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ(c.error, "") << c.name;
      EXPECT_EQ(SSL_CTX_get0_certificate(context->native_handle()) != nullptr, c.has_certificate)
          << c.name;
    } catch (const KelvaneException& e) {
      // The emptiness check is needed because every string starts with the empty string, so an
      // unexpected exception would otherwise pass. Only the beginning is compared, since the rest
      // is detail that follows the fixed text.
      EXPECT_TRUE(!c.error.empty() && std::string(e.what()).starts_with(c.error))
          << c.name << ": " << e.what();
    }
  }
}

TEST_F(SSLOptionsContextTest, Pkcs12BundleAndItsPassword) {
  const std::string bundle = authority_->dir().path() + "/client.p12";
  testing::RunOrThrow("/usr/bin/openssl pkcs12 -export -in '" + client_->cert_path +
                      "' -inkey '" + client_->key_path + "' -certfile '" + authority_->cert_path() +
                      "' -passout pass:right -out '" + bundle + "'");
  // The authority is handed over only inside the bundle, where -certfile put it; the CA file and
  // CA text are both empty.
  SSLOptions good(true, "", "", "", "", bundle, "right", "", client_->cert_pem, client_->key_pem,
                  "", false);
  std::unique_ptr<asio::ssl::context> context = good.CreateContext(true);
  EXPECT_NE(SSL_CTX_get0_certificate(context->native_handle()), nullptr);
  EXPECT_EQ(good.GetCertificateCommonNameValue(), "client-1");

  SSLOptions wrong(true, "", "", "", "", bundle, "wrong", "", "", "", "", false);
  // Both calls fail on the same wrong password but continue this text differently: CreateContext
  // with "(" and GetX509Cert with " Details: (".
  const std::string text =
      "Error parsing PKCS#12 certificate. Please check if the supplied certificate password "
      "is correct.";
  try {
    wrong.CreateContext(true);
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(text + "(")) << e.what();
  }
  try {
    wrong.GetX509Cert();
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(text + " Details: (")) << e.what();
  }
}

TEST_F(SSLOptionsContextTest, ClientCertificateAndItsExpiry) {
  std::shared_ptr<SSLOptions> options = PemOptions(true);
  X509Ptr certificate = options->GetX509Cert();
  // The expiry of the returned certificate is converted to seconds since the epoch, the unit that
  // the metric and time() share.
  EXPECT_EQ(testing::MetricValue("/certificate/expiration_timestamp"),
            Asn1TimeToEpochSeconds(X509_get0_notAfter(certificate.get())));
  EXPECT_GT(testing::MetricValue("/certificate/expiration_timestamp"), time(nullptr));
  // A certificate without a tenant domain is reported by a false flag and an empty string, not by
  // an exception.
  EXPECT_EQ(options->GetCertificateTenantDomain(), std::make_pair(false, std::string()));
  // Settings with a CA but no client certificate make GetX509Cert throw instead of returning a
  // null pointer.
  EXPECT_THROW(SSLOptions(true, "ca", "", "", "", "", "", "", "", "", "", false).GetX509Cert(),
               KelvaneException);
}

TEST_F(SSLOptionsContextTest, PublishedSettings) {
  PemOptions(true)->PublishTlsSettings();
  EXPECT_EQ(testing::MetricText("/rpc_client/tls_protocols"), "TLS1.2-TLS1.3");
  // Both published suite lists begin with these TLS 1.3 names, and the trailing space separates
  // them from the suites appended below.
  const std::string tls13 =
      "TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256 TLS_AES_128_GCM_SHA256 ";
  EXPECT_EQ(testing::MetricText("/rpc_client/tls_cipher_suites_encrypted"),
            tls13 +
                "ECDHE-ECDSA-CHACHA20-POLY1305 ECDHE-RSA-CHACHA20-POLY1305 "
                "ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-ECDSA-AES256-GCM-SHA384");
  EXPECT_EQ(testing::MetricText("/rpc_client/tls_cipher_suites_plaintext"), tls13 + "NULL-SHA256");
}

TEST_F(SSLOptionsContextTest, UpdatedCredentialsApplyToLaterContexts) {
  SSLOptions options(true, "", "", "", "", "", "", authority_->cert_pem(), "", "", "", false);
  // Only a CA is set so far, so the context has no certificate. The temporary context lives until
  // the end of the statement, long enough for the comparison with null.
  EXPECT_EQ(SSL_CTX_get0_certificate(options.CreateContext(true)->native_handle()), nullptr);
  const std::string joined = testing::JoinLines(client_->cert_pem);
  options.UpdateCredentials({authority_->cert_pem()}, client_->cert_pem, client_->key_pem, "");
  // The new credentials show only in a context created after the update, so CreateContext has to
  // be called again.
  EXPECT_NE(SSL_CTX_get0_certificate(options.CreateContext(true)->native_handle()), nullptr);
  options.UpdateCredentials({authority_->cert_pem()}, joined, client_->key_pem, "");
  EXPECT_EQ(options.cert_pem(), joined);  // stored as given
}

}  // namespace ssl_options_test
}  // namespace kelvane::rpc
