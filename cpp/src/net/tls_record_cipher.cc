/*
 * Protects the records of one direction of a TLS 1.3 connection with an AEAD cipher from OpenSSL.
 * Make copies the traffic secret and Key expands it into key and IV through ExpandLabel. Each
 * record then takes one Begin, its Updates and one FinishSeal or FinishOpen, in this order, on the
 * shared cipher context. The sequence number gives every record under a key its own nonce.
 * UpdateKey replaces the secret and runs Key again, so it belongs between two records.
 */
#include "net/tls_record_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <asio/ssl/error.hpp>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace kelvane::rpc {

std::error_code TlsRecordError(int reason) {
  // Packs library and reason as OpenSSL's own error codes do, so that the TLS category can find
  // the message text.
  return std::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                         asio::error::get_ssl_category());
}

namespace {

constexpr size_t kIvSize = 12;

struct SuiteFacts {
  const char* cipher;
  const char* digest;
  size_t key_size;
  size_t secret_size;
};

// The digest sets the secret size (32 bytes for SHA256, 48 for SHA384), the cipher the key size;
// the two differ for AES-128-GCM.
SuiteFacts FactsOf(TlsRecordCipher::Suite suite) {
  switch (suite) {
    case TlsRecordCipher::Suite::kAes128GcmSha256:
      return {"AES-128-GCM", "SHA256", 16, 32};
    case TlsRecordCipher::Suite::kAes256GcmSha384:
      return {"AES-256-GCM", "SHA384", 32, 48};
    case TlsRecordCipher::Suite::kChaCha20Poly1305Sha256:
      return {"ChaCha20-Poly1305", "SHA256", 32, 32};
  }
  return {"", "", 0, 0};
}

// Fetched once per suite and kept for the life of the process.
const EVP_CIPHER* CipherOf(TlsRecordCipher::Suite suite) {
  // Indexed by the enum value, so the order must follow `Suite`. A failed fetch stays null for
  // good, and Make tests for it.
  static EVP_CIPHER* const kCiphers[] = {
      EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
  };
  return kCiphers[static_cast<int>(suite)];
}

EVP_KDF* Hkdf() {
  static EVP_KDF* const kHkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kHkdf;
}

// HKDF-Expand-Label(secret, label, "", out.size()) of TLS 1.3.
bool ExpandLabel(const char* digest, std::span<const uint8_t> secret, std::string_view label,
                 std::span<uint8_t> out) {
  EVP_KDF* kdf = Hkdf();
  if (kdf == nullptr || out.size() > 255) return false;
  std::string info;
  // Builds the label structure: two length bytes, the label with its own length byte, and the
  // context length. For "key" with 16 bytes of output that is 00 10, 09, "tls13 key", 00: 13
  // bytes.
  info.push_back(static_cast<char>(out.size() >> 8));
  info.push_back(static_cast<char>(out.size() & 0xff));
  const std::string full_label = std::string("tls13 ") + std::string(label);
  info.push_back(static_cast<char>(full_label.size()));
  info += full_label;
  info.push_back(0);  // empty context
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  if (context == nullptr) return false;
  // A traffic secret is already a pseudorandom key, so HKDF's extract step is left out.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The parameters point at the locals and at the caller's secret without copying them, so these
  // must live until the derivation has run.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool derived = EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(context);
  return derived;
}

}  // namespace

std::optional<TlsRecordCipher::Suite> TlsRecordCipher::SuiteOf(uint16_t protocol_id) {
  switch (protocol_id) {
    case 0x1301:
      return Suite::kAes128GcmSha256;
    case 0x1302:
      return Suite::kAes256GcmSha384;
    case 0x1303:
      return Suite::kChaCha20Poly1305Sha256;
    default:
      return std::nullopt;
  }
}

size_t TlsRecordCipher::SecretSize(Suite suite) { return FactsOf(suite).secret_size; }

TlsRecordCipher::TlsRecordCipher(Suite suite, bool encrypt) : suite_(suite), encrypt_(encrypt) {}

TlsRecordCipher::~TlsRecordCipher() {
  EVP_CIPHER_CTX_free(context_);  // wipes the key schedule
  OPENSSL_cleanse(secret_, sizeof(secret_));
  OPENSSL_cleanse(iv_, sizeof(iv_));
}

std::unique_ptr<TlsRecordCipher> TlsRecordCipher::Make(Suite suite, std::span<const uint8_t> secret,
                                                       bool encrypt, uint64_t first_sequence) {
  // The size check also bounds the copy into `secret_` below.
  if (secret.size() != SecretSize(suite) || CipherOf(suite) == nullptr) return nullptr;
  std::unique_ptr<TlsRecordCipher> cipher(new TlsRecordCipher(suite, encrypt));
  cipher->context_ = EVP_CIPHER_CTX_new();
  if (cipher->context_ == nullptr) return nullptr;
  std::memcpy(cipher->secret_, secret.data(), secret.size());
  if (!cipher->Key()) return nullptr;
  // Must follow Key(), which sets the sequence number to 0.
  cipher->sequence_ = first_sequence;
  return cipher;
}

bool TlsRecordCipher::Key() {
  const SuiteFacts facts = FactsOf(suite_);
  const std::span<const uint8_t> secret(secret_, facts.secret_size);
  uint8_t key[32];
  bool keyed =
      ExpandLabel(facts.digest, secret, "key", std::span(key, facts.key_size)) &&
      ExpandLabel(facts.digest, secret, "iv", std::span(iv_, kIvSize)) &&
      EVP_CipherInit_ex(context_, CipherOf(suite_), nullptr, key, nullptr, encrypt_ ? 1 : 0) == 1;
  // Wipes the key on failure too. A plain memset of a dying local could be optimised away.
  OPENSSL_cleanse(key, sizeof(key));
  sequence_ = 0;
  return keyed;
}

bool TlsRecordCipher::Begin(const uint8_t* header) {
  // Refuses before the counter could wrap, since a repeated nonce under the same key breaks an
  // AEAD cipher.
  if (sequence_ == std::numeric_limits<uint64_t>::max()) return false;
  // The nonce: the IV with the sequence number, big-endian, xored into its last 8 bytes.
  uint8_t nonce[kIvSize];
  std::memcpy(nonce, iv_, kIvSize);
  for (int i = 0; i < 8; ++i) {
    // For sequence number 0x0102, byte 11 is xored with 02 and byte 10 with 01; the others keep
    // the IV's value.
    nonce[kIvSize - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
  }
  // Counted before OpenSSL is called, so a record that fails still uses up its number and a later
  // one cannot get the same nonce.
  ++sequence_;
  // AES-GCM takes the nonce as its whole fixed IV: no re-initialisation of the context and
  // no query of its IV length per record. ChaCha20-Poly1305 knows only the init.
  const bool nonce_set =
      suite_ == Suite::kChaCha20Poly1305Sha256
          ? EVP_CipherInit_ex(context_, nullptr, nullptr, nullptr, nonce, encrypt_ ? 1 : 0) == 1
          : EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_SET_IV_FIXED, -1, nonce) == 1;
  int ignored = 0;
  // Without an output buffer the 5 header bytes are authenticated but not encrypted.
  return nonce_set && EVP_CipherUpdate(context_, nullptr, &ignored, header, 5) == 1;
}

// When opening, the output is not yet authenticated: the caller must not act on it until
// FinishOpen returns true.
bool TlsRecordCipher::Update(const uint8_t* in, size_t size, uint8_t* out) {
  while (size > 0) {
    // EVP takes an int length, so larger inputs go in steps of 1 GiB. Both ciphers work like a
    // stream, with as many bytes out as in.
    const int step = static_cast<int>(std::min<size_t>(size, 1 << 30));
    int written = 0;
    if (EVP_CipherUpdate(context_, out, &written, in, step) != 1 || written != step) return false;
    in += step;
    out += step;
    size -= static_cast<size_t>(step);
  }
  return true;
}

bool TlsRecordCipher::FinishSeal(uint8_t* tag) {
  int written = 0;
  uint8_t none[16];
  // The final call completes the tag, so it has to come before the tag is fetched. It writes no
  // data, as these modes do not pad.
  return EVP_EncryptFinal_ex(context_, none, &written) == 1 && written == 0 &&
         EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
}

bool TlsRecordCipher::FinishOpen(const uint8_t* tag) {
  int written = 0;
  uint8_t none[16];
  // The expected tag must be set first, because the final call is what compares it.
  return EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                             const_cast<uint8_t*>(tag)) == 1 &&
         EVP_DecryptFinal_ex(context_, none, &written) == 1 && written == 0;
}

bool TlsRecordCipher::UpdateKey() {
  const SuiteFacts facts = FactsOf(suite_);
  uint8_t next[kMaxSecretSize];
  // Derives into a separate buffer because `secret_` is the input; a failed derivation leaves the
  // current secret as it was.
  if (!ExpandLabel(facts.digest, std::span<const uint8_t>(secret_, facts.secret_size),
                   "traffic upd", std::span(next, facts.secret_size))) {
    OPENSSL_cleanse(next, sizeof(next));
    return false;
  }
  std::memcpy(secret_, next, facts.secret_size);
  OPENSSL_cleanse(next, sizeof(next));
  return Key();
}

}  // namespace kelvane::rpc
