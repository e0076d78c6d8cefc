/*
 * Checks the TLS helpers for certificates, keys, cipher lists and error texts, mostly against an
 * independent source: the openssl command line tool, run through Shell on the same certificate or
 * cipher list. The fixture issues one CA and one server certificate for its whole suite, and its
 * tests share them. Other tests use fixed tables, or provoke failures to check the exception,
 * error code or text that results.
 */
#include "net/ssl_helper.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <ctime>
#include <string>
#include <vector>

#include <asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include "base/exec_and_get_output.h"
#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "testing/metric_values.h"
#include "testing/test_certificate_authority.h"

namespace kelvane::rpc {
namespace ssl_helper_test {

using testing::IssuedCertificate;
using testing::TestCertificateAuthority;

// Trimming drops the final newline, which would break the comparisons. A failed command is
// recorded but the test goes on with whatever was printed, since the fatal assertions cannot be
// used in a function that returns a value. For a pipeline the status is that of its last command.
std::string Shell(const std::string& command) {
  ExecOutput output = ExecAndGetOutput({"/bin/sh", "-c", command}, std::chrono::seconds(60));
  EXPECT_EQ(output.status, 0) << command << ": " << output.stderr_text;
  return Trim(output.stdout_text);
}

asio::ssl::context ClientContext() { return asio::ssl::context(asio::ssl::context::tls_client); }

class SslHelperTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Tests may use both objects but must not replace or
  // delete them.
  static void SetUpTestSuite() {
    authority_ = new TestCertificateAuthority("Helper Test CA");
    server_ = new IssuedCertificate(
        authority_->Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete authority_;
  }

  static TestCertificateAuthority* authority_;
  static IssuedCertificate* server_;
};

// Null until SetUpTestSuite runs, so nothing may use these during static initialization.
TestCertificateAuthority* SslHelperTest::authority_ = nullptr;
IssuedCertificate* SslHelperTest::server_ = nullptr;

TEST_F(SslHelperTest, DescribeCertificateAgreesWithTheOpensslTool) {
  X509Ptr certificate = ReadX509FromFile(server_->cert_path);
  const std::string subject = Shell("/usr/bin/openssl x509 -noout -subject -nameopt oneline -in '" +
                                    server_->cert_path + "'");
  ASSERT_TRUE(subject.starts_with("subject="));
  // The digest covers the bare RSA public key in DER form, without the algorithm wrapper that
  // -pubkey prints, hence the conversion in the middle. This works only while the server
  // certificate has an RSA key. The final cut drops the input name printed after the digest.
  const std::string digest = Shell(
      "/usr/bin/openssl x509 -noout -pubkey -in '" + server_->cert_path +
      "' | /usr/bin/openssl rsa -pubin -RSAPublicKey_out -outform DER 2>/dev/null"
      " | /usr/bin/openssl dgst -sha256 -r | cut -d' ' -f1");
  // "subject=" has 8 characters, so substr(8) leaves just the name.
  EXPECT_EQ(DescribeCertificate(certificate.get()),
            "\"" + subject.substr(8) + "\":SHA-256/" + digest);
  // Pins the format without the tool: the quoted name takes 16 characters, then come the colon and
  // the S of SHA-256.
  EXPECT_EQ(DescribeCertificate(certificate.get()).substr(0, 18), "\"CN = localhost\":S");
}

TEST_F(SslHelperTest, ExpiryAgreesWithTheOpensslTool) {
  for (int days : {2, -1}) {
    IssuedCertificate issued = authority_->Issue("expiry", "expiry", "", testing::TestKeyType::kRsa, days);
    X509Ptr certificate = ReadX509FromConfiguration(issued.cert_pem);
    // "notAfter=Dec 13 11:11:51 2026 GMT"
    const std::string end = Shell("/usr/bin/openssl x509 -noout -enddate -in '" + issued.cert_path + "'");
    // Zeroed because strptime sets only the fields its format names.
    struct tm calendar = {};
    ASSERT_NE(strptime(end.c_str(), "notAfter=%b %d %H:%M:%S %Y GMT", &calendar), nullptr) << end;
    // timegm reads the calendar fields as UTC, matching the GMT in the text; mktime would apply
    // the local time zone.
    EXPECT_EQ(Asn1TimeToEpochSeconds(X509_get0_notAfter(certificate.get())), timegm(&calendar))
        << end;
  }
}

TEST(Asn1TimeTest, FixedDigitPositions) {
  // The text form selects the ASN.1 type: a two-digit year gives UTCTime, a four-digit year
  // GeneralizedTime. 491231235959Z and 20491231235959Z must therefore give the same second.
  // Several results exceed 2147483647, so a signed 32-bit value would not hold them.
  const struct {
    const char* text;
    int64_t seconds;
  } kCases[] = {
      {"491231235959Z", 2524607999},    // UTCTime below 70: 20xx
      {"700101000000Z", 0},             // UTCTime from 70: 19xx
      {"691231235959Z", 3155759999},    // the last UTCTime year is 2069
      {"20491231235959Z", 2524607999},  // GeneralizedTime
      {"21060207062815Z", 4294967295},
  };
  for (const auto& c : kCases) {
    ASN1_TIME* time = ASN1_TIME_new();
    ASSERT_EQ(ASN1_TIME_set_string(time, c.text), 1) << c.text;
    EXPECT_EQ(Asn1TimeToEpochSeconds(time), c.seconds) << c.text;
    ASN1_TIME_free(time);
  }
}

TEST(SslHelperNamesTest, TlsVersionNames) {
  // Numbers outside the known range, such as 0 and 0x0305, get a fixed text instead of an error.
  const struct {
    int version;
    const char* name;
  } kCases[] = {{0x0300, "SSL3"},   {0x0301, "TLS1"},   {0x0302, "TLS1.1"}, {0x0303, "TLS1.2"},
                {0x0304, "TLS1.3"}, {0, "UNKNOWN"},     {0x0305, "UNKNOWN"}};
  for (const auto& c : kCases) EXPECT_EQ(TlsVersionName(c.version), c.name) << c.version;
}

TEST(SslHelperNamesTest, CipherTextsAgreeWithTheOpensslTool) {
  const struct {
    const char* suites;
    const char* list;
  } kCases[] = {
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"", "NULL-SHA256"},
  };
  for (const auto& c : kCases) {
    asio::ssl::context context = ClientContext();
    SSL_CTX* handle = context.native_handle();
    // OpenSSL configures TLS 1.3 suites apart from the older ciphers, so both calls are needed. An
    // empty text is valid and leaves no TLS 1.3 suite.
    ASSERT_EQ(SSL_CTX_set_ciphersuites(handle, c.suites), 1);
    ASSERT_EQ(SSL_CTX_set_cipher_list(handle, c.list), 1);
    const std::string tool = Shell(std::string("/usr/bin/openssl ciphers -ciphersuites '") +
                                   c.suites + "' '" + c.list + "'");
    // The tool prints both groups in one list joined by colons, while the helper uses spaces. The
    // order has to agree as well.
    EXPECT_EQ(ContextCipherNames(handle), ReplaceAll(tool, ":", " ")) << c.list;
  }
}

TEST(SslHelperNamesTest, EncryptionFlagAgreesWithTheOpensslTool) {
  // ALL leaves out the ciphers without encryption, so eNULL adds them, and level 0 keeps the
  // security level from excluding weak ones.
  const std::string list = "ALL:eNULL:@SECLEVEL=0";
  asio::ssl::context context = ClientContext();
  ASSERT_EQ(SSL_CTX_set_cipher_list(context.native_handle(), list.c_str()), 1);
  const std::vector<std::string> lines =
      SplitString(Shell("/usr/bin/openssl ciphers -v '" + list + "'"), "\n", true);
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.native_handle());
  // Lines and ciphers are paired by index below, which needs equal counts and the same order.
  ASSERT_EQ(static_cast<size_t>(sk_SSL_CIPHER_num(ciphers)), lines.size());
  int unencrypted = 0;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    const std::string& line = lines[static_cast<size_t>(i)];
    // The added space demands the whole name; without it AES128-SHA would also match a line for
    // AES128-SHA256.
    ASSERT_TRUE(line.starts_with(std::string(SSL_CIPHER_get_name(cipher)) + " ")) << line;
    const bool tool_says_none = line.find("Enc=None") != std::string::npos;
    EXPECT_EQ(CipherProvidesEncryption(cipher), !tool_says_none) << line;
    unencrypted += tool_says_none;
  }
  // Guards against a list with no unencrypted cipher, for which the loop would prove only half of
  // the rule.
  EXPECT_GT(unencrypted, 0);
}

TEST(SslHelperNamesTest, ProtocolRange) {
  asio::ssl::context context = ClientContext();
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_3_VERSION);
  EXPECT_EQ(ContextProtocolRange(context.native_handle()), "TLS1.2-TLS1.3");
}

// Success comes from OpenSSL's return value, never from the state of the error queue.
TEST_F(SslHelperTest, ReturnValuesDecideSuccess) {
  asio::ssl::context context = ClientContext();
  std::error_code ec;

  // A failure that queues nothing is still a failure.
  ERR_clear_error();
  UseCertificateOpenSSL(context, nullptr, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  UsePrivateKeyOpenSSL(context, nullptr, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  AddCertificateAuthorityOpenSSL(context, nullptr, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  // The overload without an error code reports the same failure by throwing.
  EXPECT_THROW(UseCertificateOpenSSL(context, nullptr), std::system_error);

  // A stale entry left by someone else does not turn a success into a failure.
  X509Ptr certificate = ReadX509FromConfiguration(authority_->cert_pem());
  // Each step below plants its own entry first, so it does not depend on what the call before it
  // left in the queue.
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  AddCertificateAuthorityOpenSSL(context, certificate.get(), ec);
  EXPECT_FALSE(ec) << ec.message();
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  UseCertificate(context, server_->cert_pem, kTlsFormatPem, ec);
  EXPECT_FALSE(ec) << ec.message();
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  EXPECT_NO_THROW(UsePrivateKey(context, server_->key_pem));

  // A real failure carries OpenSSL's own error in the TLS category.
  UsePrivateKey(context, "no key here", kTlsFormatPem, ec);
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category());
  EXPECT_NE(ec.value(), 0);
  UseCertificate(context, server_->cert_pem, 2, ec);
  // An unknown format number is reported as a bad argument, not as an OpenSSL error.
  EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST_F(SslHelperTest, OnlyTheFirstAuthorityOfATextIsAdded) {
  TestCertificateAuthority other("Second CA");
  asio::ssl::context context = ClientContext();
  AddCertificateAuthority(context, authority_->cert_pem() + other.cert_pem());
  X509Ptr first = ReadX509FromConfiguration(authority_->cert_pem());
  // The metric must describe the first CA of the joined text, not the last.
  EXPECT_EQ(testing::MetricText("/certificate/known_ca"), DescribeCertificate(first.get()));
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle()));
  // A new context starts with an empty store, so a count of 1 means that the second CA was left
  // out.
  EXPECT_EQ(sk_X509_OBJECT_num(objects), 1);
  try {
    AddCertificateAuthority(context, "not a certificate");
    // Reached only if nothing was thrown; without it a missing exception would go unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    // Only the start is compared, because the rest of the text comes from the error itself.
    EXPECT_TRUE(std::string(e.what()).starts_with("AddCertificateAuthority")) << e.what();
  }
  EXPECT_THROW(AddCertificateAuthorityFromFile(context, "/nonexistent/ca.pem"), std::system_error);
}

TEST(SslHelperReadersTest, FailureTexts) {
  try {
    ReadPkcs12File("/nonexistent/bundle.p12");
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_EQ(std::string(e.what()), "Error opening PKCS#12 file '/nonexistent/bundle.p12' :" +
                                         ErrnoToString(ENOENT));
  }
  try {
    // This needs a file that exists and can be read but holds no PKCS#12 data, so that opening
    // succeeds and reading the contents fails.
    ReadPkcs12File("/etc/hostname");
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Error reading PKCS#12 certificate (no access rights?): ("))
        << e.what();
  }
  try {
    ReadX509FromFile("/nonexistent/cert.pem");
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to open certificate file '/nonexistent/cert.pem': " + ErrnoToString(ENOENT));
  }
  EXPECT_THROW(ReadX509FromConfiguration("garbage"), KelvaneException);
  std::error_code ec;
  // With an error code argument the reader returns null and sets the code instead of throwing.
  EXPECT_EQ(ReadPkcs12Base64("bm90IGEgYnVuZGxl", ec), nullptr);
  EXPECT_TRUE(ec);
}

TEST(SslHelperReadersTest, DescribeTlsErrorUnpacksLibraryAndReason) {
  // OpenSSL packs the library number above the low 23 bits and the reason into them: library 20
  // and reason 134 give 0x0A000086, the number in the expected text.
  const unsigned long code = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
  const std::string text =
      DescribeTlsError(std::error_code(static_cast<int>(code), asio::error::get_ssl_category()));
  EXPECT_TRUE(text.starts_with("(20,134) error:0A000086:")) << text;
  // A code from another category has no such parts and yields its plain message.
  EXPECT_EQ(DescribeTlsError(std::make_error_code(std::errc::invalid_argument)),
            std::make_error_code(std::errc::invalid_argument).message());
}

TEST_F(SslHelperTest, TaggedSubjectFields) {
  // A tag counts only with its semicolon and in its own field: D; in OU gives the domain, C; in CN
  // the common name value. The value ends at the next semicolon, so "D;tenant-a;x" yields
  // tenant-a. "D;" alone is found with an empty domain, which is why found is reported separately.
  // The last row shows that a first OU without the tag does not end the search.
  const struct {
    const char* subject;
    bool found;
    const char* domain;
    const char* common_name_value;
  } kCases[] = {
      {"/CN=C;client-7/OU=D;tenant-a;x", true, "tenant-a", "client-7"},
      {"/CN=plain/OU=D", false, "", ""},
      {"/CN=D;tenant-a/OU=D;", true, "", ""},
      {"/OU=other/OU=D;second", true, "second", ""},
  };
  for (const auto& c : kCases) {
    // Each case overwrites the same file, so it must be read before the next one is written.
    const std::string path = authority_->dir().path() + "/tagged.pem";
    // The subject is quoted because a bare semicolon would end the shell command.
    testing::RunOrThrow(std::string("/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '") +
                        c.subject + "' -keyout '" + path + ".key' -out '" + path + "'");
    X509Ptr certificate = ReadX509FromFile(path);
    const auto [found, domain] = GetSubjectTenantDomain(certificate.get());
    EXPECT_EQ(found, c.found) << c.subject;
    EXPECT_EQ(domain, c.domain) << c.subject;
    EXPECT_EQ(GetSubjectCommonNameValue(certificate.get()), c.common_name_value) << c.subject;
  }
}

}  // namespace ssl_helper_test
}  // namespace kelvane::rpc
