// AES-XTS encryption of file data blocks on OpenSSL, and the key-size and cipher lookups of
// the file encryption methods. An `OpenSslAesCrypt` is owned by the file's key manager and
// may be used by any number of threads at once without waiting for each other: the key is
// scheduled once per direction into a template context, and each block borrows a keyed copy
// from a small lock-free pool (a copy of the template when every pooled one is busy).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/block_crypto.h"

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kelvane {
namespace pbrpc {
enum FileEncryptionMethod : int;
}  // namespace pbrpc

class OpenSslInit;

class OpenSslAesCrypt : public BlockCrypto {
 public:
  // Schedules the key once for both directions; the key bytes are not kept. Throws
  // PosixErrorException (EIO) when the key's length does not match the method, when its two
  // halves are equal (XTS refuses such keys), or when OpenSSL cannot set the cipher up.
  OpenSslAesCrypt(std::string_view key, pbrpc::FileEncryptionMethod method);
  ~OpenSslAesCrypt() override;
  OpenSslAesCrypt(const OpenSslAesCrypt&) = delete;
  OpenSslAesCrypt& operator=(const OpenSslAesCrypt&) = delete;

  // One XTS data unit of at least 16 bytes; `in` and `out` must differ (both fatal
  // assertions). Throws PosixErrorException (EIO) when OpenSSL refuses the block, e.g. one
  // longer than an XTS data unit may be.
  void Encrypt(uint32_t block_number, unsigned char* out, const unsigned char* in,
               uint64_t length) override;
  void Decrypt(uint32_t block_number, unsigned char* out, const unsigned char* in,
               uint64_t length) override;
  int GetBlockSize() const override;
  int GetKeyLength() const override;
  // OpenSSL's own name, e.g. "AES-128-XTS".
  std::string GetCipherName() const override;

 private:
  void ProcessBlock(bool encrypt, uint32_t block_number, unsigned char* out,
                    const unsigned char* in, uint64_t length);

  class ContextPool;

  const EVP_CIPHER* cipher_;
  std::shared_ptr<OpenSslInit> openssl_init_;
  std::unique_ptr<ContextPool> encrypt_contexts_;  // keyed for encryption
  std::unique_ptr<ContextPool> decrypt_contexts_;  // keyed for decryption
};

// The OpenSSL cipher of a method; any other value is a fatal assertion.
const EVP_CIPHER* FileEncryptionMethodToOpenSslCipher(pbrpc::FileEncryptionMethod method);

// The key size of a method in bytes (32 or 64: two AES keys); any other value is a fatal
// assertion.
int GetKeySizeBytes(pbrpc::FileEncryptionMethod method);

}  // namespace kelvane
