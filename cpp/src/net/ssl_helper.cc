/*
 * Loads certificates, keys and authorities into TLS contexts and turns OpenSSL objects into text
 * or plain values. The error-code functions clear the thread's OpenSSL error queue, make their
 * calls and convert a failure with FailureCode; the overloads without an error code run them
 * through CallOrThrow and throw std::system_error. The readers for files and configuration text
 * throw KelvaneException instead, with text from DescribeTlsError. That queue is shared by all
 * OpenSSL use on the thread, so it has to be cleared before a call whose error will be read from
 * it.
 */
#include "net/ssl_helper.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <vector>

#include <asio/ssl/error.hpp>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "metrics/string_metric.h"

namespace kelvane::rpc {

namespace {

// Set whenever AddCertificateAuthorityOpenSSL succeeds, which the PEM and file forms also go
// through.
StringMetric kKnownCa("/certificate/known_ca", "Configured CA Certificates");

// Frees a whole chain and not just its first BIO; ReadPkcs12Base64 depends on this for its filter
// and source pair.
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// The BIO reads the caller's bytes without copying them, so `text` must outlive it. A view with a
// null data pointer yields no BIO, which callers check for.
BioPtr ReadOnlyBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The code of a failed OpenSSL call: the oldest error it queued (the queue was cleared
// before the call), or a TLS-category internal error when it queued none, so a failure is
// never mistaken for success.
std::error_code FailureCode() {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  const unsigned long code =
      queued != 0 ? queued : ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR);
  return std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// Pass-phrase source that never prompts on a terminal: an encrypted key without a
// configured pass phrase fails to load.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::error_code InvalidArgument() { return std::make_error_code(std::errc::invalid_argument); }

// Starts an error-code operation: clears OpenSSL's queue and `ec`; false, with
// invalid_argument in `ec`, when the arguments are not `valid`.
bool StartOperation(bool valid, std::error_code& ec) {
  ERR_clear_error();
  ec.clear();
  if (!valid) ec = InvalidArgument();
  return valid;
}

void ThrowIfFailed(const std::error_code& ec, const char* operation) {
  if (ec) throw std::system_error(ec, operation);
}

// Runs the error-code form `call(ec)` and throws std::system_error naming `operation` when it
// reports a failure; returns what `call` returns.
template <typename Call>
auto CallOrThrow(const char* operation, Call call) {
  std::error_code ec;
  // A void result cannot be stored in a variable, hence two branches: UseCertificate takes this
  // one, ReadPkcs12Base64 the other.
  if constexpr (std::is_void_v<decltype(call(ec))>) {
    call(ec);
    ThrowIfFailed(ec, operation);
  } else {
    auto result = call(ec);
    ThrowIfFailed(ec, operation);
    return result;
  }
}

// Opens `path` with fopen's `mode`; throws KelvaneException "<prefix><path><separator><errno
// text>" when it cannot.
std::unique_ptr<FILE, FileCloser> OpenOrThrow(const std::string& path, const char* mode,
                                              const char* prefix, const char* separator) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), mode));
  if (!file) {
    // Saved at once, because building the message may allocate and change errno.
    const int error = errno;
    throw KelvaneException(prefix + path + separator + ErrnoToString(error));
  }
  return file;
}

// Takes the oldest queued error and drops the rest. With nothing queued the code is 0, and the
// text still begins with "(0,0)".
std::string QueuedErrorText() {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  return DescribeTlsError(
      std::error_code(static_cast<int>(queued), asio::error::get_ssl_category()));
}

std::string ToHex(const unsigned char* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

// Reads two decimal digits at `position`; -1 when they are not digits.
int TwoDigits(const unsigned char* data, int position) {
  // There is no bounds check here: the caller must know that `position + 1` lies within the data.
  const int high = data[position] - '0';
  const int low = data[position + 1] - '0';
  if (high < 0 || high > 9 || low < 0 || low > 9) return -1;
  return high * 10 + low;
}

// Searches the subject's entries of one kind for a value of the form "tag;value" and returns the
// second piece of the first match: with tag "D", "D;sales" gives "sales". Entries with another tag
// or no semicolon are passed over. The result is an empty string when nothing matches, so `found`
// reports that case.
std::string TaggedSubjectValue(X509* certificate, const char* short_name, const char* tag,
                               bool* found) {
  *found = false;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const char* name = OBJ_nid2sn(nid);
    if (name == nullptr || std::string_view(name) != short_name) continue;
    unsigned char* utf8 = nullptr;
    // Converts whichever ASN.1 string type the entry uses. OpenSSL allocates the buffer, so it is
    // copied by length and then released with OPENSSL_free.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) continue;
    const std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    const std::vector<std::string> pieces = SplitString(value, ";", false);
    if (pieces.size() >= 2 && pieces[0] == tag) {
      *found = true;
      return pieces[1];
    }
  }
  return "";
}

}  // namespace

void Pkcs12Deleter::operator()(PKCS12* bundle) const { PKCS12_free(bundle); }

void UseCertificate(asio::ssl::context& context, std::string_view text, int format,
                    std::error_code& ec) {
  if (!StartOperation(format == kTlsFormatPem || format == kTlsFormatAsn1, ec)) return;
  int ok = 0;
  if (format == kTlsFormatAsn1) {
    ok = SSL_CTX_use_certificate_ASN1(context.native_handle(), static_cast<int>(text.size()),
                                      reinterpret_cast<const unsigned char*>(text.data()));
  } else {
    BioPtr bio = ReadOnlyBio(text);
    // Reads the first certificate in the text only; intermediates that follow it are not loaded.
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr)
                            : nullptr);
    // The context takes its own reference, so `certificate` can release its one on return.
    ok = certificate && SSL_CTX_use_certificate(context.native_handle(), certificate.get());
  }
  if (ok != 1) ec = FailureCode();
}

// Load the certificate before its key: OpenSSL then refuses a key that does not match it. In the
// opposite order, setting a certificate that does not match the loaded key drops that key without
// an error.
void UsePrivateKey(asio::ssl::context& context, std::string_view text, int format,
                   std::error_code& ec) {
  if (!StartOperation(format == kTlsFormatPem || format == kTlsFormatAsn1, ec)) return;
  BioPtr bio = ReadOnlyBio(text);
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
  if (bio) {
    // The context's pass-phrase callback, when set, opens an encrypted key.
    pem_password_cb* callback = SSL_CTX_get_default_passwd_cb(context.native_handle());
    void* user_data = SSL_CTX_get_default_passwd_cb_userdata(context.native_handle());
    // Only the PEM reader takes a pass-phrase callback; the ASN.1 reader has no argument for one.
    key.reset(format == kTlsFormatPem
                  ? PEM_read_bio_PrivateKey(bio.get(), nullptr,
                                            callback != nullptr ? callback : &NoPassphrase,
                                            user_data)
                  : d2i_PrivateKey_bio(bio.get(), nullptr));
  }
  const int ok = key && SSL_CTX_use_PrivateKey(context.native_handle(), key.get());
  if (ok != 1) ec = FailureCode();
}

void UseCertificateOpenSSL(asio::ssl::context& context, X509* certificate,
                           std::error_code& ec) {
  if (!StartOperation(certificate != nullptr, ec)) return;
  // The caller keeps its own reference and still has to free it.
  if (SSL_CTX_use_certificate(context.native_handle(), certificate) != 1) ec = FailureCode();
}

void UsePrivateKeyOpenSSL(asio::ssl::context& context, EVP_PKEY* key, std::error_code& ec) {
  if (!StartOperation(key != nullptr, ec)) return;
  if (SSL_CTX_use_PrivateKey(context.native_handle(), key) != 1) ec = FailureCode();
}

Pkcs12Ptr ReadPkcs12Base64(std::string_view text, std::error_code& ec) {
  ERR_clear_error();
  ec.clear();
  BioPtr source = ReadOnlyBio(text);
  BIO* base64 = BIO_new(BIO_f_base64());
  if (!source || base64 == nullptr) {
    // BIO_free accepts null, and `source` frees itself, so either allocation may have failed here.
    BIO_free(base64);
    ec = FailureCode();
    return nullptr;
  }
  // Makes the decoder expect the whole base64 text on a single line, without line breaks.
  BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
  // BIO_push returns the filter with the source linked behind it. Releasing `source` leaves
  // `chain` as the only owner, so neither BIO is freed twice.
  BioPtr chain(BIO_push(base64, source.release()));
  // Decodes the outer structure only. No password is used here, so a wrong one shows up later,
  // when the bundle is unpacked.
  Pkcs12Ptr bundle(d2i_PKCS12_bio(chain.get(), nullptr));
  if (!bundle) ec = FailureCode();
  return bundle;
}

void AddCertificateAuthorityOpenSSL(asio::ssl::context& context, X509* certificate,
                                    std::error_code& ec) {
  if (!StartOperation(certificate != nullptr, ec)) return;
  // The store belongs to the context and must not be freed here; adding a certificate gives the
  // store its own reference.
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  if (store == nullptr || X509_STORE_add_cert(store, certificate) != 1) {
    ec = FailureCode();
    return;
  }
  kKnownCa.Set(DescribeCertificate(certificate));
}

// Parses the PEM text and leaves the store and the metric to AddCertificateAuthorityOpenSSL. Only
// the first certificate is taken, so each authority of a bundle needs its own call.
void AddCertificateAuthority(asio::ssl::context& context, std::string_view text,
                             std::error_code& ec) {
  ERR_clear_error();
  ec.clear();
  BioPtr bio = ReadOnlyBio(text);
  // PEM_read_bio_X509_AUX reads both the plain and the trusted-certificate form.
  X509Ptr certificate(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, &NoPassphrase, nullptr)
                          : nullptr);
  if (!certificate) {
    ec = FailureCode();
    return;
  }
  AddCertificateAuthorityOpenSSL(context, certificate.get(), ec);
}

void UseCertificate(asio::ssl::context& context, std::string_view pem) {
  CallOrThrow("UseCertificate",
              [&](std::error_code& ec) { UseCertificate(context, pem, kTlsFormatPem, ec); });
}

void UsePrivateKey(asio::ssl::context& context, std::string_view pem) {
  CallOrThrow("UsePrivateKey",
              [&](std::error_code& ec) { UsePrivateKey(context, pem, kTlsFormatPem, ec); });
}

void UseCertificateOpenSSL(asio::ssl::context& context, X509* certificate) {
  CallOrThrow("UseCertificateOpenSSL",
              [&](std::error_code& ec) { UseCertificateOpenSSL(context, certificate, ec); });
}

void UsePrivateKeyOpenSSL(asio::ssl::context& context, EVP_PKEY* key) {
  CallOrThrow("UsePrivateKeyOpenSSL",
              [&](std::error_code& ec) { UsePrivateKeyOpenSSL(context, key, ec); });
}

Pkcs12Ptr ReadPkcs12Base64(std::string_view text) {
  return CallOrThrow("ReadPkcs12Base64",
                     [&](std::error_code& ec) { return ReadPkcs12Base64(text, ec); });
}

void AddCertificateAuthority(asio::ssl::context& context, std::string_view pem) {
  CallOrThrow("AddCertificateAuthority",
              [&](std::error_code& ec) { AddCertificateAuthority(context, pem, ec); });
}

void AddCertificateAuthorityFromFile(asio::ssl::context& context, const std::string& path) {
  std::ifstream in(path);
  std::ostringstream content;
  // A file that cannot be opened leaves `content` empty, and the failure then surfaces as the PEM
  // parse error thrown below.
  if (in) content << in.rdbuf();
  AddCertificateAuthority(context, content.str());
}

void AddCertificateAuthorityOpenSSL(asio::ssl::context& context, X509* certificate) {
  CallOrThrow("AddCertificateAuthorityOpenSSL", [&](std::error_code& ec) {
    AddCertificateAuthorityOpenSSL(context, certificate, ec);
  });
}

X509Ptr ReadX509FromConfiguration(const std::string& pem) {
  // Without this, QueuedErrorText could report an error left over from an earlier call on this
  // thread.
  ERR_clear_error();
  BioPtr bio = ReadOnlyBio(pem);
  X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr) : nullptr);
  if (!certificate) {
    throw KelvaneException("Error reading X.509 certificate from configuration: " +
                           QueuedErrorText());
  }
  return certificate;
}

X509Ptr ReadX509FromFile(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file =
      OpenOrThrow(path, "r", "Unable to open certificate file '", "': ");
  ERR_clear_error();
  X509Ptr certificate(PEM_read_X509(file.get(), nullptr, &NoPassphrase, nullptr));
  if (!certificate) {
    throw KelvaneException("Error reading X.509 certificate from file: " + QueuedErrorText());
  }
  return certificate;
}

Pkcs12Ptr ReadPkcs12File(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file =
      OpenOrThrow(path, "rb", "Error opening PKCS#12 file '", "' :");
  ERR_clear_error();
  Pkcs12Ptr bundle(d2i_PKCS12_fp(file.get(), nullptr));
  if (!bundle) {
    throw KelvaneException("Error reading PKCS#12 certificate (no access rights?): " +
                           QueuedErrorText());
  }
  return bundle;
}

std::string DescribeTlsError(const std::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return ec.message();
  // FailureCode narrows the code to int, which makes a system error (bit 31 set) negative. Going
  // through unsigned int restores the value; a direct cast to a 64-bit unsigned long would extend
  // the sign.
  const unsigned long code = static_cast<unsigned int>(ec.value());
  unsigned long library;
  unsigned long reason;
  // Bit 31 marks a system error, with errno in the bits below: 0x80000002 gives library
  // ERR_LIB_SYS and reason 2.
  if ((code & 0x80000000UL) != 0) {
    library = ERR_LIB_SYS;
    reason = code & 0x7fffffffUL;
  } else {
    // The library sits in bits 23 to 30 and the reason in the low 23 bits: 0x0A0000C1 splits into
    // 20 and 193, so the text begins "(20,193) ".
    library = (code >> 23) & 0xffUL;
    reason = code & 0x7fffffUL;
  }
  char text[128] = {};
  ERR_error_string_n(code, text, sizeof(text));
  return "(" + std::to_string(library) + "," + std::to_string(reason) + ") " + text;
}

std::string X509NameToString(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return "";
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE) < 0) return "";
  char* data = nullptr;
  // `data` points into the BIO's own memory and has no terminating zero, so it is copied by length
  // before `bio` is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string DescribeCertificate(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest covers the public key and not the certificate, so a certificate renewed with the
  // same key keeps its value. On failure the length is 0 and nothing follows "SHA-256/".
  if (X509_pubkey_digest(certificate, EVP_sha256(), digest, &length) != 1) length = 0;
  ERR_clear_error();
  return "\"" + X509NameToString(X509_get_subject_name(certificate)) + "\":SHA-256/" +
         ToHex(digest, length);
}

std::string DescribePeerCertificate(const SSL* ssl) {
  // The get1 call hands over a reference that has to be released, hence the owning pointer. It is
  // null when the peer presented no certificate.
  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  if (!peer) return "";
  return DescribeCertificate(peer.get());
}

std::string DescribeNegotiatedCipher(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  // No cipher is set until one has been negotiated.
  if (cipher == nullptr) return "";
  return std::string(SSL_CIPHER_get_name(cipher)) + " (" + SSL_get_version(ssl) + ")";
}

// Decides from OpenSSL's description text, where a cipher that only authenticates, such as
// NULL-SHA256, shows "Enc=None".
bool CipherProvidesEncryption(const SSL_CIPHER* cipher) {
  char description[256] = {};
  SSL_CIPHER_description(cipher, description, sizeof(description));
  return std::string_view(description).find("Enc=None") == std::string_view::npos;
}

std::string ConnectionCipherList(const SSL* ssl) {
  std::string list;
  for (int i = 0;; ++i) {
    // Returns null past the last entry, which is what ends the loop. Every name is followed by a
    // space, the last one too, unlike in ContextCipherNames.
    const char* name = SSL_get_cipher_list(ssl, i);
    if (name == nullptr) break;
    list += name;
    list += ' ';
  }
  return list;
}

std::string TlsVersionName(int version) {
  switch (version) {
    case SSL3_VERSION:
      return "SSL3";
    case TLS1_VERSION:
      return "TLS1";
    case TLS1_1_VERSION:
      return "TLS1.1";
    case TLS1_2_VERSION:
      return "TLS1.2";
    case TLS1_3_VERSION:
      return "TLS1.3";
    default:
      return "UNKNOWN";
  }
}

std::string ContextCipherNames(const SSL_CTX* context) {
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  std::string names;
  const int count = ciphers != nullptr ? sk_SSL_CIPHER_num(ciphers) : 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) names += ' ';
    names += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
  }
  return names;
}

// OpenSSL reports 0 for a bound that was never fixed, and TlsVersionName turns that into
// "UNKNOWN": a context with only a minimum can read "TLS1.2-UNKNOWN".
std::string ContextProtocolRange(const SSL_CTX* context) {
  // The version getters are macros over a control call that takes a non-const context; they only
  // read from it.
  SSL_CTX* mutable_context = const_cast<SSL_CTX*>(context);
  return TlsVersionName(static_cast<int>(SSL_CTX_get_min_proto_version(mutable_context))) +
         "-" + TlsVersionName(static_cast<int>(SSL_CTX_get_max_proto_version(mutable_context)));
}

// Reads the digits of either ASN.1 time form as UTC. Null, another type, too few characters or a
// non-digit give 0, which is also the value of the epoch itself, so callers should treat 0 as
// unknown.
int64_t Asn1TimeToEpochSeconds(const ASN1_TIME* time) {
  if (time == nullptr) return 0;
  const int type = ASN1_STRING_type(time);
  const int length = ASN1_STRING_length(time);
  const unsigned char* data = ASN1_STRING_get0_data(time);
  int position = 0;
  int year = 0;
  if (type == V_ASN1_UTCTIME && length >= 12) {
    const int yy = TwoDigits(data, 0);
    if (yy < 0) return 0;
    year = yy >= 70 ? 1900 + yy : 2000 + yy;
    position = 2;
  } else if (type == V_ASN1_GENERALIZEDTIME && length >= 14) {
    const int century = TwoDigits(data, 0);
    const int yy = TwoDigits(data, 2);
    if (century < 0 || yy < 0) return 0;
    // For "20500131120000Z" the century is 20 and `yy` is 50, giving 2050; the month starts at
    // position 4.
    year = century * 100 + yy;
    position = 4;
  } else {
    return 0;
  }
  // Month, day, hour, minute and second, in the order they are written.
  int fields[5];
  for (int i = 0; i < 5; ++i) {
    // The last pair ends 10 characters after `position`: at 12 for the short form and 14 for the
    // long one, exactly the minimum lengths checked above.
    fields[i] = TwoDigits(data, position + 2 * i);
    if (fields[i] < 0) return 0;
  }
  struct tm calendar = {};
  // struct tm counts years from 1900 and months from 0, so 2050 becomes 150 and January 0.
  calendar.tm_year = year - 1900;
  calendar.tm_mon = fields[0] - 1;
  calendar.tm_mday = fields[1];
  calendar.tm_hour = fields[2];
  calendar.tm_min = fields[3];
  calendar.tm_sec = fields[4];
  // timegm takes the fields as UTC; mktime would shift the result by the host's time zone.
  return static_cast<int64_t>(timegm(&calendar));
}

// Expects a tagged common name: "C;alpha" gives "alpha", while a plain "alpha" gives an empty
// string, the same as no common name at all.
std::string GetSubjectCommonNameValue(X509* certificate) {
  bool found = false;
  return TaggedSubjectValue(certificate, "CN", "C", &found);
}

std::pair<bool, std::string> GetSubjectTenantDomain(X509* certificate) {
  bool found = false;
  // Runs as its own statement so that `found` has its final value before the pair copies it.
  std::string domain = TaggedSubjectValue(certificate, "OU", "D", &found);
  return {found, std::move(domain)};
}

}  // namespace kelvane::rpc
