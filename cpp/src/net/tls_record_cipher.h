// `rpc::TlsRecordCipher`: the record protection of one direction of a TLS 1.3 connection with
// an AEAD suite (AES-128-GCM, AES-256-GCM or ChaCha20-Poly1305, through OpenSSL's EVP): the
// key and IV derived from the direction's traffic secret, the record sequence number, the
// per-record nonce, and the key update that moves to the next traffic secret. Records are
// sealed or opened in steps (begin with the header, any number of updates, finish with the
// tag), so that a record's plaintext may come from or go to several buffers and the output may
// be the input (in place). The secret, key and IV are wiped when the cipher is released.
// Not thread-safe: owned by one record writer or reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

using EVP_CIPHER_CTX = struct evp_cipher_ctx_st;

namespace kelvane::rpc {

// A failure of the record layer as the TLS library reports it: the library's error code with
// `reason` (one of its SSL_R_ reasons) in the TLS error category.
std::error_code TlsRecordError(int reason);

// Content types of TLS records and the post-handshake messages the record layer knows.
inline constexpr uint8_t kTlsAlert = 21;
inline constexpr uint8_t kTlsHandshake = 22;
inline constexpr uint8_t kTlsApplicationData = 23;
inline constexpr uint8_t kTlsNewSessionTicket = 4;
inline constexpr uint8_t kTlsKeyUpdate = 24;

class TlsRecordCipher {
 public:
  enum class Suite { kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256 };

  static constexpr size_t kTagSize = 16;
  static constexpr size_t kMaxSecretSize = 48;

  // The suite of a TLS 1.3 cipher suite number (0x1301...0x1303), or nullopt for any other.
  static std::optional<Suite> SuiteOf(uint16_t protocol_id);
  // The size of the suite's traffic secrets (its hash length).
  static size_t SecretSize(Suite suite);

  // Derives key and IV from `secret` (which must have the suite's secret size); nullptr when
  // OpenSSL cannot set the cipher up. `encrypt` chooses sealing or opening. `first_sequence`
  // is the number of the first record, past those another layer protected with this key
  // before this cipher took over.
  static std::unique_ptr<TlsRecordCipher> Make(Suite suite, std::span<const uint8_t> secret,
                                               bool encrypt, uint64_t first_sequence = 0);
  ~TlsRecordCipher();
  TlsRecordCipher(const TlsRecordCipher&) = delete;
  TlsRecordCipher& operator=(const TlsRecordCipher&) = delete;

  // Starts the next record with its 5-byte header as additional data; false when the
  // sequence numbers are used up or OpenSSL fails.
  bool Begin(const uint8_t* header);
  // Seals or opens `size` bytes from `in` to `out` (which may equal `in`).
  bool Update(const uint8_t* in, size_t size, uint8_t* out);
  // Sealing: ends the record and writes its tag.
  bool FinishSeal(uint8_t* tag);
  // Opening: ends the record; false when `tag` does not authenticate it.
  bool FinishOpen(const uint8_t* tag);
  // Moves to the next traffic secret, key and IV and restarts the sequence numbers at 0.
  bool UpdateKey();

  // Records begun under the current key.
  uint64_t records() const { return sequence_; }

 private:
  TlsRecordCipher(Suite suite, bool encrypt);
  // Derives key and IV from `secret_` and keys the cipher context.
  bool Key();

  const Suite suite_;
  const bool encrypt_;
  EVP_CIPHER_CTX* context_ = nullptr;
  uint8_t secret_[kMaxSecretSize] = {};
  uint8_t iv_[12] = {};
  uint64_t sequence_ = 0;
};

}  // namespace kelvane::rpc
