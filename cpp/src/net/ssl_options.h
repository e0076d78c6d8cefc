// The TLS settings of one client: whether TLS is on, where its certificate, private key and
// trusted authorities come from, and whether connections run in negotiate mode; and the
// factory of the per-connection TLS client contexts made from them. Built once by the option
// set and shared (std::shared_ptr) by the RPC clients, the asio service and every TLS channel
// of that client. Thread-safe: every operation runs under the object's mutex, so contexts
// are made one at a time.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/ssl_helper.h"
#include "threads/mutex.h"

namespace kelvane::rpc {

// The context every client context starts from: TLS 1.2 to 1.3, no renegotiation, no
// compression, the peer must present a certificate that verifies. OpenSSL's default security
// level stays. Throws KelvaneException when OpenSSL cannot make a context.
std::unique_ptr<asio::ssl::context> CreateSSLContext();

// Registers OpenSSL's ciphers and digests and loads its error strings.
void InitializeOpenSsl();

class SSLOptions {
 public:
  // No TLS: not enabled, not negotiating, every text empty.
  SSLOptions();
  // The CA, certificate and key PEM texts are normalised (NormalizePem), so blocks joined onto
  // one line by a configuration section become PEM again; a non-empty CA text becomes the one
  // trusted authority of `ca_pems`. The other texts are kept as given.
  SSLOptions(bool enabled, std::string ca_file, std::string cert_file, std::string key_file,
             std::string key_passphrase, std::string pkcs12_file, std::string pkcs12_passphrase,
             const std::string& ca_pem, const std::string& cert_pem, const std::string& key_pem,
             std::string pkcs12_base64, bool negotiate_mode);
  virtual ~SSLOptions();

  SSLOptions(const SSLOptions&) = delete;
  SSLOptions& operator=(const SSLOptions&) = delete;

  // Copies taken under the mutex. The two passphrases are secrets: hand them to OpenSSL only,
  // never to a log or a page.
  bool enabled() const;
  bool negotiate_mode() const;
  std::string ca_file() const;
  std::string cert_file() const;
  std::string key_file() const;
  std::string key_passphrase() const;
  std::string pkcs12_file() const;
  std::string pkcs12_passphrase() const;
  std::vector<std::string> ca_pems() const;
  std::string cert_pem() const;
  std::string key_pem() const;
  std::string pkcs12_base64() const;

  // A new client context for one connection; null when TLS is not enabled. The connection is
  // encrypted unless negotiate mode is on, `must_encrypt` is false and the option
  // "rpc.forceEncryptConnections" is off: then the context offers only the suites without
  // encryption (at security level 0, which they need) and TLS 1.2 at most. Cipher settings
  // OpenSSL refuses are logged and the context is still returned; unusable credentials throw
  // KelvaneException (or std::system_error for the parts of a PKCS#12 bundle).
  std::unique_ptr<asio::ssl::context> CreateContext(bool must_encrypt);

  // The client certificate (PKCS#12 bundle, PEM text or certificate file); sets
  // "/certificate/expiration_timestamp". Throws KelvaneException when there is none.
  X509Ptr GetX509Cert();
  // The "D"-tagged OU value of the client certificate: (found, tenant domain).
  std::pair<bool, std::string> GetCertificateTenantDomain();
  // The "C"-tagged CN value of the client certificate; empty when none.
  std::string GetCertificateCommonNameValue();

  // Fills "/rpc_client/tls_protocols" and, in negotiate mode, the encrypted and plaintext
  // cipher-suite metrics from a base context.
  void PublishTlsSettings();

  // Replaces the text credentials as given (no PEM normalisation); contexts made afterwards
  // use them.
  void UpdateCredentials(std::vector<std::string> ca_pems, std::string cert_pem,
                         std::string key_pem, std::string pkcs12_base64);

 private:
  X509Ptr GetX509CertUnmutexed();

  mutable Mutex mutex_;
  bool enabled_;                     // guarded by mutex_
  std::string ca_file_;              // guarded by mutex_
  std::string cert_file_;            // guarded by mutex_
  std::string key_file_;             // guarded by mutex_
  std::string key_passphrase_;       // guarded by mutex_
  std::string pkcs12_file_;          // guarded by mutex_
  std::string pkcs12_passphrase_;    // guarded by mutex_
  std::vector<std::string> ca_pems_;  // guarded by mutex_
  std::string cert_pem_;             // guarded by mutex_
  std::string key_pem_;              // guarded by mutex_
  std::string pkcs12_base64_;        // guarded by mutex_
  bool negotiate_mode_;              // guarded by mutex_
};

// "SSLOptions{enabled=1, negotiate_mode=0}": the two flags only, never a path or a secret.
std::ostream& operator<<(std::ostream& out, const SSLOptions& options);

}  // namespace kelvane::rpc
