/*
 * Turns one client's TLS settings into OpenSSL client contexts and reads facts about its
 * certificate from the same settings. CreateContext starts from the base context of
 * CreateSSLContext, applies the cipher settings and installs credentials from the first source
 * that is set; GetX509CertUnmutexed picks the certificate for the certificate getters in a similar
 * order. Operations hold mutex_ to their end, file reads included, so a context is made from one
 * consistent set of credentials. OpenSSL's error queue belongs to the thread, so the helpers empty
 * it around the calls they judge.
 */
#include "net/ssl_options.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "metrics/gauge_metric.h"
#include "metrics/string_metric.h"
#include "net/pem_text.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

// Overrides negotiate mode: when true, CreateContext picks the encrypting suites even for a caller
// that passed must_encrypt = false.
GlobalConstant<bool> kForceEncryptConnections(
    "rpc.forceEncryptConnections", false,
    "(negotiate_encryption feature) Force encrypted connections");
GlobalConstant<std::string> kCipherSuites(
    "rpc.tls.cipher_suites",
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384",
    "Enabled OpenSSL Cipher Suites");
GlobalConstant<std::string> kCipherSuitesTls13(
    "rpc.tls.cipher_suites_tls13",
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
    "Enabled OpenSSL TLS 1.3 Cipher Suites");
// The list for connections that carry plain text after the handshake: such a suite still
// authenticates the peer, but its records are not encrypted.
GlobalConstant<std::string> kNegotiateAllCipherSuites(
    "rpc.tls.negotiate_all_cipher_suites", "NULL-SHA256",
    "Enabled OpenSSL Cipher Suites without encryption encryption");

// The three text metrics are written by PublishTlsSettings; it leaves the two cipher metrics
// untouched when negotiate mode is off.
StringMetric kTlsProtocols("/rpc_client/tls_protocols", "Enabled TLS Protocols");
StringMetric kTlsCipherSuitesEncrypted("/rpc_client/tls_cipher_suites_encrypted",
                                       "Enabled TLS cipher suites - encrypted client");
StringMetric kTlsCipherSuitesPlaintext("/rpc_client/tls_cipher_suites_plaintext",
                                       "Enabled TLS cipher suites - plaintext client");
// Set whenever GetX509CertUnmutexed obtains a certificate, so the tenant-domain and common-name
// getters refresh it too.
GaugeMetric kCertificateExpiration("/certificate/expiration_timestamp",
                                   "Timestamp of X509 certificate expiration",
                                   metrics::MetricDescription::SECONDS);

// Common start of CheckSetting's log lines; the caller's tail names the refused call in
// parentheses.
constexpr char kTlsFailure[] =
    "TLS initialization failed. Connections to Kelvane Services may fail with TLS/SSL errors. "
    "Please check your OpenSSL installation. If you see this message again please file a bug "
    "report. ";

// Logs a cipher or protocol setting that OpenSSL refused; the context is still used.
void CheckSetting(int result, const char* tail) {
  // OpenSSL's setters return 1 on success. After a refusal the queue is emptied, so that the
  // leftover error is not taken for the cause of a later failure.
  if (result == 1) return;
  ERR_clear_error();
  KLOG_ERROR << kTlsFailure << tail;
}

// Takes the oldest queued error and drops the rest. The queue must have been cleared before the
// failing call, as Pkcs12Parts::Parse does, or an unrelated older error would be described.
std::string QueuedTlsError() {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  return DescribeTlsError(
      std::error_code(static_cast<int>(queued), asio::error::get_ssl_category()));
}

// Owns what PKCS12_parse hands out. The pointers start null and OpenSSL's free functions accept
// null, so the destructor also works after a failed parse or for a bundle that lacks a part. A
// copy would free the parts twice, and a member handed to another owner must be set to null.
struct Pkcs12Parts {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* authorities = nullptr;

  ~Pkcs12Parts() {
    EVP_PKEY_free(key);
    X509_free(certificate);
    sk_X509_pop_free(authorities, X509_free);
  }

  // Splits `bundle` into the parts; throws KelvaneException naming the pass phrase, with
  // `details` between that advice and OpenSSL's queued error.
  void Parse(PKCS12* bundle, const std::string& passphrase, const char* details) {
    ERR_clear_error();
    if (PKCS12_parse(bundle, passphrase.c_str(), &key, &certificate, &authorities) != 1) {
      throw KelvaneException(
          std::string("Error parsing PKCS#12 certificate. Please check if the supplied "
                      "certificate password is correct.") +
          details + QueuedTlsError());
    }
  }
};

// Never prompts on a terminal: without a pass phrase an encrypted key fails to load.
void SetPassphrase(asio::ssl::context& context, std::string passphrase) {
  // The callback keeps its own copy of the pass phrase for the life of the context. It must be
  // installed before an encrypted private key is loaded, because OpenSSL asks for the pass phrase
  // while it reads the key.
  context.set_password_callback(
      [passphrase = std::move(passphrase)](std::size_t, asio::ssl::context::password_purpose) {
        return passphrase;
      });
}

// Runs `install` and turns its standard exceptions into the configuration texts.
template <typename Install>
void InstallCredentials(const char* ending, Install install) {
  // The texts open a quote that `ending` has to close, so each ending starts with one: "Failed to
  // load certificates: 'use_private_key_file: ...' Please check ...". An exception of neither type
  // passes through unchanged.
  try {
    install();
  } catch (const std::invalid_argument& e) {
    throw KelvaneException(std::string("Invalid argument: '") + e.what() + ending);
  } catch (const std::system_error& e) {
    throw KelvaneException(std::string("Failed to load certificates: '") + e.what() + ending);
  }
}

// File loaders that decide by OpenSSL's return value (asio's own treat a failure that
// queued no error as success).
std::error_code QueuedOrInvalid() {
  // A failure with an empty queue still has to yield a non-zero code, hence the fallback. The two
  // loaders clear the queue first, so a code found here comes from their own call.
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  return queued != 0 ? std::error_code(static_cast<int>(queued), asio::error::get_ssl_category())
                     : std::make_error_code(std::errc::invalid_argument);
}

// The PEM file must hold the client certificate first and its intermediates after it; the
// intermediates are sent to the server along with the certificate.
void UseCertificateChainFile(asio::ssl::context& context, const std::string& path) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(context.native_handle(), path.c_str()) != 1) {
    throw std::system_error(QueuedOrInvalid(), "use_certificate_chain_file");
  }
}

// With a certificate already in the context, OpenSSL also checks that the key belongs to it, so a
// mismatched pair fails here and not in the handshake. This is why the certificate is loaded
// first.
void UsePrivateKeyFile(asio::ssl::context& context, const std::string& path) {
  ERR_clear_error();
  if (SSL_CTX_use_PrivateKey_file(context.native_handle(), path.c_str(), SSL_FILETYPE_PEM) !=
      1) {
    throw std::system_error(QueuedOrInvalid(), "use_private_key_file");
  }
}

}  // namespace

std::unique_ptr<asio::ssl::context> CreateSSLContext() {
  std::unique_ptr<asio::ssl::context> context;
  // asio reports a context it cannot make as std::system_error, which derives from
  // std::runtime_error.
  try {
    context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::runtime_error& e) {
    throw KelvaneException(std::string("Could not initialize SSL context: ") + e.what());
  }
  SSL_CTX* handle = context->native_handle();
  SSL_CTX_set_options(handle, SSL_OP_NO_RENEGOTIATION);
  CheckSetting(SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION),
               "(SSL_CTX_set_min_proto_version(TLS1_2_VERSION) failed)");
  CheckSetting(SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION),
               "(SSL_CTX_set_max_proto_version(TLS1_3_VERSION) failed)");
  // This covers the certificate chain only. Which host the certificate must name is set for each
  // connection, in SSLSocketChannel::SetExpectedPeer.
  context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  return context;
}

// Repeated calls are harmless: OpenSSL performs each of these initialisations once per process.
void InitializeOpenSsl() {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

SSLOptions::SSLOptions()
    : SSLOptions(false, "", "", "", "", "", "", "", "", "", "", false) {}

SSLOptions::SSLOptions(bool enabled, std::string ca_file, std::string cert_file,
                       std::string key_file, std::string key_passphrase,
                       std::string pkcs12_file, std::string pkcs12_passphrase,
                       const std::string& ca_pem, const std::string& cert_pem,
                       const std::string& key_pem, std::string pkcs12_base64,
                       bool negotiate_mode)
    : enabled_(enabled),
      ca_file_(std::move(ca_file)),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      key_passphrase_(std::move(key_passphrase)),
      pkcs12_file_(std::move(pkcs12_file)),
      pkcs12_passphrase_(std::move(pkcs12_passphrase)),
      cert_pem_(NormalizePem(cert_pem)),
      key_pem_(NormalizePem(key_pem)),
      pkcs12_base64_(std::move(pkcs12_base64)),
      negotiate_mode_(negotiate_mode) {
  // An empty CA text adds no entry, so ca_pems_.empty() remains the test for having no PEM
  // authority.
  std::string ca = NormalizePem(ca_pem);
  if (!ca.empty()) ca_pems_.push_back(std::move(ca));
}

SSLOptions::~SSLOptions() = default;

bool SSLOptions::enabled() const {
  MutexLock lock(&mutex_);
  return enabled_;
}

bool SSLOptions::negotiate_mode() const {
  MutexLock lock(&mutex_);
  return negotiate_mode_;
}

std::string SSLOptions::ca_file() const {
  MutexLock lock(&mutex_);
  return ca_file_;
}

std::string SSLOptions::cert_file() const {
  MutexLock lock(&mutex_);
  return cert_file_;
}

std::string SSLOptions::key_file() const {
  MutexLock lock(&mutex_);
  return key_file_;
}

std::string SSLOptions::key_passphrase() const {
  MutexLock lock(&mutex_);
  return key_passphrase_;
}

std::string SSLOptions::pkcs12_file() const {
  MutexLock lock(&mutex_);
  return pkcs12_file_;
}

std::string SSLOptions::pkcs12_passphrase() const {
  MutexLock lock(&mutex_);
  return pkcs12_passphrase_;
}

// Copying the whole vector lets the caller iterate without the lock while UpdateCredentials
// replaces the list.
std::vector<std::string> SSLOptions::ca_pems() const {
  MutexLock lock(&mutex_);
  return ca_pems_;
}

std::string SSLOptions::cert_pem() const {
  MutexLock lock(&mutex_);
  return cert_pem_;
}

std::string SSLOptions::key_pem() const {
  MutexLock lock(&mutex_);
  return key_pem_;
}

std::string SSLOptions::pkcs12_base64() const {
  MutexLock lock(&mutex_);
  return pkcs12_base64_;
}

// The first credential source that applies is used alone, in this order: PKCS#12 file, PKCS#12
// text, certificate and key texts, the three files together, CA file, CA texts. With a bundle file
// configured, for example, the PEM texts are not looked at. When a source fails the exception
// leaves the method and the half-built context is freed; the next source is not tried.
std::unique_ptr<asio::ssl::context> SSLOptions::CreateContext(bool must_encrypt) {
  MutexLock lock(&mutex_);
  if (!enabled_) return nullptr;

  // With negotiate_mode_ true, must_encrypt false and the option off this is false || false ||
  // false, and the context gets the suites without encryption. One true operand is enough for
  // encryption, and without negotiate mode the first one is already true.
  const bool encrypted = !negotiate_mode_ || must_encrypt || kForceEncryptConnections.Get();
  const std::string cipher_list = encrypted ? kCipherSuites.Get() : kNegotiateAllCipherSuites.Get();
  const std::string cipher_list_tls13 = encrypted ? kCipherSuitesTls13.Get() : "";

  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  SSL_CTX* handle = context->native_handle();
  // Suites without encryption offer no security bits; only their contexts drop the level.
  if (!encrypted) SSL_CTX_set_security_level(handle, 0);
  CheckSetting(SSL_CTX_set_cipher_list(handle, cipher_list.c_str()),
               "(SSL_CTX_set_cipher_list(cipher_list) failed)");
  CheckSetting(SSL_CTX_set_ciphersuites(handle, cipher_list_tls13.c_str()),
               "(SSL_CTX_set_ciphersuites(cipher_list_tls13) failed)");
  // CreateSSLContext allowed TLS 1.3. A context with no suite for that version has to stop at TLS
  // 1.2, or it would offer a version it cannot complete.
  if (cipher_list_tls13.empty()) {
    CheckSetting(SSL_CTX_set_max_proto_version(handle, TLS1_2_VERSION),
                 "(eNULL: SSL_CTX_set_max_proto_version(TLS1_2_VERSION) failed)");
  }

  Pkcs12Ptr bundle;
  if (!pkcs12_file_.empty()) {
    bundle = ReadPkcs12File(pkcs12_file_);
  } else if (!pkcs12_base64_.empty()) {
    // The error-code form is used so that the exception can name the option that holds the text.
    std::error_code ec;
    bundle = ReadPkcs12Base64(pkcs12_base64_, ec);
    if (ec) {
      throw KelvaneException("Error reading PKCS#12 string ('pkcs12' option). " +
                             DescribeTlsError(ec));
    }
  }
  // Both bundle sources meet here. Authorities, certificate and key all come from the bundle;
  // ca_file_ and ca_pems_ are ignored.
  if (bundle) {
    Pkcs12Parts parts;
    parts.Parse(bundle.get(), pkcs12_passphrase_, "");
    SetPassphrase(*context, pkcs12_passphrase_);
    // A bundle without further certificates can leave the stack null, for which sk_X509_num gives
    // -1; the test turns that into a plain 0.
    const int count = parts.authorities != nullptr ? sk_X509_num(parts.authorities) : 0;
    for (int i = 0; i < count; ++i) {
      // sk_X509_value only lends the pointer: `parts` still owns the stack and frees it at the end
      // of the block.
      AddCertificateAuthorityOpenSSL(*context, sk_X509_value(parts.authorities, i));
    }
    // Certificate before key, so that OpenSSL can compare the two. InstallCredentials does not
    // wrap these calls, so their std::system_error reaches the caller as it is.
    UseCertificateOpenSSL(*context, parts.certificate);
    UsePrivateKeyOpenSSL(*context, parts.key);
  } else if (!cert_pem_.empty() && !key_pem_.empty()) {
    // Both texts are needed to get here: a certificate text without a key text is passed over and
    // the file settings are tried next.
    SetPassphrase(*context, key_passphrase_);
    InstallCredentials("' Please check your private key and certificate.", [&] {
      // An empty list adds no authority, and ca_file_ is not consulted in its place.
      for (const std::string& ca : ca_pems_) AddCertificateAuthority(*context, ca);
      UseCertificate(*context, cert_pem_);
      UsePrivateKey(*context, key_pem_);
    });
  } else if (!ca_file_.empty() && !cert_file_.empty() && !key_file_.empty()) {
    SetPassphrase(*context, key_passphrase_);
    InstallCredentials("' Please check your private key and certificate file.", [&] {
      AddCertificateAuthorityFromFile(*context, ca_file_);
      UseCertificateChainFile(*context, cert_file_);
      UsePrivateKeyFile(*context, key_file_);
    });
  } else if (!ca_file_.empty()) {
    // With only authorities configured, here or in the last branch, the client can verify the
    // server but has no certificate of its own to present.
    InstallCredentials("' Please check your CA file.",
                       [&] { AddCertificateAuthorityFromFile(*context, ca_file_); });
  } else if (ca_pems_.empty()) {
    // Partial settings end here too, for example a certificate file and a key file without any CA.
    throw KelvaneException("SSL enabled but no valid SSL configuration found.");
  } else {
    InstallCredentials("' Please check your CA configuration.", [&] {
      for (const std::string& ca : ca_pems_) AddCertificateAuthority(*context, ca);
    });
  }
  return context;
}

X509Ptr SSLOptions::GetX509Cert() {
  MutexLock lock(&mutex_);
  return GetX509CertUnmutexed();
}

// The caller must hold mutex_. The sources are tried in the order of CreateContext, but no private
// key is asked for: a certificate text alone is enough here.
X509Ptr SSLOptions::GetX509CertUnmutexed() {
  Pkcs12Ptr bundle;
  X509Ptr certificate;
  if (!pkcs12_file_.empty()) {
    bundle = ReadPkcs12File(pkcs12_file_);
  } else if (pkcs12_base64_.empty()) {
    if (!cert_pem_.empty()) {
      certificate = ReadX509FromConfiguration(cert_pem_);
    } else if (!cert_file_.empty()) {
      certificate = ReadX509FromFile(cert_file_);
    } else {
      throw KelvaneException("SSL enabled but no valid SSL configuration found.");
    }
  } else {
    bundle = ReadPkcs12Base64(pkcs12_base64_);
  }
  if (bundle) {
    Pkcs12Parts parts;
    parts.Parse(bundle.get(), pkcs12_passphrase_, " Details: ");
    // PKCS12_parse also succeeds for a bundle that holds, say, only a key, so this is tested
    // before the expiry is read from the certificate.
    if (parts.certificate == nullptr) {
      throw KelvaneException("The PKCS#12 certificate holds no client certificate.");
    }
    certificate.reset(parts.certificate);
    // `certificate` is the owner now; without this line the destructor of `parts` would free the
    // certificate a second time.
    parts.certificate = nullptr;
  }
  // X509_get0_notAfter lends a pointer into the certificate, so the time is converted while the
  // certificate is still held.
  kCertificateExpiration.Set(Asn1TimeToEpochSeconds(X509_get0_notAfter(certificate.get())));
  return certificate;
}

std::pair<bool, std::string> SSLOptions::GetCertificateTenantDomain() {
  MutexLock lock(&mutex_);
  // The lock is already held, so the form that does not take it is called.
  X509Ptr certificate = GetX509CertUnmutexed();
  return GetSubjectTenantDomain(certificate.get());
}

std::string SSLOptions::GetCertificateCommonNameValue() {
  MutexLock lock(&mutex_);
  X509Ptr certificate = GetX509CertUnmutexed();
  return GetSubjectCommonNameValue(certificate.get());
}

void SSLOptions::PublishTlsSettings() {
  MutexLock lock(&mutex_);
  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  SSL_CTX* handle = context->native_handle();
  kTlsProtocols.Set(ContextProtocolRange(handle));
  if (!negotiate_mode_) return;
  CheckSetting(SSL_CTX_set_ciphersuites(handle, kCipherSuitesTls13.Get().c_str()),
               "(SSL_CTX_set_ciphersuites(tls13) failed)");
  CheckSetting(SSL_CTX_set_cipher_list(handle, kCipherSuites.Get().c_str()),
               "(SSL_CTX_set_cipher_list(encrypted) failed)");
  // Read at this point because the calls below replace the list in the same context.
  kTlsCipherSuitesEncrypted.Set(ContextCipherNames(handle));
  SSL_CTX_set_security_level(handle, 0);
  CheckSetting(SSL_CTX_set_cipher_list(handle, kNegotiateAllCipherSuites.Get().c_str()),
               "(SSL_CTX_set_cipher_list(null) failed)");
  kTlsCipherSuitesPlaintext.Set(ContextCipherNames(handle));
}

void SSLOptions::UpdateCredentials(std::vector<std::string> ca_pems, std::string cert_pem,
                                   std::string key_pem, std::string pkcs12_base64) {
  // The four members change under one lock, so CreateContext cannot pair a new certificate with an
  // old key. File settings and pass phrases stay as they were, and a configured PKCS#12 file still
  // comes before the new texts.
  MutexLock lock(&mutex_);
  ca_pems_ = std::move(ca_pems);
  cert_pem_ = std::move(cert_pem);
  key_pem_ = std::move(key_pem);
  pkcs12_base64_ = std::move(pkcs12_base64);
}

std::ostream& operator<<(std::ostream& out, const SSLOptions& options) {
  // The flags are read through the accessors, each of which takes the mutex for itself.
  out << "SSLOptions{" << "enabled=" << (options.enabled() ? 1 : 0) << ", "
      << "negotiate_mode=" << (options.negotiate_mode() ? 1 : 0) << "}";
  return out;
}

}  // namespace kelvane::rpc
