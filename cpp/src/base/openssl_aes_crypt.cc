#include "base/openssl_aes_crypt.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "base/cpu_set.h"
#include "base/kelvane_exception.h"
#include "base/openssl_error.h"
#include "base/openssl_init.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "pbrpc/RPC.pb.h"
#include "util/logging.h"

namespace kelvane {
namespace {

std::string MethodName(pbrpc::FileEncryptionMethod method) {
  const auto* value = pbrpc::FileEncryptionMethod_descriptor()->FindValueByNumber(method);
  return value == nullptr ? std::string() : value->name();
}

[[noreturn]] void ThrowEio(const std::string& message) {
  throw PosixErrorException(pbrpc::POSIX_ERROR_EIO, message);
}

// A context keyed once for one direction; the tweak is set per block.
EVP_CIPHER_CTX* NewKeyedContext(const EVP_CIPHER* cipher, std::string_view key, int encrypt) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) {
    ThrowEio("Could not create a cipher context: " + GetOpenSslErrorText());
  }
  if (EVP_CipherInit_ex(context, cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                        encrypt) != 1) {
    EVP_CIPHER_CTX_free(context);
    ThrowEio(std::string("Could not set up ") + EVP_CIPHER_get0_name(cipher) + ": " +
             GetOpenSslErrorText());
  }
  return context;
}

// Spreads the threads over the pool's slots, so that they rarely meet on one.
unsigned ThreadSlotHint() {
  static std::atomic<unsigned> next_thread{0};
  thread_local const unsigned hint = next_thread.fetch_add(1, std::memory_order_relaxed);
  return hint;
}

}  // namespace

// Keyed contexts of one direction. The template is keyed once and afterwards only read (as
// the source of copies); the slots hold idle copies. Taking and returning a context is one
// atomic exchange, so a block never waits for another thread's block. Lock-free.
class OpenSslAesCrypt::ContextPool {
 public:
  ContextPool(const EVP_CIPHER* cipher, std::string_view key, int encrypt)
      : template_(NewKeyedContext(cipher, key, encrypt)),
        slot_count_(std::clamp(HardwareConcurrency(), 4u, 64u)),
        slots_(new Slot[slot_count_]) {}

  ~ContextPool() {
    for (size_t i = 0; i < slot_count_; ++i) EVP_CIPHER_CTX_free(slots_[i].context.load());
    EVP_CIPHER_CTX_free(template_);
  }

  // An idle keyed context, or a fresh copy of the template. Throws PosixErrorException (EIO)
  // when OpenSSL cannot make the copy.
  EVP_CIPHER_CTX* Take() {
    const unsigned start = ThreadSlotHint();
    for (size_t i = 0; i < slot_count_; ++i) {
      std::atomic<EVP_CIPHER_CTX*>& slot = slots_[(start + i) % slot_count_].context;
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      EVP_CIPHER_CTX* context = slot.exchange(nullptr, std::memory_order_acquire);
      if (context != nullptr) return context;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr || EVP_CIPHER_CTX_copy(context, template_) != 1) {
      EVP_CIPHER_CTX_free(context);
      ThrowEio("Could not copy a cipher context: " + GetOpenSslErrorText());
    }
    return context;
  }

  // Keeps the context for the next block, or frees it when every slot is full.
  void Return(EVP_CIPHER_CTX* context) {
    const unsigned start = ThreadSlotHint();
    for (size_t i = 0; i < slot_count_; ++i) {
      std::atomic<EVP_CIPHER_CTX*>& slot = slots_[(start + i) % slot_count_].context;
      EVP_CIPHER_CTX* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, context, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    EVP_CIPHER_CTX_free(context);
  }

 private:
  // One cache line per slot, so threads on different slots do not disturb each other.
  struct alignas(64) Slot {
    std::atomic<EVP_CIPHER_CTX*> context{nullptr};
  };

  EVP_CIPHER_CTX* const template_;
  const size_t slot_count_;
  const std::unique_ptr<Slot[]> slots_;
};

const EVP_CIPHER* FileEncryptionMethodToOpenSslCipher(pbrpc::FileEncryptionMethod method) {
  switch (method) {
    case pbrpc::AES_XTS_128:
      return EVP_aes_128_xts();
    case pbrpc::AES_XTS_256:
      return EVP_aes_256_xts();
  }
  KCHECK(false) << "Unsupported file encryption method: " << MethodName(method);
  return nullptr;
}

int GetKeySizeBytes(pbrpc::FileEncryptionMethod method) {
  switch (method) {
    case pbrpc::AES_XTS_128:
      return 32;
    case pbrpc::AES_XTS_256:
      return 64;
  }
  KCHECK(false) << "Unsupported encryption_method: " << MethodName(method);
  return 0;
}

OpenSslAesCrypt::OpenSslAesCrypt(std::string_view key, pbrpc::FileEncryptionMethod method)
    : cipher_(FileEncryptionMethodToOpenSslCipher(method)),
      openssl_init_(OpenSslInit::Acquire()) {
  const size_t expected_size = static_cast<size_t>(GetKeySizeBytes(method));
  if (key.size() != expected_size) {
    ThrowEio("Encryption key of " + MethodName(method) + " has " + std::to_string(key.size()) +
             " bytes instead of " + std::to_string(expected_size));
  }
  // XTS needs two different AES keys; a duplicated half would make the tweak predictable.
  const size_t half = key.size() / 2;
  if (CRYPTO_memcmp(key.data(), key.data() + half, half) == 0) {
    ThrowEio("Encryption key of " + MethodName(method) + " has two equal halves");
  }
  encrypt_contexts_ = std::make_unique<ContextPool>(cipher_, key, 1);
  decrypt_contexts_ = std::make_unique<ContextPool>(cipher_, key, 0);
}

OpenSslAesCrypt::~OpenSslAesCrypt() = default;

void OpenSslAesCrypt::Encrypt(uint32_t block_number, unsigned char* out, const unsigned char* in,
                              uint64_t length) {
  ProcessBlock(true, block_number, out, in, length);
}

void OpenSslAesCrypt::Decrypt(uint32_t block_number, unsigned char* out, const unsigned char* in,
                              uint64_t length) {
  ProcessBlock(false, block_number, out, in, length);
}

int OpenSslAesCrypt::GetBlockSize() const { return AES_BLOCK_SIZE; }

int OpenSslAesCrypt::GetKeyLength() const { return EVP_CIPHER_get_key_length(cipher_); }

std::string OpenSslAesCrypt::GetCipherName() const { return EVP_CIPHER_get0_name(cipher_); }

void OpenSslAesCrypt::ProcessBlock(bool encrypt, uint32_t block_number, unsigned char* out,
                                   const unsigned char* in, uint64_t length) {
  const int64_t in_len = static_cast<int64_t>(length);
  KCHECK(in_len >= AES_BLOCK_SIZE)
      << "Input length (" << in_len << ") must be larger than the aes block size ("
      << AES_BLOCK_SIZE << ")";
  KCHECK(in != out) << "In and out must not point to overlapping memory";
  if (in_len > INT_MAX) {
    ThrowEio("Block of " + std::to_string(in_len) + " bytes is too large to encrypt");
  }

  // The XTS tweak: the block number little-endian, then zeros.
  unsigned char tweak[AES_BLOCK_SIZE] = {};
  for (int i = 0; i < 4; ++i) {
    tweak[i] = static_cast<unsigned char>(block_number >> (8 * i));
  }

  ContextPool& pool = encrypt ? *encrypt_contexts_ : *decrypt_contexts_;
  EVP_CIPHER_CTX* context = pool.Take();
  const int direction = encrypt ? 1 : 0;
  // Only the tweak changes; the key schedule of the template stays.
  int out_len1 = 0;
  int out_len2 = 0;
  if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, tweak, direction) != 1 ||
      EVP_CipherUpdate(context, out, &out_len1, in, static_cast<int>(in_len)) != 1 ||
      EVP_CipherFinal_ex(context, out + out_len1, &out_len2) != 1) {
    const std::string error = std::string(encrypt ? "Encryption" : "Decryption") +
                              " of block " + std::to_string(block_number) + " (" +
                              std::to_string(in_len) + " bytes) failed: " +
                              GetOpenSslErrorText();
    // A context that failed half-way is not trusted with another block.
    EVP_CIPHER_CTX_free(context);
    ThrowEio(error);
  }
  pool.Return(context);
  KCHECK((out_len1 + out_len2) == in_len) << out_len1 << " + " << out_len2 << " != " << in_len;
  // Counted once the block went through, so a failed block adds nothing.
  MemoryBandwidthMonitor::RecordCopy(length);
}

}  // namespace kelvane
