// The interface of a block cipher bound to one file key: each call encrypts or decrypts one
// data unit (a cache block) with its block number as the tweak. Objects are owned by the
// file's key manager; implementations say whether several threads may share one.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

class BlockCrypto {
 public:
  virtual ~BlockCrypto() = default;

  // `out` receives exactly `length` bytes; `in` and `out` must not overlap.
  virtual void Encrypt(uint32_t block_number, unsigned char* out, const unsigned char* in,
                       uint64_t length) = 0;
  virtual void Decrypt(uint32_t block_number, unsigned char* out, const unsigned char* in,
                       uint64_t length) = 0;
  // The cipher's block size in bytes.
  virtual int GetBlockSize() const = 0;
  // The key length in bytes.
  virtual int GetKeyLength() const = 0;
  virtual std::string GetCipherName() const = 0;
};

}  // namespace kelvane
