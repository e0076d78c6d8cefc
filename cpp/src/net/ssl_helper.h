// Certificates, keys and TLS descriptions between the TLS settings and OpenSSL: installers of
// client certificates, keys and trusted authorities into a client context, readers of X.509
// certificates and PKCS#12 bundles, and texts describing errors, certificates, ciphers and
// protocol versions. Stateless; every function may be called from any thread, but a context
// is modified without locking, so it is built on one thread before a connection uses it.
#pragma once

#include <openssl/ssl.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/ssl/context.hpp>

namespace kelvane::rpc {

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct Pkcs12Deleter {
  void operator()(PKCS12* bundle) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Deleter>;

// Format selector of the text installers.
inline constexpr int kTlsFormatAsn1 = 0;
inline constexpr int kTlsFormatPem = 1;

// Error-code forms. Success is decided by OpenSSL's return value alone: a failure sets the
// code of the oldest error this call queued (asio's TLS category), or, when OpenSSL queued
// none, a TLS-category "internal error" (EINVAL for a null object or a bad format); a
// success clears the code whatever the queue holds. Each clears the calling thread's error
// queue first. The text is read through a read-only memory stream; nothing is copied.
void UseCertificate(asio::ssl::context& context, std::string_view text, int format,
                    std::error_code& ec);
void UsePrivateKey(asio::ssl::context& context, std::string_view text, int format,
                   std::error_code& ec);
void UseCertificateOpenSSL(asio::ssl::context& context, X509* certificate,
                           std::error_code& ec);
void UsePrivateKeyOpenSSL(asio::ssl::context& context, EVP_PKEY* key, std::error_code& ec);
// Decodes one-line base64 and parses the bytes as a DER PKCS#12 bundle; null on failure.
Pkcs12Ptr ReadPkcs12Base64(std::string_view text, std::error_code& ec);
// Adds the first certificate of the PEM text (plain or trusted form) to the context's store
// and shows its description in "/certificate/known_ca". Later certificates are not read.
void AddCertificateAuthority(asio::ssl::context& context, std::string_view text,
                             std::error_code& ec);
void AddCertificateAuthorityOpenSSL(asio::ssl::context& context, X509* certificate,
                                    std::error_code& ec);

// Throwing forms: std::system_error with the code above and the operation's name as its
// context text. The text installers take PEM.
void UseCertificate(asio::ssl::context& context, std::string_view pem);
void UsePrivateKey(asio::ssl::context& context, std::string_view pem);
void UseCertificateOpenSSL(asio::ssl::context& context, X509* certificate);
void UsePrivateKeyOpenSSL(asio::ssl::context& context, EVP_PKEY* key);
Pkcs12Ptr ReadPkcs12Base64(std::string_view text);
void AddCertificateAuthority(asio::ssl::context& context, std::string_view pem);
// Reads the whole file as text; an unreadable file surfaces as the PEM reading error.
void AddCertificateAuthorityFromFile(asio::ssl::context& context, const std::string& path);
void AddCertificateAuthorityOpenSSL(asio::ssl::context& context, X509* certificate);

// Readers; each throws KelvaneException with a text naming the source and the TLS error.
X509Ptr ReadX509FromConfiguration(const std::string& pem);
X509Ptr ReadX509FromFile(const std::string& path);
Pkcs12Ptr ReadPkcs12File(const std::string& path);

// "(library,reason) " + OpenSSL's error string for codes of the TLS category; the category's
// own message otherwise.
std::string DescribeTlsError(const std::error_code& ec);
// OpenSSL's one-line form: "CN = test, O = example".
std::string X509NameToString(const X509_NAME* name);
// "\"<subject>\":SHA-256/<hex digest of the public key bits>".
std::string DescribeCertificate(X509* certificate);
// The peer certificate's description after the handshake; empty when the peer sent none.
std::string DescribePeerCertificate(const SSL* ssl);
// "<cipher> (<protocol>)", e.g. "TLS_AES_128_GCM_SHA256 (TLSv1.3)"; empty before a cipher is
// negotiated.
std::string DescribeNegotiatedCipher(const SSL* ssl);
// False when OpenSSL describes the cipher with "Enc=None".
bool CipherProvidesEncryption(const SSL_CIPHER* cipher);
// The connection's enabled cipher names in preference order, each followed by a blank.
std::string ConnectionCipherList(const SSL* ssl);
// "SSL3", "TLS1", "TLS1.1", "TLS1.2", "TLS1.3" or "UNKNOWN".
std::string TlsVersionName(int version);
// The context's cipher names in order, separated by single blanks.
std::string ContextCipherNames(const SSL_CTX* context);
// "<minimum>-<maximum>", e.g. "TLS1.2-TLS1.3".
std::string ContextProtocolRange(const SSL_CTX* context);
// UTCTime (years 1970-2069) or GeneralizedTime as seconds since the epoch, read from the
// fixed digit positions; fractions and zone are ignored. A time that does not have that form
// gives 0.
int64_t Asn1TimeToEpochSeconds(const ASN1_TIME* time);
// The second ";" piece of the first subject CN whose first piece is "C"; empty when none.
std::string GetSubjectCommonNameValue(X509* certificate);
// The same for subject OU entries tagged "D": (found, tenant domain).
std::pair<bool, std::string> GetSubjectTenantDomain(X509* certificate);

}  // namespace kelvane::rpc
