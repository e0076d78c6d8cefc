// Encryption of the blocks of encrypted files inside the buffers' copy operations, so that the
// object cache keeps ciphertext and plaintext exists only while bytes are copied between a
// caller's memory and a buffer. Each storage block is one XTS data unit whose tweak is its
// 32-bit block number in the file. The strategies hold no mutable state and may be used by
// several threads at once; the cipher is not owned and must outlive them. Broken block
// geometry is a fatal assertion (the callers compute it); cipher failures are the cipher's.
#pragma once

#include <cstdint>
#include <memory>

#include "net/buffer.h"

namespace kelvane {

class BlockCrypto;

// What both strategies keep: where the buffer's first cipher block lies, its tweak, the block
// size and the file's cipher (not owned). The constructor's checks are fatal: the callers
// compute the geometry.
class CipherBlockBufferOperations : public MemoryCopyBufferOperations {
 public:
  bool IsPlainMemory() override { return false; }

 protected:
  CipherBlockBufferOperations(int64_t start_offset, int32_t start_block_no, int32_t block_size,
                              BlockCrypto* crypto);

  const int64_t start_offset_;
  const int32_t start_block_no_;
  const int32_t block_size_;
  BlockCrypto* const crypto_;
};

// Buffers holding ciphertext (cached blocks, direct-write data): copying plaintext in
// encrypts, copying out decrypts, a fill stores the encrypted pattern, and storage data (which
// is ciphertext already) is copied in unchanged. Bytes [0, start_offset) of the buffer precede
// its first cipher block and must not be copied to or from.
// Copies whose blocks would need a tweak at or beyond 2^31 throw PosixErrorException (EFBIG)
// before any byte of the buffer changes.
class EncryptDecryptBufferOperations : public CipherBlockBufferOperations {
 public:
  EncryptDecryptBufferOperations(int64_t start_offset, int32_t start_block_no,
                                 int32_t block_size, BlockCrypto* crypto);

  void FillRange(uint8_t* memory, int64_t offset, int64_t length, uint8_t byte) override;
  void CopyIn(uint8_t* memory, const uint8_t* source, int64_t offset, int64_t length) override;
  void CopyOut(uint8_t* destination, const uint8_t* memory, int64_t offset,
               int64_t length) override;

 private:
  // One copy between plaintext and the buffer's cipher blocks, in one direction.
  class CryptoCopier;
};

// Buffers that receive plaintext for a reader from storage responses: CopyRpcIn decrypts one
// storage block (given from its start) into the buffer; other copies are plain. A block whose
// tweak would be at or beyond 2^31 throws PosixErrorException (EFBIG) before anything is copied.
// `start_offset` is the position of the buffer's first byte within its first cipher block.
class DecryptRpcBufferOperations : public CipherBlockBufferOperations {
 public:
  DecryptRpcBufferOperations(int64_t start_offset, int32_t start_block_no, int32_t block_size,
                             BlockCrypto* crypto);

  void CopyRpcIn(uint8_t* memory, const uint8_t* source, int64_t offset,
                 int64_t length) override;
};

// Makes the two strategies for a block of a stripe: the start block number is
// `first_block_in_object` + object_no x blocks per object. Implemented by ObjectCacheIO.
class EncryptedBufferOperationFactory {
 public:
  virtual ~EncryptedBufferOperationFactory() = default;
  // Throws PosixErrorException (EFBIG), before anything is encrypted, when the start block
  // number does not fit the 31 bits of a tweak.
  virtual std::unique_ptr<EncryptDecryptBufferOperations> CreateEncryptDecryptBufferOperations(
      int64_t object_no, int32_t first_block_in_object, int64_t start_offset) = 0;
  virtual std::unique_ptr<DecryptRpcBufferOperations> CreateDecryptRpcBufferOperations(
      int64_t object_no, int32_t first_block_in_object, int64_t start_offset) = 0;
};

// first_block_in_object + object_no x (object_size / block_size), or PosixErrorException
// (EFBIG) when the result is negative or at or beyond 2^31: a tweak must never repeat.
// Throws PosixErrorException (EINVAL) when block_size <= 0 or object_size < 0.
int32_t EncryptionBlockNumber(int64_t object_no, int32_t first_block_in_object,
                              int64_t object_size, int32_t block_size);

}  // namespace kelvane
